// The save of a staged file: linked into the target's folder on the same file
// system, copied elsewhere or a second time, always renamed over the old file,
// and the old file whole whenever the save fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "plugin_test_support.hpp"
#include "plugins/file_writer.hpp"

namespace drevanto::plugins {
namespace {

namespace fs = std::filesystem;
using testing::pattern_bytes;
using testing::read_file;
using testing::TempDir;

// Stats `path` and records a test failure if stat fails, without stopping the test; in that case
// the caller gets the zero-filled struct.
struct stat stat_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

class StagedSave : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so `dir_` exists before `staged_` opens an
  // unnamed O_TMPFILE file in it. That file has no directory entry and a link count of 0, and it
  // sits on the same file system as `out`.
  StagedSave() : staged_(::open(dir_.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666)) {
    // Set before any save runs, since `place` hands `temporaries_` to every call of
    // FileWriter::place.
    temporaries_.set_staging_folder((dir_.path() / "staging").string());
    EXPECT_TRUE(staged_.valid());
    // Writes all 300000 pattern bytes at offset 0. pwrite leaves the descriptor's offset where it
    // was.
    EXPECT_EQ(::pwrite(staged_.get(), text_.data(), text_.size(), 0), static_cast<ssize_t>(text_.size()));
    // `out` holds only save targets, so `dir_.entries("out")` lists exactly what a save leaves
    // behind, temporaries included.
    fs::create_directories(dir_.path() / "out");
  }

  // Clears `copied_` first so it holds only this call's progress reports. The target is passed as
  // both path arguments, with the staged descriptor, the byte count it must hold, and a callback
  // that records each count.
  shell::Result<void> place(const fs::path& target) {
    copied_.clear();
    return FileWriter::place(target.string(), target.string(), temporaries_, staged_.get(), text_.size(),
                             [&](std::uint64_t bytes) { copied_.push_back(bytes); });
  }
  // The mode a new file of this user gets.
  mode_t new_file_mode() {
    // Created with 0666, so the mode stat shows is 0666 with the umask taken off: 0644 under umask
    // 022.
    const fs::path probe = dir_.path() / "mode probe";
    ::close(::open(probe.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666));
    const mode_t mode = stat_of(probe).st_mode & 07777;
    // Removed at once so the probe never shows up in a directory listing a test checks.
    fs::remove(probe);
    return mode;
  }

  // Declared first because `staged_` is opened inside it during construction.
  TempDir dir_;
  TemporaryFiles temporaries_;
  // 300000 bytes, larger than the 64 KiB file-size limit one test sets, so that copy fails
  // part-way.
  const std::string text_ = pattern_bytes(300000);
  shell::Descriptor staged_;
  std::vector<std::uint64_t> copied_;  // what the last place told of its bytes in place
};

// The unnamed staged file can be linked into place only once; after that it has a name and every
// later save must copy it.
TEST_F(StagedSave, TheFirstSaveOnTheSameFileSystemIsALinkAndLaterOnesAreCopies) {
  const fs::path first = dir_.path() / "out" / "first.vault";
  ASSERT_TRUE(place(first).ok());
  EXPECT_EQ(read_file(first), text_);
  struct stat held {};
  ::fstat(staged_.get(), &held);
  // The same inode shows the file was linked, not copied.
  EXPECT_EQ(stat_of(first).st_ino, held.st_ino);
  // One link only: the target. No temporary name is left on the staged inode.
  EXPECT_EQ(held.st_nlink, 1u);
  // The O_TMPFILE was opened with 0666, so a new target carries 0666 less the umask, like any new
  // file.
  EXPECT_EQ(stat_of(first).st_mode & 07777, new_file_mode());
  // A link moves all the bytes at once, so it is reported as a single count equal to the full
  // size.
  EXPECT_EQ(copied_, std::vector<std::uint64_t>{text_.size()});

  // A copy of its own, replacing an older file that keeps its mode.
  const fs::path second = dir_.path() / "out" / "second.vault";
  std::ofstream(second) << "an older vault";
  // 0640 is set explicitly, so the check below does not depend on the umask.
  fs::permissions(second, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(place(second).ok());
  EXPECT_EQ(read_file(second), text_);
  // A different inode: this save copied, because the staged inode already has a name.
  EXPECT_NE(stat_of(second).st_ino, held.st_ino);
  // Replacing an existing file keeps that file's mode, here the 0640 set above, not the new-file
  // mode.
  EXPECT_EQ(stat_of(second).st_mode & 07777, 0640u);
  ASSERT_FALSE(copied_.empty());
  // Progress counts never go down, and the last one is the full size.
  EXPECT_TRUE(std::ranges::is_sorted(copied_));
  EXPECT_EQ(copied_.back(), text_.size());
  // Only the two targets remain in `out`, with no temporary file from either save.
  EXPECT_EQ(dir_.entries("out"), (std::vector<std::string>{"first.vault", "second.vault"}));
}

TEST_F(StagedSave, AnotherFileSystemGetsACopy) {
  // Skips unless /dev/shm is writable and on a different device from the test folder, since only
  // then can a link fail across file systems.
  if (::access("/dev/shm", W_OK) != 0 || stat_of("/dev/shm").st_dev == stat_of(dir_.path()).st_dev) {
    GTEST_SKIP() << "no second file system here";
  }
  // mkdtemp replaces the trailing XXXXXX in place, so the template has to be a writable array, not
  // a string literal.
  char pattern[] = "/dev/shm/drevanto-save-XXXXXX";
  const fs::path folder = ::mkdtemp(pattern);
  const fs::path target = folder / "elsewhere.vault";
  const auto placed = place(target);
  EXPECT_TRUE(placed.ok()) << placed.error();
  EXPECT_EQ(read_file(target), text_);
  EXPECT_EQ(copied_.back(), text_.size());
  struct stat held {};
  ::fstat(staged_.get(), &held);
  // The staged file was copied, not linked, so it still has no name at all.
  EXPECT_EQ(held.st_nlink, 0u);
  fs::remove_all(folder);
}

TEST_F(StagedSave, ASaveThatFailsLeavesTheOldFileWholeAndNothingBesideIt) {
  // Uses up the one link the staged file allows, so the saves below take the copy path.
  ASSERT_TRUE(place(dir_.path() / "out" / "linked.vault").ok());  // the next saves copy
  const fs::path target = dir_.path() / "out" / "old.vault";
  std::ofstream(target) << "the old vault";

  // No room for the copy: the file-size limit makes the write fail part-way, like a full disk.
  const auto full = [&] {
    // The limit lasts only while the lambda runs. The 300000-byte copy passes 64 KiB and the write
    // fails with EFBIG, shown as "File too large".
    const testing::FileSizeLimit limit(64 * 1024);
    return place(target);
  }();
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), "failed to write bytes to file at path: " + target.string() + " with error: File too large");
  // The failed copy never replaced the target, so its old text is intact.
  EXPECT_EQ(read_file(target), "the old vault");

