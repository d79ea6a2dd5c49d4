// The host's creates: the staged .vault, its progress, the owners and caps,
// and every way a create fails (the pick changed, a read error, the cache
// folder), each leaving nothing staged.
#include "plugins/vault_jobs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using drevanto::crypto::SealRequest;
using drevanto::crypto::SecretBytes;
using drevanto::plugins::CreateOrder;
using drevanto::plugins::VaultJobs;
using drevanto::shell::FileIdentity;
using drevanto::shell::InvokeReply;
using drevanto::shell::InvokeResponder;
using drevanto::shell::Picks;
using nlohmann::json;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kChunk = 4800;
constexpr std::string_view kBefore = R"({"version":1,"iv":"AAAA","ciphertext":")";
constexpr std::string_view kAfter = R"("})";

Bytes random_bytes(std::size_t size) {
  Bytes bytes(size);
  RAND_bytes(bytes.data(), static_cast<int>(size));
  return bytes;
}

// One reply, waited for.
class Reply {
 public:
  InvokeResponder responder() {
    return InvokeResponder([this](InvokeReply reply) {
      // Under the lock, so that the waiter cannot go before the notice is out.
      const std::lock_guard guard(lock_);
      reply_ = std::move(reply);
      changed_.notify_all();
    });
  }
  InvokeReply wait() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return reply_.has_value(); });
    return *reply_;
  }
  bool answered() {
    const std::lock_guard guard(lock_);
    return reply_.has_value();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::optional<InvokeReply> reply_;
};

// Holds every create after its first chunk until released or stopped.
class Gate {
 public:
  VaultJobs::ChunkHook hook() {
    return [this](const std::atomic<bool>& stop) {
      std::unique_lock guard(lock_);
      while (!open_ && !stop) changed_.wait_for(guard, std::chrono::milliseconds(5));
    };
  }
  void open() {
    const std::lock_guard guard(lock_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
};

class VaultJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/drevanto-jobs-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    cache_ = folder_ / "cache";
    jobs_.set_staging_folder(cache_);
    drevanto::crypto::SealOptions options;
    options.chunk_bytes = kChunk;
    jobs_.set_seal_options(options);
  }
  void TearDown() override {
    jobs_.end_all();
    fs::remove_all(folder_);
  }

  std::string write_file(const std::string& name, const Bytes& bytes) {
    const std::string path = (folder_ / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Far in the past, so that a rewrite within the same second shows.
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), old_times, 0);
    return path;
  }
  std::shared_ptr<const drevanto::shell::PickedFile> pick(const std::string& path, const std::string& window = "main") {
    picks_.add(window, {path});
    struct stat info {};
    ::stat(path.c_str(), &info);
    return picks_.find(window, FileIdentity{fs::path(path).filename(), static_cast<std::uint64_t>(info.st_size),
                                            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000});
  }
  static CreateOrder order(std::shared_ptr<const drevanto::shell::PickedFile> picked, const Bytes& key,
                           const Bytes& iv) {
    return {std::move(picked), SealRequest{SecretBytes(key), iv, std::string(kBefore), std::string(kAfter)}};
  }

  // Asks for progress until the job has ended: its last answer.
  InvokeReply until_done(const std::string& token, const std::string& window = "main") {
    std::uint64_t after = 0;
    for (;;) {
      Reply reply;
      jobs_.progress(window, token, after, reply.responder());
      InvokeReply answer = reply.wait();
      if (!answer.ok || answer.value["done"]) return answer;
      EXPECT_GT(answer.value["sealed"].get<std::uint64_t>(), after);
      after = answer.value["sealed"];
    }
  }

  // This process's descriptors of files in the cache folder (an unnamed file reads "#inode (deleted)").
  std::size_t staged_files() const {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      const auto target = fs::read_symlink(entry.path(), error);
      if (!error && target.string().starts_with(cache_.string() + "/")) ++count;
    }
    return count;
  }
  // A stopped job's thread lets its file go at its next chunk.
  void wait_until_nothing_staged() const {
    while (staged_files() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  fs::path folder_;
  fs::path cache_;
  Picks picks_;
  VaultJobs jobs_;
};

// The same text made by the seal alone, into memory.
std::string reference_text(const Bytes& key, const Bytes& iv, const Bytes& plain) {
  class Memory final : public drevanto::crypto::PlainSource {
   public:
    explicit Memory(const Bytes& bytes) : bytes_(bytes) {}
    std::optional<std::size_t> read(std::span<std::uint8_t> buffer, std::string&) override {
      const std::size_t count = std::min(buffer.size(), bytes_.size() - offset_);
      std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_), count, buffer.begin());
      offset_ += count;
      return count;
    }

   private:
    const Bytes& bytes_;
    std::size_t offset_ = 0;
  } source(plain);
  const int fd = memfd_create("reference", MFD_CLOEXEC);
  EXPECT_TRUE(drevanto::crypto::write_sealed_text(
                  fd, SealRequest{SecretBytes(key), iv, std::string(kBefore), std::string(kAfter)}, source)
                  .ok());
  std::string text(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  ::pread(fd, text.data(), text.size(), 0);
  ::close(fd);
  return text;
}

