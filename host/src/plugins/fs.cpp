/*
 * Serves the fs plugin's write_file command and sets up what it needs at startup. Each request is
 * first read whole into one step: a file in one body, or the begin, a piece, the end or the abort
 * of a write in pieces, chosen by the write-piece and write-id headers. A whole file is written
 * through a FileWriter and committed at once. Every step of a write in pieces goes to the shared
 * PieceWrites under its token. At startup the plugin fills in the base directories and scope,
 * points the temporary files at a staging folder under the user cache folder, and finishes
 * interrupted writes before any command runs, reporting the ones listed back as unfinished. It
 * then aborts piece writes whose page ends or that sit idle, and removes leftover temporary files
 * at teardown.
 */
#include "plugins/fs.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <glib.h>

#include "shell/acl/base_directories.hpp"
#include "shell/app.hpp"
#include "shell/json_input.hpp"

namespace drevanto::plugins {

namespace {

using nlohmann::json;
using shell::InvokeReply;
using shell::InvokeRequest;
using shell::rejected;
using shell::resolved;
using GCharPtr = std::unique_ptr<gchar, decltype(&g_free)>;

// How often writes left idle are looked for.
constexpr guint kIdleSweepSeconds = 10;

// Used as the rejection whenever the request carries no raw body, including the steps whose body
// must be empty.
constexpr std::string_view kRawBodyNeeded = "write_file takes the file's bytes as the raw request body";
// Far above the page's pieces of 4 MiB.
constexpr std::size_t kMaxPieceBytes = std::size_t(64) << 20;

// The host does not know the page's language: the box says it in both.
std::string unfinished_saves_notice(const std::vector<std::string>& paths) {
  // The singular text is chosen for exactly one path and the plural for any other count. The
  // caller only calls this with a non-empty list.
  std::string text = paths.size() == 1
                         ? "Un salvataggio interrotto non è stato completato: il file potrebbe essere danneggiato. "
                           "Salvalo di nuovo.\n\n"
                           "A save that was interrupted could not be finished: the file may be damaged. "
                           "Save it again.\n"
                         : "Alcuni salvataggi interrotti non sono stati completati: i file potrebbero essere "
                           "danneggiati. Salvali di nuovo.\n\n"
                           "Some saves that were interrupted could not be finished: the files may be damaged. "
                           "Save them again.\n";
  // The texts end in a newline, so the paths follow a blank line, one per line; for one path
  // "/a/b.txt" the text ends "Save it again.\n\n/a/b.txt".
  for (const auto& path : paths) text += "\n" + path;
  return text;
}

// Shows the box once the loop runs, when the window is there to carry it.
void show_when_idle(std::shared_ptr<DialogPresenter> dialogs, MessageBoxRequest box) {
  using Shown = std::pair<std::shared_ptr<DialogPresenter>, MessageBoxRequest>;
  // The pair is moved to the heap and deleted by the destroy callback once the source is gone.
  // Returning G_SOURCE_REMOVE makes the box show only once.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        const auto& [presenter, request] = *static_cast<Shown*>(data);
        // How the box was closed is ignored.
        presenter->message(request, MessageDone([](MessageBoxClosed) {}));
        return G_SOURCE_REMOVE;
      },
      new Shown(std::move(dialogs), std::move(box)), [](gpointer data) { delete static_cast<Shown*>(data); });
}

// A byte offset or count as the headers carry it: decimal digits only.
std::optional<std::uint64_t> decimal_header(const std::string& text) {
  // Capping at the largest off_t keeps every accepted value usable as a file offset or size.
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects an empty text, a sign, spaces, trailing characters and overflow. "12a" stops at 'a',
  // so end falls short of the text's end and the header is refused.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > kLargest) {
    return std::nullopt;
  }
  return value;
}

