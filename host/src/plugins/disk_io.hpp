// Descriptors and the few system calls that the writers of files repeat.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Flushes the open folder `folder`, so that the names made or removed in it survive a crash. 0 or the errno.
int flush_folder(int folder);

}  // namespace drevanto::plugins
