// The host's jobs: creates (the staged .vault, its progress, the owners and
// caps), reads of a .vault and decrypts of their slices (the page's text, the
// verified plaintext and its save), and every way one fails (the pick changed,
// a read error, the cache folder, a text that will not open, the page going
// away), each leaving nothing staged.
#include "plugins/vault_jobs.hpp"

#include "plugin_test_support.hpp"
#include "plugins/file_writer.hpp"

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
using drevanto::plugins::DecryptOrder;
using drevanto::plugins::VaultJobs;
using drevanto::shell::FileIdentity;
using drevanto::shell::InvokeReply;
using drevanto::shell::InvokeResponder;
using drevanto::shell::Picks;
using nlohmann::json;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kChunk = 4800;
// The JSON text around the Base64 in every sealed text. Tests recover the bare Base64 by removing
// kBefore.size() characters from the front and kAfter.size() from the back. kBefore is 39
// characters and kAfter is 2.
constexpr std::string_view kBefore = R"({"version":1,"iv":"AAAA","ciphertext":")";
constexpr std::string_view kAfter = R"("})";

// Fills the vector from OpenSSL's generator, so each run gets fresh keys, IVs and plaintexts. Size
// 0 gives an empty vector, which the "no key" case uses.
Bytes random_bytes(std::size_t size) {
  Bytes bytes(size);
  RAND_bytes(bytes.data(), static_cast<int>(size));
  return bytes;
}

// One reply, waited for.
class Reply {
 public:
  // The callback may run on a job's thread. It stores the reply and wakes any wait(). A later call
  // replaces the stored reply, so the "answered once" tests rely on the jobs calling it only once.
  InvokeResponder responder() {
    return InvokeResponder([this](InvokeReply reply) {
      // Under the lock, so that the waiter cannot go before the notice is out.
      const std::lock_guard guard(lock_);
      reply_ = std::move(reply);
      changed_.notify_all();
    });
  }
  // Blocks until the responder has run, then returns a copy, so a Reply can be waited on again.
  InvokeReply wait() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return reply_.has_value(); });
    return *reply_;
  }
  // Does not block. Tests use it to show that a progress request is being held rather than
  // answered.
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
    // The job calls the hook with its own stop flag. Setting that atomic does not notify this
    // condition variable, so the wait polls every 5 ms to notice a stop as well as open().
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
  // Once true it stays true, so one Gate releases every later hook call too. A test that needs to
  // hold jobs again makes a new Gate.
  bool open_ = false;
};

class VaultJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/drevanto-jobs-XXXXXX";
    // mkdtemp replaces the XXXXXX in place and returns the pattern's buffer. It is copied into
    // folder_ before the buffer goes out of scope.
    folder_ = ::mkdtemp(pattern);
    cache_ = folder_ / "cache";
    jobs_.set_staging_folder(cache_);
    drevanto::crypto::SealOptions options;
    options.chunk_bytes = kChunk;
    jobs_.set_seal_options(options);
  }
  // Jobs are ended before their folder is removed, so no job thread is still writing into it.
  void TearDown() override {
    jobs_.end_all();
    fs::remove_all(folder_);
  }

  std::string write_file(const std::string& name, const Bytes& bytes) {
    const std::string path = (folder_ / name).string();
    // The temporary ofstream closes at the end of this statement, so the bytes are on disk before
    // the times are set.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Far in the past, so that a rewrite within the same second shows.
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), old_times, 0);
    return path;
  }
  // Registers the path as picked in the window, then looks it up by the identity a job compares
  // against: the file name, its size, and its mtime in milliseconds. A file from write_file has
  // mtime 1000000000 s, which gives 1000000000000 ms. Any later change to the size or the time
  // makes the stored identity differ.
  std::shared_ptr<const drevanto::shell::PickedFile> pick(const std::string& path, const std::string& window = "main") {
    picks_.add(window, {path});
    struct stat info {};
    ::stat(path.c_str(), &info);
    return picks_.find(window, FileIdentity{fs::path(path).filename(), static_cast<std::uint64_t>(info.st_size),
                                            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000});
  }
  // Uses the same kBefore and kAfter as reference_text, so a create's output can be compared byte
  // for byte with the reference seal.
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
  void wait_until_nothing_staged() const { wait_until_nothing_staged_but(0); }
  // Polls because a stopped or failed job closes its file on its own thread, some time after the
  // reply has been sent.
  void wait_until_nothing_staged_but(std::size_t kept) const {
    while (staged_files() > kept) std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
      // Gives at most what remains. Once offset_ reaches the end it returns 0, which is how the
      // source reports that it is exhausted.
      const std::size_t count = std::min(buffer.size(), bytes_.size() - offset_);
      std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_), count, buffer.begin());
      offset_ += count;
      return count;
    }

   private:
    // A reference to the caller's plaintext, which outlives this local source.
    const Bytes& bytes_;
    std::size_t offset_ = 0;
  } source(plain);
  const int fd = memfd_create("reference", MFD_CLOEXEC);
  EXPECT_TRUE(drevanto::crypto::write_sealed_text(
                  fd, SealRequest{SecretBytes(key), iv, std::string(kBefore), std::string(kAfter)}, source)
                  .ok());
  // Seeking to the end gives the text's length, which sizes the string that pread then fills from
  // offset 0.
  std::string text(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  ::pread(fd, text.data(), text.size(), 0);
  ::close(fd);
  return text;
}

TEST_F(VaultJobsTest, ACreateStagesTheVaultUnnamedAndSaysHowFarItIs) {
  // 3 * 4800 + 5 = 14405 bytes make three full chunks and a 5-byte last one.
  const Bytes plain = random_bytes(3 * kChunk + 5);
  const Bytes key = random_bytes(32);
  const Bytes iv = random_bytes(12);
  auto started = jobs_.start_create("main", order(pick(write_file("big.bin", plain)), key, iv));
  ASSERT_TRUE(started.ok()) << started.error();
  const InvokeReply done = until_done(started.value());
  ASSERT_TRUE(done.ok) << done.error;
  const std::string expected = reference_text(key, iv, plain);
  // sealed and size both count plaintext bytes; written counts the bytes of the finished text.
  EXPECT_EQ(done.value,
            json({{"sealed", plain.size()}, {"size", plain.size()}, {"written", expected.size()}, {"done", true}}));

  // staged hands out the open fd and its size. The result shares the file, so the file outlives
  // the job while the result is held.
  auto staged = jobs_.staged("main", started.value());
  ASSERT_TRUE(staged.ok()) << staged.error();
  std::string text(staged.value().size, '\0');
  EXPECT_EQ(::pread(staged.value().fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(text, expected);
  struct stat info {};
  ASSERT_EQ(::fstat(staged.value().fd, &info), 0);
  EXPECT_EQ(info.st_nlink, 0u);  // no name: a crash leaves nothing
  EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), expected.size());
  // The cache folder has no entries even though a file in it is open: the staged file has never
  // had a name.
  EXPECT_TRUE(fs::is_empty(cache_));

  jobs_.cancel("main", started.value());
  EXPECT_FALSE(jobs_.staged("main", started.value()).ok());
  // Replacing the last Staged result releases the fd that cancel left open. Only then does the
  // count of staged files fall to 0.
  staged = decltype(staged)::failure("dropped");  // the last holder
  EXPECT_EQ(staged_files(), 0u);
}

