// Plain POSIX calls, not GIO's path-based GFile streams, for control GIO does not give:
// every step is taken relative to the target's folder held open (openat, fstatat,
// renameat, unlinkat), so a folder renamed or replaced by a link meanwhile cannot send
// the write elsewhere; pieces go in with pwrite at their offsets, from several threads
// at once; the temporary file's name is ours, so the end of the process can remove it;
// the flags are exact (O_NOFOLLOW, O_EXCL, O_NONBLOCK so a pipe with no reader is refused
// rather than holding a worker); the file is flushed before its rename, the folder after
// it, and room is taken with posix_fallocate before an in-place copy; and an error text
// carries the system's own errno text, not GIO's sentence. The price: Linux calls
// (O_PATH), short writes and EINTR handled here.
#include "plugins/file_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <glib.h>
#include <glib/gstdio.h>

#include "shell/acl/fs_scope.hpp"

namespace drevanto::plugins {

namespace {

constexpr std::size_t kCopyChunk = 1 << 20;
constexpr int kNameAttempts = 16;
constexpr long kCommonNameMax = 255;

std::string system_text(int error_number) { return g_strerror(error_number); }

std::string staging_failure(const std::string& folder, int error_number) {
  return "the staging folder " + folder + " cannot be written: " + system_text(error_number);
}

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// At most `bytes` bytes of `name`, cut before a character and not inside one.
std::string utf8_prefix(const std::string& name, std::size_t bytes) {
  if (name.size() <= bytes) return name;
  std::size_t cut = bytes;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

// A hidden name that no other writer picks and that fits the folder's name limit,
// keeping as much of the target's name as fits so a user who sees it knows it.
std::string temporary_name(int folder, const std::string& target_name, const std::string& id) {
  const std::string suffix = "." + id;
  long name_max = ::fpathconf(folder, _PC_NAME_MAX);
  if (name_max <= 0) name_max = kCommonNameMax;
  const auto room = static_cast<std::size_t>(name_max) - 1 - suffix.size();
  return "." + utf8_prefix(target_name, room) + suffix;
}

// Streams the body into the file; pieces never sit in memory whole. Gives the
// error text of the first failure.
std::optional<std::string> copy_body(shell::ByteSource& body, int fd, std::optional<std::uint64_t> offset,
                                     std::uint64_t& written) {
  constexpr auto kLargestOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  std::vector<std::uint8_t> buffer(kCopyChunk);
  for (;;) {
    std::string read_failure;
    const auto count = body.read(buffer, read_failure);
    if (!count) return read_failure;
    if (*count == 0) return std::nullopt;
    if (offset && *count > kLargestOffset - (*offset + written)) return system_text(EFBIG);
    const auto at = offset ? std::optional<std::uint64_t>(*offset + written) : std::nullopt;
    if (const int failure = write_fully(fd, buffer.data(), *count, at)) return system_text(failure);
    written += *count;
  }
}

// Gives the unnamed file `fd` the name `name` in the open folder `folder`, and a
// descriptor of its own for it; -1 with errno set when it cannot.
int link_unnamed(int fd, int folder, const std::string& name) {
  const std::string unnamed = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, unnamed.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return -1;
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    const int error = errno;
    ::unlinkat(folder, name.c_str(), 0);
    errno = error;
  }
  return own;
}

}  // namespace

std::string open_error(const std::string& path, const std::string& why) {
  return "failed to open file at path: " + path + " with error: " + why;
}

std::string write_error(const std::string& path, const std::string& why) {
  return "failed to write bytes to file at path: " + path + " with error: " + why;
}

int TemporaryFiles::create_beside(int folder, const std::string& folder_path, const std::string& target_name,
                                  mode_t mode, Made& made) {
  return create(folder, &folder_path, target_name, mode, -1, made);
}

int TemporaryFiles::create_staged(int staging, const std::string& target_name, Made& made) {
  return create(staging, nullptr, target_name, 0600, -1, made);
}

int TemporaryFiles::link_beside(int folder, const std::string& folder_path, const std::string& target_name, int fd,
                                Made& made) {
  return create(folder, &folder_path, target_name, 0, fd, made);
}

int TemporaryFiles::create(int folder, const std::string* folder_path, const std::string& target_name, mode_t mode,
                           int unnamed, Made& made) {
  const std::lock_guard guard(lock_);
  if (closed_) {
    errno = ECANCELED;
    return -1;
  }
  Descriptor records = folder_path && !journal_.folder().empty() ? journal_.open_folder() : Descriptor();
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string id = new_write_id();
    std::string name = temporary_name(folder, target_name, id);
    // The record first: the file never exists without it.
    const bool recorded = records.valid() && journal_.note_temporary(records.get(), id, *folder_path + "/" + name) == 0;
    const auto give_up = [&] {
      const int error = errno;
      if (recorded) journal_.forget_temporary(records.get(), id);
      errno = error;
    };
    const int fd = unnamed < 0
                       ? ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)
                       : link_unnamed(unnamed, folder, name);
    if (fd < 0) {
      give_up();
      if (errno == EEXIST) continue;
      return -1;
    }
    Descriptor own_folder(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!own_folder.valid()) {
      const int error = errno;
      ::unlinkat(folder, name.c_str(), 0);
      ::close(fd);
      errno = error;
      give_up();
      return -1;
    }
    if (named_hook_) named_hook_(folder, name);
    made = {next_key_++, id, name};
    files_.emplace(made.key, Entry{std::move(own_folder), std::move(name), std::move(id),
                                   recorded ? std::move(records) : Descriptor()});
    return fd;
  }
  return -1;
}

