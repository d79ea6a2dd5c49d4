// Helpers shared by the catalogue's group builders.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "shell/acl/model.hpp"

namespace drevanto::acl::catalogue {

using Names = std::initializer_list<std::string_view>;

// "set_icon" -> "set-icon": command names join words with "_", identifiers with "-".
std::string hyphenated(std::string_view command);

std::vector<std::string> texts(Names names);

PermissionRecord command_permission(std::string identifier, Names allow, Names deny);

PermissionSetRecord permission_set(std::string identifier, Names members);

// The naming rule: "allow-" + h allows c alone, "deny-" + h denies c alone.
void add_allow_and_deny(PermissionManifest& group, std::string_view command);

// Adds the file-system group.
void add_fs_group(PermissionCatalogue& catalogue);

}  // namespace drevanto::acl::catalogue