TEST_F(VaultJobsTest, AFinishedCreateGivesItsCiphertextsCharactersAndRefusesAnyOtherText) {
  // 2 * 4800 + 7 bytes, under a 16-byte key, so the create takes three chunks.
  const Bytes plain = random_bytes(2 * kChunk + 7);
  const Bytes key = random_bytes(16);
  const Bytes iv = random_bytes(12);
  Gate gate;
  jobs_.set_chunk_hook(gate.hook());
  auto started = jobs_.start_create("main", order(pick(write_file("kept.bin", plain)), key, iv));
  ASSERT_TRUE(started.ok()) << started.error();
  const std::string& job = started.value();
  // The gate holds the create after its first chunk, so the text is asked for while the job is
  // still running.
  auto early = jobs_.text("main", job, std::nullopt, 0, 4);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error(), "the vault is not ready: it is still being encrypted");
  gate.open();
  ASSERT_TRUE(until_done(job).ok);

  const std::string expected = reference_text(key, iv, plain);
  const std::string base64 = expected.substr(kBefore.size(), expected.size() - kBefore.size() - kAfter.size());
  std::string joined;
  // Pieces of 1000 characters, with a shorter last one, joined back together must give the whole
  // Base64.
  for (std::uint64_t from = 0; from < base64.size(); from += 1000) {
    auto piece = jobs_.text("main", job, std::nullopt, from, std::min<std::uint64_t>(1000, base64.size() - from));
    ASSERT_TRUE(piece.ok()) << piece.error();
    joined += piece.value();
  }
  EXPECT_EQ(joined, base64);
  // A request that starts exactly at the end with length 0 is in range and gives an empty string.
  EXPECT_EQ(jobs_.text("main", job, std::nullopt, base64.size(), 0).value(), "");

  const std::string size = std::to_string(base64.size());
  // In the range errors, the end is from plus length. For example, from 1 with length size gives
  // "1 to size+1". In the near-2^64 case, 2 + (2^64 − 2) wraps to 0, so a range check alone would
  // pass it; the expected error is the 16 MiB cap's. The cap is 16 << 20 = 16777216.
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
  // The job id is valid, but the "other" window has no job with that id, so lookups are per
  // window.
  EXPECT_EQ(jobs_.text("other", job, std::nullopt, 0, 4).error(), drevanto::plugins::kNoJobForId);
}

TEST_F(VaultJobsTest, ASaveThatRunsIsToldThroughProgressUntilItEnds) {
  auto started = jobs_.start_create(
      "main", order(pick(write_file("saved.bin", random_bytes(kChunk))), random_bytes(16), random_bytes(12)));
  ASSERT_TRUE(started.ok()) << started.error();
  const std::string& job = started.value();
  const InvokeReply done = until_done(job);
  ASSERT_TRUE(done.ok);
  // A finished create carries "saved" only once a save is metered.
  EXPECT_FALSE(done.value.contains("saved"));
  auto staged = jobs_.staged("main", job);
  ASSERT_TRUE(staged.ok());
  // The meter reports a save's copying into the job's progress. The tests set its running member
  // to null to end the save.
  auto meter = jobs_.meter_save(staged.value());

  Reply first;
  jobs_.progress("main", job, 0, first.responder());
  // The create is done, yet a request after 0 is held: while a save runs, progress waits for
  // copied bytes.
  EXPECT_FALSE(first.answered());  // nothing in place yet
  meter.copied(1000);
  EXPECT_EQ(first.wait().value["saved"], 1000);
  Reply second;
  jobs_.progress("main", job, 1000, second.responder());
  EXPECT_FALSE(second.answered());
  // copied takes the running total rather than an increment. A second 1000 is not past the 1000
  // the request has seen, so the request stays held; 6000 is past it.
  meter.copied(1000);
  EXPECT_FALSE(second.answered());
  meter.copied(6000);
  EXPECT_EQ(second.wait().value["saved"], 6000);
  Reply last;
  jobs_.progress("main", job, 6000, last.responder());
  // Ending the save answers the held request with the final state, including saved 6000, even
  // though no new bytes were copied.
  meter.running.reset();  // the save ended
  EXPECT_EQ(
      last.wait().value,
      json(
          {{"sealed", kChunk}, {"size", kChunk}, {"written", done.value["written"]}, {"done", true}, {"saved", 6000}}));
  Reply after;
  jobs_.progress("main", job, 6000, after.responder());
  // Once the save has ended, progress answers at once, even with nothing new past 6000.
  EXPECT_TRUE(after.answered());
}

