/*
 * Keeps records on disk of the writes in progress and, at start-up, finishes or clears what the
 * writes of dead processes left behind. Write ids are parsed out of hidden names in the staging
 * folder to find the pid that made them. finish_interrupted gathers the names whose pid is this
 * process's own or no longer runs. It reads back each copy record, decoding percent-encoded JSON,
 * and redoes that copy through copy_over when the target still matches the recorded file. It then
 * removes the staged files, the temporary files and their records. The folder and the test hook
 * live in WriteJournal under one lock, and copy_over reports each step through that hook.
 */
#include "plugins/write_journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <glib.h>
#include <glib/gstdio.h>
#include <nlohmann/json.hpp>

namespace drevanto::plugins {

namespace {

using nlohmann::json;

constexpr std::string_view kIdStart = "drevanto-";
constexpr std::string_view kCopySuffix = ".copy";
constexpr std::string_view kTemporarySuffix = ".temporary";
// Far above a record of three paths.
constexpr std::size_t kMaxRecordBytes = 256 * 1024;

// "drevanto-PID-N-R": the pid, when `text` is a write id.
std::optional<pid_t> pid_of_id(std::string_view text) {
  if (!text.starts_with(kIdStart)) return std::nullopt;
  text.remove_prefix(kIdStart.size());
  pid_t pid = 0;
  // An id holds three decimal numbers joined by '-': the pid, the count and the random number. For
  // "drevanto-42-0-7", part 0 reads 42 and skips '-', part 1 reads 0 and skips '-', part 2 reads
  // 7, and the text is then empty, so the result is 42. from_chars fails on an empty part, a
  // leading non-digit or a number too large for 64 bits.
  for (int part = 0; part < 3; ++part) {
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc()) return std::nullopt;
    if (part == 0) {
      // The pid 0 is refused, and so is any number a pid_t cannot hold, so the cast below never
      // wraps.
      if (number == 0 || number > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
      pid = static_cast<pid_t>(number);
    }
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (part < 2) {
      if (!text.starts_with('-')) return std::nullopt;
      text.remove_prefix(1);
    }
  }
  // Anything after the third number means the text is no id; "drevanto-1-2-3x" is refused.
  if (!text.empty()) return std::nullopt;
  return pid;
}

// What a name in the staging folder is, when a write of this program made it.
struct WriteName {
  enum class Kind { Staged, Copy, Temporary };
  Kind kind;
  std::string id;
  pid_t pid;
};

std::optional<WriteName> parse_write_name(std::string_view name) {
  // Every name a write makes is hidden.
  if (!name.starts_with('.')) return std::nullopt;
  for (const auto& [suffix, kind] :
       {std::pair{kCopySuffix, WriteName::Kind::Copy}, std::pair{kTemporarySuffix, WriteName::Kind::Temporary}}) {
    if (!name.ends_with(suffix)) continue;
    // The id lies between the leading dot and the suffix: ".drevanto-5-1-9.copy" gives
    // "drevanto-5-1-9".
    const std::string_view id = name.substr(1, name.size() - 1 - suffix.size());
    if (const auto pid = pid_of_id(id)) return WriteName{kind, std::string(id), *pid};
    // A name with a record suffix but no id in the middle is refused outright; it is not tried as
    // a staged name.
    return std::nullopt;
  }
  // ".NAME.ID", NAME being the start of the target's name.
  const auto dot = name.rfind(".drevanto-");
  // The last ".drevanto-" is used. A dot at 0 would leave no target name before the id.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view id = name.substr(dot + 1);
  if (const auto pid = pid_of_id(id)) return WriteName{WriteName::Kind::Staged, std::string(id), *pid};
  return std::nullopt;
}

// Names made by an earlier run of this process's pid are as old as a dead process's.
bool no_longer_runs(pid_t pid) { return pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH); }

std::string copy_record_name(const std::string& id) { return "." + id + std::string(kCopySuffix); }
std::string temporary_record_name(const std::string& id) { return "." + id + std::string(kTemporarySuffix); }

// Paths in records are percent-encoded: a path is bytes, a JSON text is UTF-8.
std::string escaped(const std::string& path) {
  // Slashes stay as they are, and every other reserved or non-ASCII byte becomes %XX, so the text
  // is plain ASCII.
  const std::unique_ptr<char, decltype(&g_free)> text(g_uri_escape_string(path.c_str(), "/", FALSE), g_free);
  return text.get();
}

std::optional<std::string> unescaped(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::unique_ptr<char, decltype(&g_free)> text(
      g_uri_unescape_string(value.get_ref<const std::string&>().c_str(), nullptr), g_free);
  // A null result is a malformed escape. An empty path is refused as well.
  if (!text || !*text) return std::nullopt;
  return std::string(text.get());
}

// Creates the record `name` in `folder` holding `text`, flushed with the folder when
// `durable`. 0 or the errno; a failed record is not left behind.
int write_record(int folder, const std::string& name, const std::string& text, bool durable) {
  // O_EXCL makes an existing record an EEXIST failure, never an overwrite.
  Descriptor file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return errno;
  int failure = write_fully(file.get(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 0);
  if (!failure && durable && ::fsync(file.get()) != 0) failure = errno;
  // A close error counts only when nothing failed before it, so the first errno is the one
  // returned.
  if (const int closed = file.close(); !failure) failure = closed;
  // Flushing the folder keeps the new name itself, not just the bytes, across a power loss.
  if (!failure && durable) failure = flush_folder(folder);
  if (failure) ::unlinkat(folder, name.c_str(), 0);
  return failure;
}

std::string record_text(const CopyRecord& record) {
  // oldTime is stored as the pair [seconds, nanoseconds].
  return json{{"staged", escaped(record.staged)},
              {"target", escaped(record.target)},
              {"shown", escaped(record.shown)},
              {"device", record.device},
              {"inode", record.inode},
              {"oldSize", record.old_size},
              {"oldTime", {record.old_time.tv_sec, record.old_time.tv_nsec}},
              {"size", record.size}}
      .dump();
}

std::optional<CopyRecord> parse_record(const std::string& text) {
  // With exceptions off, bad JSON yields a discarded value, which is not an object and so is
  // refused.
  const json value = json::parse(text, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  CopyRecord record;
  const auto number = [&value](const char* key, std::uint64_t& out) {
    const auto found = value.find(key);
    // Negative and fractional numbers are refused.
    if (found == value.end() || !found->is_number_unsigned()) return false;
    out = found->get<std::uint64_t>();
    return true;
  };
  auto staged = unescaped(value.value("staged", json()));
  auto target = unescaped(value.value("target", json()));
  auto shown = unescaped(value.value("shown", json()));
  const json time = value.value("oldTime", json());
  // A record with any field missing or of the wrong type is dropped whole.
  if (!staged || !target || !shown || !time.is_array() || time.size() != 2 || !time[0].is_number_integer() ||
      !time[1].is_number_integer() || !number("device", record.device) || !number("inode", record.inode) ||
      !number("oldSize", record.old_size) || !number("size", record.size)) {
    return std::nullopt;
  }
  record.staged = std::move(*staged);
  record.target = std::move(*target);
  record.shown = std::move(*shown);
  record.old_time.tv_sec = time[0].get<std::time_t>();
  record.old_time.tv_nsec = time[1].get<long>();
  return record;
}

// The whole of a small file; nothing when it cannot be read or is too large for a record.
std::optional<std::string> read_record(int folder, const std::string& name) {
  // O_NONBLOCK keeps a FIFO placed under a record's name from blocking the open. O_NOFOLLOW
  // refuses a symlink.
  const Descriptor file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) return text;
    text.append(buffer, static_cast<std::size_t>(count));
    // Reading stops as soon as the limit is passed, so an oversized file is never read whole.
    if (text.size() > kMaxRecordBytes) return std::nullopt;
  }
}

struct ClosesFolderList {
  // closedir also closes the descriptor that fdopendir took over.
  void operator()(DIR* list) const { ::closedir(list); }
};

bool not_older(const std::timespec& time, const std::timespec& than) {
  // Seconds are compared first, then nanoseconds; equal times count as not older.
  return time.tv_sec > than.tv_sec || (time.tv_sec == than.tv_sec && time.tv_nsec >= than.tv_nsec);
}

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  // "/a" gives "/" and "/a/b" gives "/a". Callers check that a slash exists first.
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Removes the temporary file that the record of write `id` names, if it is still the
// hidden regular file of that write.
void remove_temporary(int staging, const std::string& record_name, const std::string& id) {
  const auto text = read_record(staging, record_name);
  const json value = text ? json::parse(*text, nullptr, false) : json();
  const auto path = value.is_object() ? unescaped(value.value("temporary", json())) : std::nullopt;
  const auto slash = path ? path->rfind('/') : std::string::npos;
  // An unreadable record, bad JSON, a missing field or a path without a slash removes nothing.
  if (slash == std::string::npos) return;
  const std::string name = path->substr(slash + 1);
  // Only a hidden name ending in ".ID" with something before that is removed, such as
  // ".notes.txt.drevanto-5-1-9"; the bare ".ID" is not.
  if (!name.starts_with('.') || !name.ends_with("." + id) || name.size() == id.size() + 1) return;
  const Descriptor folder = open_folder(folder_of(*path));
  struct stat file {};
  if (folder.valid() && ::fstatat(folder.get(), name.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(file.st_mode)) {
    ::unlinkat(folder.get(), name.c_str(), 0);
  }
}

// Finishes the copy the record names. Gives why it could not be, or nothing once the
// target holds the staged bytes, flushed.
std::optional<std::string> finish_copy(int staging, const std::string& id, const CopyRecord& record,
                                       const WriteJournal& journal) {
  const std::string& staged_name = record.staged;
  // The staged file must be a plain name inside the staging folder and carry this write's id.
  if (staged_name.find('/') != std::string::npos || !staged_name.ends_with("." + id)) {
    return "the record names no staged file of its write";
  }
  const Descriptor staged(::openat(staging, staged_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat staged_file {};
  if (!staged.valid() || ::fstat(staged.get(), &staged_file) != 0 || !S_ISREG(staged_file.st_mode) ||
      static_cast<std::uint64_t>(staged_file.st_size) != record.size) {
    return "the staged copy is missing or incomplete";
  }
  const auto slash = record.target.rfind('/');
  if (slash == std::string::npos) return "the record names no target";
  const Descriptor folder = open_folder(folder_of(record.target));
  const std::string name = record.target.substr(slash + 1);
  // There is no O_CREAT, so a target that has gone is reported, not made again. There is no
  // O_TRUNC, because copy_over overwrites in place.
  Descriptor target(
      folder.valid() ? ::openat(folder.get(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)
                     : -1);
  if (!target.valid()) return g_strerror(errno);
  struct stat now {};
  if (::fstat(target.get(), &now) != 0) return g_strerror(errno);
  // The file that was being overwritten, and nothing else since: of its old size or of the
  // new one, and not older than it was.
  const auto size = static_cast<std::uint64_t>(now.st_size);
  // copy_over grows the file to the new size before it writes, so an interrupted copy leaves
  // either size. With old 100 and new 150, a target of 150 bytes mid-copy passes.
  if (!S_ISREG(now.st_mode) || now.st_dev != record.device || now.st_ino != record.inode ||
      (size != record.old_size && size != record.size) || !not_older(now.st_mtim, record.old_time)) {
    return "the file was replaced or changed since";
  }
  bool touched = false;
  int failure = copy_over(staged.get(), target.get(), record.size, journal, touched);
  if (const int closed = target.close(); !failure) failure = closed;
  if (failure) return g_strerror(failure);
  return std::nullopt;
}

}  // namespace

std::string new_write_id() {
  // The atomic count keeps ids apart across threads. The random part keeps apart runs that reuse a
  // pid.
  static std::atomic<unsigned> counter{0};
  return std::string(kIdStart) + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(g_random_int());
}

void WriteJournal::set_folder(std::string folder) {
  const std::lock_guard guard(lock_);
  folder_ = std::move(folder);
}

std::string WriteJournal::folder() const {
  const std::lock_guard guard(lock_);
  return folder_;
}

Descriptor WriteJournal::open_folder() const {
  const std::string path = folder();
  // An empty folder is reported as ENOENT, so callers see errno set in every failure.
  if (path.empty()) {
    errno = ENOENT;
    return Descriptor();
  }
  if (g_mkdir_with_parents(path.c_str(), 0700) != 0) return Descriptor();
  return plugins::open_folder(path);
}

int WriteJournal::note_temporary(int folder, const std::string& id, const std::string& path) const {
  // The record holds {"temporary": path}. It is not flushed, as the header explains.
  return write_record(folder, temporary_record_name(id), json{{"temporary", escaped(path)}}.dump(), false);
}

void WriteJournal::forget_temporary(int folder, const std::string& id) const {
  ::unlinkat(folder, temporary_record_name(id).c_str(), 0);
}

int WriteJournal::note_copy(int folder, const std::string& id, const CopyRecord& record) const {
  return write_record(folder, copy_record_name(id), record_text(record), true);
}

void WriteJournal::forget_copy(int folder, const std::string& id) const {
  ::unlinkat(folder, copy_record_name(id).c_str(), 0);
  // Before the staged file goes: a record that outlived it would name a copy that cannot be made.
  (void)flush_folder(folder);
}

void WriteJournal::set_copy_step_hook(std::function<void(CopyStep)> hook) {
  const std::lock_guard guard(lock_);
  hook_ = std::move(hook);
}

// The hook is copied under the lock and called outside it, so a hook that calls set_copy_step_hook
// does not deadlock on the non-recursive mutex.
void WriteJournal::reached(CopyStep step) const {
  std::function<void(CopyStep)> hook;
  {
    const std::lock_guard guard(lock_);
    hook = hook_;
  }
  if (hook) hook(step);
}

std::vector<std::string> WriteJournal::finish_interrupted() const {
  std::vector<std::string> unfinished;
  const std::string path = folder();
  const Descriptor folder = path.empty() ? Descriptor() : plugins::open_folder(path);
  if (!folder.valid()) return unfinished;  // no write was ever staged

  std::vector<std::pair<std::string, WriteName>> found;
  {
    // "." is opened anew because closedir closes the descriptor fdopendir takes, and `folder` must
    // stay open for the removals below.
    const int listed = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::unique_ptr<DIR, ClosesFolderList> entries(listed >= 0 ? ::fdopendir(listed) : nullptr);
    if (!entries) {
      // When fdopendir fails, the descriptor still belongs to the caller.
      if (listed >= 0) ::close(listed);
      return unfinished;
    }
    while (const dirent* entry = ::readdir(entries.get())) {
      auto name = parse_write_name(entry->d_name);
      // The whole list is built before anything is removed, so no entry is unlinked while readdir
      // walks the folder.
      if (name && no_longer_runs(name->pid)) found.emplace_back(entry->d_name, std::move(*name));
    }
  }

  // The copies first: their staged files are what they copy.
  for (const auto& [name, write] : found) {
    if (write.kind != WriteName::Kind::Copy) continue;
    const auto text = read_record(folder.get(), name);
    // A record is written whole and flushed before its copy begins: one that does not
    // read back began nothing.
    if (const auto record = text ? parse_record(*text) : std::nullopt) {
      // A copy that cannot be finished is logged, and its shown path is returned to the caller.
      if (const auto why = finish_copy(folder.get(), write.id, *record, *this)) {
        g_warning("the interrupted save of %s could not be finished: %s", record->shown.c_str(), why->c_str());
        unfinished.push_back(record->shown);
      }
    }
    // The record goes whether the copy was finished, refused or never readable, so each record is
    // tried once, and before its staged file is removed below.
    forget_copy(folder.get(), write.id);
  }
  for (const auto& [name, write] : found) {
    if (write.kind == WriteName::Kind::Staged) ::unlinkat(folder.get(), name.c_str(), 0);
    if (write.kind == WriteName::Kind::Temporary) {
      // The file is removed before its record, because the record is the only thing that names it.
      remove_temporary(folder.get(), name, write.id);
      forget_temporary(folder.get(), write.id);
    }
  }
  return unfinished;
}

int copy_over(int staged, int target, std::uint64_t size, const WriteJournal& journal, bool& touched) {
  touched = false;
  struct stat old {};
  if (::fstat(target, &old) != 0) return errno;
  const auto old_size = static_cast<std::uint64_t>(old.st_size);
  // Room is reserved only when the content grows. On failure the size is cut back, so any
  // extension is undone and `touched` stays false.
  if (size > old_size) {
    if (const int failure =
            ::posix_fallocate(target, static_cast<off_t>(old_size), static_cast<off_t>(size - old_size))) {
      (void)::ftruncate(target, static_cast<off_t>(old_size));
      return failure;
    }
  }
  // From here on, bytes of the target may differ from the old content.
  touched = true;
  if (const int failure =
          copy_bytes(staged, target, size, [&](std::uint64_t) { journal.reached(CopyStep::Copying); })) {
    return failure;
  }
  journal.reached(CopyStep::Copied);
  // Cutting to `size` drops the old tail when the new content is shorter.
  if (::ftruncate(target, static_cast<off_t>(size)) != 0) return errno;
  // The Flushed step is reached only after fsync, so the copy record can be forgotten only once
  // the target is on disk.
  if (::fsync(target) != 0) return errno;
  journal.reached(CopyStep::Flushed);
  return 0;
}

}  // namespace drevanto::plugins
