#include "plugins/vault_jobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <glib.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "plugins/vault_scan.hpp"
#include "shell/random_token.hpp"

namespace drevanto::plugins {

namespace {

using nlohmann::json;
using Started = shell::Result<std::string>;

// Far above the time a thread needs to notice its stop (one chunk).
constexpr std::chrono::seconds kEndWait{5};

constexpr std::string_view kCreateRunning = "A vault is already being created in this window: wait for it to end.";

std::string system_text(int error_number) { return std::strerror(error_number); }

// `what`: "the encrypted file", "the ciphertext", "the decrypted file".
std::string staging_error(std::string_view what, const std::string& folder, int error_number) {
  return "cannot stage " + std::string(what) + " in " + folder + ": " + system_text(error_number);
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
shell::Result<shell::Descriptor> stage_file(const std::string& folder, std::string_view what) {
  using Staged = shell::Result<shell::Descriptor>;
  if (folder.empty()) return Staged::failure(staging_error(what, "the cache folder", ENOENT));
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return Staged::failure(staging_error(what, folder, errno));
  // Private: a save gives the file its target's mode before it has a name there.
  shell::Descriptor staged(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (staged.valid()) return staged;
  if (errno != EOPNOTSUPP && errno != EISDIR) return Staged::failure(staging_error(what, folder, errno));
  const std::string name = folder + "/.drevanto-staged-" + shell::random_token();
  staged = shell::Descriptor(::open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!staged.valid()) return Staged::failure(staging_error(what, folder, errno));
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

// Why a read of the picked file at an offset failed: a file shorter than when picked (EIO from
// read_fully_at) is not the one picked.
std::string pick_read_failure(const shell::PickedFile& pick, int error_number) {
  if (error_number == EIO) return shell::changed_since_pick(pick.name);
  return "cannot read the file " + pick.name + ": " + system_text(error_number);
}

// A slice's chunks, read and their Base64 decoded ahead on a few threads while
// the decrypt's own thread deciphers them in order. Each chunk has a slot of a
// ring made once, whose text and bytes stay until the decrypt lets it go; a
// chunk that is not whole plain groups (padding ends the last; white space) is
// not decoded, its text is.
class ChunksAhead {
 public:
  struct Slot {
    std::vector<std::uint8_t> text;   // chunk_bytes
    std::vector<std::uint8_t> bytes;  // chunk_bytes / 4 * 3
    std::size_t count = 0;            // characters of text
    std::size_t decoded = 0;          // bytes decoded: count / 4 * 3 when the chunk is plain groups, else 0
    int error = 0;                    // of its read
    std::size_t chunk = 0;            // which one it holds
    bool ready = false;
  };

  // `length` characters of `fd` from `offset` on, in chunks of `chunk_bytes` (whole groups).
  ChunksAhead(int fd, std::uint64_t offset, std::uint64_t length, std::size_t chunk_bytes)
      : fd_(fd), offset_(offset), length_(length), chunk_bytes_(chunk_bytes), slots_(kSlots) {
    for (auto& slot : slots_) {
      slot.text.resize(chunk_bytes);
      slot.bytes.resize(chunk_bytes / 4 * 3);
    }
    try {
      for (std::size_t i = 0; i < kThreads; ++i) threads_.emplace_back([this] { work(); });
    } catch (...) {
      stop();
      throw;
    }
  }
  ChunksAhead(const ChunksAhead&) = delete;
  ChunksAhead& operator=(const ChunksAhead&) = delete;
  ~ChunksAhead() { stop(); }

  // The n-th chunk, once read; it stays until release(n).
  const Slot& take(std::size_t n) {
    Slot& slot = slots_[n % kSlots];
    std::unique_lock guard(lock_);
    ready_.wait(guard, [&] { return slot.ready && slot.chunk == n; });
    return slot;
  }
  // The n-th chunk is done with: its slot takes a later one.
  void release(std::size_t n) {
    {
      const std::lock_guard guard(lock_);
      slots_[n % kSlots].ready = false;
      released_ = n + 1;
    }
    room_.notify_all();
  }

 private:
  static constexpr std::size_t kThreads = 3;
  static constexpr std::size_t kSlots = 6;

  void work() {
    for (;;) {
      std::size_t n = 0;
      {
        std::unique_lock guard(lock_);
        room_.wait(guard, [&] { return stopped_ || next_ * chunk_bytes_ >= length_ || next_ < released_ + kSlots; });
        if (stopped_ || next_ * chunk_bytes_ >= length_) return;
        n = next_++;
      }
      // Only this thread touches the slot until it is ready.
      Slot& slot = slots_[n % kSlots];
      const std::uint64_t at = std::uint64_t(n) * chunk_bytes_;
      slot.chunk = n;
      slot.count = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_bytes_, length_ - at));
      slot.decoded = 0;
      slot.error = read_fully_at(fd_, reinterpret_cast<char*>(slot.text.data()), slot.count, offset_ + at);
      if (!slot.error) {
        const std::size_t groups = crypto::decode_plain_groups({slot.text.data(), slot.count}, slot.bytes.data());
        if (groups * 4 == slot.count) slot.decoded = groups * 3;
      }
      {
        const std::lock_guard guard(lock_);
        slot.ready = true;
      }
      ready_.notify_all();
    }
  }

  void stop() {
    {
      const std::lock_guard guard(lock_);
      stopped_ = true;
    }
    room_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  const int fd_;
  const std::uint64_t offset_;
  const std::uint64_t length_;
  const std::size_t chunk_bytes_;
  std::vector<Slot> slots_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::size_t next_ = 0;
  std::size_t released_ = 0;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

// The waiters that `ready` says are answered now, taken out of `waiters` in their order.
template <class Waiters, class Ready>
Waiters take_ready(Waiters& waiters, Ready ready) {
  Waiters taken;
  for (auto waiter = waiters.begin(); waiter != waiters.end();) {
    if (ready(*waiter)) {
      taken.push_back(std::move(*waiter));
      waiter = waiters.erase(waiter);
    } else {
      ++waiter;
    }
  }
  return taken;
}

json progress_json(const JobProgress& progress) {
  json answer = {
      {"sealed", progress.sealed}, {"size", progress.size}, {"written", progress.written}, {"done", progress.done}};
  if (progress.opened) answer["opened"] = *progress.opened;
  if (progress.saved) answer["saved"] = *progress.saved;
  return answer;
}

// 0, or the errno.
int write_fully_at(int fd, const std::uint8_t* bytes, std::size_t count, std::uint64_t at) {
  while (count > 0) {
    const ssize_t written = ::pwrite(fd, bytes, count, static_cast<off_t>(at));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    bytes += written;
    count -= static_cast<std::size_t>(written);
    at += static_cast<std::uint64_t>(written);
  }
  return 0;
}

// Writes a chunk of plaintext at `at` and asks the disk to write it at once, so that the flush
// of a later save has little left to do; the chunk is wiped and emptied either way.
shell::Result<void> write_plain_chunk(int fd, std::vector<std::uint8_t>& plain, std::uint64_t at) {
  const int failure = write_fully_at(fd, plain.data(), plain.size(), at);
  if (!failure)
    (void)::sync_file_range(fd, static_cast<off_t>(at), static_cast<off_t>(plain.size()), SYNC_FILE_RANGE_WRITE);
  OPENSSL_cleanse(plain.data(), plain.size());
  plain.clear();
  if (failure) return shell::Result<void>::failure("cannot write the decrypted file: " + system_text(failure));
  return {};
}

std::string random_marker() {
  std::uint8_t bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  std::string marker(1, '\0');
  marker.resize(1 + crypto::base64_length(sizeof bytes));
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(marker.data() + 1), bytes, sizeof bytes);
  return marker + "-";
}

constexpr std::string_view kReadStopped = "the reading was stopped";
constexpr std::string_view kDecryptStopped = "the decryption was stopped";

}  // namespace

struct VaultJobs::Job {
  enum class Kind { Create, Read, Decrypt };
  enum class State { Running, Done, Failed };
  struct Waiter {
    std::uint64_t after;
    shell::InvokeResponder responder;
  };

  Kind kind = Kind::Create;
  std::string token;
  std::string owner;
  std::shared_ptr<const shell::PickedFile> pick;  // a create's or a read's
  shell::Descriptor staged;
  std::uint64_t size = 0;          // what progress counts to
  std::uint64_t text_size = 0;     // a create's .vault
  std::uint64_t before_bytes = 0;  // where a create's Base64 starts in the staged file
  crypto::SealProgress progress;
  std::atomic<bool> stop{false};
  std::mutex use;  // one save at a time

  // A read's, set once it is done.
  std::string marker;
  std::string text;
  std::vector<VaultScan::Slice> slices;
  // A decrypt's: the read it deciphers a slice of, or none for a fed one.
  std::shared_ptr<Job> source;
  std::uint64_t slice = 0;
  // A fed decrypt's, made once at its start and used by one feed at a time.
  struct Feeding {
    std::mutex lock;
    std::unique_ptr<crypto::OpenedText> opener;
    std::vector<std::uint8_t> text;
    std::vector<std::uint8_t> plain;
  };
  std::unique_ptr<Feeding> feeding;

  std::mutex lock;  // what follows
  State state = State::Running;
  std::string error;
  std::vector<Waiter> waiters;
  bool opened = false;  // a decrypt's tag verified
  bool saving = false;  // a save of the staged file runs
  std::optional<std::uint64_t> saved;
  std::vector<bool> verified;  // a read's slices whose decrypt verified

  JobProgress snapshot() const {
    JobProgress now{progress.sealed, size, progress.written, state == State::Done, std::nullopt, saved};
    if (kind == Kind::Decrypt && now.done) now.opened = opened;
    return now;
  }
  // An answer that ends the job for the page: a decrypt whose text did not open.
  bool closed_by(const JobProgress& answer) const { return kind == Kind::Decrypt && answer.opened == false; }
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

std::shared_ptr<VaultJobs::Job> VaultJobs::find(std::string_view owner, std::string_view token) const {
  const std::lock_guard guard(lock_);
  const auto found = jobs_.find(token);
  if (found == jobs_.end() || found->second->owner != owner) return nullptr;
  return found->second;
}

shell::Result<std::string> VaultJobs::launch(std::shared_ptr<Job> job, std::function<void()> work,
                                             const std::function<bool(const Job&)>& replace) {
  std::vector<std::shared_ptr<Job>> replaced;  // let go after the lock
  {
    const std::lock_guard guard(lock_);
    if (replace) {
      std::erase_if(jobs_, [&](const auto& entry) {
        if (entry.second->owner != job->owner || !replace(*entry.second)) return false;
        entry.second->stop = true;
        replaced.push_back(entry.second);
        return true;
      });
    }
    const auto held =
        std::ranges::count_if(jobs_, [&](const auto& entry) { return entry.second->owner == job->owner; });
    if (static_cast<std::size_t>(held) >= kJobsPerWindow) {
      return Started::failure("too many jobs in this window (" + std::to_string(kJobsPerWindow) +
                              "): wait for one to end");
    }
    do {
      job->token = shell::random_token();
    } while (jobs_.contains(job->token));
    jobs_.emplace(job->token, job);
    if (!work) return job->token;
    ++threads_;
  }
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& error) {
    forget(job);
    {
      const std::lock_guard guard(lock_);
      --threads_;
    }
    return Started::failure(std::string("cannot start the job: ") + error.what());
  }
  return job->token;
}

shell::Result<std::string> VaultJobs::start_create(std::string_view owner, CreateOrder order) {
  if (auto checked = crypto::check_seal_request(order.seal); !checked.ok()) return Started::failure(checked.error());
  const auto create_running_here = [&] {
    return std::ranges::any_of(jobs_, [&](const auto& entry) {
      const std::lock_guard job_guard(entry.second->lock);
      return entry.second->owner == owner && entry.second->kind == Job::Kind::Create &&
             entry.second->state == Job::State::Running;
    });
  };
  std::string folder;
  {
    const std::lock_guard guard(lock_);
    if (create_running_here()) return Started::failure(std::string(kCreateRunning));
    folder = staging_folder_;
  }
  const shell::PickedFile& pick = *order.pick;
  if (auto unchanged = pick.check_unchanged(); !unchanged.ok()) return Started::failure(unchanged.error());

  auto staged = stage_file(folder, "the encrypted file");
  if (!staged.ok()) return Started::failure(staged.error());
  auto job = std::make_shared<Job>();
  job->owner = std::string(owner);
  job->pick = order.pick;
  job->size = pick.size;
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
  {
    const std::lock_guard guard(lock_);
    if (create_running_here()) return Started::failure(std::string(kCreateRunning));
  }
  // A newer create replaces the files of the creates before it.
  return launch(
      job,
      [this, job, seal = std::make_shared<crypto::SealRequest>(std::move(order.seal))]() mutable {
        run_create(job, std::move(*seal));
      },
      [](const Job& other) { return other.kind == Job::Kind::Create; });
}

shell::Result<std::string> VaultJobs::start_read(std::string_view owner,
                                                 std::shared_ptr<const shell::PickedFile> pick) {
  if (auto unchanged = pick->check_unchanged(); !unchanged.ok()) return Started::failure(unchanged.error());
  std::string folder;
  {
    const std::lock_guard guard(lock_);
    folder = staging_folder_;
  }
  auto staged = stage_file(folder, "the ciphertext");
  if (!staged.ok()) return Started::failure(staged.error());
  auto job = std::make_shared<Job>();
  job->kind = Job::Kind::Read;
  job->owner = std::string(owner);
  job->size = pick->size;
  job->pick = std::move(pick);
  job->staged = std::move(staged.value());
  job->marker = random_marker();
  if (job->marker.empty()) return Started::failure("cannot make the read's marker: no random bytes");
  return launch(job, [this, job] { run_read(job); });
}

shell::Result<std::string> VaultJobs::start_decrypt(std::string_view owner, DecryptOrder order) {
  auto opener = crypto::OpenedText::start(std::move(order.key), order.iv);
  if (!opener.ok()) return Started::failure(opener.error());
  const auto source = find(owner, order.read);
  if (!source) return Started::failure(std::string(kNoJobForId));
  if (source->kind != Job::Kind::Read) return Started::failure("only a read's slice can be decrypted");
  VaultScan::Slice slice;
  {
    const std::lock_guard guard(source->lock);
    if (source->state == Job::State::Running) return Started::failure("the .vault is not read yet");
    if (source->state == Job::State::Failed) return Started::failure(source->error);
    if (order.slice >= source->slices.size()) {
      return Started::failure("the read has no slice " + std::to_string(order.slice));
    }
    slice = source->slices[order.slice];
  }
  if (slice.faulty) {
    return Started::failure("the slice " + std::to_string(order.slice) + " is no JSON string: it cannot be decrypted");
  }
  if (slice.in_file) {
    if (auto unchanged = source->pick->check_unchanged(); !unchanged.ok()) return Started::failure(unchanged.error());
  }
  auto staged = stage_plaintext(slice.length);
  if (!staged.ok()) return Started::failure(staged.error());
  auto job = std::make_shared<Job>();
  job->kind = Job::Kind::Decrypt;
  job->owner = std::string(owner);
  job->size = slice.length;
  job->staged = std::move(staged.value());
  job->source = source;
  job->slice = order.slice;
  return launch(job, [this, job, opener = std::shared_ptr<crypto::OpenedText>(std::move(opener.value()))]() mutable {
    run_decrypt(job, opener);
  });
}

shell::Result<shell::Descriptor> VaultJobs::stage_plaintext(std::uint64_t characters) {
  using Staged = shell::Result<shell::Descriptor>;
  std::string folder;
  {
    const std::lock_guard guard(lock_);
    folder = staging_folder_;
  }
  auto staged = stage_file(folder, "the decrypted file");
  if (!staged.ok()) return staged;
  // Room for the most the text can give, first.
  const std::uint64_t most = characters / 4 * 3 + 2;
  if (const int failure =
          ::posix_fallocate(staged.value().get(), 0, static_cast<off_t>(std::max<std::uint64_t>(most, 1)));
      failure != 0 && failure != EOPNOTSUPP && failure != EINVAL) {
    return Staged::failure("the cache folder " + folder + " has no room for the decrypted file (" +
                           std::to_string(most) + " bytes): " + system_text(failure));
  }
  return staged;
}

shell::Result<std::string> VaultJobs::start_fed_decrypt(std::string_view owner, FedDecryptOrder order) {
  auto opener = crypto::OpenedText::start(std::move(order.key), order.iv);
  if (!opener.ok()) return Started::failure(opener.error());
  std::string folder;
  std::size_t chunk_bytes = 0;
  {
    const std::lock_guard guard(lock_);
    folder = staging_folder_;
    chunk_bytes = std::max<std::size_t>(seal_options_.chunk_bytes, 1);
  }
  // Its length is known only at its end: no room is taken first.
  auto staged = stage_file(folder, "the decrypted file");
  if (!staged.ok()) return Started::failure(staged.error());
  auto job = std::make_shared<Job>();
  job->kind = Job::Kind::Decrypt;
  job->owner = std::string(owner);
  job->staged = std::move(staged.value());
  job->feeding = std::make_unique<Job::Feeding>();
  job->feeding->opener = std::move(opener.value());
  job->feeding->text.resize(chunk_bytes);
  job->feeding->plain.reserve(chunk_bytes + crypto::kGcmTagBytes);
  return launch(job, nullptr);
}

shell::Result<void> VaultJobs::feed(std::string_view owner, std::string_view token, std::uint64_t from, bool last,
                                    shell::ByteSource& text) {
  using Fed = shell::Result<void>;
  const auto job = find(owner, token);
  if (!job) return Fed::failure(std::string(kNoJobForId));
  if (!job->feeding) return Fed::failure("only a fed decrypt takes text");
  Job::Feeding& feeding = *job->feeding;
  const std::lock_guard feeding_guard(feeding.lock);
  {
    const std::lock_guard guard(job->lock);
    if (job->state == Job::State::Failed) return Fed::failure(job->error);
    if (job->state == Job::State::Done) return Fed::failure("the decrypt has taken all its text");
  }
  if (from != job->progress.sealed) {
    return Fed::failure("the decrypt has taken " + std::to_string(job->progress.sealed) + " characters, not " +
                        std::to_string(from));
  }
  const int staged = job->staged.get();
  crypto::Opening opening = crypto::Opening::Going;
  const auto write_plain = [&]() -> Fed {
    const std::uint64_t at = job->progress.written;
    const std::size_t count = feeding.plain.size();
    if (auto put = write_plain_chunk(staged, feeding.plain, at); !put.ok()) return put;
    job->progress.written = at + count;
    return {};
  };
  Fed done = [&]() -> Fed {
    for (;;) {
      if (job->stop) return Fed::failure(std::string(kDecryptStopped));
      std::string error;
      const auto count = text.read(feeding.text, error);
      if (!count) return Fed::failure(error);
      if (*count == 0) return {};
      opening = feeding.opener->feed({feeding.text.data(), *count}, feeding.plain);
      if (opening != crypto::Opening::Going) return {};
      if (auto put = write_plain(); !put.ok()) return put;
      job->progress.sealed += *count;
      chunk_done(*job, nullptr);
    }
  }();
  if (done.ok() && opening == crypto::Opening::Going && !last) return {};  // more to come
  if (done.ok() && opening == crypto::Opening::Going) {
    opening = feeding.opener->finish(feeding.plain);
    if (opening == crypto::Opening::CipherFailed) done = Fed::failure("the cipher failed");
    if (opening == crypto::Opening::Opened) done = write_plain();
    if (done.ok() && opening == crypto::Opening::Opened &&
        ::ftruncate(staged, static_cast<off_t>(job->progress.written)) != 0) {
      done = Fed::failure("cannot write the decrypted file: " + system_text(errno));
    }
  }
  OPENSSL_cleanse(feeding.plain.data(), feeding.plain.size());
  feeding.opener.reset();
  // A text that will not open is done with as soon as that is known: the job ends as opened false.
  job->size = job->progress.sealed;
  conclude_decrypt(*job, done, opening);
  if (done.ok()) {
    settle(job, std::move(done));
    return {};
  }
  // The page hears the failure from this answer: the job is gone with it.
  const std::string failure = done.error();
  settle(job, std::move(done));
  forget(job);
  return Fed::failure(failure);
}

void VaultJobs::chunk_done(Job& job, const ChunkHook& hook) {
  std::vector<Job::Waiter> ready;
  {
    const std::lock_guard guard(job.lock);
    const std::uint64_t sealed = job.progress.sealed;
    ready = take_ready(job.waiters, [&](const auto& waiter) { return waiter.after < sealed; });
  }
  const JobProgress now = job.snapshot();
  for (auto& waiter : ready) waiter.responder(shell::resolved(progress_json(now)));
  if (hook) hook(job.stop);
}

void VaultJobs::run_create(std::shared_ptr<Job> job, crypto::SealRequest seal) {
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
  options.chunk_sealed = [this, &job, &hook] { chunk_done(*job, hook); };

  PickSource source(*job->pick);
  shell::Result<void> done = crypto::write_sealed_text(job->staged.get(), std::move(seal), source, options);
  if (done.ok()) done = job->pick->check_unchanged();
  if (done.ok() && job->progress.written != job->text_size) {
    done = shell::Result<void>::failure("the encrypted file came out at " + std::to_string(job->progress.written) +
                                        " bytes, not " + std::to_string(job->text_size));
  }
  end_job(std::move(job), std::move(done));
}

void VaultJobs::run_read(std::shared_ptr<Job> job) {
  std::size_t chunk_bytes = 0;
  ChunkHook hook;
  {
    const std::lock_guard guard(lock_);
    chunk_bytes = std::max<std::size_t>(seal_options_.chunk_bytes, 1);
    hook = chunk_hook_;
  }
  const shell::PickedFile& pick = *job->pick;
  // Made once for the job: the file's chunks, and the bytes a staged slice copies from the file.
  std::vector<std::uint8_t> buffer(chunk_bytes);
  std::vector<std::uint8_t> copied;
  const int staged = job->staged.get();
  const auto staging_failed = [&](int failure) {
    return std::optional<std::string>("cannot stage the ciphertext of " + pick.name + ": " + system_text(failure));
  };
  const auto sink = [&](std::span<const std::uint8_t> bytes) -> std::optional<std::string> {
    if (const int failure = write_fully_at(staged, bytes.data(), bytes.size(), job->progress.written)) {
      return staging_failed(failure);
    }
    job->progress.written += bytes.size();
    return std::nullopt;
  };
  // Only a slice with escapes is staged: the value before its first escape is the file's own.
  const auto copy = [&](std::uint64_t at, std::uint64_t length) -> std::optional<std::string> {
    copied.resize(chunk_bytes);
    while (length > 0) {
      const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(length, copied.size()));
      if (const int failure = read_fully_at(pick.file.get(), reinterpret_cast<char*>(copied.data()), count, at)) {
        return pick_read_failure(pick, failure);
      }
      if (auto failure = sink({copied.data(), count})) return failure;
      at += count;
      length -= count;
    }
    return std::nullopt;
  };
  // The stand-in of the marker, as JSON writes it inside a string.
  VaultScan scan("\\u0000" + job->marker.substr(1), kReadTextMaxBytes, sink, copy);
  shell::Result<void> done = [&]() -> shell::Result<void> {
    PickSource source(pick);
    for (;;) {
      if (job->stop) return shell::Result<void>::failure(std::string(kReadStopped));
      std::string error;
      const auto count = source.read(buffer, error);
      if (!count) return shell::Result<void>::failure(error);
      if (*count == 0) break;
      if (auto fed = scan.feed({buffer.data(), *count}); !fed.ok()) return fed;
      job->progress.sealed += *count;
      chunk_done(*job, hook);
    }
    if (auto finished = scan.finish(); !finished.ok()) return finished;
    return pick.check_unchanged();
  }();
  if (done.ok()) {
    const std::lock_guard guard(job->lock);
    job->text = scan.text();
    job->slices = scan.slices();
    job->verified.assign(job->slices.size(), false);
  }
  end_job(std::move(job), std::move(done));
}

void VaultJobs::run_decrypt(std::shared_ptr<Job> job, std::shared_ptr<crypto::OpenedText> opener) {
  std::size_t chunk_bytes = 0;
  ChunkHook hook;
  {
    const std::lock_guard guard(lock_);
    chunk_bytes = std::max<std::size_t>(seal_options_.chunk_bytes, 1);
    hook = chunk_hook_;
  }
  const Job& source = *job->source;
  VaultScan::Slice slice;
  {
    const std::lock_guard guard(job->source->lock);
    slice = source.slices[job->slice];
  }
  // A slice without escapes is read where it is, in the picked file; another from the read's staged copy.
  const shell::PickedFile& pick = *source.pick;
  const int text_file = slice.in_file ? pick.file.get() : source.staged.get();
  const std::uint64_t text_at = slice.in_file ? slice.file_offset : slice.offset;
  const auto read_failed = [&](int failure) {
    return shell::Result<void>::failure(slice.in_file ? pick_read_failure(pick, failure)
                                                      : "cannot read the staged ciphertext: " + system_text(failure));
  };
  const int staged = job->staged.get();
  std::vector<std::uint8_t> plain;
  plain.reserve(chunk_bytes + crypto::kGcmTagBytes);
  std::uint64_t written = 0;
  crypto::Opening opening = crypto::Opening::Going;
  const auto write_plain = [&]() -> shell::Result<void> {
    const std::size_t count = plain.size();
    if (auto put = write_plain_chunk(staged, plain, written); !put.ok()) return put;
    written += count;
    job->progress.written = written;
    return {};
  };
  shell::Result<void> done = [&]() -> shell::Result<void> {
    // Chunks are whole Base64 groups: they can be decoded apart until one is not plain,
    // from which on the decoder takes their text in order.
    chunk_bytes = std::max<std::size_t>(chunk_bytes / 4 * 4, 4);
    std::optional<ChunksAhead> made;
    try {
      made.emplace(text_file, text_at, slice.length, chunk_bytes);
    } catch (const std::system_error& error) {
      return shell::Result<void>::failure(std::string("cannot start the decryption: ") + error.what());
    }
    ChunksAhead& ahead = *made;
    bool in_order = false;
    for (std::uint64_t at = 0, n = 0; at < slice.length; ++n) {
      if (job->stop) return shell::Result<void>::failure(std::string(kDecryptStopped));
      const ChunksAhead::Slot& chunk = ahead.take(n);
      if (chunk.error) return read_failed(chunk.error);
      in_order = in_order || chunk.decoded == 0;
      opening = in_order ? opener->feed({chunk.text.data(), chunk.count}, plain)
                         : opener->feed_decoded({chunk.bytes.data(), chunk.decoded}, plain);
      at += chunk.count;
      ahead.release(n);
      if (opening != crypto::Opening::Going) break;
      if (auto put = write_plain(); !put.ok()) return put;
      job->progress.sealed = at;
      chunk_done(*job, hook);
    }
    if (opening == crypto::Opening::Going) opening = opener->finish(plain);
    // What was read is the picked file's, opened or not, only if the file is still the one picked.
    if (slice.in_file) {
      if (auto unchanged = pick.check_unchanged(); !unchanged.ok()) return unchanged;
    }
    if (opening == crypto::Opening::CipherFailed) return shell::Result<void>::failure("the cipher failed");
    if (opening != crypto::Opening::Opened) return {};
    if (auto put = write_plain(); !put.ok()) return put;
    // The room taken at the start was the most the text could give.
    if (::ftruncate(staged, static_cast<off_t>(written)) != 0) {
      return shell::Result<void>::failure("cannot write the decrypted file: " + system_text(errno));
    }
    job->progress.sealed = slice.length;
    return {};
  }();
  OPENSSL_cleanse(plain.data(), plain.size());
  opener.reset();
  conclude_decrypt(*job, done, opening);
  end_job(std::move(job), std::move(done));
}

void VaultJobs::conclude_decrypt(Job& job, const shell::Result<void>& done, crypto::Opening opening) {
  const bool opened = done.ok() && opening == crypto::Opening::Opened;
  if (done.ok() && !opened) {
    // Nothing of a text that did not open stays, not even on the disk's free list.
    (void)::ftruncate(job.staged.get(), 0);
    const std::lock_guard guard(job.lock);
    job.staged = shell::Descriptor();
    job.progress.written = 0;
  }
  if (opened && job.source) {
    const std::lock_guard guard(job.source->lock);
    job.source->verified[job.slice] = true;
  }
  const std::lock_guard guard(job.lock);
  job.opened = opened;
}

void VaultJobs::settle(std::shared_ptr<Job> job, shell::Result<void> done) {
  std::vector<Job::Waiter> waiting;
  {
    const std::lock_guard guard(job->lock);
    job->state = done.ok() ? Job::State::Done : Job::State::Failed;
    if (!done.ok()) {
      job->error = done.error();
      if (job->staged.valid()) (void)::ftruncate(job->staged.get(), 0);
      job->staged = shell::Descriptor();  // nothing of a failed job stays staged
    }
    waiting = std::move(job->waiters);
  }
  const JobProgress now = job->snapshot();
  if (!waiting.empty() && (!done.ok() || job->closed_by(now))) forget(job);
  for (auto& waiter : waiting) {
    if (done.ok()) {
      waiter.responder(shell::resolved(progress_json(now)));
    } else {
      waiter.responder(shell::rejected(done.error()));
    }
  }
}

void VaultJobs::end_job(std::shared_ptr<Job> job, shell::Result<void> done) {
  settle(std::move(job), std::move(done));
  // Under the lock: once end_all hears it, this thread touches nothing of this object.
  const std::lock_guard guard(lock_);
  --threads_;
  threads_ended_.notify_all();
}

void VaultJobs::progress(std::string_view owner, std::string_view token, std::uint64_t after,
                         shell::InvokeResponder responder) {
  const auto job = find(owner, token);
  if (!job) return responder(shell::rejected(std::string(kNoJobForId)));
  std::unique_lock guard(job->lock);
  if (job->state == Job::State::Failed) {
    const std::string error = job->error;
    guard.unlock();
    forget(job);
    return responder(shell::rejected(error));
  }
  const bool waits = job->state == Job::State::Running ? job->progress.sealed <= after
                                                       : job->saving && job->saved.value_or(0) <= after;
  if (waits && job->waiters.size() < kWaitersPerJob) {
    job->waiters.push_back({after, std::move(responder)});
    return;
  }
  const JobProgress now = job->snapshot();
  guard.unlock();
  if (job->closed_by(now)) forget(job);
  responder(shell::resolved(progress_json(now)));
}

void VaultJobs::cancel(std::string_view owner, std::string_view token) {
  std::vector<std::shared_ptr<Job>> ended;  // let go after the lock
  const std::lock_guard guard(lock_);
  const auto found = jobs_.find(token);
  if (found == jobs_.end() || found->second->owner != owner) return;
  const std::shared_ptr<Job> job = found->second;
  // A running job ends at its next chunk, and its file with it; a read's decrypts end with it.
  std::erase_if(jobs_, [&](const auto& entry) {
    if (entry.second != job && entry.second->source != job) return false;
    entry.second->stop = true;
    ended.push_back(entry.second);
    return true;
  });
}

shell::Result<VaultJobs::Staged> VaultJobs::staged(std::string_view owner, std::string_view token) {
  using Found = shell::Result<Staged>;
  const auto job = find(owner, token);
  if (!job) return Found::failure(std::string(kNoJobForId));
  const std::lock_guard guard(job->lock);
  if (job->kind == Job::Kind::Read) return Found::failure("a read holds no file to save: decrypt its slice");
  if (job->state == Job::State::Failed) return Found::failure(job->error);
  if (job->kind == Job::Kind::Decrypt) {
    if (job->state == Job::State::Running) return Found::failure("the file is not ready: it is still being decrypted");
    if (!job->opened) return Found::failure("the file did not open: nothing to save");
    return Staged{job, job->staged.get(), job->progress.written, &job->use};
  }
  if (job->state == Job::State::Running) return Found::failure("the vault is not ready: it is still being encrypted");
  return Staged{job, job->staged.get(), job->text_size, &job->use};
}

VaultJobs::SaveMeter VaultJobs::meter_save(const Staged& staged) {
  auto job = std::static_pointer_cast<Job>(staged.holder);
  {
    const std::lock_guard guard(job->lock);
    job->saving = true;
    job->saved = 0;
  }
  // Answers the waiters that the bytes in place satisfy (all of them once the save ended).
  const auto answer = [](Job& held, std::optional<std::uint64_t> bytes) {
    std::vector<Job::Waiter> ready;
    {
      const std::lock_guard guard(held.lock);
      if (bytes) {
        held.saved = bytes;
      } else {
        held.saving = false;
      }
      ready = take_ready(held.waiters,
                         [&](const auto& waiter) { return !held.saving || waiter.after < held.saved.value_or(0); });
    }
    const JobProgress now = held.snapshot();
    for (auto& waiter : ready) waiter.responder(shell::resolved(progress_json(now)));
  };
  struct Running {
    std::function<void()> end;
    ~Running() {
      if (end) end();
    }
  };
  auto running = std::make_shared<Running>();
  running->end = [job, answer] { answer(*job, std::nullopt); };
  return {[job, answer](std::uint64_t bytes) { answer(*job, bytes); }, std::move(running)};
}

shell::Result<ReadHead> VaultJobs::head(std::string_view owner, std::string_view token) {
  using Head = shell::Result<ReadHead>;
  const auto job = find(owner, token);
  if (!job) return Head::failure(std::string(kNoJobForId));
  const std::lock_guard guard(job->lock);
  if (job->kind != Job::Kind::Read) return Head::failure("only a read has a head");
  if (job->state == Job::State::Running) return Head::failure("the .vault is not read yet");
  if (job->state == Job::State::Failed) return Head::failure(job->error);
  ReadHead head{job->text, job->marker, {}};
  for (const auto& slice : job->slices) {
    head.lengths.push_back(slice.length);
    head.ascii.push_back(slice.ascii);
  }
  return head;
}

shell::Result<std::string> VaultJobs::preview(std::string_view owner, std::string_view token, std::uint64_t length) {
  using Preview = shell::Result<std::string>;
  if (length > kPreviewPerCall) {
    return Preview::failure("a preview gives at most " + std::to_string(kPreviewPerCall) + " bytes, not " +
                            std::to_string(length));
  }
  const auto job = find(owner, token);
  if (!job) return Preview::failure(std::string(kNoJobForId));
  if (job->kind != Job::Kind::Decrypt) return Preview::failure("only a decrypt has a plaintext to preview");
  const std::lock_guard guard(job->lock);
  // A plaintext is released only once its tag verified.
  if (job->state != Job::State::Done || !job->opened) return Preview::failure("the plaintext is not verified");
  std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(length, job->progress.written.load())), '\0');
  if (const int failure = read_fully_at(job->staged.get(), bytes.data(), bytes.size(), 0)) {
    return Preview::failure("cannot read the decrypted file: " + system_text(failure));
  }
  return bytes;
}

