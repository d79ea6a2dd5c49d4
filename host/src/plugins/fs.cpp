#include "plugins/fs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

#include <glib.h>

#include "shell/acl/base_directories.hpp"
#include "shell/app.hpp"
#include "shell/json_input.hpp"

namespace drevanto::plugins {

namespace {

using nlohmann::json;
using shell::InvokeReply;
using shell::InvokeRequest;
using GCharPtr = std::unique_ptr<gchar, decltype(&g_free)>;

constexpr std::string_view kRawBodyNeeded = "write_file takes the file's bytes as the raw request body";
// Far above the page's pieces of 4 MiB.
constexpr std::size_t kMaxPieceBytes = std::size_t(64) << 20;

// A byte offset or count as the headers carry it: decimal digits only.
std::optional<std::uint64_t> decimal_header(const std::string& text) {
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > kLargest) {
    return std::nullopt;
  }
  return value;
}

// The path the request names: the `path` header, joined to the base directory
// that the `options` header names, if any.
shell::Result<std::string> requested_path(const FsAccess& access, const InvokeRequest& request) {
  using Path = shell::Result<std::string>;
  const std::string* encoded = request.header("path");
  if (!encoded) return Path::failure("write_file needs the target in the path header");
  auto path = decode_path_header(*encoded);
  if (!path.ok()) return path;
  const std::string* options_text = request.header("options");
  if (!options_text) return path;
  const auto parsed = shell::parse_bounded_json(*options_text);
  if (parsed.too_deep) return Path::failure(shell::too_deep_text("the options header"));
  if (!parsed.value || !parsed.value->is_object()) {
    return Path::failure("the options header is not a JSON object: " + shell::echo_excerpt(*options_text));
  }
  const json& options = *parsed.value;
  const auto base = options.find("baseDir");
  if (base == options.end() || base->is_null()) return path;
  if (!base->is_string()) {
    const std::string shown = base->dump(-1, ' ', false, json::error_handler_t::replace);
    return Path::failure("the baseDir option is not the name of a base directory: " + shell::echo_excerpt(shown));
  }
  const auto name = base->get<std::string>();
  if (!acl::is_base_directory(name)) return Path::failure("unknown base directory: " + shell::echo_excerpt(name));
  const auto folder = access.base_directories ? access.base_directories(name) : std::nullopt;
  if (!folder) return Path::failure("base directory " + name + " has no folder on this system");
  return *folder + "/" + path.value();
}

// Begin, end and abort carry no bytes.
shell::Result<void> expect_empty_body(shell::ByteSource& body, std::string_view step) {
  std::uint8_t byte = 0;
  std::string error;
  const auto count = body.read({&byte, 1}, error);
  if (!count) return shell::Result<void>::failure(error);
  if (*count > 0) return shell::Result<void>::failure("write-piece " + std::string(step) + " takes an empty body");
  return {};
}

// A request of a piecewise write that is already open: a piece, its end or its abort.
InvokeReply continue_piecewise(PieceWrites& pieces, InvokeRequest& request, const std::string& token) {
  shell::ByteSource* body = request.raw_body();
  if (!body) return failure(std::string(kRawBodyNeeded));
  const std::string* step = request.header("write-piece");
  if (!step) {
    const std::string* offset_text = request.header("write-offset");
    if (!offset_text) return failure("a file piece needs the write-offset header");
    const auto offset = decimal_header(*offset_text);
    if (!offset) return failure("the write-offset header is not a decimal byte offset: " + *offset_text);
    shell::BoundedSource piece(*body, kMaxPieceBytes, "a file piece is larger than 64 MiB");
    if (auto written = pieces.piece(token, *offset, piece); !written.ok()) return failure(written.error());
    return success();
  }
  if (*step != "end" && *step != "abort") {
    return failure("the write-piece header is not begin, end or abort: " + *step);
  }
  if (auto empty = expect_empty_body(*body, *step); !empty.ok()) return failure(empty.error());
  if (*step == "abort") {
    pieces.abort(token);
    return success();
  }
  const std::string* size_text = request.header("write-size");
  if (!size_text) return failure("write-piece end needs the write-size header");
  const auto size = decimal_header(*size_text);
  if (!size) return failure("the write-size header is not a decimal byte count: " + *size_text);
  if (auto ended = pieces.end(token, *size); !ended.ok()) return failure(ended.error());
  return success();
}

InvokeReply write_file(const FsAccess& access, FileWrites& writes, InvokeRequest& request) {
  if (const std::string* token = request.header("write-id")) {
    return continue_piecewise(writes.pieces, request, *token);
  }
  const std::string* step = request.header("write-piece");
  if (step && *step != "begin") {
    if (*step == "end" || *step == "abort") return failure("write-piece " + *step + " needs the write-id header");
    return failure("the write-piece header is not begin, end or abort: " + *step);
  }

  auto path = requested_path(access, request);
  if (!path.ok()) return failure(path.error());
  auto target = access.check(path.value());
  if (!target.ok()) return failure(target.error());
  shell::ByteSource* body = request.raw_body();
  if (!body) return failure(std::string(kRawBodyNeeded));
  if (step) {
    if (auto empty = expect_empty_body(*body, *step); !empty.ok()) return failure(empty.error());
  }

  auto writer = FileWriter::open(target.value(), path.value(), writes.temporaries);
  if (!writer.ok()) return failure(writer.error());
  if (step) return success(writes.pieces.begin(std::move(writer.value())));
  auto written = writer.value()->write_all(*body);
  if (!written.ok()) return failure(written.error());
  if (auto committed = writer.value()->commit(written.value()); !committed.ok()) return failure(committed.error());
  return success();
}

}  // namespace

