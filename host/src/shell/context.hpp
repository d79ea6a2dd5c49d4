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

struct Context {
  Config config;
  PackageInfo package_info;
  Icon default_window_icon;
  std::unique_ptr<acl::PermissionAuthority> authority;
  std::unique_ptr<const AssetTable> assets;
  std::vector<std::string_view> global_bridge_scripts;  // injected before every other page script
};

}  // namespace drevanto::shell
