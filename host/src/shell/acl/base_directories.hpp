// The folders that the base-directory variables of file-system scopes ("$HOME",
// "$APPDATA", ...) stand for on this desktop, from GLib's XDG lookups.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/acl/fs_scope.hpp"

namespace drevanto::acl {

// One of the 24 variables, "$" and the name in capitals.
bool is_base_directory(std::string_view variable);

// Resolves every variable the user's session gives a folder for. The application's
// own folders are the `identifier`'s folder inside the matching user folder.
BaseDirectories desktop_base_directories(std::string identifier);

}  // namespace drevanto::acl
