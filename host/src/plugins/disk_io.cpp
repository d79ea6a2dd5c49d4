/*
 * Thin wrappers over POSIX file calls. They retry EINTR and short writes, and return 0 or the
 * errno as a plain int instead of throwing. copy_bytes builds on write_fully.
 */
#include "plugins/disk_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace drevanto::plugins {

Descriptor open_folder(const std::string& path) {
  // An O_PATH descriptor serves only as a base for *at calls; it cannot read or be fsynced.
  return Descriptor(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

int write_fully(int fd, const std::uint8_t* bytes, std::size_t count, std::optional<std::uint64_t> offset) {
  std::size_t done = 0;
  while (done < count) {
    // With an offset, pwrite leaves the file position unmoved, so several threads can write
    // pieces; without one, write advances the shared position.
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

int copy_bytes(int from, int to, std::uint64_t size, const std::function<void(std::uint64_t)>& after_chunk) {
  constexpr std::size_t kCopyChunk = 1 << 20;
  std::vector<std::uint8_t> buffer(kCopyChunk);
  // A size of 2.5 MiB is copied as 1 MiB, 1 MiB, then 0.5 MiB, each read with pread at `done`.
  for (std::uint64_t done = 0; done < size;) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
    const ssize_t count = ::pread(from, buffer.data(), wanted, static_cast<off_t>(done));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return errno;
    if (count == 0) return EIO;  // `from` is shorter than it said
    // The destination offset equals `done`, so the bytes land at the same positions in `to` as in
    // `from`.
    if (const int failure = write_fully(to, buffer.data(), static_cast<std::size_t>(count), done)) return failure;
    done += static_cast<std::uint64_t>(count);
    // The callback gets the running total, not the size of the chunk just copied.
    if (after_chunk) after_chunk(done);
  }
  return 0;
}

int flush_folder(int folder) {
  // A folder held as a path only cannot be flushed itself.
  Descriptor readable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable.valid()) return errno;
  // errno is read only on failure, straight after fsync, before the descriptor is closed.
  return ::fsync(readable.get()) == 0 ? 0 : errno;
}

}  // namespace drevanto::plugins