TEST_F(VaultJobsTest, ABadStartIsRefusedWithItsReasonAndStagesNothing) {
  const Bytes plain = random_bytes(1000);
  const std::string path = write_file("doc.bin", plain);
  const auto picked = pick(path);
  // A plain file where the staging folder would be, so that creating the folder fails with
  // ENOTDIR.
  fs::create_directories(folder_ / "blocked");
  std::ofstream(folder_ / "blocked" / "cache") << "a file where the folder should be";

  // The cases run in order and share state: each before() undoes or replaces what the previous one
  // set. Reordering them would leave a wrong staging folder or file-size limit in place.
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
         // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with EFBIG instead of killing the
         // test process.
         signal(SIGXFSZ, SIG_IGN);
         const rlimit small{1000, RLIM_INFINITY};
         setrlimit(RLIMIT_FSIZE, &small);
       },
       "the cache folder " + cache_.string() + " has no room for the encrypted file (1397 bytes): File too large"},
      {"file changed since the pick", 32,
       [&] {
         const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
         setrlimit(RLIMIT_FSIZE, &unlimited);
         // The access time is left as it is and the mtime moves to 2000000000 s. The pick made
         // earlier still holds the old time, so it no longer matches the file.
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
    // A refused start leaves no job in the window and no open file in the cache.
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
    // Four chunks, so after the change the job still has chunks left to read and can notice it.
    const std::string path = write_file(std::string(c.what) + ".bin", random_bytes(4 * kChunk));
    auto started = jobs_.start_create("main", order(pick(path), random_bytes(16), random_bytes(12)));
    ASSERT_TRUE(started.ok()) << c.what << ": " << started.error();
    Reply first;
    jobs_.progress("main", started.value(), 0, first.responder());
    // The first answer comes after the first sealed chunk, while the gate still holds the job.
    EXPECT_EQ(first.wait().value["done"], false) << c.what;  // held after its first chunk
    c.change(path);
    gate.open();
    // The loop ends on the error answer. At that point the failed job has also left the window, as
    // the next line checks.
    const InvokeReply ended = until_done(started.value());
    ASSERT_FALSE(ended.ok) << c.what;
    EXPECT_EQ(ended.error, c.error) << c.what;
    EXPECT_EQ(jobs_.count_of("main"), 0u) << c.what;
    wait_until_nothing_staged();
  }
  // With no hook, the /proc/self/mem create runs straight through.
  jobs_.set_chunk_hook(nullptr);

  // The kernel's own read error, from a file that lists as regular.
  auto started = jobs_.start_create("main", order(pick("/proc/self/mem"), random_bytes(24), random_bytes(12)));
  ASSERT_TRUE(started.ok()) << started.error();
  const InvokeReply ended = until_done(started.value());
  ASSERT_FALSE(ended.ok);
  // Only the file's name, mem, appears in the message, together with the errno text of the failed
  // read.
  EXPECT_EQ(ended.error, "cannot read the file mem: Input/output error");
  wait_until_nothing_staged();
}

TEST_F(VaultJobsTest, AWindowRunsOneCreateAtATimeAndTheNextReplacesTheFileBefore) {
  Gate gate;
  jobs_.set_chunk_hook(gate.hook());
  const std::string path = write_file("one.bin", random_bytes(3 * kChunk));
  auto first = jobs_.start_create("main", order(pick(path), random_bytes(32), random_bytes(12)));
  ASSERT_TRUE(first.ok()) << first.error();
  // The first create is held by the gate, so it is still running when the second is asked for.
  auto second = jobs_.start_create("main", order(pick(path), random_bytes(32), random_bytes(12)));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "A vault is already being created in this window: wait for it to end.");
  // A different window has its own one-create limit.
  auto elsewhere = jobs_.start_create("other", order(pick(path, "other"), random_bytes(32), random_bytes(12)));
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.error();

  // A window knows only its own jobs.
  Reply foreign;
  jobs_.progress("main", elsewhere.value(), 0, foreign.responder());
  EXPECT_EQ(foreign.wait().error, drevanto::plugins::kNoJobForId);
  // staged is refused for the same reason as progress: the job belongs to "other".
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
  // Two files are counted: the file of the newest create in main and the file of the create in
  // "other".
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
  // Later requests pass this value, so they have nothing new to report and are held while the gate
  // holds the job.
  const std::uint64_t sealed = first.wait().value["sealed"];

  // Past the job's few waiting requests, more are answered at once.
  std::vector<std::unique_ptr<Reply>> waiting;
  // Two more requests than the limit: the first kWaitersPerJob are held, and the rest are answered
  // without waiting.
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

  // Ends every job of the window. Held requests are answered with the stop reason, and the jobs
  // leave the window.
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

// What a finished read gives: its text with the stand-in for the marker's slice 0.
std::string text_with_stand_in(const std::string& marker) {
  return std::string(kBefore) + "\\u0000" + marker.substr(1) + "0" + std::string(kAfter);
}

class VaultOpenTest : public VaultJobsTest {
 protected:
  // A .vault as the create writes it, for `plain`, picked.
  std::shared_ptr<const drevanto::shell::PickedFile> vault_pick(const std::string& name, const Bytes& key,
                                                                const Bytes& iv, const Bytes& plain) {
    const std::string text = reference_text(key, iv, plain);
    return pick(write_file(name, Bytes(text.begin(), text.end())));
  }
  // Returns the read's id only after the read has finished, since decrypt and head refuse a read
  // that is still running.
  std::string read_done(std::shared_ptr<const drevanto::shell::PickedFile> picked) {
    auto started = jobs_.start_read("main", std::move(picked));
    EXPECT_TRUE(started.ok()) << started.error();
    EXPECT_TRUE(until_done(started.value()).ok);
    return started.value();
  }
  // Slice defaults to 0, the only slice a file from vault_pick has.
  drevanto::shell::Result<std::string> decrypt(const std::string& read, const Bytes& key, const Bytes& iv,
                                               std::uint64_t slice = 0) {
    return jobs_.start_decrypt("main", DecryptOrder{read, slice, SecretBytes(key), iv});
  }
  // Reads the whole staged file through its fd by size; the file has no name to open it by.
  static std::string staged_text(const VaultJobs::Staged& staged) {
    std::string text(staged.size, '\0');
    EXPECT_EQ(::pread(staged.fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    return text;
  }
};

TEST_F(VaultOpenTest, AReadGivesThePagesTextAndADecryptOpensItsSliceForTheSaveAndTheKeep) {
  const Bytes plain = random_bytes(3 * kChunk + 5);
  // A 24-byte key, so this test covers AES-192.
  const Bytes key = random_bytes(24);
  const Bytes iv = random_bytes(12);
  const std::string vault = reference_text(key, iv, plain);
  const std::string base64 = vault.substr(kBefore.size(), vault.size() - kBefore.size() - kAfter.size());
  const std::string path = write_file("big.vault", Bytes(vault.begin(), vault.end()));
  auto started = jobs_.start_read("main", pick(path));
  ASSERT_TRUE(started.ok()) << started.error();
  const std::string read = started.value();
  const InvokeReply read_end = until_done(read);
  ASSERT_TRUE(read_end.ok) << read_end.error;
  // A ciphertext without escapes stays where it is in the file: nothing is staged.
  EXPECT_EQ(read_end.value, json({{"sealed", vault.size()}, {"size", vault.size()}, {"written", 0}, {"done", true}}));

  auto head = jobs_.head("main", read);
  ASSERT_TRUE(head.ok()) << head.error();
  // The marker is 26 characters, beginning with NUL and ending with '-'.
  ASSERT_EQ(head.value().marker.size(), 26u);
  EXPECT_EQ(head.value().marker.front(), '\0');
  EXPECT_EQ(head.value().marker.back(), '-');
  EXPECT_EQ(head.value().text, text_with_stand_in(head.value().marker));
  EXPECT_EQ(head.value().lengths, std::vector<std::uint64_t>{base64.size()});
  EXPECT_NE(jobs_.head("main", read).value().marker, jobs_.head("main", read_done(pick(path))).value().marker);
  // The ciphertext's characters are there before any decrypt (an import keeps them unopened);
  // a preview of plaintext is not.
  EXPECT_EQ(jobs_.text("main", read, 0, 0, 4).value(), base64.substr(0, 4));

  auto decrypting = decrypt(read, key, iv);
  ASSERT_TRUE(decrypting.ok()) << decrypting.error();
  // The decrypt has just started, and it gives no file before it finishes.
  EXPECT_FALSE(jobs_.staged("main", decrypting.value()).ok());
  const InvokeReply opened = until_done(decrypting.value());
  ASSERT_TRUE(opened.ok) << opened.error;
  // For a decrypt, sealed and size count Base64 characters, and written counts plaintext bytes.
  EXPECT_EQ(opened.value, json({{"sealed", base64.size()},
                                {"size", base64.size()},
                                {"written", plain.size()},
                                {"done", true},
                                {"opened", true}}));
  auto staged = jobs_.staged("main", decrypting.value());
  ASSERT_TRUE(staged.ok()) << staged.error();
  EXPECT_EQ(staged_text(staged.value()), std::string(plain.begin(), plain.end()));
  // The plaintext's start for the preview, now that the tag verified.
  EXPECT_EQ(jobs_.preview("main", decrypting.value(), 5).value(), std::string(plain.begin(), plain.begin() + 5));
  // The plaintext is 14405 bytes, under the 65536-byte cap, so the largest allowed preview gives
  // all of it.
  EXPECT_EQ(jobs_.preview("main", decrypting.value(), 64 * 1024).value().size(), plain.size());
  EXPECT_EQ(jobs_.preview("main", decrypting.value(), 64 * 1024 + 1).error(),
            "a preview gives at most 65536 bytes, not 65537");
  EXPECT_EQ(jobs_.preview("main", read, 5).error(), "only a decrypt has a plaintext to preview");
  struct stat info {};
  ASSERT_EQ(::fstat(staged.value().fd, &info), 0);
  EXPECT_EQ(info.st_nlink, 0u);
  EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), plain.size());

