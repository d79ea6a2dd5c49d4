// The files a window's chooser picked: which are kept, how the page's File
// finds its pick, the cap, and what counts as the file having changed.
#include "shell/picks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace {

using drevanto::shell::FileIdentity;
using drevanto::shell::Picks;
namespace fs = std::filesystem;

// A pick's time with a part of a second.
constexpr timespec kPickTime{1000000000, 500000000};

// Sets both the access and modification times to `time`, nanoseconds included; a failure names the
// path.
void set_time(const std::string& path, const timespec& time) {
  const timespec times[2] = {time, time};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Each test gets a fresh folder under /tmp, removed afterwards, and its own empty Picks.
class PicksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/drevanto-picks-XXXXXX";
    // mkdtemp fills in the X's in place, so the pattern must be a writable array rather than a
    // string literal.
    folder_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string file(const std::string& name, const std::string& text) {
    const std::string path = (folder_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Builds what the page sees of a file: its bare name, its size, and its modification time in
  // milliseconds cut to whole seconds, so 1000000000.5 s gives 1000000000000 ms and drops the half
  // second.
  static FileIdentity identity_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return {fs::path(path).filename(), static_cast<std::uint64_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000};
  }

  fs::path folder_;
  Picks picks_;
};

TEST_F(PicksTest, KeepsTheRegularFilesFoundByWhatThePageSeesOfThem) {
  const std::string notes = file("notes.txt", "some notes");
  const std::string fifo = (folder_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Of the four paths only the regular file is kept: the missing path, the folder itself and the
  // FIFO are skipped, so the count is 1.
  picks_.add("main", {notes, (folder_ / "missing").string(), folder_.string(), fifo});
  EXPECT_EQ(picks_.count_of("main"), 1u);

  const FileIdentity seen = identity_of(notes);
  const auto pick = picks_.find("main", seen);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->path, notes);
  char bytes[16] = {};
  // The pick holds an open descriptor: pread reads all 10 bytes of "some notes", while a write
  // through it fails.
  EXPECT_EQ(::pread(pick->file.get(), bytes, sizeof bytes, 0), 10);
  EXPECT_EQ(::write(pick->file.get(), "x", 1), -1);  // read-only

  struct stat info {};
  ::stat(notes.c_str(), &info);
  // The millisecond-precise time is the whole-second time plus the file's nanoseconds cut to
  // milliseconds; the first case shows find accepts it as well as the whole-second `seen`.
  const std::int64_t ms = seen.last_modified_ms + info.st_mtim.tv_nsec / 1000000;
  const struct {
    const char* what;
    FileIdentity identity;
    bool found;
  } cases[] = {
      {"time in milliseconds", {"notes.txt", 10, ms}, true},
      {"another name", {"Notes.txt", 10, seen.last_modified_ms}, false},
      {"another size", {"notes.txt", 11, seen.last_modified_ms}, false},
      {"another time", {"notes.txt", 10, seen.last_modified_ms + 1000}, false},
  };
  // Name, size and time must each match, and the name is compared case-sensitively.
  for (const auto& c : cases) EXPECT_EQ(picks_.find("main", c.identity) != nullptr, c.found) << c.what;
  EXPECT_EQ(picks_.find("other", seen), nullptr);

  // The engine's File reads its file's time anew: changed since the pick, it still finds
  // the pick, which then says it changed.
  std::ofstream(notes, std::ios::app) << " and more";
  // UTIME_OMIT leaves the access time alone; only the modification time moves five seconds on.
  const timespec later[2] = {{0, UTIME_OMIT}, {info.st_mtim.tv_sec + 5, 0}};
  ::utimensat(AT_FDCWD, notes.c_str(), later, 0);
  const std::int64_t now_ms = identity_of(notes).last_modified_ms;
  // With the new time, both the picked size 10 and the current size 19 (10 plus the 9 appended
  // bytes) still find the same pick, yet check_unchanged on it then fails.
  for (const std::uint64_t size : {std::uint64_t(10), std::uint64_t(19)}) {
    const auto changed = picks_.find("main", {"notes.txt", size, now_ms});
    ASSERT_EQ(changed, pick) << size;
    EXPECT_FALSE(changed->check_unchanged().ok());
  }
  EXPECT_EQ(picks_.find("main", {"other.txt", 19, now_ms}), nullptr);
  // A size that is neither the picked one nor the current one finds nothing, even with the current
  // time.
  EXPECT_EQ(picks_.find("main", {"notes.txt", 12, now_ms}), nullptr);

  picks_.drop_all_of("main");
  EXPECT_EQ(picks_.find("main", seen), nullptr);
  EXPECT_TRUE(pick->file.valid());  // a holder keeps its pick
}

TEST_F(PicksTest, AWindowKeepsItsNewestPicksOnceEach) {
  std::vector<std::string> paths;
  // kPerWindow + 3 files are added one per call, then the last path is added twice more in a
  // single call.
  for (std::size_t i = 0; i < Picks::kPerWindow + 3; ++i) paths.push_back(file("f" + std::to_string(i), "x"));
  for (const auto& path : paths) picks_.add("main", {path});
  picks_.add("main", {paths.back(), paths.back()});
  // Only the newest kPerWindow remain, so files 0 to 2 are pushed out; had the two repeats of the
  // last path each taken a slot, file 3 would be gone too, but it is still found.
  EXPECT_EQ(picks_.count_of("main"), Picks::kPerWindow);
  EXPECT_EQ(picks_.find("main", identity_of(paths[2])), nullptr);
  EXPECT_NE(picks_.find("main", identity_of(paths[3])), nullptr);
  EXPECT_NE(picks_.find("main", identity_of(paths.back())), nullptr);
  // Counts are per window, and a window never added to has none.
  EXPECT_EQ(picks_.count_of("second"), 0u);
}

// Each case picks a 10-byte file, changes it one way, and expects check_unchanged to fail with an
// error naming the file.
TEST_F(PicksTest, AFileChangedTruncatedGrownDeletedOrReplacedIsNoLongerThePick) {
  using Change = std::function<void(const std::string&)>;
  const struct {
    const char* what;
    Change change;
  } cases[] = {
      {"touched",
       [](const std::string& path) {
         const timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
         ::utimensat(AT_FDCWD, path.c_str(), later, 0);
       }},
      {"truncated", [](const std::string& path) { ::truncate(path.c_str(), 3); }},
      {"grown", [](const std::string& path) { std::ofstream(path, std::ios::app) << "more"; }},
      {"deleted", [](const std::string& path) { ::unlink(path.c_str()); }},
      {"replaced",
       [](const std::string& path) {
         const std::string other = path + ".new";
         std::ofstream(other) << "0123456789";
         ::rename(other.c_str(), path.c_str());
       }},
      // The same size and the pick's time, to the nanosecond or within its second.
      {"replaced by one of the same size and time",
       [](const std::string& path) {
         const std::string other = path + ".new";
         std::ofstream(other) << "abcdefghij";
         // The replacement has the pick's exact time and the same size, so size and time alone
         // cannot tell it from the picked file.
         set_time(other, kPickTime);
         ::rename(other.c_str(), path.c_str());
       }},
      {"in a folder swapped for one with a file of the same size and time",
       [](const std::string& path) {
         const fs::path folder = fs::path(path).parent_path();
         // The whole folder moves aside and a new one takes its path, so the path now leads to a
         // new file while the picked one lives on under ".old".
         fs::rename(folder, folder.string() + ".old");
         fs::create_directory(folder);
         std::ofstream(path) << "abcdefghij";
         set_time(path, kPickTime);
       }},
      {"rewritten in place, its time set back",
       [](const std::string& path) {
         // Opening for both input and output rewrites the bytes without truncating or replacing
         // the file; with the time set back, the same file on disk keeps its size and the pick's
         // time, yet must still count as changed.
         std::ofstream(path, std::ios::in | std::ios::out) << "abcdefghij";
         set_time(path, kPickTime);
       }},
      {"rewritten in place, its time set back within its second",
       [](const std::string& path) {
         std::ofstream(path, std::ios::in | std::ios::out) << "abcdefghij";
         // The time goes back to the start of the pick's second: equal in whole seconds, different
         // in nanoseconds.
         set_time(path, {kPickTime.tv_sec, 0});
       }},
  };
  for (const auto& c : cases) {
    // Each in a folder of its own, which a change may swap.
    fs::create_directory(folder_ / c.what);
    // The file is "<what>/<what>.bin", and the expected error below names only "<what>.bin", not
    // its folder.
    const std::string path = file(std::string(c.what) + "/" + c.what + ".bin", "0123456789");
    // Far in the past, so that a rewrite within the same second still differs.
    set_time(path, kPickTime);
    picks_.add("main", {path});
    const auto pick = picks_.find("main", identity_of(path));
    ASSERT_TRUE(pick) << c.what;
    EXPECT_TRUE(pick->check_unchanged().ok()) << c.what;
    c.change(path);
    const auto checked = pick->check_unchanged();
    ASSERT_FALSE(checked.ok()) << c.what;
    EXPECT_EQ(checked.error(), "The file " + std::string(c.what) + ".bin changed after it was picked: pick it again.");
  }
}

}  // namespace
