#include "plugins/vault_jobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include <glib.h>

#include "shell/random_token.hpp"

namespace drevanto::plugins {

namespace {

using nlohmann::json;
using Started = shell::Result<std::string>;

// Far above the time a thread needs to notice its stop (one chunk).
constexpr std::chrono::seconds kEndWait{5};

constexpr std::string_view kCreateRunning = "A vault is already being created in this window: wait for it to end.";

std::string system_text(int error_number) { return std::strerror(error_number); }

std::string staging_error(const std::string& folder, int error_number) {
  return "cannot stage the encrypted file in " + folder + ": " + system_text(error_number);
}

// The picked file from its start, exactly as many bytes as it had when picked.
class PickSource final : public crypto::PlainSource {
 public:
  explicit PickSource(const shell::PickedFile& pick) : pick_(pick) {}

  std::optional<std::size_t> read(std::span<std::uint8_t> buffer, std::string& error) override {
    if (offset_ == pick_.size) {
      // A file that grew is not the one picked.
      std::uint8_t extra = 0;
      const auto more = read_at(&extra, 1, error);
      if (!more) return std::nullopt;
      if (*more > 0) return changed(error);
      return 0;
    }
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), pick_.size - offset_));
    const auto count = read_at(buffer.data(), wanted, error);
    if (!count) return std::nullopt;
    if (*count == 0) return changed(error);  // shorter than when picked
    offset_ += *count;
    return count;
  }

 private:
  std::optional<std::size_t> read_at(std::uint8_t* into, std::size_t count, std::string& error) {
    for (;;) {
      const ssize_t read = ::pread(pick_.file.get(), into, count, static_cast<off_t>(offset_));
      if (read >= 0) return static_cast<std::size_t>(read);
      if (errno == EINTR) continue;
      error = "cannot read the file " + pick_.name + ": " + system_text(errno);
      return std::nullopt;
    }
  }
  std::optional<std::size_t> changed(std::string& error) {
    error = shell::changed_since_pick(pick_.name);
    return std::nullopt;
  }

  const shell::PickedFile& pick_;
  std::uint64_t offset_ = 0;
};

// An unnamed file in `folder`, which goes with its last descriptor: a crash
// leaves nothing behind. Where the file system has no unnamed files, a named
// one removed at once (which a save then copies rather than links).
shell::Result<shell::Descriptor> stage_file(const std::string& folder) {
  using Staged = shell::Result<shell::Descriptor>;
  if (folder.empty()) return Staged::failure(staging_error("the cache folder", ENOENT));
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return Staged::failure(staging_error(folder, errno));
  // Created as a new file of the user's (0666 less the umask), the mode a save then keeps.
  shell::Descriptor staged(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
  if (staged.valid()) return staged;
  if (errno != EOPNOTSUPP && errno != EISDIR) return Staged::failure(staging_error(folder, errno));
  const std::string name = folder + "/.drevanto-staged-" + shell::random_token();
  staged = shell::Descriptor(::open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!staged.valid()) return Staged::failure(staging_error(folder, errno));
  ::unlink(name.c_str());
  return staged;
}

// 0, or the errno; a file shorter than asked is EIO (a staged file never shrinks).
int read_fully_at(int fd, char* into, std::size_t count, std::uint64_t at) {
  while (count > 0) {
    const ssize_t read = ::pread(fd, into, count, static_cast<off_t>(at));
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) return errno;
    if (read == 0) return EIO;
    into += read;
    count -= static_cast<std::size_t>(read);
    at += static_cast<std::uint64_t>(read);
  }
  return 0;
}

json progress_json(const JobProgress& progress) {
  return {{"sealed", progress.sealed}, {"size", progress.size}, {"written", progress.written}, {"done", progress.done}};
}

}  // namespace

struct VaultJobs::Job {
  enum class State { Running, Done, Failed };
  struct Waiter {
    std::uint64_t after;
    shell::InvokeResponder responder;
  };

  std::string token;
  std::string owner;
  std::shared_ptr<const shell::PickedFile> pick;
  shell::Descriptor staged;
  std::uint64_t text_size = 0;
  std::uint64_t before_bytes = 0;  // where the Base64 starts in the staged file
  crypto::SealProgress progress;
  std::atomic<bool> stop{false};
  std::mutex use;  // one save at a time

  std::mutex lock;  // what follows
  State state = State::Running;
  std::string error;
  std::vector<Waiter> waiters;

  JobProgress snapshot() const {
    return {progress.sealed, pick ? pick->size : 0, progress.written, state == State::Done};
  }
};

VaultJobs::~VaultJobs() = default;

void VaultJobs::set_staging_folder(std::string folder) {
  const std::lock_guard guard(lock_);
  staging_folder_ = std::move(folder);
}

void VaultJobs::set_seal_options(crypto::SealOptions options) {
  const std::lock_guard guard(lock_);
  seal_options_ = std::move(options);
}

void VaultJobs::set_chunk_hook(ChunkHook hook) {
  const std::lock_guard guard(lock_);
  chunk_hook_ = std::move(hook);
}