TEST_F(VaultJobsTest, ACreateStagesTheVaultUnnamedAndSaysHowFarItIs) {
  const Bytes plain = random_bytes(3 * kChunk + 5);
  const Bytes key = random_bytes(32);
  const Bytes iv = random_bytes(12);
  auto started = jobs_.start_create("main", order(pick(write_file("big.bin", plain)), key, iv));
  ASSERT_TRUE(started.ok()) << started.error();
  const InvokeReply done = until_done(started.value());
  ASSERT_TRUE(done.ok) << done.error;
  const std::string expected = reference_text(key, iv, plain);
  EXPECT_EQ(done.value,
            json({{"sealed", plain.size()}, {"size", plain.size()}, {"written", expected.size()}, {"done", true}}));

  auto staged = jobs_.staged("main", started.value());
  ASSERT_TRUE(staged.ok()) << staged.error();
  std::string text(staged.value().size, '\0');
  EXPECT_EQ(::pread(staged.value().fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(text, expected);
  struct stat info {};
  ASSERT_EQ(::fstat(staged.value().fd, &info), 0);
  EXPECT_EQ(info.st_nlink, 0u);  // no name: a crash leaves nothing
  EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), expected.size());
  EXPECT_TRUE(fs::is_empty(cache_));

  jobs_.cancel("main", started.value());
  EXPECT_FALSE(jobs_.staged("main", started.value()).ok());
  staged = decltype(staged)::failure("dropped");  // the last holder
  EXPECT_EQ(staged_files(), 0u);
}

TEST_F(VaultJobsTest, AFinishedCreateGivesItsCiphertextsCharactersAndRefusesAnyOtherText) {
  const Bytes plain = random_bytes(2 * kChunk + 7);
  const Bytes key = random_bytes(16);
  const Bytes iv = random_bytes(12);
  Gate gate;
  jobs_.set_chunk_hook(gate.hook());
  auto started = jobs_.start_create("main", order(pick(write_file("kept.bin", plain)), key, iv));
  ASSERT_TRUE(started.ok()) << started.error();
  const std::string& job = started.value();
  auto early = jobs_.text("main", job, std::nullopt, 0, 4);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error(), "the vault is not ready: it is still being encrypted");
  gate.open();
  ASSERT_TRUE(until_done(job).ok);

  const std::string expected = reference_text(key, iv, plain);
  const std::string base64 = expected.substr(kBefore.size(), expected.size() - kBefore.size() - kAfter.size());
  std::string joined;
  for (std::uint64_t from = 0; from < base64.size(); from += 1000) {
    auto piece = jobs_.text("main", job, std::nullopt, from, std::min<std::uint64_t>(1000, base64.size() - from));
    ASSERT_TRUE(piece.ok()) << piece.error();
    joined += piece.value();
  }
  EXPECT_EQ(joined, base64);
  EXPECT_EQ(jobs_.text("main", job, std::nullopt, base64.size(), 0).value(), "");

  const std::string size = std::to_string(base64.size());
  const struct {
    const char* what;
    std::string job;
    std::optional<std::uint64_t> slice;
    std::uint64_t from;
    std::uint64_t length;
    std::string error;
  } cases[] = {
      {"past the end", job, std::nullopt, 1, base64.size(),
       "the characters 1 to " + std::to_string(base64.size() + 1) + " are not within the ciphertext's " + size},
      {"from past the end", job, std::nullopt, base64.size() + 1, 0,
       "the characters " + std::to_string(base64.size() + 1) + " to " + std::to_string(base64.size() + 1) +
           " are not within the ciphertext's " + size},
      {"a length near 2^64", job, std::nullopt, 2, ~std::uint64_t(0) - 1,
       "a text request gives at most 16777216 characters, not 18446744073709551614"},
      {"over 16 MiB", job, std::nullopt, 0, (16u << 20) + 1,
       "a text request gives at most 16777216 characters, not 16777217"},
      {"a slice of a create", job, 0, 0, 4, "this job is a create: it has no slices"},
      {"an unknown job", "0123", std::nullopt, 0, 4, std::string(drevanto::plugins::kNoJobForId)},
  };
  for (const auto& c : cases) {
    auto text = jobs_.text("main", c.job, c.slice, c.from, c.length);
    ASSERT_FALSE(text.ok()) << c.what;
    EXPECT_EQ(text.error(), c.error) << c.what;
  }
  EXPECT_EQ(jobs_.text("other", job, std::nullopt, 0, 4).error(), drevanto::plugins::kNoJobForId);
}