shell::Result<std::string> decode_path_header(std::string_view encoded) {
  const std::string text(encoded);
  GCharPtr decoded(g_uri_unescape_string(text.c_str(), nullptr), g_free);
  if (!decoded || !g_utf8_validate(decoded.get(), -1, nullptr)) {
    return shell::Result<std::string>::failure("the path header is not a percent-encoded UTF-8 path: " + text);
  }
  return std::string(decoded.get());
}

shell::Result<std::string> FsAccess::check(const std::string& path) const {
  using Checked = shell::Result<std::string>;
  if (!granted_readable) return Checked::failure(acl::forbidden_path(path));
  const auto requested = scope.check(path, granted);
  if (requested.error) return Checked::failure(*requested.error);

  int error = 0;
  const auto reached = acl::resolve_parent(requested.path, error);
  if (!reached) return Checked::failure(open_error(path, g_strerror(error)));
  struct stat link {};
  if (::lstat(reached->c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
    if (scope.check(*reached, granted).error) return Checked::failure(acl::forbidden_path(path));
    return *reached;
  }
  // A link that leads nowhere is replaced by the new file, in its own folder.
  const std::unique_ptr<char, decltype(&std::free)> real(realpath(reached->c_str(), nullptr), std::free);
  if (!real) {
    if (scope.check(*reached, granted).error) return Checked::failure(acl::forbidden_path(path));
    return *reached;
  }
  // A link the user picked as a file is written through; any other must stay in scope.
  if (!scope.check(*reached, granted, acl::Admission::Itself).error) return std::string(real.get());
  if (scope.check(real.get(), granted).error) return Checked::failure(acl::forbidden_path(path));
  return std::string(real.get());
}

BlockingCommands fs_commands(const FsAccess& access, FileWrites& writes) {
  BlockingCommands commands;
  commands["write_file"] = [&access, &writes](InvokeRequest& request) { return write_file(access, writes, request); };
  return commands;
}

shell::PluginBuilder fs_plugin(std::shared_ptr<FsAccess> access) {
  auto writes = std::make_shared<FileWrites>();
  auto builder = plugin_on_workers(
      "fs", fs_commands(*access, *writes), [access, writes](shell::App& app) -> std::optional<std::string> {
        access->base_directories = acl::desktop_base_directories(app.context().config.identifier);
        // The group's global scope; no grant of this program carries a command scope.
        const auto& authority = app.context().authority;
        const auto global = authority ? authority->global_scope<acl::FsPathEntry>("fs") : nullptr;
        access->granted_readable = global && access->granted.add(*global, access->base_directories);
        app.add_drag_drop_listener([access](const shell::DragDropEvent& event) {
          if (event.kind != shell::DragDropEvent::Kind::Drop) return;
          for (const auto& path : event.paths) {
            if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
              access->scope.allow_directory(path, true);
            } else {
              access->scope.allow_file(path);
            }
          }
        });
        return std::nullopt;
      });
  // A write cut off by the end of the process leaves no hidden file beside its target.
  builder.teardown([writes] { writes->temporaries.remove_all(); });
  return builder;
}

}  // namespace drevanto::plugins
