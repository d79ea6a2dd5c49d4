/*
 * Keeps, for each window, the files a chooser gave. Each is opened read-only at the pick, with its
 * device, inode, size and times recorded. add opens the paths outside the lock and then files them
 * under it, newest first. find matches the page's name, size and time against them, first exactly
 * and then allowing for a file changed since. check_unchanged later compares the held descriptor
 * and the path with the record. One mutex guards the map, and picks are shared so that a found
 * pick outlives its removal.
 */
#include "shell/picks.hpp"

#include <fcntl.h>

#include <algorithm>

namespace drevanto::shell {

namespace {

std::string last_component(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Returns null for a path that cannot be opened or whose opened file is not a regular file. The
// type comes from fstat on the descriptor, so it is the type of the file actually opened.
std::shared_ptr<const PickedFile> open_pick(const std::string& path) {
  // Non-blocking, so that a pipe without a writer cannot hold the thread.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  // O_NONBLOCK is cleared after this check, so later reads wait for data as usual.
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  auto pick = std::make_shared<PickedFile>();
  pick->file = std::move(file);
  pick->path = path;
  pick->name = last_component(path);
  pick->device = info.st_dev;
  pick->inode = info.st_ino;
  pick->size = static_cast<std::uint64_t>(info.st_size);
  pick->modified = info.st_mtim;
  pick->changed = info.st_ctim;
  return pick;
}

// Used by add: two picks with the same name, size and whole-second time look alike to the page, so
// the newer one replaces the older.
bool same_identity(const PickedFile& a, const PickedFile& b) {
  return a.name == b.name && a.size == b.size && a.modified.tv_sec == b.modified.tv_sec;
}

bool identity_matches(const FileIdentity& identity, const std::string& name, std::uint64_t size,
                      const timespec& modified) {
  const std::int64_t seconds_ms = static_cast<std::int64_t>(modified.tv_sec) * 1000;
  const std::int64_t ms = seconds_ms + modified.tv_nsec / 1000000;
  return identity.name == name && identity.size == size &&
         (identity.last_modified_ms == seconds_ms || identity.last_modified_ms == ms);
}

// The engine gives lastModified either in whole seconds or with milliseconds. For tv_sec 12 and
// tv_nsec 345678901, both 12000 and 12345 match.
bool time_matches(std::int64_t last_modified_ms, const timespec& modified) {
  const std::int64_t seconds_ms = static_cast<std::int64_t>(modified.tv_sec) * 1000;
  return last_modified_ms == seconds_ms || last_modified_ms == seconds_ms + modified.tv_nsec / 1000000;
}

// Whether the page's File may be this pick as the engine shows it after a change: the engine
// keeps the size its File had when made but reads the time anew, so each is the pick's or
// the file's as it is now.
bool changed_pick_seen_as(const PickedFile& pick, const FileIdentity& identity) {
  // Fails when the path no longer exists, since its current size and time cannot be read.
  struct stat now {};
  if (identity.name != pick.name || ::stat(pick.path.c_str(), &now) != 0) return false;
  const bool size = identity.size == pick.size || identity.size == static_cast<std::uint64_t>(now.st_size);
  return size && (time_matches(identity.last_modified_ms, pick.modified) ||
                  time_matches(identity.last_modified_ms, now.st_mtim));
}

}  // namespace

// An exact test against the values from the time of the pick, without touching the file system.
bool PickedFile::seen_as(const FileIdentity& identity) const {
  return identity.name == name && identity.size == size && time_matches(identity.last_modified_ms, modified);
}

std::string changed_since_pick(std::string_view name) {
  return "The file " + std::string(name) + " changed after it was picked: pick it again.";
}

// Compares the held descriptor's size, times and link count with the record; a link count of zero
// means the file was deleted. The final stat shows whether the path still names that same device
// and inode rather than a file put in its place. Times are compared to the nanosecond.
Result<void> PickedFile::check_unchanged() const {
  const auto same_time = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  struct stat held {};
  struct stat named {};
  // The change time too: a file rewritten in place with its old time set back keeps
  // its size and its modification time.
  const bool same = ::fstat(file.get(), &held) == 0 && held.st_nlink > 0 &&
                    static_cast<std::uint64_t>(held.st_size) == size && same_time(held.st_mtim, modified) &&
                    same_time(held.st_ctim, changed) && ::stat(path.c_str(), &named) == 0 && named.st_dev == device &&
                    named.st_ino == inode;
  if (!same) return Result<void>::failure(changed_since_pick(name));
  return {};
}

// Files are opened before the lock is taken, so a slow open never holds up other threads.
void Picks::add(std::string_view window, const std::vector<std::string>& paths) {
  std::vector<std::shared_ptr<const PickedFile>> opened;
  for (const auto& path : paths) {
    if (auto pick = open_pick(path)) opened.push_back(std::move(pick));
  }
  const std::lock_guard guard(lock_);
  auto found = windows_.find(window);
  // The window's entry is made even when no path opened.
  if (found == windows_.end()) found = windows_.emplace(std::string(window), decltype(windows_)::mapped_type{}).first;
  auto& picks = found->second;
  // Each pick goes to the front in turn, so the last path given ends up first. The back, the
  // oldest, is then cut to kPerWindow: 16 held picks plus 3 new distinct ones drop the 3 oldest.
  for (auto& pick : opened) {
    std::erase_if(picks, [&](const auto& older) { return same_identity(*older, *pick); });
    picks.push_front(std::move(pick));
  }
  while (picks.size() > kPerWindow) picks.pop_back();
}

// An exact match anywhere in the deque wins over a loose one, so an unchanged pick is found before
// a changed pick of the same name. Within each pass the newest comes first.
std::shared_ptr<const PickedFile> Picks::find(std::string_view window, const FileIdentity& identity) const {
  const std::lock_guard guard(lock_);
  const auto found = windows_.find(window);
  if (found == windows_.end()) return nullptr;
  auto pick = std::ranges::find_if(found->second, [&](const auto& p) { return p->seen_as(identity); });
  if (pick == found->second.end()) {
    pick = std::ranges::find_if(found->second, [&](const auto& p) { return changed_pick_seen_as(*p, identity); });
  }
  return pick == found->second.end() ? nullptr : *pick;
}

// Zero for a window never seen.
std::size_t Picks::count_of(std::string_view window) const {
  const std::lock_guard guard(lock_);
  const auto found = windows_.find(window);
  return found == windows_.end() ? 0 : found->second.size();
}

// Drops only the map's references; a pick that find returned earlier stays alive with its holder.
void Picks::drop_all_of(std::string_view window) {
  const std::lock_guard guard(lock_);
  if (const auto found = windows_.find(window); found != windows_.end()) windows_.erase(found);
}

}  // namespace drevanto::shell
