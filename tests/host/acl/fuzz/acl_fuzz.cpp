// Fuzzes the command check, the path normalisation with the fs scope, and the URL
// check. The input is split at newlines into command text, window label, web view
// label, path and URL; the first byte picks the origin. Any broken rule traps.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/acl/authority.hpp"
#include "shell/acl/fs_scope.hpp"
#include "shell/acl/url_scope.hpp"

namespace {

using namespace drevanto::acl;

// Stands in for the plug-in directory. Every plug-in except "tray" is present, and every command
// is present unless its name starts with "scope-", so the command check meets both known and
// unknown names.
class NoPlugins : public PluginDirectory {
 public:
  bool has_plugin(std::string_view plugin) const override { return plugin != "tray"; }
  bool has_command(std::string_view, std::string_view command) const override { return !command.starts_with("scope-"); }
};

// __builtin_trap stops the run even where assert is compiled out, and the fuzzer records it as a
// crash.
void require(bool rule) {
  if (!rule) __builtin_trap();
}

// Error texts go into JSON, so they must be valid UTF-8. Because the length is given explicitly,
// g_utf8_validate also fails on an embedded NUL byte.
bool json_safe(const std::string& text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

void fuzz_check(const PermissionAuthority& authority, std::string_view text, const Caller& caller) {
  static const NoPlugins plugins;
  const auto check = check_command(authority, text, caller, plugins);
  if (check.error) require(json_safe(*check.error));
  if (check.route == CommandCheck::Route::Plugin && !check.error) {
    // Only the main window's local page reaches a plug-in.
    require(caller.local && caller.window == "main");
    require(text.starts_with("plugin:") && check.grants.size() == 1);
  }
}

void fuzz_path(std::string_view path) {
  // A normalised path must be absolute and have no trailing slash unless it is the root. It must
  // hold no empty, "." or ".." segments, and it must come back unchanged when normalised again.
  const auto normalised = normalize_path(path);
  if (normalised) {
    const auto& n = *normalised;
    require(n.starts_with('/'));
    require(n == "/" || !n.ends_with('/'));
    require(n.find("//") == std::string::npos);
    require(n.find("/./") == std::string::npos && !n.ends_with("/."));
    require(n.find("/../") == std::string::npos && !n.ends_with("/.."));
    require(normalize_path(n) == n);
  }
  static FsScope scope;
  // The static initialiser runs the lambda once, so the two grants are added on the first input
  // only, and the same scope serves every later input.
  static const bool granted = [] {
    scope.allow_file("/granted/file");
    scope.allow_directory("/granted/dir", true);
    return true;
  }();
  require(granted);
  const auto check = scope.check(path);
  if (check.error) {
    require(json_safe(*check.error));
  } else {
    // An admitted path is reported normalised, so "/granted/dir/../file" passes as
    // "/granted/file", while "/granted/dirx" must be refused.
    require(check.path == "/granted/file" || check.path == "/granted/dir" || check.path.starts_with("/granted/dir/"));
  }
}

void fuzz_url(const PermissionAuthority& authority, std::string_view url) {
  const auto scope = authority.global_scope<UrlEntry>("opener");
  const auto error = check_open_url(*scope, url);
  if (error) {
    require(json_safe(*error));
  } else {
    require(url.starts_with("https://") || url.starts_with("http://") || url.starts_with("mailto:") ||
            url.starts_with("tel:"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto authority = build_permission_authority();
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  // At most four newline-terminated fields are cut off; the rest, newlines and all, becomes the
  // URL field, and resize pads missing fields with empty views. For "cmd\nmain" the fields are
  // "cmd", "main" and three empty ones.
  while (fields.size() < 4) {
    const auto end = input.find('\n', start);
    if (end == std::string_view::npos) break;
    fields.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  fields.push_back(input.substr(std::min(start, input.size())));
  fields.resize(5);

  // An even first byte passes true as the third member and an odd one false; the URL field also
  // fills the last member.
  const Caller caller{std::string(fields[1]), std::string(fields[2]), (data[0] & 1) == 0, std::string(fields[4])};
  fuzz_check(*authority, fields[0], caller);
  fuzz_path(fields[3]);
  fuzz_url(*authority, fields[4]);
  // Each field alone as every kind of input, so short inputs reach all checks.
  fuzz_check(*authority, input, caller);
  fuzz_path(input);
  fuzz_url(*authority, input);
  return 0;
}