void TemporaryFiles::drop(std::map<std::uint64_t, Entry>::iterator entry, bool unlink) {
  Entry& file = entry->second;
  if (unlink) ::unlinkat(file.folder.get(), file.name.c_str(), 0);
  // The file first: it never exists without its record.
  if (file.record_folder.valid()) journal_.forget_temporary(file.record_folder.get(), file.id);
  files_.erase(entry);
}

int TemporaryFiles::rename_over(std::uint64_t key, int to, const std::string& name) {
  const std::lock_guard guard(lock_);
  const auto entry = files_.find(key);
  if (entry == files_.end()) return ECANCELED;  // removed by the end of the process
  if (::renameat(entry->second.folder.get(), entry->second.name.c_str(), to, name.c_str()) != 0) return errno;
  if (named_hook_) named_hook_(to, name);
  drop(entry, false);
  return 0;
}

bool TemporaryFiles::begin_copy(std::uint64_t key) {
  const std::lock_guard guard(lock_);
  const auto entry = files_.find(key);
  if (entry == files_.end()) return false;
  entry->second.copying = true;
  return true;
}

void TemporaryFiles::end_copy(std::uint64_t key) {
  const std::lock_guard guard(lock_);
  if (const auto entry = files_.find(key); entry != files_.end()) entry->second.copying = false;
}

void TemporaryFiles::remove(std::uint64_t key) {
  const std::lock_guard guard(lock_);
  if (const auto entry = files_.find(key); entry != files_.end()) drop(entry, true);
}

void TemporaryFiles::set_named_hook(std::function<void(int, const std::string&)> hook) {
  const std::lock_guard guard(lock_);
  named_hook_ = std::move(hook);
}

void TemporaryFiles::remove_all() {
  const std::lock_guard guard(lock_);
  closed_ = true;
  // A copy under way is finished by the next run, from its record and its staged file.
  for (auto entry = files_.begin(); entry != files_.end();) {
    if (entry->second.copying) {
      ++entry;
    } else {
      drop(entry++, true);
    }
  }
}

