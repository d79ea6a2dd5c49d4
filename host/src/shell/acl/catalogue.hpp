// The permission catalogue of this program: 13 groups built from literal tables and
// the naming rule for one-command permissions.
#pragma once

#include "shell/acl/model.hpp"

namespace drevanto::acl {

PermissionCatalogue build_permission_catalogue();

}  // namespace drevanto::acl
