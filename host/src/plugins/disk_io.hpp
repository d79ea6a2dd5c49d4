// Descriptors and the few system calls that the writers of files repeat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "shell/descriptor.hpp"

namespace drevanto::plugins {

using shell::Descriptor;

// The folder at `path`, open as a folder (to work relative to); not valid, with errno set, when it cannot be.
Descriptor open_folder(const std::string& path);

// Writes all of `bytes` at `offset`, or at the file position when `offset` is empty. 0 or the errno.
int write_fully(int fd, const std::uint8_t* bytes, std::size_t count, std::optional<std::uint64_t> offset);

// Copies `size` bytes from the start of `from` to the start of `to` through a buffer, a
// chunk at a time, calling `after_chunk` with the bytes copied after each. 0 or the
// errno; EIO when `from` is shorter.
int copy_bytes(int from, int to, std::uint64_t size, const std::function<void(std::uint64_t)>& after_chunk = {});

// Flushes the open folder `folder`, so that the names made or removed in it survive a crash. 0 or the errno.
int flush_folder(int folder);

}  // namespace drevanto::plugins