  // Saved as a new file (the user's mode for one) and over one only its owner reads, which stays so.
  drevanto::plugins::TemporaryFiles temporaries;
  temporaries.set_staging_folder((folder_ / "staging").string());
  const fs::path fresh = folder_ / "plain.bin";
  const fs::path own = folder_ / "own.bin";
  std::ofstream(own) << "older";
  fs::permissions(own, fs::perms::owner_read | fs::perms::owner_write);
  // umask can only be read by setting it, so it is set to 0 and at once put back. 0666 & ~mask is
  // the mode a newly created file gets.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const auto& [target, mode] : {std::pair{fresh, 0666 & ~mask}, std::pair{own, mode_t(0600)}}) {
    // The staged file's lock is held while place copies from the fd.
    const std::lock_guard guard(*staged.value().lock);
    ASSERT_TRUE(
        drevanto::plugins::FileWriter::place(target, target, temporaries, staged.value().fd, staged.value().size).ok());
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(plain.begin(), plain.end()));
    struct stat saved {};
    ::stat(target.c_str(), &saved);
    // The new file gets the umask mode, and own.bin keeps its 0600.
    EXPECT_EQ(saved.st_mode & 07777, mode) << target;
  }

  // The verified slice's characters, for the page to keep; a decrypt's plaintext is no text.
  std::string joined;
  // Steps of 999, which is not a multiple of 4, so the pieces split Base64 groups.
  for (std::uint64_t from = 0; from < base64.size(); from += 999) {
    auto piece = jobs_.text("main", read, 0, from, std::min<std::uint64_t>(999, base64.size() - from));
    ASSERT_TRUE(piece.ok()) << piece.error();
    joined += piece.value();
  }
  EXPECT_EQ(joined, base64);
  EXPECT_EQ(jobs_.text("main", read, std::nullopt, 0, 4).error(), "a read's text is of one of its slices");
  EXPECT_EQ(jobs_.text("main", read, 1, 0, 4).error(), "the read has no slice 1");
  EXPECT_EQ(jobs_.text("main", read, 0, 1, base64.size()).error(),
            "the characters 1 to " + std::to_string(base64.size() + 1) + " are not within the ciphertext's " +
                std::to_string(base64.size()));
  EXPECT_EQ(jobs_.text("main", decrypting.value(), std::nullopt, 0, 4).error(),
            "a decrypt's plaintext is no text to keep");
  EXPECT_EQ(jobs_.staged("main", read).error(), "a read holds no file to save: decrypt its slice");

  // Cancelling the read ends its decrypt too.
  jobs_.cancel("main", read);
  EXPECT_EQ(jobs_.count_of("main"), 1u);  // the second read's
  // Drops the last holder of the decrypt's file.
  staged = decltype(staged)::failure("dropped");
}

// Chunks are decoded ahead apart while they are plain Base64; from the first that holds
// white space (raw, or an escape the read undid) on, they are decoded in order.
TEST_F(VaultOpenTest, ASliceOpensWhereverWhiteSpaceFirstStandsAmongItsChunks) {
  // 5 * 4800 + 7 bytes give six chunks of Base64, so white space can start in any of several
  // chunks.
  const Bytes plain = random_bytes(5 * kChunk + 7);
  const Bytes key = random_bytes(32);
  const Bytes iv = random_bytes(12);
  const std::string vault = reference_text(key, iv, plain);
  const std::string base64 = vault.substr(kBefore.size(), vault.size() - kBefore.size() - kAfter.size());
  // The blanks are JSON text. "\\n" and "\\r\\n" in the C++ source are backslash escapes in the
  // file, which the read undoes. " " is a raw space.
  const struct {
    const char* what;
    std::size_t at;  // characters of Base64 before the first white space
    std::string blank;
    std::size_t every;  // characters between blanks from there on
  } cases[] = {
      {"none", base64.size(), "", 7},
      {"in the first chunk", 10, "\\n", 7},
      {"at the third chunk's start", 2 * kChunk, " ", 7},
      {"in the fourth chunk, then every 7", 3 * kChunk + 3, "\\r\\n", 7},
      {"one in the second chunk, plain chunks after it", kChunk + 5, "\\n", base64.size()},
      {"one raw space in the second chunk, plain chunks after it", kChunk + 5, " ", base64.size()},
  };
  for (const auto& c : cases) {
    std::string text = base64.substr(0, c.at);
    // After the first at characters, a blank is put before each run of every characters. For
    // example, at 10 and every 7 give 10 plain characters, then a blank before each 7. When every
    // equals the Base64's length there is one blank, then the rest in one run.
    for (std::size_t i = c.at; i < base64.size(); i += c.every) text += c.blank + base64.substr(i, c.every);
    const std::string file = std::string(kBefore) + text + std::string(kAfter);
    const std::string read = read_done(pick(write_file("blank.vault", Bytes(file.begin(), file.end()))));
    auto started = decrypt(read, key, iv);
    ASSERT_TRUE(started.ok()) << c.what << ": " << started.error();
    const InvokeReply ended = until_done(started.value());
    ASSERT_TRUE(ended.ok) << c.what << ": " << ended.error;
    EXPECT_EQ(ended.value["opened"], true) << c.what;
    auto staged = jobs_.staged("main", started.value());
    ASSERT_TRUE(staged.ok()) << c.what << ": " << staged.error();
    EXPECT_EQ(staged_text(staged.value()), std::string(plain.begin(), plain.end())) << c.what;
    // Ending the read also ends its decrypt, so the next case's read starts with nothing else in
    // the window.
    jobs_.cancel("main", read);
  }
}

