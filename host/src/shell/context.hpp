// The application context: everything the program fixes when it is built,
// assembled once on the context-building thread and moved into the App.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "shell/acl/authority.hpp"
#include "shell/assets.hpp"
#include "shell/config.hpp"

namespace drevanto::shell {

// Until the permission catalogue exists its authority type is opaque and
// cannot be freed here; no authority means no plug-in command is allowed.
struct KeepAuthority {
  void operator()(acl::PermissionAuthority*) const noexcept {}
};
using AuthorityPtr = std::unique_ptr<acl::PermissionAuthority, KeepAuthority>;

struct Context {
  Config config;
  PackageInfo package_info;
  Icon default_window_icon;
  AuthorityPtr authority;
  std::unique_ptr<const AssetTable> assets;
  std::vector<std::string_view> global_bridge_scripts;  // injected before every other page script
};

}  // namespace drevanto::shell
