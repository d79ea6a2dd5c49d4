#include "plugins/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <glib.h>

#include "shell/app.hpp"

namespace drevanto::plugins {

namespace {

constexpr std::size_t kCopyChunk = 1 << 20;

using GCharPtr = std::unique_ptr<gchar, decltype(&g_free)>;

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  // Closes now and gives the errno of a failed close (0 when it went well).
  int close_now() {
    const int result = ::close(fd_) == 0 ? 0 : errno;
    fd_ = -1;
    return result;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string system_text(int error_number) { return g_strerror(error_number); }

std::string open_error(const std::string& path, const std::string& why) {
  return "failed to open file at path: " + path + " with error: " + why;
}

std::string write_error(const std::string& path, const std::string& why) {
  return "failed to write bytes to file at path: " + path + " with error: " + why;
}

// A name beside the target that no other writer picks.
std::string temporary_sibling(const std::filesystem::path& target) {
  static std::atomic<unsigned> counter{0};
  const auto name = "." + target.filename().string() + ".drevanto-" + std::to_string(getpid()) + "-" +
                    std::to_string(counter++) + "-" + std::to_string(g_random_int());
  return (target.parent_path() / name).string();
}

// Writes the whole body to `fd`; gives the error text of the first failure.
std::optional<std::string> copy_body(shell::ByteSource& body, int fd) {
  std::vector<std::uint8_t> buffer(kCopyChunk);
  for (;;) {
    std::string read_failure;
    const auto count = body.read(buffer, read_failure);
    if (!count) return read_failure;
    if (*count == 0) return std::nullopt;
    std::size_t done = 0;
    while (done < *count) {
      const ssize_t written = ::write(fd, buffer.data() + done, *count - done);
      if (written < 0) {
        if (errno == EINTR) continue;
        return system_text(errno);
      }
      done += static_cast<std::size_t>(written);
    }
  }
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

std::optional<std::string> write_file_replacing(const std::string& path, const std::string& shown_path,
                                                shell::ByteSource& body) {
  // Through a symbolic link the link stays and its target gets the bytes.
  std::filesystem::path target(path);
  struct stat existing {};
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  if (!exists && errno != ENOENT) return open_error(shown_path, system_text(errno));
  if (exists && S_ISDIR(existing.st_mode)) return open_error(shown_path, system_text(EISDIR));
  if (exists) {
    std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), std::free);
    if (real) target = real.get();
  }

  // Only a regular file is replaced by rename; anything else (a pipe, a
  // device) and a folder that takes no new files are written in place.
  std::string temporary;
  int fd = -1;
  if (!exists || S_ISREG(existing.st_mode)) {
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
      temporary = temporary_sibling(target);
      fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0 && !(exists && (errno == EACCES || errno == EPERM))) {
      return open_error(shown_path, system_text(errno));
    }
  }
  const bool in_place = fd < 0;
  if (in_place) {
    temporary.clear();
    fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return open_error(shown_path, system_text(errno));
  } else if (exists) {
    // Keep the replaced file's permissions.
    (void)::fchmod(fd, existing.st_mode & 07777);
  }

  UniqueFd file(fd);
  auto discard = [&](std::string why) {
    file.reset();
    if (!in_place) ::unlink(temporary.c_str());
    return write_error(shown_path, why);
  };
  if (auto failure = copy_body(body, file.get())) return discard(*failure);
  if (const int close_failure = file.close_now()) return discard(system_text(close_failure));
  if (!in_place && ::rename(temporary.c_str(), target.c_str()) != 0) {
    return discard(system_text(errno));
  }
  return std::nullopt;
}

shell::Result<std::string> FsAccess::check(const std::string& path) const {
  if (!granted_readable) return shell::Result<std::string>::failure(acl::forbidden_path(path));
  auto checked = scope.check(path, granted);
  if (checked.error) return shell::Result<std::string>::failure(*checked.error);
  return std::move(checked.path);
}

BlockingCommands fs_commands(const FsAccess& access) {
  BlockingCommands commands;
  commands["write_file"] = [&access](shell::InvokeRequest& request) {
    const std::string* encoded = request.header("path");
    if (!encoded) return failure("write_file needs the target in the path header");
    auto path = decode_path_header(*encoded);
    if (!path.ok()) return failure(path.error());
    if (const std::string* options = request.header("options")) {
      const auto parsed = nlohmann::json::parse(*options, nullptr, false);
      if (!parsed.is_object()) return failure("the options header is not a JSON object: " + *options);
    }
    auto target = access.check(path.value());
    if (!target.ok()) return failure(target.error());
    shell::ByteSource* body = request.raw_body();
    if (!body) return failure("write_file takes the file's bytes as the raw request body");
    if (auto error = write_file_replacing(target.value(), path.value(), *body)) return failure(*error);
    return success();
  };
  return commands;
}

shell::PluginBuilder fs_plugin(std::shared_ptr<FsAccess> access) {
  return plugin_on_workers("fs", fs_commands(*access), [access](shell::App& app) -> std::optional<std::string> {
    // The group's global scope; no grant of this program carries a command scope.
    const auto& authority = app.context().authority;
    const auto global = authority ? authority->global_scope<acl::FsPathEntry>("fs") : nullptr;
    const acl::BaseDirectories no_variables = [](std::string_view) -> std::optional<std::string> { return {}; };
    access->granted_readable = global && access->granted.add(*global, no_variables);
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
}

}  // namespace drevanto::plugins