TEST_F(VaultOpenTest, AReadRefusesAChangedFileATextPast64MiBAndACacheFolderThatFails) {
  // Random bytes: the change is checked at the start, before any of the content is parsed.
  const std::string path = write_file("doc.vault", random_bytes(1000));
  const auto picked = pick(path);
  const std::string large = write_file("large.vault", [] {
    // 6 + (64 MiB − 7) + 2 = 64 MiB + 1 bytes, and none of it is ciphertext, so the text is one
    // byte over the limit.
    std::string text = R"({"a":")" + std::string((64u << 20) - 7, 'x') + R"("})";
    return Bytes(text.begin(), text.end());
  }());
  const auto large_pick = pick(large);
  // An escape: the slice is staged.
  const std::string slice = R"({"ciphertext":"\u0041)" + std::string(20000, 'A') + R"("})";
  const auto slice_pick = pick(write_file("slice.vault", Bytes(slice.begin(), slice.end())));
  fs::create_directories(folder_ / "blocked");
  std::ofstream(folder_ / "blocked" / "cache") << "a file where the folder should be";
  signal(SIGXFSZ, SIG_IGN);
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};

  const struct {
    const char* what;
    std::shared_ptr<const drevanto::shell::PickedFile> pick;
    std::function<void()> before;
    std::string error;
    // true where start_read itself refuses, false where the read starts and then ends with the
    // error.
    bool at_start;
  } cases[] = {
      {"changed since the pick", picked,
       [&] {
         const timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
         ::utimensat(AT_FDCWD, path.c_str(), later, 0);
       },
       "The file doc.vault changed after it was picked: pick it again.", true},
      {"cache folder is a file", slice_pick,
       [&] { jobs_.set_staging_folder((folder_ / "blocked" / "cache").string()); },
       "cannot stage the ciphertext in " + (folder_ / "blocked" / "cache").string() + ": Not a directory", true},
      {"cache folder full midway", slice_pick,
       [&] {
         jobs_.set_staging_folder(cache_);
         const rlimit small{5000, RLIM_INFINITY};
         setrlimit(RLIMIT_FSIZE, &small);
       },
       "cannot stage the ciphertext of slice.vault: File too large", false},
      {"text past 64 MiB", large_pick, [&] { setrlimit(RLIMIT_FSIZE, &unlimited); },
       "this .vault file holds more than 64 MiB of text besides its ciphertext: it is not one this app made", false},
  };
  for (const auto& c : cases) {
    // The cases run in order: the third undoes the second's staging folder, and the fourth lifts
    // the third's size limit.
    c.before();
    auto started = jobs_.start_read("main", c.pick);
    if (c.at_start) {
      ASSERT_FALSE(started.ok()) << c.what;
      EXPECT_EQ(started.error(), c.error) << c.what;
    } else {
      ASSERT_TRUE(started.ok()) << c.what << ": " << started.error();
      const InvokeReply ended = until_done(started.value());
      ASSERT_FALSE(ended.ok) << c.what;
      EXPECT_EQ(ended.error, c.error) << c.what;
    }
    EXPECT_EQ(jobs_.count_of("main"), 0u) << c.what;
    wait_until_nothing_staged();
  }
}

// The decrypt reads a plain slice in the picked file again: a change after the pick, while it is
// read or decrypted, or in between, ends it with the pick's text and releases nothing.
TEST_F(VaultOpenTest, AFileChangedWhileReadOrDecryptedEndsWithThePicksTextAndNothingStaged) {
  const Bytes key = random_bytes(16);
  const Bytes iv = random_bytes(12);
  using Change = std::function<void(const std::string&)>;
  const struct {
    const char* what;
    Change change;
  } changes[] = {
      {"truncated", [](const std::string& p) { ::truncate(p.c_str(), 100); }},
      {"grown", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; }},
      {"rewritten", [](const std::string& p) { std::ofstream(p, std::ios::binary) << std::string(30000, 'x'); }},
      // The same inode and size: only the time tells.
      {"rewritten in place",
       [](const std::string& p) {
         // The byte count stays the same, so only the mtime, set to now, differs from the pick's
         // 1000000000 s.
         const auto size = fs::file_size(p);
         std::fstream(p, std::ios::binary | std::ios::in | std::ios::out) << std::string(size, 'A');
         const timespec later[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
         ::utimensat(AT_FDCWD, p.c_str(), later, 0);
       }},
  };
  // Read: the hook is set before the read, so the read is held. BeforeDecrypt: the change comes
  // after the read ends, and the decrypt is refused at start. Decrypt: the hook is set after the
  // read, so only the decrypt is held.
  enum class When { Read, BeforeDecrypt, Decrypt };
  for (const When when : {When::Read, When::BeforeDecrypt, When::Decrypt}) {
    for (const auto& c : changes) {
      // The label ends with 0, 1 or 2 for the When value.
      const std::string what = std::string(c.what) + " at " + std::to_string(static_cast<int>(when));
      const std::string name = std::string(c.what) + ".vault";
      const std::string changed = "The file " + name + " changed after it was picked: pick it again.";
      Gate gate;
      if (when == When::Read) jobs_.set_chunk_hook(gate.hook());
      auto picked = vault_pick(name, key, iv, random_bytes(4 * kChunk));
      auto started = jobs_.start_read("main", picked);
      ASSERT_TRUE(started.ok()) << what << ": " << started.error();
      // Becomes the decrypt's id in the two later cases, so the steps below watch whichever job is
      // held.
      std::string job = started.value();
      if (when != When::Read) {
        ASSERT_TRUE(until_done(job).ok) << what;
        if (when == When::BeforeDecrypt) c.change((folder_ / name).string());
        if (when == When::Decrypt) jobs_.set_chunk_hook(gate.hook());
        auto decrypting = decrypt(job, key, iv);
        if (when == When::BeforeDecrypt) {
          ASSERT_FALSE(decrypting.ok()) << what;
          EXPECT_EQ(decrypting.error(), changed) << what;
          jobs_.cancel("main", job);
          EXPECT_EQ(jobs_.count_of("main"), 0u) << what;
          wait_until_nothing_staged();
          continue;
        }
        ASSERT_TRUE(decrypting.ok()) << what << ": " << decrypting.error();
        job = decrypting.value();
      }
      Reply first;
      jobs_.progress("main", job, 0, first.responder());
      EXPECT_EQ(first.wait().value["done"], false) << what;
      c.change((folder_ / name).string());
      gate.open();
      // A decrypt that failed keeps nothing of its plaintext, before anyone asks how it went.
      if (when == When::Decrypt) wait_until_nothing_staged_but(1);  // the read's own
      const InvokeReply ended = until_done(job);
      ASSERT_FALSE(ended.ok) << what;
      EXPECT_EQ(ended.error, changed) << what;
      // Cancelling the read also ends its decrypt, leaving main empty.
      jobs_.cancel("main", started.value());
      EXPECT_EQ(jobs_.count_of("main"), 0u) << what;
      wait_until_nothing_staged();
      jobs_.set_chunk_hook(nullptr);
    }
  }
}

