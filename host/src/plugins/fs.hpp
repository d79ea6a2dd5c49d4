// The file-system plug-in: writes a raw request body to a path the user
// granted during this run.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/blocking.hpp"
#include "shell/acl/fs_scope.hpp"
#include "shell/result.hpp"

namespace drevanto::plugins {

// The runtime scope of this run and the paths the grants add to it. The
// dialogs and native drops grow the scope; the fs commands check it.
struct FsAccess {
  acl::FsScope scope;
  acl::GrantedPaths granted;
  bool granted_readable = true;  // false when a granted entry could not be read: refuse all

  // The path to use, or the refusal text.
  shell::Result<std::string> check(const std::string& path) const;
};

// Decodes the percent-encoded `path` header; refuses bad escapes, an encoded
// NUL and text that is not UTF-8.
shell::Result<std::string> decode_path_header(std::string_view encoded);

// Creates or replaces the file at `path` with the whole body. The bytes go to
// a temporary file beside it that is renamed over the target only once every
// byte is written, so a failed write leaves the old content (or no file).
// Error texts name `shown_path`. Gives nothing on success, else the error.
std::optional<std::string> write_file_replacing(const std::string& path, const std::string& shown_path,
                                                shell::ByteSource& body);

// Commands: write_file. `access` must outlive them.
BlockingCommands fs_commands(const FsAccess& access);

// The plug-in "fs": its setup reads the granted paths and adds every native
// drop to the scope (a folder with everything below it).
shell::PluginBuilder fs_plugin(std::shared_ptr<FsAccess> access);

}  // namespace drevanto::plugins