// The path the request names: the `path` header, joined to the base directory
// that the `options` header names, if any.
shell::Result<std::string> requested_path(const FsAccess& access, const InvokeRequest& request) {
  using Path = shell::Result<std::string>;
  // Both a whole-file write and write-piece begin need this header; continuations name their write
  // by write-id instead.
  const std::string* encoded = request.header("path");
  if (!encoded) return Path::failure("write_file needs the target in the path header");
  auto path = decode_path_header(*encoded);
  if (!path.ok()) return path;
  const std::string* options_text = request.header("options");
  // Without options the decoded path is used as given.
  if (!options_text) return path;
  const auto parsed = shell::parse_bounded_json(*options_text);
  if (parsed.too_deep) return Path::failure(shell::too_deep_text("the options header"));
  if (!parsed.value || !parsed.value->is_object()) {
    return Path::failure("the options header is not a JSON object: " + shell::echo_excerpt(*options_text));
  }
  const json& options = *parsed.value;
  const auto base = options.find("baseDir");
  // An absent or null baseDir means no base directory.
  if (base == options.end() || base->is_null()) return path;
  if (!base->is_string()) {
    // The replace handler keeps a non-UTF-8 string from throwing while it is echoed.
    const std::string shown = base->dump(-1, ' ', false, json::error_handler_t::replace);
    return Path::failure("the baseDir option is not the name of a base directory: " + shell::echo_excerpt(shown));
  }
  const auto name = base->get<std::string>();
  if (!acl::is_base_directory(name)) return Path::failure("unknown base directory: " + shell::echo_excerpt(name));
  // The lookup may be unset, or may find no folder for a known name; both refuse the request.
  const auto folder = access.base_directories ? access.base_directories(name) : std::nullopt;
  if (!folder) return Path::failure("base directory " + name + " has no folder on this system");
  // Joined with one slash: base folder "/home/u/Documents" and path "notes.txt" give
  // "/home/u/Documents/notes.txt". The scope check in open_writer judges the result.
  return *folder + "/" + path.value();
}

// Begin, end and abort carry no bytes.
shell::Result<void> expect_empty_body(shell::ByteSource& body, std::string_view step) {
  // One byte is enough to tell an empty body from one that is not.
  std::uint8_t byte = 0;
  std::string error;
  const auto count = body.read({&byte, 1}, error);
  // No count means the read itself failed; its error text is passed on.
  if (!count) return shell::Result<void>::failure(error);
  if (*count > 0) return shell::Result<void>::failure("write-piece " + std::string(step) + " takes an empty body");
  return {};
}

// One write_file request, read whole: a file in one body, or a step of a write in pieces.
struct WholeFile {
  std::string path;
};
struct BeginPieces {
  std::string path;
};
// The offset has already passed decimal_header, so it fits off_t.
struct FilePiece {
  std::string token;
  std::uint64_t offset;
};
// The total file size the write is committed with.
struct EndPieces {
  std::string token;
  std::uint64_t size;
};
struct AbortPieces {
  std::string token;
};
using WriteStep = std::variant<WholeFile, BeginPieces, FilePiece, EndPieces, AbortPieces>;

// Names of the write-piece header; with no header the request is a piece, or a whole file.
enum class StepName { Begin, End, Abort };

shell::Result<StepName> step_name(const std::string& text) {
  // Matched exactly, so "Begin" or " end" is refused.
  if (text == "begin") return StepName::Begin;
  if (text == "end") return StepName::End;
  if (text == "abort") return StepName::Abort;
  return shell::Result<StepName>::failure("the write-piece header is not begin, end or abort: " +
                                          shell::echo_excerpt(text));
}

// The step a request of an open write asks for: a piece, its end or its abort.
shell::Result<WriteStep> parse_continuation(const InvokeRequest& request, shell::ByteSource& body, std::string token,
                                            std::optional<StepName> step) {
  using Step = shell::Result<WriteStep>;
  // With a write-id and no write-piece header the request is a piece. Its body is left unread here
  // and streamed into the file later.
  if (!step) {
    const std::string* offset_text = request.header("write-offset");
    if (!offset_text) return Step::failure("a file piece needs the write-offset header");
    const auto offset = decimal_header(*offset_text);
    if (!offset)
      return Step::failure("the write-offset header is not a decimal byte offset: " +
                           shell::echo_excerpt(*offset_text));
    return WriteStep(FilePiece{std::move(token), *offset});
  }
  if (*step == StepName::Begin) {
    return Step::failure("write-piece begin starts a new write: it takes the path header, not write-id");
  }
  const char* name = *step == StepName::End ? "end" : "abort";
  // The body is checked before the size header, so a non-empty end body is refused even when
  // write-size is missing.
  if (auto empty = expect_empty_body(body, name); !empty.ok()) return Step::failure(empty.error());
  if (*step == StepName::Abort) return WriteStep(AbortPieces{std::move(token)});
  const std::string* size_text = request.header("write-size");
  if (!size_text) return Step::failure("write-piece end needs the write-size header");
  const auto size = decimal_header(*size_text);
  if (!size)
    return Step::failure("the write-size header is not a decimal byte count: " + shell::echo_excerpt(*size_text));
  return WriteStep(EndPieces{std::move(token), *size});
}