shell::Result<std::unique_ptr<FileWriter>> FileWriter::open(const std::string& target, std::string shown_path,
                                                            TemporaryFiles& temporaries, Road road) {
  using Opened = shell::Result<std::unique_ptr<FileWriter>>;
  const auto refuse = [&shown_path](int error_number) {
    return Opened::failure(open_error(shown_path, system_text(error_number)));
  };
  const std::string folder_path = folder_of(target);
  const std::string name = name_of(target);
  // Every later step works relative to this folder, whatever happens to its path.
  Descriptor held = open_folder(folder_path);
  if (!held.valid()) return refuse(errno);
  const int folder = held.get();

  struct stat existing {};
  bool exists = ::fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return refuse(errno);
  if (exists && S_ISLNK(existing.st_mode)) {
    // The scope admitted a link that leads nowhere, which the new file replaces; one
    // that leads somewhere now appeared after the scope was asked.
    if (::fstatat(folder, name.c_str(), &existing, 0) == 0) return Opened::failure(acl::forbidden_path(shown_path));
    exists = false;
  }
  if (exists && S_ISDIR(existing.st_mode)) return refuse(EISDIR);
  const auto writer = [&](int fd, Placing placing, TemporaryFiles::Made temporary) {
    return std::unique_ptr<FileWriter>(
        new FileWriter(fd, std::move(held), folder_path, name, std::move(shown_path), placing, temporary, temporaries));
  };

  if (exists && !S_ISREG(existing.st_mode)) {
    if (road == Road::Pieces)
      return Opened::failure(open_error(shown_path, "only a regular file is written in pieces"));
    // Without O_NONBLOCK a pipe with no reader would hold this thread until one comes.
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return refuse(errno);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return writer(fd, Placing::Direct, {});
  }
  if (exists) {
    // The rename needs only the folder's permission: ask the file's own first, so
    // a file the user may not write is refused and not replaced.
    const int probe = ::openat(folder, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (probe < 0) return refuse(errno);
    ::close(probe);
  }

  // The replaced file keeps its permissions.
  const mode_t mode = exists ? existing.st_mode & 07777 : 0666;
  TemporaryFiles::Made temporary;
  int fd = temporaries.create_beside(folder, folder_path, name, mode, temporary);
  if (fd >= 0) {
    if (exists) (void)::fchmod(fd, mode);
    return writer(fd, Placing::Rename, temporary);
  }
  const int beside_error = errno;
  if (!exists || (beside_error != EACCES && beside_error != EPERM)) return refuse(beside_error);
  // A writable file in a folder that takes no new files.
  const std::string staging_path = temporaries.journal().folder();
  if (staging_path.empty()) return refuse(beside_error);
  if (const Descriptor staging = temporaries.open_staging_folder(); staging.valid()) {
    fd = temporaries.create_staged(staging.get(), name, temporary);
  }
  if (fd < 0 && errno == ECANCELED) return refuse(ECANCELED);
  if (fd < 0) return Opened::failure(open_error(shown_path, staging_failure(staging_path, errno)));
  return writer(fd, Placing::CopyIn, temporary);
}

shell::Result<void> FileWriter::place(const std::string& target, std::string shown_path, TemporaryFiles& temporaries,
                                      int staged, std::uint64_t size,
                                      const std::function<void(std::uint64_t)>& copied) {
  // A file cut short would be linked or copied as if whole.
  struct stat file {};
  if (::fstat(staged, &file) != 0) return shell::Result<void>::failure(write_error(shown_path, system_text(errno)));
  if (static_cast<std::uint64_t>(file.st_size) < size) {
    return shell::Result<void>::failure(write_error(shown_path, system_text(EIO)));
  }
  auto opened = open(target, std::move(shown_path), temporaries, Road::Pieces);
  if (!opened.ok()) return shell::Result<void>::failure(opened.error());
  FileWriter& writer = *opened.value();
  if (writer.link_from(staged)) {
    if (copied) copied(size);
  } else if (auto done = writer.copy_from(staged, size, copied); !done.ok()) {
    return done;
  }
  return writer.commit(size);
}

// Takes the unnamed file in place of the empty temporary one, with the mode that
// one was given (the old file's, or a new file's), set while it has no name: a name
// shows the file with the mode it has then. False when it cannot: the file has a
// name already (a second save gets a copy of its own), the folder is on another
// file system or takes no new files.
bool FileWriter::link_from(int staged) {
  struct stat file {};
  struct stat temporary {};
  if (placing_ != Placing::Rename || ::fstat(staged, &file) != 0 || file.st_nlink > 0 ||
      ::fstat(fd_, &temporary) != 0 || ::fchmod(staged, temporary.st_mode & 07777) != 0) {
    return false;
  }
  TemporaryFiles::Made linked;
  const int own = temporaries_.link_beside(folder_.get(), folder_path_, name_, staged, linked);
  if (own < 0) return false;
  temporaries_.remove(temporary_.key);
  ::close(fd_);
  fd_ = own;
  temporary_ = linked;
  return true;
}

shell::Result<void> FileWriter::copy_from(int staged, std::uint64_t size,
                                          const std::function<void(std::uint64_t)>& copied) {
  off_t from = 0;
  off_t to = 0;
  int failure = 0;
  // In the kernel where it can; byte by byte through a buffer where it cannot.
  while (static_cast<std::uint64_t>(from) < size) {
    // Pieces small enough for the bytes in place to be told as they grow.
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size - from, std::uint64_t(64) << 20));
    const ssize_t count = ::copy_file_range(staged, &from, fd_, &to, wanted, 0);
    if (count > 0) {
      if (copied) copied(static_cast<std::uint64_t>(from));
      continue;
    }
    if (count == 0) {
      failure = EIO;  // the staged file is shorter than it said
    } else if (errno == EINTR) {
      continue;
    } else if (from == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      failure = copy_bytes(staged, fd_, size, copied);
      break;
    } else {
      failure = errno;
    }
    break;
  }
  if (failure) {
    discard();
    return shell::Result<void>::failure(write_error(shown_path_, system_text(failure)));
  }
  return {};
}

