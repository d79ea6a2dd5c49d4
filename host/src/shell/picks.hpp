// The files the user picked in a window's file chooser. A pick is a grant to
// read that one file, for that window: the file is opened read-only when it is
// picked, and what it was then (device, inode, size, times) is kept, so a later
// read can tell whether it is still the file the user chose. A window keeps a
// few picks, the newest; its page going away drops them. Plain C++.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/descriptor.hpp"
#include "shell/result.hpp"

namespace drevanto::shell {

// What the page knows of a picked File: its name, size and lastModified.
struct FileIdentity {
  std::string name;
  std::uint64_t size = 0;
  std::int64_t last_modified_ms = 0;
};

struct PickedFile {
  Descriptor file;   // read-only, opened at the pick
  std::string path;  // as the chooser gave it
  std::string name;  // its last component, as the page's File names it
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  timespec modified{};
  timespec changed{};  // its status change time, which no program can set back

  // Whether the page's File is this pick: the name, the size and the time in
  // milliseconds (whole seconds or not: the engine gives either).
  bool seen_as(const FileIdentity& identity) const;
  // Whether the file at the path is still this one, as it was when picked: the
  // same inode, size and times. The error asks the user to pick it again.
  Result<void> check_unchanged() const;
};

// "The file NAME changed after it was picked: pick it again."
std::string changed_since_pick(std::string_view name);

// Any thread.
class Picks {
 public:
  // Each holds a descriptor; a page asks for one or a few at a time.
  static constexpr std::size_t kPerWindow = 16;

  // Opens each path read-only and keeps the regular files among them for
  // `window`, newest first. A pick that the page would see as the same File
  // replaces the older one; past kPerWindow the oldest go. A path that cannot
  // be opened, or is no regular file, is not kept.
  void add(std::string_view window, const std::vector<std::string>& paths);
  // The window's pick that the page's File is, or null. The engine's File reads
  // its file's time anew, so a File whose file changed after the pick finds the
  // pick of its path too: a read then finds it changed and says so.
  std::shared_ptr<const PickedFile> find(std::string_view window, const FileIdentity& identity) const;
  std::size_t count_of(std::string_view window) const;
  void drop_all_of(std::string_view window);

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::deque<std::shared_ptr<const PickedFile>>, std::less<>> windows_;
};

}  // namespace drevanto::shell