TEST_F(VaultOpenTest, ATextThatWillNotOpenEndsWithOpenedFalseAndNothingStagedAndBadDecryptsAreRefused) {
  const Bytes key = random_bytes(32);
  const Bytes iv = random_bytes(12);
  const std::string good = read_done(vault_pick("good.vault", key, iv, random_bytes(2 * kChunk)));
  const auto made = [&](const std::string& name, const std::string& text) {
    return read_done(pick(write_file(name, Bytes(text.begin(), text.end()))));
  };
  // 9000 valid characters, then a '*' that is not Base64.
  const std::string not_base64 = made("bad.vault", R"({"ciphertext":")" + std::string(9000, 'A') + R"(*AAA"})");
  // Eight characters decode to at most 6 bytes, fewer than a 16-byte tag.
  const std::string short_one = made("short.vault", R"({"ciphertext":"QUJDRA=="})");
  // The JSON escape is malformed, yet the read still finishes. Only a decrypt of that slice is
  // refused, as the last refused case shows.
  const std::string faulty = made("faulty.vault", R"({"ciphertext":"QU\x"})");
  const std::string reads[] = {good, not_base64, short_one, faulty};

  const struct {
    const char* what;
    std::string read;
    Bytes key;
  } closed[] = {
      {"a wrong key", good, random_bytes(32)},
      {"not Base64", not_base64, key},
      {"shorter than the tag", short_one, key},
  };
  for (const auto& c : closed) {
    auto started = decrypt(c.read, c.key, iv);
    ASSERT_TRUE(started.ok()) << c.what << ": " << started.error();
    const InvokeReply ended = until_done(started.value());
    ASSERT_TRUE(ended.ok) << c.what << ": " << ended.error;
    EXPECT_EQ(ended.value["done"], true) << c.what;
    EXPECT_EQ(ended.value["opened"], false) << c.what;
    // A text that will not open ends with ok true and opened false, not as an error, and writes
    // nothing.
    EXPECT_EQ(ended.value["written"], 0) << c.what;
    // Told once, the job is gone with its file.
    Reply after;
    jobs_.progress("main", started.value(), 0, after.responder());
    EXPECT_EQ(after.wait().error, drevanto::plugins::kNoJobForId) << c.what;
    EXPECT_EQ(staged_files(), std::size(reads)) << c.what;  // the reads' slices alone
    // A decrypt that will not open releases no plaintext, and leaves the read's ciphertext as it was.
    EXPECT_EQ(jobs_.preview("main", started.value(), 4).error(), drevanto::plugins::kNoJobForId) << c.what;
    EXPECT_TRUE(jobs_.text("main", c.read, 0, 0, 4).ok()) << c.what;
  }

  Gate gate;
  jobs_.set_chunk_hook(gate.hook());
  auto running = jobs_.start_read("main", vault_pick("running.vault", key, iv, random_bytes(4 * kChunk)));
  ASSERT_TRUE(running.ok());
  auto create = jobs_.start_create("main", order(pick(write_file("plain.bin", random_bytes(10))), key, iv));
  ASSERT_TRUE(create.ok());
  const struct {
    const char* what;
    std::string read;
    std::uint64_t slice;
    std::size_t key_bytes;
    std::string error;
  } refused[] = {
      {"a key of 20 bytes", good, 0, 20, "an AES-GCM key is 16, 24 or 32 bytes, not 20"},
      {"no key", good, 0, 0, "an AES-GCM key is 16, 24 or 32 bytes, not 0"},
      {"an unknown read", "0123", 0, 32, std::string(drevanto::plugins::kNoJobForId)},
      {"a create", create.value(), 0, 32, "only a read's slice can be decrypted"},
      {"a read not done", running.value(), 0, 32, "the .vault is not read yet"},
      {"no such slice", good, 1, 32, "the read has no slice 1"},
      {"a faulty slice", faulty, 0, 32, "the slice 0 is no JSON string: it cannot be decrypted"},
  };
  for (const auto& c : refused) {
    auto started = decrypt(c.read, random_bytes(c.key_bytes), iv, c.slice);
    ASSERT_FALSE(started.ok()) << c.what;
    EXPECT_EQ(started.error(), c.error) << c.what;
  }
  EXPECT_EQ(jobs_.head("main", running.value()).error(), "the .vault is not read yet");
  EXPECT_EQ(jobs_.head("main", create.value()).error(), "only a read has a head");
  // Lets the held read and create run on before TearDown ends them.
  gate.open();
}

