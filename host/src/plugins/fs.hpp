// The file-system plug-in: writes a raw request body to a path the user
// granted during this run.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/command.hpp"
#include "plugins/plugin.hpp"
#include "plugins/scope.hpp"

namespace drevanto::plugins {

// Decodes the percent-encoded `path` header; refuses bad escapes, an encoded
// NUL and text that is not UTF-8.
Result<std::string> decode_path_header(std::string_view encoded);

// Creates or replaces the file at `path` with the whole body. The bytes go to
// a temporary file beside it that is renamed over the target only once every
// byte is written, so a failed write leaves the old content (or no file).
// Gives nothing on success, otherwise the error text for the page.
std::optional<std::string> write_file_replacing(const std::string& path, ByteSource& body);

// Commands: write_file. The scope must outlive the plug-in.
std::unique_ptr<Plugin> make_fs_plugin(PathScope& scope);

}  // namespace drevanto::plugins
