// The built-in configuration as the context builder assembles it.
#include <gtest/gtest.h>

#include <numeric>

#include "lib/drevanto.hpp"
#include "test_support.hpp"

namespace drevanto {
namespace {

// Built from inner(generated::pageless_assets()) the first time any test calls this; every later
// call returns the same object. The tests therefore share one context and only read it, since it
// is const.
const shell::Context& context() {
  static const shell::Context built = inner(generated::pageless_assets());
  return built;
}

TEST(Configuration, IdentityAndPackageInfo) {
  const auto& config = context().config;
  EXPECT_EQ(config.product_name, "drevanto");
  EXPECT_EQ(config.version, "0.1.0");
  EXPECT_EQ(config.identifier, "app.drevanto.desktop");

  const auto& package = context().package_info;
  EXPECT_EQ(package.name, "drevanto");
  // The SemVer fields run major, minor, patch, then pre-release and build, as the parse test below
  // shows; both text parts are empty for a plain version.
  EXPECT_EQ(package.version, (shell::SemVer{0, 1, 0, "", ""}));
  EXPECT_EQ(package.authors, "you");
  EXPECT_FALSE(package.description.empty());
  EXPECT_EQ(package.crate_name, "drevanto");
}

TEST(Configuration, TheOneWindowMain) {
  const auto& windows = context().config.app.windows;
  ASSERT_EQ(windows.size(), 1u);
  const auto& w = windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "drevanto");
  EXPECT_EQ(w.width, 800.0);
  EXPECT_EQ(w.height, 600.0);
  // Every flag expected on is checked in one loop over copied bools, so a failure reports this
  // line but not which flag it was.
  for (bool on : {w.create, w.drag_drop_enabled, w.resizable, w.maximizable, w.minimizable, w.closable, w.decorations,
                  w.focus, w.focusable, w.visible, w.shadow, w.allow_link_preview, w.general_autofill_enabled}) {
    EXPECT_TRUE(on);
  }
  // Same for the flags expected off: a failure here does not name the flag that was set.
  for (bool off : {w.center, w.fullscreen, w.maximized, w.transparent, w.always_on_top, w.always_on_bottom,
                   w.visible_on_all_workspaces, w.skip_taskbar, w.content_protected, w.incognito, w.javascript_disabled,
                   w.zoom_hotkeys_enabled, w.browser_extensions_enabled, w.use_https_scheme, w.hidden_title,
                   w.accept_first_mouse, w.disable_input_accessory_view}) {
    EXPECT_FALSE(off);
  }
  EXPECT_FALSE(w.theme);
  EXPECT_FALSE(w.devtools);
  // Each of these converts to false when unset, so one check covers them all. A failure means at
  // least one was set, without saying which.
  EXPECT_FALSE(w.x || w.y || w.min_width || w.min_height || w.max_width || w.max_height);
  EXPECT_FALSE(w.prevent_overflow_margin || w.traffic_light_position || w.window_effects || w.background_color ||
               w.background_throttling);
  EXPECT_FALSE(w.user_agent || w.window_classname || w.tabbing_identifier || w.additional_browser_args || w.parent ||
               w.proxy_url || w.data_directory || w.data_store_identifier || w.activity_name ||
               w.created_by_activity_name || w.requested_by_scene_identifier);
}

TEST(Configuration, SecurityAndApplicationSettings) {
  const auto& app = context().config.app;
  EXPECT_FALSE(app.security.csp);
  EXPECT_FALSE(app.security.dev_csp);
  EXPECT_FALSE(app.security.freeze_prototype);
  EXPECT_FALSE(app.security.dangerous_disable_asset_csp_modification);
  EXPECT_FALSE(app.security.asset_protocol.enabled);
  EXPECT_TRUE(app.security.asset_protocol.scope.empty());
  EXPECT_EQ(app.security.pattern, shell::Pattern::Brownfield);
  EXPECT_TRUE(app.security.capabilities.empty());
  EXPECT_TRUE(app.security.headers.empty());
  EXPECT_FALSE(app.tray_icon);
  EXPECT_TRUE(app.with_global_bridge);
  EXPECT_FALSE(app.enable_gtk_app_id);
  EXPECT_FALSE(app.macos_private_api);
}

TEST(Configuration, BuildBundleAndPluginSettings) {
  const auto& config = context().config;
  EXPECT_EQ(config.build.frontend_dist, "../src");
  EXPECT_EQ(config.bundle.icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                                      "icons/icon.ico"}));
  EXPECT_TRUE(config.plugins.empty());
}

TEST(Configuration, DefaultWindowIconIsTheFirstBundleIconAsRgba) {
  const auto& icon = context().default_window_icon;
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  // 32 × 32 pixels × 4 bytes per pixel (red, green, blue, alpha) = 4096 bytes.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Drawn with transparent corners and an opaque middle.
  EXPECT_EQ(icon.rgba[3], 0);
  // Row 16, column 16 gives (16 × 32 + 16) × 4 + 3 = 2115, the alpha byte of the middle pixel.
  // Index 3 above is the alpha byte of the top-left pixel.
  EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
}

TEST(Configuration, ContextOwnsTheAssetTableItWasGiven) {
  // ASSERT rather than EXPECT, so the lookup below never runs on an empty table.
  ASSERT_TRUE(context().assets);
  // Asset keys are looked up with a leading slash.
  EXPECT_TRUE(context().assets->get("/about.txt"));
}

TEST(SemanticVersion, ParsesAndRefuses) {
  EXPECT_EQ(shell::parse_semver("1.22.333-rc.1+build.5"), (shell::SemVer{1, 22, 333, "rc.1", "build.5"}));
  // Each string breaks one rule: too few or too many numbers, a non-digit, a leading zero, an
  // empty pre-release or build part, an empty middle number, or a sign. Streaming `bad` names the
  // input that was accepted.
  for (const auto* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3+", "1..3", "-1.2.3", "1.2.3.4"}) {
    EXPECT_THROW(shell::parse_semver(bad), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace drevanto