shell::Result<std::string> VaultJobs::start_create(std::string_view owner, CreateOrder order) {
  if (auto checked = crypto::check_seal_request(order.seal); !checked.ok()) return Started::failure(checked.error());
  const auto running_here = [&] {
    return std::ranges::any_of(jobs_, [&](const auto& entry) {
      const std::lock_guard job_guard(entry.second->lock);
      return entry.second->owner == owner && entry.second->state == Job::State::Running;
    });
  };
  std::string folder;
  {
    const std::lock_guard guard(lock_);
    if (running_here()) return Started::failure(std::string(kCreateRunning));
    folder = staging_folder_;
  }
  const shell::PickedFile& pick = *order.pick;
  if (auto unchanged = pick.check_unchanged(); !unchanged.ok()) return Started::failure(unchanged.error());

  auto staged = stage_file(folder);
  if (!staged.ok()) return Started::failure(staged.error());
  auto job = std::make_shared<Job>();
  job->owner = std::string(owner);
  job->pick = order.pick;
  job->staged = std::move(staged.value());
  job->before_bytes = order.seal.before.size();
  job->text_size =
      order.seal.before.size() + crypto::base64_length(pick.size + crypto::kGcmTagBytes) + order.seal.after.size();
  // Room for all of it first: a cache folder too full fails here, before any work.
  if (const int failure = ::posix_fallocate(job->staged.get(), 0, static_cast<off_t>(job->text_size));
      failure != 0 && failure != EOPNOTSUPP && failure != EINVAL) {
    return Started::failure("the cache folder " + folder + " has no room for the encrypted file (" +
                            std::to_string(job->text_size) + " bytes): " + system_text(failure));
  }

  std::vector<std::shared_ptr<Job>> replaced;
  {
    const std::lock_guard guard(lock_);
    if (running_here()) return Started::failure(std::string(kCreateRunning));
    // A newer create replaces the files of the jobs before it.
    std::erase_if(jobs_, [&](const auto& entry) {
      if (entry.second->owner != owner) return false;
      replaced.push_back(entry.second);
      return true;
    });
    const auto held = std::ranges::count_if(jobs_, [&](const auto& entry) { return entry.second->owner == owner; });
    if (static_cast<std::size_t>(held) >= kJobsPerWindow) {
      return Started::failure("too many jobs in this window (" + std::to_string(kJobsPerWindow) +
                              "): wait for one to end");
    }
    do {
      job->token = shell::random_token();
    } while (jobs_.contains(job->token));
    jobs_.emplace(job->token, job);
    ++threads_;
  }
  try {
    std::thread(&VaultJobs::run, this, job, std::move(order.seal)).detach();
  } catch (const std::system_error& error) {
    forget(job);
    {
      const std::lock_guard guard(lock_);
      --threads_;
    }
    return Started::failure(std::string("cannot start the encryption: ") + error.what());
  }
  return job->token;
}

void VaultJobs::run(std::shared_ptr<Job> job, crypto::SealRequest seal) {
  crypto::SealOptions options;
  ChunkHook hook;
  {
    const std::lock_guard guard(lock_);
    options = seal_options_;
    hook = chunk_hook_;
  }
  options.progress = &job->progress;
  options.stop = &job->stop;
  options.start_writeback = true;  // the save flushes it
  // Each chunk answers the progress requests that wait for it.
  options.chunk_sealed = [&job, &hook] {
    std::vector<Job::Waiter> ready;
    {
      const std::lock_guard guard(job->lock);
      const std::uint64_t sealed = job->progress.sealed;
      for (auto waiter = job->waiters.begin(); waiter != job->waiters.end();) {
        if (waiter->after < sealed) {
          ready.push_back(std::move(*waiter));
          waiter = job->waiters.erase(waiter);
        } else {
          ++waiter;
        }
      }
    }
    const JobProgress now = job->snapshot();
    for (auto& waiter : ready) waiter.responder(shell::resolved(progress_json(now)));
    if (hook) hook(job->stop);
  };

  PickSource source(*job->pick);
  shell::Result<void> done = crypto::write_sealed_text(job->staged.get(), std::move(seal), source, options);
  if (done.ok()) done = job->pick->check_unchanged();
  if (done.ok() && job->progress.written != job->text_size) {
    done = shell::Result<void>::failure("the encrypted file came out at " + std::to_string(job->progress.written) +
                                        " bytes, not " + std::to_string(job->text_size));
  }

  std::vector<Job::Waiter> waiting;
  {
    const std::lock_guard guard(job->lock);
    job->state = done.ok() ? Job::State::Done : Job::State::Failed;
    if (!done.ok()) {
      job->error = done.error();
      job->staged = shell::Descriptor();  // nothing of a failed job stays staged
    }
    waiting = std::move(job->waiters);
  }
  if (!done.ok() && !waiting.empty()) forget(job);
  const JobProgress now = job->snapshot();
  for (auto& waiter : waiting) {
    if (done.ok()) {
      waiter.responder(shell::resolved(progress_json(now)));
    } else {
      waiter.responder(shell::rejected(done.error()));
    }
  }
  job.reset();
  // Under the lock: once end_all hears it, this thread touches nothing of this object.
  const std::lock_guard guard(lock_);
  --threads_;
  threads_ended_.notify_all();
}