FileWriter::FileWriter(int fd, Descriptor folder, std::string folder_path, std::string name, std::string shown_path,
                       Placing placing, TemporaryFiles::Made temporary, TemporaryFiles& temporaries)
    : fd_(fd),
      folder_(std::move(folder)),
      folder_path_(std::move(folder_path)),
      name_(std::move(name)),
      shown_path_(std::move(shown_path)),
      placing_(placing),
      temporary_(std::move(temporary)),
      temporaries_(temporaries) {}

FileWriter::~FileWriter() {
  discard();
  if (fd_ >= 0) ::close(fd_);
}

shell::Result<std::uint64_t> FileWriter::write_all(shell::ByteSource& body) {
  std::uint64_t written = 0;
  if (auto failure = copy_body(body, fd_, std::nullopt, written)) {
    return shell::Result<std::uint64_t>::failure(write_error(shown_path_, *failure));
  }
  return written;
}

shell::Result<void> FileWriter::write_at(std::uint64_t offset, shell::ByteSource& body, std::uint64_t& written) {
  written = 0;
  if (auto failure = copy_body(body, fd_, offset, written)) {
    return shell::Result<void>::failure(write_error(shown_path_, *failure));
  }
  return {};
}

bool FileWriter::folder_moved() const {
  struct stat held {};
  struct stat named {};
  return ::fstat(folder_.get(), &held) != 0 || ::stat(folder_path_.c_str(), &named) != 0 ||
         held.st_dev != named.st_dev || held.st_ino != named.st_ino;
}

shell::Result<void> FileWriter::copy_in(std::uint64_t size) {
  const auto failed = [this](const std::string& why) {
    return shell::Result<void>::failure(write_error(shown_path_, why));
  };
  // The record must never name staged bytes that a power cut could still take.
  if (::fsync(fd_) != 0) return failed(system_text(errno));
  Descriptor target(::openat(folder_.get(), name_.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  struct stat old {};
  if (!target.valid() || ::fstat(target.get(), &old) != 0) return failed(system_text(errno));
  WriteJournal& journal = temporaries_.journal();
  const Descriptor staging = journal.open_folder();
  if (!staging.valid()) return failed(staging_failure(journal.folder(), errno));
  if (!temporaries_.begin_copy(temporary_.key)) return failed(system_text(ECANCELED));
  const CopyRecord record{temporary_.name,
                          folder_path_ + "/" + name_,
                          shown_path_,
                          static_cast<std::uint64_t>(old.st_dev),
                          static_cast<std::uint64_t>(old.st_ino),
                          static_cast<std::uint64_t>(old.st_size),
                          old.st_mtim,
                          size};
  if (const int failure = journal.note_copy(staging.get(), temporary_.id, record)) {
    temporaries_.end_copy(temporary_.key);
    return failed(staging_failure(journal.folder(), failure));
  }
  journal.reached(CopyStep::Recorded);
  bool touched = false;
  int failure = copy_over(fd_, target.get(), size, journal, touched);
  if (const int closed = target.close(); !failure) failure = closed;
  // Done, or failed in a process that lives on: no later run may copy these bytes over
  // whatever the file holds by then.
  journal.forget_copy(staging.get(), temporary_.id);
  temporaries_.end_copy(temporary_.key);
  if (failure) {
    const std::string why = system_text(failure);
    return failed(touched ? why + " (the file was partly written)" : why);
  }
  return {};
}

shell::Result<void> FileWriter::commit(std::uint64_t size) {
  const auto fail = [this](const std::string& error) {
    discard();
    return shell::Result<void>::failure(error);
  };
  const auto fail_with = [&](int error_number) { return fail(write_error(shown_path_, system_text(error_number))); };
  if (placing_ == Placing::Rename && ::fsync(fd_) != 0) return fail_with(errno);
  if (placing_ != Placing::Direct && folder_moved()) return fail(acl::forbidden_path(shown_path_));
  if (placing_ == Placing::CopyIn) {
    auto copied = copy_in(size);
    if (!copied.ok()) return fail(copied.error());
    discard();
    return {};
  }
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) return fail_with(errno);
  if (placing_ == Placing::Rename) {
    if (const int failure = temporaries_.rename_over(temporary_.key, folder_.get(), name_)) return fail_with(failure);
    // A failure here changes nothing the page can act on: the file is already in place.
    (void)flush_folder(folder_.get());
  }
  finished_ = true;
  return {};
}

void FileWriter::discard() {
  if (finished_.exchange(true) || placing_ == Placing::Direct) return;
  temporaries_.remove(temporary_.key);
}

}  // namespace drevanto::plugins
