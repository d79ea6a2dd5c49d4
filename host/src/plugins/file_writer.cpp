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

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

Descriptor open_folder(const std::string& path) {
  return Descriptor(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// At most `bytes` bytes of `name`, cut before a character and not inside one.
std::string utf8_prefix(const std::string& name, std::size_t bytes) {
  if (name.size() <= bytes) return name;
  std::size_t cut = bytes;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

// A hidden name that no other writer picks and that fits the folder's name limit,
// keeping as much of the target's name as fits so a user who sees it knows it.
std::string temporary_name(int folder, const std::string& target_name) {
  static std::atomic<unsigned> counter{0};
  const std::string suffix =
      ".drevanto-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(g_random_int());
  long name_max = ::fpathconf(folder, _PC_NAME_MAX);
  if (name_max <= 0) name_max = kCommonNameMax;
  const auto room = static_cast<std::size_t>(name_max) - 1 - suffix.size();
  return "." + utf8_prefix(target_name, room) + suffix;
}

// Writes all of `bytes` at `offset`, or at the file position when `offset` is empty.
int write_fully(int fd, const std::uint8_t* bytes, std::size_t count, std::optional<std::uint64_t> offset) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t written = offset ? ::pwrite(fd, bytes + done, count - done, static_cast<off_t>(*offset + done))
                                   : ::write(fd, bytes + done, count - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(written);
  }
  return 0;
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

// Copies [0, size) of one file into another at the same offsets. 0 or the errno.
int copy_file_bytes(int from, int to, std::uint64_t size) {
  std::vector<std::uint8_t> buffer(kCopyChunk);
  for (std::uint64_t done = 0; done < size;) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
    const ssize_t count = ::pread(from, buffer.data(), wanted, static_cast<off_t>(done));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return errno;
    if (count == 0) return EIO;  // the staged file is shorter than its pieces said
    if (const int failure = write_fully(to, buffer.data(), static_cast<std::size_t>(count), done)) return failure;
    done += static_cast<std::uint64_t>(count);
  }
  return 0;
}

// Flushes the folder too, so the rename itself survives a crash. A failure here
// changes nothing the page can act on: the file is already in place.
void flush_folder(int folder) {
  const int readable = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable < 0) return;
  (void)::fsync(readable);
  ::close(readable);
}

}  // namespace

std::string open_error(const std::string& path, const std::string& why) {
  return "failed to open file at path: " + path + " with error: " + why;
}

std::string write_error(const std::string& path, const std::string& why) {
  return "failed to write bytes to file at path: " + path + " with error: " + why;
}

void TemporaryFiles::set_staging_folder(std::string folder) {
  const std::lock_guard guard(lock_);
  staging_folder_ = std::move(folder);
}

Descriptor TemporaryFiles::open_staging_folder() {
  std::string folder;
  {
    const std::lock_guard guard(lock_);
    folder = staging_folder_;
  }
  if (folder.empty()) {
    errno = ENOENT;
    return Descriptor();
  }
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return Descriptor();
  return open_folder(folder);
}

int TemporaryFiles::create(int folder, const std::string& target_name, mode_t mode, std::uint64_t& id) {
  const std::lock_guard guard(lock_);
  if (closed_) {
    errno = ECANCELED;
    return -1;
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = temporary_name(folder, target_name);
    const int fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return -1;
    Descriptor own_folder(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!own_folder.valid()) {
      const int error = errno;
      ::unlinkat(folder, name.c_str(), 0);
      ::close(fd);
      errno = error;
      return -1;
    }
    id = next_id_++;
    files_.emplace(id, Entry{std::move(own_folder), std::move(name)});
    return fd;
  }
  return -1;
}

void TemporaryFiles::drop(std::map<std::uint64_t, Entry>::iterator entry, bool unlink) {
  if (unlink) ::unlinkat(entry->second.folder.get(), entry->second.name.c_str(), 0);
  files_.erase(entry);
}

int TemporaryFiles::link(int folder, const std::string& target_name, int fd, std::uint64_t& id) {
  const std::lock_guard guard(lock_);
  if (closed_) return ECANCELED;
  const std::string unnamed = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = temporary_name(folder, target_name);
    if (::linkat(AT_FDCWD, unnamed.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      return errno;
    }
    Descriptor own_folder(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!own_folder.valid()) {
      const int error = errno;
      ::unlinkat(folder, name.c_str(), 0);
      return error;
    }
    id = next_id_++;
    files_.emplace(id, Entry{std::move(own_folder), std::move(name)});
    return 0;
  }
  return EEXIST;
}

int TemporaryFiles::rename_over(std::uint64_t id, int to, const std::string& name) {
  const std::lock_guard guard(lock_);
  const auto entry = files_.find(id);
  if (entry == files_.end()) return ECANCELED;  // removed by the end of the process
  if (::renameat(entry->second.folder.get(), entry->second.name.c_str(), to, name.c_str()) != 0) return errno;
  drop(entry, false);
  return 0;
}

void TemporaryFiles::remove(std::uint64_t id) {
  const std::lock_guard guard(lock_);
  if (const auto entry = files_.find(id); entry != files_.end()) drop(entry, true);
}

