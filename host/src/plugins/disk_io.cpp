#include "plugins/disk_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace drevanto::plugins {

Descriptor open_folder(const std::string& path) {
  return Descriptor(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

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

int flush_folder(int folder) {
  // A folder held as a path only cannot be flushed itself.
  Descriptor readable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable.valid()) return errno;
  return ::fsync(readable.get()) == 0 ? 0 : errno;
}

}  // namespace drevanto::plugins