TEST_F(VaultOpenTest, ADecryptWithoutRoomOrACacheFolderIsRefusedWithNothingStaged) {
  const Bytes key = random_bytes(16);
  const Bytes iv = random_bytes(12);
  const std::string read = read_done(vault_pick("room.vault", key, iv, random_bytes(3 * kChunk)));
  // The 1000-byte limit is in force only for this one decrypt call and is lifted right after it.
  signal(SIGXFSZ, SIG_IGN);
  const rlimit small{1000, RLIM_INFINITY};
  setrlimit(RLIMIT_FSIZE, &small);
  auto started = decrypt(read, key, iv);
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  setrlimit(RLIMIT_FSIZE, &unlimited);
  ASSERT_FALSE(started.ok());
  // The room reserved at start is computed from the Base64 length, not from the real plaintext.
  // 14400 bytes and a 16-byte tag are 4806 groups of Base64, 19224 characters; 19224 / 4 * 3 + 2 =
  // 14420 bytes.
  const std::uint64_t most = jobs_.head("main", read).value().lengths[0] / 4 * 3 + 2;
  EXPECT_EQ(started.error(), "the cache folder " + cache_.string() + " has no room for the decrypted file (" +
                                 std::to_string(most) + " bytes): File too large");
  // The refused decrypt leaves only the read's file.
  EXPECT_EQ(staged_files(), 1u);  // the read's

  // The disk fills up midway (the room taken at the start notwithstanding).
  Gate gate;
  jobs_.set_chunk_hook(gate.hook());
  auto midway = decrypt(read, key, iv);
  ASSERT_TRUE(midway.ok()) << midway.error();
  Reply first;
  jobs_.progress("main", midway.value(), 0, first.responder());
  EXPECT_EQ(first.wait().value["written"], kChunk / 4 * 3 - 16);  // the last 16 bytes may be the tag
  // The first chunk wrote 3584 bytes. The next chunk brings the total to 3584 + 3600 = 7184, past
  // the 4800-byte limit.
  const rlimit one_chunk{kChunk, RLIM_INFINITY};
  setrlimit(RLIMIT_FSIZE, &one_chunk);
  gate.open();
  const InvokeReply full = until_done(midway.value());
  setrlimit(RLIMIT_FSIZE, &unlimited);
  jobs_.set_chunk_hook(nullptr);
  ASSERT_FALSE(full.ok);
  EXPECT_EQ(full.error, "cannot write the decrypted file: File too large");
  // The failed decrypt has left the window; the read remains.
  EXPECT_EQ(jobs_.count_of("main"), 1u);
  EXPECT_EQ(staged_files(), 1u);

  // A cache folder that cannot be made: a file stands where it would be.
  std::ofstream(folder_ / "not a folder") << "x";
  // The parent of the staging folder is a file, so the folder cannot be made.
  jobs_.set_staging_folder((folder_ / "not a folder" / "cache").string());
  auto unmade = decrypt(read, key, iv);
  ASSERT_FALSE(unmade.ok());
  EXPECT_EQ(unmade.error(), "cannot stage the decrypted file in " + (folder_ / "not a folder" / "cache").string() +
                                ": Not a directory");
  EXPECT_EQ(jobs_.count_of("main"), 1u);
}

TEST_F(VaultOpenTest, APageThatGoesAwayMidReadOrMidDecryptEndsThemAndTheirFiles) {
  const Bytes key = random_bytes(16);
  const Bytes iv = random_bytes(12);
  const std::string read = read_done(vault_pick("open.vault", key, iv, random_bytes(4 * kChunk)));
  Gate gate;
  jobs_.set_chunk_hook(gate.hook());
  auto decrypting = decrypt(read, key, iv);
  ASSERT_TRUE(decrypting.ok()) << decrypting.error();
  auto reading = jobs_.start_read("main", vault_pick("second.vault", key, iv, random_bytes(4 * kChunk)));
  ASSERT_TRUE(reading.ok()) << reading.error();
  Reply decrypt_first;
  Reply read_first;
  jobs_.progress("main", decrypting.value(), 0, decrypt_first.responder());
  jobs_.progress("main", reading.value(), 0, read_first.responder());
  // Later requests pass these counts, so each stays held until its job moves or ends.
  const std::uint64_t deciphered = decrypt_first.wait().value["sealed"];
  const std::uint64_t read_bytes = read_first.wait().value["sealed"];
  Reply decrypt_end;
  Reply read_end;
  jobs_.progress("main", decrypting.value(), deciphered, decrypt_end.responder());
  jobs_.progress("main", reading.value(), read_bytes, read_end.responder());

  jobs_.end_all_of("main");
  // Each kind of job gives its own stop message.
  EXPECT_EQ(decrypt_end.wait().error, "the decryption was stopped");
  EXPECT_EQ(read_end.wait().error, "the reading was stopped");
  EXPECT_EQ(jobs_.count_of("main"), 0u);
  wait_until_nothing_staged();
}

TEST_F(VaultOpenTest, ACreateAndThreeOpensFitAWindowAndCancellingAReadEndsItsDecrypt) {
  const Bytes key = random_bytes(32);
  const Bytes iv = random_bytes(12);
  std::vector<Bytes> plains;
  std::vector<std::string> reads;
  for (int i = 0; i < 3; ++i) {
    plains.push_back(random_bytes(3 * kChunk + static_cast<std::size_t>(i)));
    // The plaintexts differ by one byte each, so every decrypt's output can be told apart.
    reads.push_back(read_done(vault_pick("open" + std::to_string(i) + ".vault", key, iv, plains.back())));
  }
  Gate gate;
  jobs_.set_chunk_hook(gate.hook());
  auto create = jobs_.start_create("main", order(pick(write_file("plain.bin", random_bytes(3 * kChunk))), key, iv));
  ASSERT_TRUE(create.ok()) << create.error();
  std::vector<std::string> decrypts;
  for (const auto& read : reads) {
    auto started = decrypt(read, key, iv);
    ASSERT_TRUE(started.ok()) << started.error();
    decrypts.push_back(started.value());
  }
  // Three reads, one create and three decrypts make seven jobs, the window's limit. An eighth job
  // is refused.
  EXPECT_EQ(jobs_.count_of("main"), 7u);
  auto past = jobs_.start_read("main", vault_pick("past.vault", key, iv, random_bytes(10)));
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error(), "too many jobs in this window (7): wait for one to end");

  // The last read goes, and its decrypt, held mid-way, with it.
  Reply held;
  jobs_.progress("main", decrypts[2], 0, held.responder());
  const std::uint64_t deciphered = held.wait().value["sealed"];
  Reply stopped;
  // Held with nothing new to report, so the request is answered only when the decrypt stops.
  jobs_.progress("main", decrypts[2], deciphered, stopped.responder());
  jobs_.cancel("main", reads[2]);
  EXPECT_EQ(stopped.wait().error, "the decryption was stopped");
  // Cancelling read 2 took read 2 and decrypt 2, which leaves 5 of 7 jobs.
  EXPECT_EQ(jobs_.count_of("main"), 5u);

  gate.open();
  ASSERT_TRUE(until_done(create.value()).ok);
  for (std::size_t i = 0; i < 2; ++i) {
    const InvokeReply opened = until_done(decrypts[i]);
    ASSERT_TRUE(opened.ok) << opened.error;
    EXPECT_EQ(opened.value["opened"], true);
    EXPECT_EQ(staged_text(jobs_.staged("main", decrypts[i]).value()), std::string(plains[i].begin(), plains[i].end()));
  }
  // A newer create replaces only the create before it.
  auto next = jobs_.start_create("main", order(pick(write_file("next.bin", random_bytes(10))), key, iv));
  ASSERT_TRUE(next.ok()) << next.error();
  ASSERT_TRUE(until_done(next.value()).ok);
  EXPECT_EQ(jobs_.staged("main", create.value()).error(), drevanto::plugins::kNoJobForId);
  // The next create replaced the first create, so the count stays at 5: two reads, two decrypts
  // and one create.
  EXPECT_EQ(jobs_.count_of("main"), 5u);
  wait_until_nothing_staged_but(5);
}

