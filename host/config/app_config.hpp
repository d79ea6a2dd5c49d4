// The built-in configuration of drevanto: every value is fixed when the
// program is built; nothing at run time changes them.
#pragma once

#include "shell/config.hpp"

namespace drevanto::config {

inline constexpr std::string_view product_name = "drevanto";
inline constexpr std::string_view version = "0.1.0";
// Names the folder of the page's stored vaults: never change it.
inline constexpr std::string_view identifier = "app.drevanto.desktop";

inline constexpr std::string_view package_authors = "you";
inline constexpr std::string_view package_description = "Protects one file at a time with a password.";

// The one window, "main".
shell::WindowConfig main_window();
// Application and security settings around the window list.
shell::AppSettings app_settings(std::vector<shell::WindowConfig> windows);
shell::BuildConfig build_config();
shell::BundleConfig bundle_config();

}  // namespace drevanto::config
