/*
 * Assembles the application's shell::Context from the built-in configuration: product fields, app
 * settings around the one main window, build and bundle settings, no plug-ins, package info with
 * the version parsed as semver, the permission authority, a 32 by 32 default icon, the page assets
 * and the global bridge scripts.
 */
#include <array>
#include <cstdint>

#include "config/app_config.hpp"
#include "lib/drevanto.hpp"
#include "scripts/scripts.hpp"

namespace drevanto {

namespace generated {
// 4096 bytes are 32 by 32 pixels of four RGBA bytes each, the size given to the icon below.
extern const std::array<std::uint8_t, 4096> default_window_icon_rgba;
}

shell::Context inner(shell::AssetTable assets) {
  shell::Config config;
  config.product_name = config::product_name;
  config.version = config::version;
  config.identifier = config::identifier;
  std::vector<shell::WindowConfig> windows{config::main_window()};

  config.app = config::app_settings(std::move(windows));
  config.build = config::build_config();
  config.bundle = config::bundle_config();
  config.plugins = {};

  // The context keeps the asset table on the heap.
  auto owned_assets = std::make_unique<const shell::AssetTable>(std::move(assets));

  shell::PackageInfo package{
      .name = std::string(config::product_name),
      .version = shell::parse_semver(config::version),
      .authors = std::string(config::package_authors),
      .description = std::string(config::package_description),
      .crate_name = std::string(config::product_name),
  };

  std::unique_ptr<acl::PermissionAuthority> authority = acl::build_permission_authority();

  shell::Context context;
  context.config = std::move(config);
  context.package_info = std::move(package);
  context.default_window_icon = {generated::default_window_icon_rgba, 32, 32};
  context.authority = std::move(authority);
  context.assets = std::move(owned_assets);
  const auto bridge_scripts = scripts::global_bridge_scripts();
  context.global_bridge_scripts.assign(bridge_scripts.begin(), bridge_scripts.end());
  return context;
}

}  // namespace drevanto