// A vault the page keeps is fed to the host in runs of its Base64, in order, each
// deciphered as it comes; the last run ends the job as a decrypt's thread does.
TEST_F(VaultOpenTest, AFedDecryptOpensRunsOfAnyLengthInOrderAndRefusesWhatIsOutOfOrder) {
  using drevanto::plugins::FedDecryptOrder;
  using drevanto::plugins::testing::MemorySource;
  const Bytes plain = random_bytes(3 * kChunk + 11);
  const Bytes key = random_bytes(32);
  const Bytes iv = random_bytes(12);
  const std::string vault = reference_text(key, iv, plain);
  const std::string base64 = vault.substr(kBefore.size(), vault.size() - kBefore.size() - kAfter.size());
  // A fed decrypt has no read behind it; only a key and an IV.
  const auto start = [&](const Bytes& with) {
    return jobs_.start_fed_decrypt("main", FedDecryptOrder{SecretBytes(with), iv});
  };
  // Sends text as the run that starts at character from; last marks the final run.
  const auto feed = [&](const std::string& job, std::uint64_t from, std::string text, bool last = false) {
    MemorySource body(std::move(text), 1000);
    return jobs_.feed("main", job, from, last, body);
  };
  // Runs of odd lengths, cut inside groups; the engine's forgiving Base64 with white space too.
  std::string spaced;
  // A newline after every 76 characters. These count as text too: sealed and size then give the
  // spaced length.
  for (std::size_t i = 0; i < base64.size(); i += 76) spaced += base64.substr(i, 76) + "\n";
  for (const auto& text : {base64, spaced}) {
    auto started = start(key);
    ASSERT_TRUE(started.ok()) << started.error();
    // Runs of 4999 characters, which is not a multiple of 4, so runs end inside Base64 groups. The
    // run that reaches the end is marked last.
    for (std::uint64_t from = 0; from < text.size(); from += 4999) {
      const auto fed = feed(started.value(), from, text.substr(from, 4999), from + 4999 >= text.size());
      ASSERT_TRUE(fed.ok()) << fed.error();
    }
    const InvokeReply opened = until_done(started.value());
    ASSERT_TRUE(opened.ok) << opened.error;
    EXPECT_EQ(opened.value["opened"], true);
    EXPECT_EQ(opened.value["written"], plain.size());
    auto staged = jobs_.staged("main", started.value());
    ASSERT_TRUE(staged.ok()) << staged.error();
    EXPECT_EQ(staged_text(staged.value()), std::string(plain.begin(), plain.end()));
    EXPECT_EQ(opened.value["sealed"], text.size());
    EXPECT_EQ(opened.value["size"], text.size());
    // After the last run, any more text is refused.
    EXPECT_EQ(feed(started.value(), text.size(), "A").error(), "the decrypt has taken all its text");
    staged = decltype(staged)::failure("dropped");
    jobs_.cancel("main", started.value());
  }

  // A wrong key or a text that is no Base64 ends as opened false, nothing staged.
  for (const auto& [with, text] : {std::pair{random_bytes(32), base64}, std::pair{key, "*" + base64.substr(1)}}) {
    auto started = start(with);
    ASSERT_TRUE(started.ok()) << started.error();
    ASSERT_TRUE(feed(started.value(), 0, text, true).ok());
    const InvokeReply ended = until_done(started.value());
    ASSERT_TRUE(ended.ok) << ended.error;
    EXPECT_EQ(ended.value["opened"], false);
    EXPECT_EQ(ended.value["written"], 0);
  }
  wait_until_nothing_staged();

  // Out of order, a body that breaks, no fed decrypt, or ended: refused; a failure ends the job.
  auto started = start(key);
  ASSERT_TRUE(started.ok()) << started.error();
  const std::string job = started.value();
  // 8 characters taken. The next run must start at 8; a run from 4 is refused and the job goes on.
  ASSERT_TRUE(feed(job, 0, base64.substr(0, 8)).ok());
  EXPECT_EQ(feed(job, 4, "AAAA").error(), "the decrypt has taken 8 characters, not 4");
  drevanto::plugins::testing::FailingSource broken(base64.substr(8, 100), "the page went away");
  // The source's error is returned as it is and ends the job, so the feed from 108 finds no job.
  EXPECT_EQ(jobs_.feed("main", job, 8, true, broken).error(), "the page went away");
  EXPECT_EQ(feed(job, 108, "AAAA").error(), drevanto::plugins::kNoJobForId);
  const std::string read = read_done(vault_pick("fed.vault", key, iv, plain));
  // An id of a read is refused: only a fed decrypt takes text.
  EXPECT_EQ(feed(read, 0, "AAAA").error(), "only a fed decrypt takes text");
  EXPECT_EQ(start(random_bytes(20)).error(), "an AES-GCM key is 16, 24 or 32 bytes, not 20");
  auto cancelled = start(key);
  ASSERT_TRUE(cancelled.ok());
  jobs_.cancel("main", cancelled.value());
  EXPECT_EQ(feed(cancelled.value(), 0, "AAAA").error(), drevanto::plugins::kNoJobForId);
  jobs_.cancel("main", read);
  // Every job of this test is gone: the failed one, the cancelled one and the read.
  EXPECT_EQ(jobs_.count_of("main"), 0u);
  wait_until_nothing_staged();
}

}  // namespace
