/*
 * Builds the fixed configuration: the main window's settings, the application and security
 * settings around a list of windows, and the build and bundle settings. Every value is set in code
 * with no input read, so each call returns the same configuration.
 */
#include "config/app_config.hpp"

namespace drevanto::config {

// Every flag is set explicitly, true or false, rather than left to WindowConfig's defaults.
shell::WindowConfig main_window() {
  shell::WindowConfig window;  // every key not set here keeps its unset or default value
  window.label = "main";
  window.url = "index.html";
  window.title = "drevanto";
  window.width = 800.0;
  window.height = 600.0;
  window.create = true;
  window.drag_drop_enabled = true;
  window.resizable = window.maximizable = window.minimizable = window.closable = true;
  window.decorations = true;
  window.focus = window.focusable = window.visible = true;
  window.shadow = true;
  window.allow_link_preview = window.general_autofill_enabled = true;
  window.center = false;
  window.fullscreen = window.maximized = window.transparent = false;
  window.always_on_top = window.always_on_bottom = window.visible_on_all_workspaces = false;
  window.skip_taskbar = window.content_protected = false;
  window.incognito = false;
  window.javascript_disabled = false;
  window.zoom_hotkeys_enabled = window.browser_extensions_enabled = false;
  window.use_https_scheme = false;
  window.hidden_title = window.accept_first_mouse = window.disable_input_accessory_view = false;
  return window;
}

// Takes the window list by value and moves it into the settings.
shell::AppSettings app_settings(std::vector<shell::WindowConfig> windows) {
  shell::AppSettings app;
  app.windows = std::move(windows);
  // No content security policy for either the built page or development.
  app.security.csp = std::nullopt;
  app.security.dev_csp = std::nullopt;
  app.security.freeze_prototype = false;
  app.security.dangerous_disable_asset_csp_modification = false;
  // The asset protocol is off and its scope is empty.
  app.security.asset_protocol = {.enabled = false, .scope = {}};
  app.security.pattern = shell::Pattern::Brownfield;
  app.security.capabilities = {};
  app.security.headers = {};
  app.tray_icon = std::nullopt;
  app.with_global_bridge = true;
  app.enable_gtk_app_id = false;
  app.macos_private_api = false;
  return app;
}

// Designated initialisers leave every other field value-initialised.
shell::BuildConfig build_config() { return {.frontend_dist = "../src"}; }

// Icon paths in the order the bundle lists them.
shell::BundleConfig bundle_config() {
  return {
      .icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"}};
}

}  // namespace drevanto::config
