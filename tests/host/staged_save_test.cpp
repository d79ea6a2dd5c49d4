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

#include "plugin_test_support.hpp"
#include "plugins/file_writer.hpp"

namespace drevanto::plugins {
namespace {

namespace fs = std::filesystem;
using testing::pattern_bytes;
using testing::read_file;
using testing::TempDir;

struct stat stat_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

class StagedSave : public ::testing::Test {
 protected:
  StagedSave() : staged_(::open(dir_.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666)) {
    temporaries_.set_staging_folder((dir_.path() / "staging").string());
    EXPECT_TRUE(staged_.valid());
    EXPECT_EQ(::pwrite(staged_.get(), text_.data(), text_.size(), 0), static_cast<ssize_t>(text_.size()));
    fs::create_directories(dir_.path() / "out");
  }

  shell::Result<void> place(const fs::path& target) {
    copied_.clear();
    return FileWriter::place(target.string(), target.string(), temporaries_, staged_.get(), text_.size(),
                             [&](std::uint64_t bytes) { copied_.push_back(bytes); });
  }
  // The mode a new file of this user gets.
  mode_t new_file_mode() {
    const fs::path probe = dir_.path() / "mode probe";
    ::close(::open(probe.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666));
    const mode_t mode = stat_of(probe).st_mode & 07777;
    fs::remove(probe);
    return mode;
  }

  TempDir dir_;
  TemporaryFiles temporaries_;
  const std::string text_ = pattern_bytes(300000);
  shell::Descriptor staged_;
  std::vector<std::uint64_t> copied_;  // what the last place told of its bytes in place
};

TEST_F(StagedSave, TheFirstSaveOnTheSameFileSystemIsALinkAndLaterOnesAreCopies) {
  const fs::path first = dir_.path() / "out" / "first.vault";
  ASSERT_TRUE(place(first).ok());
  EXPECT_EQ(read_file(first), text_);
  struct stat held {};
  ::fstat(staged_.get(), &held);
  EXPECT_EQ(stat_of(first).st_ino, held.st_ino);
  EXPECT_EQ(held.st_nlink, 1u);
  EXPECT_EQ(stat_of(first).st_mode & 07777, new_file_mode());
  EXPECT_EQ(copied_, std::vector<std::uint64_t>{text_.size()});

  // A copy of its own, replacing an older file that keeps its mode.
  const fs::path second = dir_.path() / "out" / "second.vault";
  std::ofstream(second) << "an older vault";
  fs::permissions(second, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(place(second).ok());
  EXPECT_EQ(read_file(second), text_);
  EXPECT_NE(stat_of(second).st_ino, held.st_ino);
  EXPECT_EQ(stat_of(second).st_mode & 07777, 0640u);
  ASSERT_FALSE(copied_.empty());
  EXPECT_TRUE(std::ranges::is_sorted(copied_));
  EXPECT_EQ(copied_.back(), text_.size());
  EXPECT_EQ(dir_.entries("out"), (std::vector<std::string>{"first.vault", "second.vault"}));
}

TEST_F(StagedSave, AnotherFileSystemGetsACopy) {
  if (::access("/dev/shm", W_OK) != 0 || stat_of("/dev/shm").st_dev == stat_of(dir_.path()).st_dev) {
    GTEST_SKIP() << "no second file system here";
  }
  char pattern[] = "/dev/shm/drevanto-save-XXXXXX";
  const fs::path folder = ::mkdtemp(pattern);
  const fs::path target = folder / "elsewhere.vault";
  const auto placed = place(target);
  EXPECT_TRUE(placed.ok()) << placed.error();
  EXPECT_EQ(read_file(target), text_);
  EXPECT_EQ(copied_.back(), text_.size());
  struct stat held {};
  ::fstat(staged_.get(), &held);
  EXPECT_EQ(held.st_nlink, 0u);
  fs::remove_all(folder);
}

TEST_F(StagedSave, ASaveThatFailsLeavesTheOldFileWholeAndNothingBesideIt) {
  ASSERT_TRUE(place(dir_.path() / "out" / "linked.vault").ok());  // the next saves copy
  const fs::path target = dir_.path() / "out" / "old.vault";
  std::ofstream(target) << "the old vault";

  // No room for the copy: the file-size limit makes the write fail part-way, like a full disk.
  const auto full = [&] {
    const testing::FileSizeLimit limit(64 * 1024);
    return place(target);
  }();
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), "failed to write bytes to file at path: " + target.string() + " with error: File too large");
  EXPECT_EQ(read_file(target), "the old vault");

  const fs::path folder = dir_.path() / "out" / "a folder.vault";
  fs::create_directories(folder);
  const auto refused = place(folder);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "failed to open file at path: " + folder.string() + " with error: Is a directory");
  EXPECT_EQ(dir_.entries("out"), (std::vector<std::string>{"a folder.vault", "linked.vault", "old.vault"}));
}

}  // namespace
}  // namespace drevanto::plugins