void VaultJobs::progress(std::string_view owner, std::string_view token, std::uint64_t after,
                         shell::InvokeResponder responder) {
  std::shared_ptr<Job> job;
  {
    const std::lock_guard guard(lock_);
    const auto found = jobs_.find(token);
    if (found != jobs_.end() && found->second->owner == owner) job = found->second;
  }
  if (!job) return responder(shell::rejected(std::string(kNoJobForId)));
  std::unique_lock guard(job->lock);
  if (job->state == Job::State::Failed) {
    const std::string error = job->error;
    guard.unlock();
    forget(job);
    return responder(shell::rejected(error));
  }
  if (job->state == Job::State::Running && job->progress.sealed <= after && job->waiters.size() < kWaitersPerJob) {
    job->waiters.push_back({after, std::move(responder)});
    return;
  }
  const JobProgress now = job->snapshot();
  guard.unlock();
  responder(shell::resolved(progress_json(now)));
}

void VaultJobs::cancel(std::string_view owner, std::string_view token) {
  std::shared_ptr<Job> job;
  {
    const std::lock_guard guard(lock_);
    const auto found = jobs_.find(token);
    if (found == jobs_.end() || found->second->owner != owner) return;
    job = found->second;
    jobs_.erase(found);
  }
  job->stop = true;  // a running job ends at its next chunk, and its file with it
}

shell::Result<VaultJobs::Staged> VaultJobs::staged(std::string_view owner, std::string_view token) {
  using Found = shell::Result<Staged>;
  std::shared_ptr<Job> job;
  {
    const std::lock_guard guard(lock_);
    const auto found = jobs_.find(token);
    if (found != jobs_.end() && found->second->owner == owner) job = found->second;
  }
  if (!job) return Found::failure(std::string(kNoJobForId));
  const std::lock_guard guard(job->lock);
  if (job->state == Job::State::Running) return Found::failure("the vault is not ready: it is still being encrypted");
  if (job->state == Job::State::Failed) return Found::failure(job->error);
  return Staged{job, job->staged.get(), job->text_size, &job->use};
}

shell::Result<std::string> VaultJobs::text(std::string_view owner, std::string_view token,
                                           std::optional<std::uint64_t> slice, std::uint64_t from,
                                           std::uint64_t length) {
  using Text = shell::Result<std::string>;
  if (length > kTextPerCall) {
    return Text::failure("a text request gives at most " + std::to_string(kTextPerCall) + " characters, not " +
                         std::to_string(length));
  }
  std::shared_ptr<Job> job;
  {
    const std::lock_guard guard(lock_);
    const auto found = jobs_.find(token);
    if (found != jobs_.end() && found->second->owner == owner) job = found->second;
  }
  if (!job) return Text::failure(std::string(kNoJobForId));
  if (slice) return Text::failure("this job is a create: it has no slices");
  int fd = -1;
  {
    const std::lock_guard guard(job->lock);
    if (job->state == Job::State::Running) return Text::failure("the vault is not ready: it is still being encrypted");
    if (job->state == Job::State::Failed) return Text::failure(job->error);
    fd = job->staged.get();
  }
  const std::uint64_t characters = crypto::base64_length(job->pick->size + crypto::kGcmTagBytes);
  if (from > characters || length > characters - from) {
    return Text::failure("the characters " + std::to_string(from) + " to " + std::to_string(from + length) +
                         " are not within the ciphertext's " + std::to_string(characters));
  }
  std::string text(static_cast<std::size_t>(length), '\0');
  // The job (held here) keeps its file open; a done job's file is never written again.
  if (const int failure = read_fully_at(fd, text.data(), text.size(), job->before_bytes + from)) {
    return Text::failure("cannot read the staged file: " + system_text(failure));
  }
  return text;
}

void VaultJobs::forget(const std::shared_ptr<Job>& job) {
  const std::lock_guard guard(lock_);
  const auto found = jobs_.find(job->token);
  if (found != jobs_.end() && found->second == job) jobs_.erase(found);
}

void VaultJobs::end_all_of(std::string_view owner) {
  const std::lock_guard guard(lock_);
  std::erase_if(jobs_, [&](const auto& entry) {
    if (entry.second->owner != owner) return false;
    entry.second->stop = true;
    return true;
  });
}

void VaultJobs::end_all() {
  std::unique_lock guard(lock_);
  for (auto& [token, job] : jobs_) job->stop = true;
  jobs_.clear();
  threads_ended_.wait_for(guard, kEndWait, [&] { return threads_ == 0; });
}

std::size_t VaultJobs::count_of(std::string_view owner) const {
  const std::lock_guard guard(lock_);
  return static_cast<std::size_t>(
      std::ranges::count_if(jobs_, [&](const auto& entry) { return entry.second->owner == owner; }));
}

}  // namespace drevanto::plugins