  const fs::path folder = dir_.path() / "out" / "a folder.vault";
  fs::create_directories(folder);
  // A target that is a directory must be refused when it is opened, before anything is renamed
  // over it.
  const auto refused = place(folder);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "failed to open file at path: " + folder.string() + " with error: Is a directory");
  // No temporary file from either failed save is left beside the targets.
  EXPECT_EQ(dir_.entries("out"), (std::vector<std::string>{"a folder.vault", "linked.vault", "old.vault"}));
}

// The road each row takes, over `target`; a name given to a file on the way is told
// to the temporary files' hook.
using SaveRoad = std::function<shell::Result<void>(TemporaryFiles&, const fs::path& target)>;

// Checks every name a save creates along the way, temporary names included, and requires that none
// of them shows a mode with bits the finished file lacks.
TEST_F(StagedSave, NoNameASaveMakesShowsTheFileWithAWiderModeThanItEndsWith) {
  const fs::path out = dir_.path() / "out";
  // `out` gets a fixed 0755 for every case, whatever the umask would have given it.
  fs::permissions(out, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  // A local copy that the lambdas below capture by reference; it outlives every case.
  const std::string text = text_;
  // An unnamed file in `folder` holding the text: the vault road's staged file.
  const auto unnamed_in = [&text](const fs::path& folder, mode_t mode) {
    // The O_TMPFILE mode is reduced by the umask like any other new file's mode.
    shell::Descriptor file(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    EXPECT_TRUE(file.valid()) << folder;
    EXPECT_EQ(::pwrite(file.get(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    return file;
  };
  const auto placed_from = [&](const fs::path& folder, mode_t mode) -> SaveRoad {
    // `folder` and `mode` are copied into the road because the arguments of `placed_from` are gone
    // by the time it runs. `unnamed_in` and `text` are taken by reference and outlive the cases.
    return [&, folder, mode](TemporaryFiles& temporaries, const fs::path& target) {
      // Each run stages a fresh unnamed file, since a staged file can be linked into place only
      // once. The descriptor closes after the place.
      const shell::Descriptor staged = unnamed_in(folder, mode);
      return FileWriter::place(target, target, temporaries, staged.get(), text.size());
    };
  };
  // The staged descriptor here belongs to a file that already has a name, so the save has to copy
  // it.
  const SaveRoad copied_from_a_named_file = [&](TemporaryFiles& temporaries, const fs::path& target) {
    const fs::path named = dir_.path() / "a saved vault";
    std::ofstream(named, std::ios::binary) << text;
    const shell::Descriptor staged(::open(named.c_str(), O_RDONLY | O_CLOEXEC));
    return FileWriter::place(target, target, temporaries, staged.get(), text.size());
  };
  // Writes through FileWriter::open instead: Whole sends the body in one write_all, Pieces in one
  // write_at at offset 0. commit is then given the total size.
  const auto written = [&](FileWriter::Road road) -> SaveRoad {
    return [&, road](TemporaryFiles& temporaries, const fs::path& target) -> shell::Result<void> {
      auto opened = FileWriter::open(target, target, temporaries, road);
      // An open failure is passed on with its error text, so the loop reports it.
      if (!opened.ok()) return shell::Result<void>::failure(opened.error());
      testing::MemorySource body(text);
      std::uint64_t count = 0;
      auto wrote = road == FileWriter::Road::Whole ? opened.value()->write_all(body).ok()
                                                   : opened.value()->write_at(0, body, count).ok();
      EXPECT_TRUE(wrote);
      return opened.value()->commit(text.size());
    };
  };
  struct Case {
    const char* name;
    SaveRoad save;
    std::optional<mode_t> old_mode;  // none: a new file
  };
  // Staged as the user's new files are (0666 less the umask), or private.
  std::vector<Case> cases = {
      {"a first save, linked over a file only its owner reads", placed_from(dir_.path(), 0666), 0600},
      {"a first save, linked over a file its group reads", placed_from(dir_.path(), 0600), 0640},
      {"a first save, linked as a new file", placed_from(dir_.path(), 0600), std::nullopt},
      {"a later save, copied over a file only its owner reads", copied_from_a_named_file, 0600},
      {"a whole body over a file only its owner reads", written(FileWriter::Road::Whole), 0600},
      {"pieces over a file only its owner reads", written(FileWriter::Road::Pieces), 0600},
      {"pieces as a new file", written(FileWriter::Road::Pieces), std::nullopt},
  };
  // The cross-device case is added only when /dev/shm is writable and on its own file system, the
  // same check the skip above uses.
  if (::access("/dev/shm", W_OK) == 0 && stat_of("/dev/shm").st_dev != stat_of(dir_.path()).st_dev) {
    cases.push_back({"a save staged on another file system, copied", placed_from("/dev/shm", 0666), 0600});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = out / "saved.vault";
    // The same target serves every case, so the previous case's file is removed first and cannot
    // pose as an old file.
    fs::remove(target);
    if (c.old_mode) {
      std::ofstream(target) << "an older vault";
      // chmod after creating the file gives the exact old mode, which the umask could otherwise
      // narrow.
      ASSERT_EQ(::chmod(target.c_str(), *c.old_mode), 0);
    }
    std::vector<std::pair<std::string, mode_t>> named;
    // Called each time the save gives a file a name in a folder. fstatat without following
    // symlinks records the mode that name shows at that moment.
    temporaries_.set_named_hook([&named](int folder, const std::string& name) {
      struct stat info {};
      EXPECT_EQ(::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW), 0) << name;
      named.emplace_back(name, info.st_mode & 07777);
    });
    const auto saved = c.save(temporaries_, target);
    // Cleared before `named` goes out of scope at the end of the iteration, because the hook holds
    // a reference to it.
    temporaries_.set_named_hook({});
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(read_file(target), text_);
    const mode_t mode = stat_of(target).st_mode & 07777;
    // A replaced file keeps its old mode; a new file gets the user's new-file mode.
    EXPECT_EQ(mode, c.old_mode.value_or(new_file_mode()));
    ASSERT_GE(named.size(), 2u);  // a temporary file, then the target
    EXPECT_EQ(named.back().first, "saved.vault");
    // Each shown mode may hold only bits of the final mode. With a final 0600, a name shown with
    // 0644 leaves 0044 and fails.
    for (const auto& [name, shown] : named)
      EXPECT_EQ(shown & ~mode, 0u) << name << " was named with mode 0" << std::oct << shown;
    // After a good save, only the target remains; every temporary name is gone.
    EXPECT_EQ(dir_.entries("out"), std::vector<std::string>{"saved.vault"});
  }
}

TEST_F(StagedSave, AStagedFileShorterThanItsSizeIsNeverPlaced) {
  struct Case {
    const char* name;
    bool named;  // a staged file with a name is copied, an unnamed one linked
  };
  // Covers both paths, the link of an unnamed file and the copy of a named one.
  const Case cases[] = {{"linked", false}, {"copied", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_.path() / "out" / "old.vault";
    // Writes the old text again on each iteration, truncating whatever the previous case left.
    std::ofstream(target) << "the old vault";
    const fs::path named = dir_.path() / "short staged";
    // The named file lives in the test folder, not in `out`, so the entries check below sees only
    // the target.
    shell::Descriptor staged(c.named ? ::open(named.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600)
                                     : ::open(dir_.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    ASSERT_TRUE(staged.valid());
    // One byte short: 299999 bytes are staged, but 300000 are promised to FileWriter::place.
    ASSERT_EQ(::pwrite(staged.get(), text_.data(), text_.size() - 1, 0), static_cast<ssize_t>(text_.size() - 1));
    const auto placed = FileWriter::place(target.string(), target.string(), temporaries_, staged.get(), text_.size());
    ASSERT_FALSE(placed.ok());
    // The short file is reported as EIO, whose text is "Input/output error".
    EXPECT_EQ(placed.error(),
              "failed to write bytes to file at path: " + target.string() + " with error: Input/output error");
    EXPECT_EQ(read_file(target), "the old vault");
    EXPECT_EQ(dir_.entries("out"), std::vector<std::string>{"old.vault"});
    // Returns false without throwing when the linked case never created the file.
    fs::remove(named);
  }
}

}  // namespace
}  // namespace drevanto::plugins