shell::Result<WriteStep> parse_write_step(const FsAccess& access, const InvokeRequest& request) {
  using Step = shell::Result<WriteStep>;
  // Every step needs a raw body, even the steps that must leave it empty.
  shell::ByteSource* body = request.raw_body();
  if (!body) return Step::failure(std::string(kRawBodyNeeded));
  std::optional<StepName> step;
  if (const std::string* step_text = request.header("write-piece")) {
    auto name = step_name(*step_text);
    if (!name.ok()) return Step::failure(name.error());
    step = name.value();
  }
  // A write-id always makes the request a continuation, whatever path header it also carries.
  if (const std::string* token = request.header("write-id")) return parse_continuation(request, *body, *token, step);
  if (step == StepName::End) return Step::failure("write-piece end needs the write-id header");
  if (step == StepName::Abort) return Step::failure("write-piece abort needs the write-id header");

  auto path = requested_path(access, request);
  if (!path.ok()) return Step::failure(path.error());
  // Neither write-piece nor write-id: the body is the whole file.
  if (!step) return WriteStep(WholeFile{std::move(path.value())});
  if (auto empty = expect_empty_body(*body, "begin"); !empty.ok()) return Step::failure(empty.error());
  return WriteStep(BeginPieces{std::move(path.value())});
}

shell::Result<std::unique_ptr<FileWriter>> open_writer(const FsAccess& access, FileWrites& writes,
                                                       const std::string& path, FileWriter::Road road) {
  // The path as requested stays the shown path in error texts; the checked target is what gets
  // opened.
  auto target = access.check(path);
  if (!target.ok()) return shell::Result<std::unique_ptr<FileWriter>>::failure(target.error());
  return FileWriter::open(target.value(), path, writes.temporaries, road);
}

InvokeReply reply_of(const shell::Result<void>& done) { return done.ok() ? resolved() : rejected(done.error()); }

// Merges the step lambdas into one overload set for std::visit.
template <class... Steps>
struct StepActions : Steps... {
  using Steps::operator()...;
};

InvokeReply write_file(const FsAccess& access, FileWrites& writes, InvokeRequest& request) {
  auto parsed = parse_write_step(access, request);
  if (!parsed.ok()) return rejected(parsed.error());
  // Cannot be null here: parse_write_step fails without a raw body.
  shell::ByteSource& body = *request.raw_body();
  PieceWrites& pieces = writes.pieces;
  return std::visit(StepActions{
                        [&](const WholeFile& whole) {
                          auto writer = open_writer(access, writes, whole.path, FileWriter::Road::Whole);
                          if (!writer.ok()) return rejected(writer.error());
                          // The count actually read becomes the committed size, so the file holds
                          // exactly the bytes received.
                          auto written = writer.value()->write_all(body);
                          if (!written.ok()) return rejected(written.error());
                          return reply_of(writer.value()->commit(written.value()));
                        },
                        [&](const BeginPieces& begin) {
                          auto writer = open_writer(access, writes, begin.path, FileWriter::Road::Pieces);
                          if (!writer.ok()) return rejected(writer.error());
                          // The write is tied to the calling window so that its page ending can
                          // abort it.
                          auto token = pieces.begin(std::move(writer.value()), request.caller.window);
                          return token.ok() ? resolved(token.value()) : rejected(token.error());
                        },
                        [&](const FilePiece& piece) {
                          // A piece over 64 MiB fails with this text instead of being written
                          // whole.
                          shell::BoundedSource bounded(body, kMaxPieceBytes, "a file piece is larger than 64 MiB");
                          return reply_of(pieces.piece(piece.token, piece.offset, bounded));
                        },
                        [&](const EndPieces& end) { return reply_of(pieces.end(end.token, end.size)); },
                        [&](const AbortPieces& abort) { return reply_of(pieces.abort(abort.token)); },
                    },
                    parsed.value());
}

}  // namespace

