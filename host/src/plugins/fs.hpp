// The file-system plug-in: writes a raw request body, whole or in pieces, to a
// path the user granted during this run.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "plugins/blocking.hpp"
#include "plugins/dialog.hpp"
#include "plugins/file_writer.hpp"
#include "plugins/fs_access.hpp"
#include "plugins/piece_writes.hpp"
#include "shell/result.hpp"

namespace drevanto::plugins {

// The writes of this run: their temporary files and the piecewise writes still open.
struct FileWrites {
  TemporaryFiles temporaries;
  PieceWrites pieces;
};

// Decodes the percent-encoded `path` header; refuses bad escapes, an encoded
// NUL and text that is not UTF-8.
shell::Result<std::string> decode_path_header(std::string_view encoded);

// Commands: write_file. A request holds the `path` header (percent-encoded),
// the `options` header (a JSON object; `baseDir` names a base directory such as
// "$APPDATA" that the path is joined to) and the bytes as the raw body. A large
// file comes in pieces instead: the same headers with `write-piece: begin` and
// no bytes, answered with the write's token; then pieces with `write-id` and
// `write-offset`; then `write-id` with `write-piece: end` and `write-size`, or
// with `write-piece: abort`. `access` and `writes` must outlive the commands.
BlockingCommands fs_commands(const FsAccess& access, FileWrites& writes);

// The plug-in "fs": its setup reads the granted paths and adds every native
// drop to the scope (a folder with everything below it), and finishes what the
// writes of an earlier run that died left (one box through `dialogs` names the
// files it could not finish). Writes in pieces end with the page that began them
// or after kIdleWriteLimit untouched; when the process ends the temporary files of
// writes still running are removed.
shell::PluginBuilder fs_plugin(std::shared_ptr<FsAccess> access, std::shared_ptr<DialogPresenter> dialogs);

}  // namespace drevanto::plugins
