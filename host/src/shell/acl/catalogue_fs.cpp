// The file-system group: one-command permissions, command bundles, scope permissions
// over the base directories, and the sets that pair a bundle with a scope.
#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "shell/acl/catalogue_build.hpp"

namespace drevanto::acl::catalogue {

namespace {

// Each of these 27 commands gets the naming-rule pair in add_one_command_permissions.
constexpr std::array<std::string_view, 27> kCommands = {
    "copy_file",
    "create",
    "exists",
    "fstat",
    "ftruncate",
    "lstat",
    "mkdir",
    "open",
    "read",
    "read_dir",
    "read_file",
    "read_text_file",
    "read_text_file_lines",
    "read_text_file_lines_next",
    "remove",
    "rename",
    "seek",
    "size",
    "start_accessing_security_scoped_resource",
    "stat",
    "stop_accessing_security_scoped_resource",
    "truncate",
    "unwatch",
    "watch",
    "write",
    "write_file",
    "write_text_file",
};

// The same 24 names as the lookup table in base_directories.cpp, so every scope permission built
// from them names a variable that is_base_directory knows.
constexpr std::array<std::string_view, 24> kBaseDirectories = {
    "$APPCACHE", "$APPCONFIG", "$APPDATA",  "$APPLOCALDATA", "$APPLOG",  "$AUDIO", "$CACHE",    "$CONFIG",
    "$DATA",     "$DESKTOP",   "$DOCUMENT", "$DOWNLOAD",     "$EXE",     "$FONT",  "$HOME",     "$LOCALDATA",
    "$LOG",      "$PICTURE",   "$PUBLIC",   "$RESOURCE",     "$RUNTIME", "$TEMP",  "$TEMPLATE", "$VIDEO",
};

// In the order the app-wide scope permissions list them, which is not byte order.
constexpr std::array<std::string_view, 5> kAppDirectories = {
    "$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG",
};

// "$APPCACHE" -> "appcache"
std::string stem_of(std::string_view variable) {
  // Every caller passes a "$" variable, so substr(1) stays in range; tolower runs on unsigned char
  // for ASCII.
  std::string stem(variable.substr(1));
  std::transform(stem.begin(), stem.end(), stem.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return stem;
}

void add_one_command_permissions(PermissionManifest& group) {
  for (const auto command : kCommands) add_allow_and_deny(group, command);
  // Two allow permissions also bring the commands their use needs; their deny twins
  // stay as the rule gives them.
  group.permissions.insert(
      "allow-read-text-file-lines",
      command_permission("allow-read-text-file-lines", {"read_text_file_lines", "read_text_file_lines_next"}, {}));
  // A grant of allow-write-file lists three commands, while deny-write-file from the loop still
  // denies only write_file.
  group.permissions.insert("allow-write-file",
                           command_permission("allow-write-file", {"write_file", "open", "write"}, {}));
}

// Bundles are command-only records with no scope; add_sets pairs each one with a scope permission
// that supplies the paths.
void add_bundles(PermissionManifest& group) {
  const auto add = [&](std::string id, Names allow) {
    group.permissions.insert(id, command_permission(id, allow, {}));
  };
  // The last entry of the two app-specific bundles reads like a scope permission but is
  // a plain command name; no command of the plug-in has it.
  add("create-app-specific-dirs", {"mkdir", "scope-app-index"});
  add("read-all", {"read_dir", "read_file", "read", "open", "read_text_file", "read_text_file_lines",
                   "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists", "watch", "unwatch"});
  add("read-app-specific-dirs-recursive", {"read_dir", "read_file", "read_text_file", "read_text_file_lines",
                                           "read_text_file_lines_next", "exists", "scope-app-recursive"});
  add("read-dirs", {"read_dir", "stat", "lstat", "fstat", "exists"});
  add("read-files", {"read_file", "read", "open", "read_text_file", "read_text_file_lines", "read_text_file_lines_next",
                     "seek", "stat", "lstat", "fstat", "exists"});
  // read-meta is read-dirs plus size.
  add("read-meta", {"read_dir", "stat", "lstat", "fstat", "exists", "size"});
  add("write-all", {"mkdir", "create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write", "write_file",
                    "write_text_file"});
  add("write-files",
      {"create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write", "write_file", "write_text_file"});
  // These three carry neither commands nor scope; they exist as identifiers that deny-default can
  // list.
  for (const auto id : {"scope", "deny-webview-data-linux", "deny-webview-data-windows"}) {
    add(id, {});
  }
}

// One fs scope entry in the form FsPathEntry::decode accepts: a map with the single key "path".
AclValue path_entry(std::string path) { return AclValue::Map{{"path", std::move(path)}}; }

// The three scope forms over some directories: plain (the directory and its
// entries), "-index" (the directory alone), "-recursive" (everything below it).
template <class Directories>
void add_scope_permissions(PermissionManifest& group, const std::string& stem, const Directories& directories) {
  const std::pair<const char*, const char*> forms[] = {{"", "/*"}, {"-index", ""}, {"-recursive", "/**"}};
  for (const auto& [suffix, reach] : forms) {
    const auto id = "scope-" + stem + suffix;
    PermissionRecord record;
    record.identifier = id;
    std::vector<AclValue> entries;
    for (const auto directory : directories) {
      entries.push_back(path_entry(std::string(directory)));
      // An empty reach marks the -index form, which adds only the bare entry.
      if (*reach) entries.push_back(path_entry(std::string(directory) + reach));
    }
    record.scope.allow = std::move(entries);
    group.permissions.insert(id, std::move(record));
  }
}

void add_sets(PermissionManifest& group) {
  // "app" first, then one stem per variable: 25 stems times six sets gives 150 sets, plus
  // deny-default.
  std::vector<std::string> stems{"app"};
  for (const auto variable : kBaseDirectories) stems.push_back(stem_of(variable));
  for (const auto& stem : stems) {
    const std::string scope = "scope-" + stem;
    // The -meta sets use the -index scope, so allow-home-meta reaches "$HOME" itself but, unlike
    // allow-home-read, none of its entries.
    const std::pair<const char*, std::pair<std::string_view, std::string>> sets[] = {
        {"-meta", {"read-meta", scope + "-index"}},
        {"-meta-recursive", {"read-meta", scope + "-recursive"}},
        {"-read", {"read-all", scope}},
        {"-read-recursive", {"read-all", scope + "-recursive"}},
        {"-write", {"write-all", scope}},
        {"-write-recursive", {"write-all", scope + "-recursive"}},
    };
    for (const auto& [suffix, members] : sets) {
      const auto id = "allow-" + stem + suffix;
      group.permission_sets.insert(id, permission_set(id, {members.first, members.second}));
    }
  }
  group.permission_sets.insert(
      "deny-default", permission_set("deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"}));
}

}  // namespace

void add_fs_group(PermissionCatalogue& catalogue) {
  PermissionManifest group;
  group.default_set =
      permission_set("default", {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"});
  add_one_command_permissions(group);
  add_bundles(group);
  for (const auto variable : kBaseDirectories) {
    // std::array{variable} makes a one-element range so both kinds of scope share the template:
    // "$APPCACHE" gives scope-appcache, scope-appcache-index and scope-appcache-recursive.
    add_scope_permissions(group, stem_of(variable), std::array{variable});
  }
  // The app scopes list all five app directories in kAppDirectories order; no variable lowercases
  // to "app", so the identifiers never collide.
  add_scope_permissions(group, "app", kAppDirectories);
  add_sets(group);
  catalogue.insert("fs", std::move(group));
}

}  // namespace drevanto::acl::catalogue
