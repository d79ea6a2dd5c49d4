// The shell's configuration types: what a program built on the shell fixes
// about itself. The values live in host/config/. Plain C++, no GTK.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace drevanto::shell {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release, empty when none
  std::string build;  // build metadata, empty when none

  bool operator==(const SemVer&) const = default;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; throws std::invalid_argument.
SemVer parse_semver(std::string_view text);

enum class Theme { Light, Dark };
enum class TitleBarStyle { Default };
enum class ScrollBarStyle { Default };

// One window of the window list, under the configuration's own keys.
struct WindowConfig {
  std::string label;
  std::string url;  // an application page, resolved against the page origin
  std::string title;
  double width = 0;
  double height = 0;
  bool create = true;
  bool drag_drop_enabled = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool focus = true;
  bool focusable = true;
  bool visible = true;
  bool shadow = true;
  bool allow_link_preview = true;
  bool general_autofill_enabled = true;
  bool center = false;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool incognito = false;
  bool javascript_disabled = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  bool disable_input_accessory_view = false;
  std::optional<Theme> theme;    // unset: follow the desktop
  std::optional<bool> devtools;  // unset: the shell's default
  TitleBarStyle title_bar_style = TitleBarStyle::Default;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;

  std::optional<double> x, y;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> prevent_overflow_margin;
  std::optional<std::array<double, 2>> traffic_light_position;
  std::optional<std::vector<std::string>> window_effects;
  std::optional<std::array<std::uint8_t, 4>> background_color;
  std::optional<bool> background_throttling;
  std::optional<std::string> user_agent, window_classname, tabbing_identifier, additional_browser_args, parent,
      proxy_url, data_directory;
  std::optional<std::array<std::uint8_t, 16>> data_store_identifier;
  std::optional<std::string> activity_name, created_by_activity_name, requested_by_scene_identifier;
};

enum class Pattern { Brownfield };

struct AssetProtocol {
  bool enabled = false;
  std::vector<std::string> scope;  // allowed paths
};

struct SecurityConfig {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool dangerous_disable_asset_csp_modification = false;
  AssetProtocol asset_protocol;
  Pattern pattern = Pattern::Brownfield;
  std::vector<std::string> capabilities;
  std::map<std::string, std::string> headers;
};

struct AppSettings {
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  std::optional<std::string> tray_icon;
  bool with_global_bridge = false;
  bool enable_gtk_app_id = false;
  bool macos_private_api = false;
};

struct BuildConfig {
  std::string frontend_dist;  // the page folder the asset table was built from
};

struct BundleConfig {
  std::vector<std::string> icons;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  AppSettings app;
  BuildConfig build;
  BundleConfig bundle;
  std::map<std::string, nlohmann::json> plugins;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the build name
};

// A window icon: 8-bit RGBA rows, top to bottom.
struct Icon {
  std::span<const std::uint8_t> rgba;
  int width = 0;
  int height = 0;
};

}  // namespace drevanto::shell