shell::Result<std::string> VaultJobs::text(std::string_view owner, std::string_view token,
                                           std::optional<std::uint64_t> slice, std::uint64_t from,
                                           std::uint64_t length) {
  using Text = shell::Result<std::string>;
  if (length > kTextPerCall) {
    return Text::failure("a text request gives at most " + std::to_string(kTextPerCall) + " characters, not " +
                         std::to_string(length));
  }
  const auto job = find(owner, token);
  if (!job) return Text::failure(std::string(kNoJobForId));
  if (job->kind == Job::Kind::Decrypt) return Text::failure("a decrypt's plaintext is no text to keep");
  if (job->kind == Job::Kind::Create && slice) return Text::failure("this job is a create: it has no slices");
  if (job->kind == Job::Kind::Read && !slice) return Text::failure("a read's text is of one of its slices");
  int fd = -1;
  std::uint64_t start = 0;
  std::uint64_t characters = 0;
  bool in_pick = false;
  {
    const std::lock_guard guard(job->lock);
    if (job->state == Job::State::Running) {
      return Text::failure(job->kind == Job::Kind::Read ? "the .vault is not read yet"
                                                        : "the vault is not ready: it is still being encrypted");
    }
    if (job->state == Job::State::Failed) return Text::failure(job->error);
    fd = job->staged.get();
    if (job->kind == Job::Kind::Create) {
      start = job->before_bytes;
      characters = crypto::base64_length(job->pick->size + crypto::kGcmTagBytes);
    } else {
      const std::string name = "the slice " + std::to_string(*slice);
      if (*slice >= job->slices.size()) return Text::failure("the read has no slice " + std::to_string(*slice));
      const auto& found = job->slices[*slice];
      if (!found.ascii) return Text::failure(name + " is not Base64 text");
      in_pick = found.in_file;
      if (in_pick) fd = job->pick->file.get();
      start = in_pick ? found.file_offset : found.offset;
      characters = found.length;
    }
  }
  if (from > characters || length > characters - from) {
    return Text::failure("the characters " + std::to_string(from) + " to " + std::to_string(from + length) +
                         " are not within the ciphertext's " + std::to_string(characters));
  }
  std::string text(static_cast<std::size_t>(length), '\0');
  // The job (held here) keeps its file open; a done job's file is never written again.
  const int failure = read_fully_at(fd, text.data(), text.size(), start + from);
  if (in_pick) {
    // A slice read where it is in the picked file is its text only while the file is the one picked.
    if (auto unchanged = job->pick->check_unchanged(); !unchanged.ok()) return Text::failure(unchanged.error());
  }
  if (failure) {
    return Text::failure(in_pick ? pick_read_failure(*job->pick, failure)
                                 : "cannot read the staged file: " + system_text(failure));
  }
  return text;
}

void VaultJobs::forget(const std::shared_ptr<Job>& job) {
  const std::lock_guard guard(lock_);
  const auto found = jobs_.find(job->token);
  if (found != jobs_.end() && found->second == job) jobs_.erase(found);
}

void VaultJobs::end_all_of(std::string_view owner) {
  std::vector<std::shared_ptr<Job>> ended;  // let go after the lock
  const std::lock_guard guard(lock_);
  std::erase_if(jobs_, [&](const auto& entry) {
    if (entry.second->owner != owner) return false;
    entry.second->stop = true;
    ended.push_back(entry.second);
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
