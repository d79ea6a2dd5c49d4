#include "plugins/file_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <vector>

#include <glib.h>

namespace drevanto::plugins {

namespace {

constexpr std::size_t kCopyChunk = 1 << 20;
constexpr int kNameAttempts = 16;

std::string system_text(int error_number) { return g_strerror(error_number); }

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A hidden name beside the target that no other writer picks.
std::string temporary_name(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  const std::string folder = folder_of(target);
  return (folder == "/" ? "" : folder) + "/." + name_of(target) + ".drevanto-" + std::to_string(getpid()) + "-" +
         std::to_string(counter++) + "-" + std::to_string(g_random_int());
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

// Flushes the folder too, so the rename itself survives a crash. A failure here
// changes nothing the page can act on: the file is already in place.
void flush_folder(const std::string& path) {
  const int folder = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  (void)::fsync(folder);
  ::close(folder);
}

}  // namespace

std::string open_error(const std::string& path, const std::string& why) {
  return "failed to open file at path: " + path + " with error: " + why;
}

std::string write_error(const std::string& path, const std::string& why) {
  return "failed to write bytes to file at path: " + path + " with error: " + why;
}

int TemporaryFiles::create_beside(const std::string& target, mode_t mode, std::string& created) {
  const std::lock_guard guard(lock_);
  if (closed_) {
    errno = ECANCELED;
    return -1;
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = temporary_name(target);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      paths_.insert(name);
      created = std::move(name);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

void TemporaryFiles::forget(const std::string& path) {
  const std::lock_guard guard(lock_);
  paths_.erase(path);
}

void TemporaryFiles::remove_all() {
  const std::lock_guard guard(lock_);
  closed_ = true;
  for (const auto& path : paths_) ::unlink(path.c_str());
  paths_.clear();
}

shell::Result<std::unique_ptr<FileWriter>> FileWriter::open(const std::string& target, std::string shown_path,
                                                            TemporaryFiles& temporaries) {
  using Opened = shell::Result<std::unique_ptr<FileWriter>>;
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (!exists && errno != ENOENT) return Opened::failure(open_error(shown_path, system_text(errno)));
  if (exists && S_ISDIR(existing.st_mode)) return Opened::failure(open_error(shown_path, system_text(EISDIR)));
  const bool regular = !exists || S_ISREG(existing.st_mode);
  if (exists && regular) {
    // The rename needs only the folder's permission: ask the file's own first, so
    // a file the user may not write is refused and not replaced.
    const int probe = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (probe < 0) return Opened::failure(open_error(shown_path, system_text(errno)));
    ::close(probe);
  }

  // A regular file is replaced by rename. Anything else (a pipe, a device), and a
  // file in a folder that takes no new files, is written in place.
  std::string temporary;
  int fd = -1;
  if (regular) {
    // The replaced file keeps its permissions.
    const mode_t mode = exists ? existing.st_mode & 07777 : 0666;
    fd = temporaries.create_beside(target, mode, temporary);
    if (fd >= 0 && exists) (void)::fchmod(fd, mode);
    if (fd < 0 && !(exists && (errno == EACCES || errno == EPERM))) {
      return Opened::failure(open_error(shown_path, system_text(errno)));
    }
  }
  if (fd < 0) {
    temporary.clear();
    fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Opened::failure(open_error(shown_path, system_text(errno)));
  }
  return std::unique_ptr<FileWriter>(
      new FileWriter(fd, target, std::move(temporary), std::move(shown_path), regular, temporaries));
}

FileWriter::FileWriter(int fd, std::string target, std::string temporary, std::string shown_path, bool regular,
                       TemporaryFiles& temporaries)
    : fd_(fd),
      target_(std::move(target)),
      temporary_(std::move(temporary)),
      shown_path_(std::move(shown_path)),
      regular_(regular),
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

shell::Result<void> FileWriter::commit(std::uint64_t size) {
  const auto fail = [this](int error_number) {
    discard();
    return shell::Result<void>::failure(write_error(shown_path_, system_text(error_number)));
  };
  // Only a file written in place can hold more than the new bytes: the old tail.
  if (regular_ && in_place() && ::ftruncate(fd_, static_cast<off_t>(size)) != 0) return fail(errno);
  if (regular_ && ::fsync(fd_) != 0) return fail(errno);
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) return fail(errno);
  if (!in_place()) {
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) return fail(errno);
    temporaries_.forget(temporary_);
  }
  finished_ = true;
  if (regular_) flush_folder(target_);
  return {};
}

void FileWriter::discard() {
  if (finished_.exchange(true) || in_place()) return;
  ::unlink(temporary_.c_str());
  temporaries_.forget(temporary_);
}

}  // namespace drevanto::plugins