void TemporaryFiles::remove_all() {
  const std::lock_guard guard(lock_);
  closed_ = true;
  while (!files_.empty()) drop(files_.begin(), true);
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
  const auto writer = [&](int fd, Placing placing, std::uint64_t temporary) {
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
    return writer(fd, Placing::Direct, 0);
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
  std::uint64_t temporary = 0;
  int fd = temporaries.create(folder, name, mode, temporary);
  if (fd >= 0) {
    if (exists) (void)::fchmod(fd, mode);
    return writer(fd, Placing::Rename, temporary);
  }
  const int beside_error = errno;
  if (!exists || (beside_error != EACCES && beside_error != EPERM)) return refuse(beside_error);
  // A writable file in a folder that takes no new files.
  if (const Descriptor staging = temporaries.open_staging_folder(); staging.valid()) {
    fd = temporaries.create(staging.get(), name, 0600, temporary);
  }
  if (fd < 0) return refuse(beside_error);
  return writer(fd, Placing::CopyIn, temporary);
}

shell::Result<void> FileWriter::place(const std::string& target, std::string shown_path, TemporaryFiles& temporaries,
                                      int staged, std::uint64_t size) {
  auto opened = open(target, std::move(shown_path), temporaries, Road::Pieces);
  if (!opened.ok()) return shell::Result<void>::failure(opened.error());
  FileWriter& writer = *opened.value();
  if (!writer.link_from(staged)) {
    if (auto copied = writer.copy_from(staged, size); !copied.ok()) return copied;
  }
  return writer.commit(size);
}

// Takes the unnamed file in place of the empty temporary one, with the mode that
// one was given (the old file's, or a new file's). False when it cannot: the file
// has a name already (a second save gets a copy of its own), the folder is on
// another file system or takes no new files.
bool FileWriter::link_from(int staged) {
  struct stat file {};
  struct stat temporary {};
  if (placing_ != Placing::Rename || ::fstat(staged, &file) != 0 || file.st_nlink > 0 ||
      ::fstat(fd_, &temporary) != 0) {
    return false;
  }
  const int own = ::fcntl(staged, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  std::uint64_t linked = 0;
  if (temporaries_.link(folder_.get(), name_, staged, linked) != 0) {
    ::close(own);
    return false;
  }
  (void)::fchmod(own, temporary.st_mode & 07777);
  temporaries_.remove(temporary_);
  ::close(fd_);
  fd_ = own;
  temporary_ = linked;
  return true;
}

shell::Result<void> FileWriter::copy_from(int staged, std::uint64_t size) {
  off_t from = 0;
  off_t to = 0;
  int failure = 0;
  // In the kernel where it can; byte by byte through a buffer where it cannot.
  while (static_cast<std::uint64_t>(from) < size) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size - from, std::uint64_t(1) << 30));
    const ssize_t copied = ::copy_file_range(staged, &from, fd_, &to, wanted, 0);
    if (copied > 0) continue;
    if (copied == 0) {
      failure = EIO;  // the staged file is shorter than it said
    } else if (errno == EINTR) {
      continue;
    } else if (from == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      failure = copy_file_bytes(staged, fd_, size);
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
                       Placing placing, std::uint64_t temporary, TemporaryFiles& temporaries)
    : fd_(fd),
      folder_(std::move(folder)),
      folder_path_(std::move(folder_path)),
      name_(std::move(name)),
      shown_path_(std::move(shown_path)),
      placing_(placing),
      temporary_(temporary),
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
  const int target = ::openat(folder_.get(), name_.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (target < 0) return shell::Result<void>::failure(write_error(shown_path_, system_text(errno)));
  struct stat old {};
  int failure = ::fstat(target, &old) != 0 ? errno : 0;
  const auto old_size = static_cast<std::uint64_t>(old.st_size);
  // Room first: a disk too full for the new content is found before any old byte changes.
  if (!failure && size > old_size) {
    failure = ::posix_fallocate(target, static_cast<off_t>(old_size), static_cast<off_t>(size - old_size));
    if (failure) (void)::ftruncate(target, static_cast<off_t>(old_size));
  }
  const bool touched = !failure;
  if (!failure) failure = copy_file_bytes(fd_, target, size);
  if (!failure && ::ftruncate(target, static_cast<off_t>(size)) != 0) failure = errno;
  if (!failure && ::fsync(target) != 0) failure = errno;
  if (::close(target) != 0 && !failure) failure = errno;
  if (failure) {
    const std::string why = system_text(failure);
    return shell::Result<void>::failure(
        write_error(shown_path_, touched ? why + " (the file was partly written)" : why));
  }
  return {};
}

shell::Result<void> FileWriter::commit(std::uint64_t size) {
  const auto fail = [this](const std::string& error) {
    discard();
    return shell::Result<void>::failure(error);
  };
  const auto fail_with = [&](int error_number) { return fail(write_error(shown_path_, system_text(error_number))); };
  // A staged file is flushed as its copy, in the target.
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
    if (const int failure = temporaries_.rename_over(temporary_, folder_.get(), name_)) return fail_with(failure);
    flush_folder(folder_.get());
  }
  finished_ = true;
  return {};
}

void FileWriter::discard() {
  if (finished_.exchange(true) || placing_ == Placing::Direct) return;
  temporaries_.remove(temporary_);
}

}  // namespace drevanto::plugins
