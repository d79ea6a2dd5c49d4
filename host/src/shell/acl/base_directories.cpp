/*
 * Maps each of the 24 base-directory variables to a GLib lookup through one constant table
 * searched by exact name. It hands callers a BaseDirectories function that carries the application
 * identifier. Each lookup returns nothing when GLib gives a null or empty folder, and the
 * application folders join the identifier onto the matching user folder. is_base_directory and the
 * returned function read the same table, so a variable is known exactly when it has a row, even if
 * its lookup yields nothing.
 */
#include "shell/acl/base_directories.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <utility>

namespace drevanto::acl {

namespace {

// Each variable's folder, given the application identifier. Nothing where the
// session has none: a user folder that is not configured, or a resource folder,
// which this program does not have (its resources are inside the executable).
using Lookup = std::optional<std::string> (*)(const std::string& identifier);

// Null and empty both mean no folder, so a caller never gets "" as a base, which would turn "$X/a"
// into the bare "/a".
std::optional<std::string> text(const gchar* folder) {
  if (!folder || !*folder) return std::nullopt;
  return std::string(folder);
}

// Joins with the platform separator, e.g. "/home/u/.cache" and "org.x" give
// "/home/u/.cache/org.x"; g_autofree releases GLib's string once it has been copied into the
// result.
std::optional<std::string> inside(const gchar* folder, const std::string& name) {
  if (!folder || !*folder) return std::nullopt;
  g_autofree gchar* joined = g_build_filename(folder, name.c_str(), nullptr);
  return std::string(joined);
}

// Each instantiation turns one GUserDirectory kind into a plain function that fits Lookup and
// ignores the identifier; an unconfigured user folder comes back null and becomes nothing.
template <GUserDirectory kind>
std::optional<std::string> user_folder(const std::string&) {
  return text(g_get_user_special_dir(kind));
}

// Captureless lambdas convert to Lookup. $APPDATA and $APPLOCALDATA resolve to the same folder
// here, and $RESOURCE always yields nothing, so a scope entry naming it makes GrantedPaths::add
// fail.
constexpr std::array<std::pair<std::string_view, Lookup>, 24> kLookups{{
    {"$APPCACHE", [](const std::string& id) { return inside(g_get_user_cache_dir(), id); }},
    {"$APPCONFIG", [](const std::string& id) { return inside(g_get_user_config_dir(), id); }},
    {"$APPDATA", [](const std::string& id) { return inside(g_get_user_data_dir(), id); }},
    {"$APPLOCALDATA", [](const std::string& id) { return inside(g_get_user_data_dir(), id); }},
    {"$APPLOG", [](const std::string& id) { return inside(g_get_user_state_dir(), id); }},
    {"$AUDIO", user_folder<G_USER_DIRECTORY_MUSIC>},
    {"$CACHE", [](const std::string&) { return text(g_get_user_cache_dir()); }},
    {"$CONFIG", [](const std::string&) { return text(g_get_user_config_dir()); }},
    {"$DATA", [](const std::string&) { return text(g_get_user_data_dir()); }},
    {"$DESKTOP", user_folder<G_USER_DIRECTORY_DESKTOP>},
    {"$DOCUMENT", user_folder<G_USER_DIRECTORY_DOCUMENTS>},
    {"$DOWNLOAD", user_folder<G_USER_DIRECTORY_DOWNLOAD>},
    // Where the XDG base-directory rules put a user's own executables.
    {"$EXE", [](const std::string&) { return inside(g_get_home_dir(), ".local/bin"); }},
    {"$FONT", [](const std::string&) { return inside(g_get_user_data_dir(), "fonts"); }},
    {"$HOME", [](const std::string&) { return text(g_get_home_dir()); }},
    {"$LOCALDATA", [](const std::string&) { return text(g_get_user_data_dir()); }},
    // Logs are state data in the XDG base-directory rules.
    {"$LOG", [](const std::string&) { return text(g_get_user_state_dir()); }},
    {"$PICTURE", user_folder<G_USER_DIRECTORY_PICTURES>},
    {"$PUBLIC", user_folder<G_USER_DIRECTORY_PUBLIC_SHARE>},
    {"$RESOURCE", [](const std::string&) -> std::optional<std::string> { return std::nullopt; }},
    {"$RUNTIME", [](const std::string&) { return text(g_get_user_runtime_dir()); }},
    {"$TEMP", [](const std::string&) { return text(g_get_tmp_dir()); }},
    {"$TEMPLATE", user_folder<G_USER_DIRECTORY_TEMPLATES>},
    {"$VIDEO", user_folder<G_USER_DIRECTORY_VIDEOS>},
}};

// Exact, case-sensitive comparison over the whole text: "$home" or "$HOME/x" find nothing and give
// a null pointer, which both public functions test.
Lookup lookup_of(std::string_view variable) {
  const auto found = std::ranges::find(kLookups, variable, &std::pair<std::string_view, Lookup>::first);
  return found == kLookups.end() ? nullptr : found->second;
}

}  // namespace

// True for any variable with a row, even one whose folder the session lacks, such as $RESOURCE.
bool is_base_directory(std::string_view variable) { return lookup_of(variable) != nullptr; }

// The closure owns its moved-in identifier, so it outlives the argument; GLib is queried on each
// call, not when the function is made.
BaseDirectories desktop_base_directories(std::string identifier) {
  return [identifier = std::move(identifier)](std::string_view variable) -> std::optional<std::string> {
    const Lookup lookup = lookup_of(variable);
    return lookup ? lookup(identifier) : std::nullopt;
  };
}

}  // namespace drevanto::acl