shell::Result<std::string> decode_path_header(std::string_view encoded) {
  const std::string text(encoded);
  // Yields NULL for a malformed escape such as "%zz", which is refused below along with non-UTF-8
  // results.
  GCharPtr decoded(g_uri_unescape_string(text.c_str(), nullptr), g_free);
  if (!decoded || !g_utf8_validate(decoded.get(), -1, nullptr)) {
    return shell::Result<std::string>::failure("the path header is not a percent-encoded UTF-8 path: " +
                                               shell::echo_excerpt(text));
  }
  return std::string(decoded.get());
}

BlockingCommands fs_commands(const FsAccess& access, FileWrites& writes) {
  BlockingCommands commands;
  // Captures by reference, so access and writes must outlive the command table.
  commands["write_file"] = [&access, &writes](InvokeRequest& request) { return write_file(access, writes, request); };
  return commands;
}

shell::PluginBuilder fs_plugin(std::shared_ptr<FsAccess> access, std::shared_ptr<DialogPresenter> dialogs) {
  // Shared by the command, the startup code, the idle timer and the teardown.
  auto writes = std::make_shared<FileWrites>();
  auto builder = plugin_on_workers(
      "fs", fs_commands(*access, *writes), [access, writes, dialogs](shell::App& app) -> std::optional<std::string> {
        const std::string& identifier = app.context().config.identifier;
        // Set before granted.add, which reads the base directories.
        access->base_directories = acl::desktop_base_directories(identifier);
        // The group's global scope; no grant of this program carries a command scope.
        const auto& authority = app.context().authority;
        // Without an authority there is no global scope, and granted_readable is false.
        const auto global = authority ? authority->global_scope<acl::FsPathEntry>("fs") : nullptr;
        access->granted_readable = global && access->granted.add(*global, access->base_directories);
        app.add_drag_drop_listener([access](const shell::DragDropEvent& event) {
          if (event.kind != shell::DragDropEvent::Kind::Drop) return;
          for (const auto& path : event.paths) {
            // A dropped folder is allowed as a directory and anything else as a single file.
            if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
              access->scope.allow_directory(path, true);
            } else {
              access->scope.allow_file(path);
            }
          }
        });
        // The staging folder is the user cache folder joined with the app identifier; g_autofree
        // frees the built string.
        g_autofree gchar* staging = g_build_filename(g_get_user_cache_dir(), identifier.c_str(), nullptr);
        writes->temporaries.set_staging_folder(staging);
        // Before any command runs: no write of this run is under way yet.
        if (auto unfinished = writes->temporaries.journal().finish_interrupted(); !unfinished.empty()) {
          // Deferred to the idle loop, since the window may not exist yet during setup.
          show_when_idle(dialogs, {app.context().package_info.name, unfinished_saves_notice(unfinished)});
        }
        // A page that went away sends no more pieces.
        app.add_page_end_listener([writes](const shell::Window& window) { writes->pieces.abort_all_of(window.label); });
        // Every ten seconds, idle piece writes are aborted. The heap shared_ptr keeps writes alive
        // for the timer, and the destroy callback frees it.
        g_timeout_add_seconds_full(
            G_PRIORITY_DEFAULT, kIdleSweepSeconds,
            [](gpointer data) -> gboolean {
              (*static_cast<std::shared_ptr<FileWrites>*>(data))->pieces.abort_idle(kIdleWriteLimit);
              // Continuing keeps the sweep running as long as the loop does.
              return G_SOURCE_CONTINUE;
            },
            new std::shared_ptr<FileWrites>(writes),
            [](gpointer data) { delete static_cast<std::shared_ptr<FileWrites>*>(data); });
        return std::nullopt;
      });
  // A write cut off by the end of the process leaves no hidden file behind.
  builder.teardown([writes] { writes->temporaries.remove_all(); });
  return builder;
}

}  // namespace drevanto::plugins