TEST_F(VaultJobsTest, ABadStartIsRefusedWithItsReasonAndStagesNothing) {
  const Bytes plain = random_bytes(1000);
  const std::string path = write_file("doc.bin", plain);
  const auto picked = pick(path);
  fs::create_directories(folder_ / "blocked");
  std::ofstream(folder_ / "blocked" / "cache") << "a file where the folder should be";

  const struct {
    const char* what;
    std::size_t key_bytes;
    std::function<void()> before;
    std::string error;
  } cases[] = {
      {"key of 20 bytes", 20, [] {}, "an AES-GCM key is 16, 24 or 32 bytes, not 20"},
      {"cache folder is a file", 32, [&] { jobs_.set_staging_folder((folder_ / "blocked" / "cache").string()); },
       "cannot stage the encrypted file in " + (folder_ / "blocked" / "cache").string() + ": Not a directory"},
      {"cache folder full", 32,
       [&] {
         jobs_.set_staging_folder(cache_);
         signal(SIGXFSZ, SIG_IGN);
         const rlimit small{1000, RLIM_INFINITY};
         setrlimit(RLIMIT_FSIZE, &small);
       },
       "the cache folder " + cache_.string() + " has no room for the encrypted file (1397 bytes): File too large"},
      {"file changed since the pick", 32,
       [&] {
         const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
         setrlimit(RLIMIT_FSIZE, &unlimited);
         const timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
         ::utimensat(AT_FDCWD, path.c_str(), later, 0);
       },
       "The file doc.bin changed after it was picked: pick it again."},
  };
  for (const auto& c : cases) {
    c.before();
    auto started = jobs_.start_create("main", order(picked, random_bytes(c.key_bytes), random_bytes(12)));
    ASSERT_FALSE(started.ok()) << c.what;
    EXPECT_EQ(started.error(), c.error) << c.what;
    EXPECT_EQ(jobs_.count_of("main"), 0u) << c.what;
    EXPECT_EQ(staged_files(), 0u) << c.what;
  }
}

TEST_F(VaultJobsTest, AFileChangedOrUnreadableMidwayEndsTheCreateWithItsReason) {
  using Change = std::function<void(const std::string&)>;
  const struct {
    const char* what;
    Change change;
    std::string error;
  } cases[] = {
      {"truncated", [](const std::string& p) { ::truncate(p.c_str(), 100); },
       "The file truncated.bin changed after it was picked: pick it again."},
      {"grown", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; },
       "The file grown.bin changed after it was picked: pick it again."},
      {"touched",
       [](const std::string& p) {
         const timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
         ::utimensat(AT_FDCWD, p.c_str(), later, 0);
       },
       "The file touched.bin changed after it was picked: pick it again."},
      {"deleted", [](const std::string& p) { ::unlink(p.c_str()); },
       "The file deleted.bin changed after it was picked: pick it again."},
  };
  for (const auto& c : cases) {
    Gate gate;
    jobs_.set_chunk_hook(gate.hook());
    const std::string path = write_file(std::string(c.what) + ".bin", random_bytes(4 * kChunk));
    auto started = jobs_.start_create("main", order(pick(path), random_bytes(16), random_bytes(12)));
    ASSERT_TRUE(started.ok()) << c.what << ": " << started.error();
    Reply first;
    jobs_.progress("main", started.value(), 0, first.responder());
    EXPECT_EQ(first.wait().value["done"], false) << c.what;  // held after its first chunk
    c.change(path);
    gate.open();
    const InvokeReply ended = until_done(started.value());
    ASSERT_FALSE(ended.ok) << c.what;
    EXPECT_EQ(ended.error, c.error) << c.what;
    EXPECT_EQ(jobs_.count_of("main"), 0u) << c.what;
    wait_until_nothing_staged();
  }
  jobs_.set_chunk_hook(nullptr);

  // The kernel's own read error, from a file that lists as regular.
  auto started = jobs_.start_create("main", order(pick("/proc/self/mem"), random_bytes(24), random_bytes(12)));
  ASSERT_TRUE(started.ok()) << started.error();
  const InvokeReply ended = until_done(started.value());
  ASSERT_FALSE(ended.ok);
  EXPECT_EQ(ended.error, "cannot read the file mem: Input/output error");
  wait_until_nothing_staged();
}

TEST_F(VaultJobsTest, AWindowRunsOneCreateAtATimeAndTheNextReplacesTheFileBefore) {
  Gate gate;
  jobs_.set_chunk_hook(gate.hook());
  const std::string path = write_file("one.bin", random_bytes(3 * kChunk));
  auto first = jobs_.start_create("main", order(pick(path), random_bytes(32), random_bytes(12)));
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = jobs_.start_create("main", order(pick(path), random_bytes(32), random_bytes(12)));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "A vault is already being created in this window: wait for it to end.");
  auto elsewhere = jobs_.start_create("other", order(pick(path, "other"), random_bytes(32), random_bytes(12)));
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.error();

  // A window knows only its own jobs.
  Reply foreign;
  jobs_.progress("main", elsewhere.value(), 0, foreign.responder());
  EXPECT_EQ(foreign.wait().error, drevanto::plugins::kNoJobForId);
  EXPECT_FALSE(jobs_.staged("main", elsewhere.value()).ok());

  gate.open();
  ASSERT_TRUE(until_done(first.value()).ok);
  ASSERT_TRUE(until_done(elsewhere.value(), "other").ok);
  auto next = jobs_.start_create("main", order(pick(path), random_bytes(32), random_bytes(12)));
  ASSERT_TRUE(next.ok()) << next.error();
  auto replaced = jobs_.staged("main", first.value());
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error(), drevanto::plugins::kNoJobForId);
  ASSERT_TRUE(until_done(next.value()).ok);
  EXPECT_EQ(jobs_.count_of("main"), 1u);
  EXPECT_EQ(staged_files(), 2u);  // main's newest and the other window's
}

TEST_F(VaultJobsTest, APageThatGoesAwayEndsItsJobsAndEveryRequestIsAnsweredOnce) {
  Gate gate;
  jobs_.set_chunk_hook(gate.hook());
  const std::string path = write_file("held.bin", random_bytes(3 * kChunk));
  auto started = jobs_.start_create("main", order(pick(path), random_bytes(16), random_bytes(12)));
  ASSERT_TRUE(started.ok()) << started.error();
  Reply first;
  jobs_.progress("main", started.value(), 0, first.responder());
  const std::uint64_t sealed = first.wait().value["sealed"];

  // Past the job's few waiting requests, more are answered at once.
  std::vector<std::unique_ptr<Reply>> waiting;
  for (std::size_t i = 0; i < drevanto::plugins::kWaitersPerJob + 2; ++i) {
    waiting.push_back(std::make_unique<Reply>());
    jobs_.progress("main", started.value(), sealed, waiting.back()->responder());
  }
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    EXPECT_EQ(waiting[i]->answered(), i >= drevanto::plugins::kWaitersPerJob) << i;
  }
  Reply unknown;
  jobs_.progress("main", "0123", 0, unknown.responder());
  EXPECT_EQ(unknown.wait().error, drevanto::plugins::kNoJobForId);

  jobs_.end_all_of("main");
  // The held requests hear how it ended: stopped.
  for (std::size_t i = 0; i < drevanto::plugins::kWaitersPerJob; ++i) {
    EXPECT_EQ(waiting[i]->wait().error, drevanto::crypto::kSealStopped) << i;
  }
  Reply after;
  jobs_.progress("main", started.value(), 0, after.responder());
  EXPECT_EQ(after.wait().error, drevanto::plugins::kNoJobForId);
  wait_until_nothing_staged();
}

}  // namespace
