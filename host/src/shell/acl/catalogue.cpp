/*
 * Builds the permission catalogue, one PermissionManifest per group key, each with a default
 * permission set and allow/deny records per command. Most groups go through add_command_group,
 * which applies the naming rule of add_allow_and_deny to every listed command. The dialog and
 * opener groups add records by hand where the rule does not fit, and the fs group comes from
 * add_fs_group in its own file. The helpers in the catalogue namespace are shared with that file.
 */
#include "shell/acl/catalogue.hpp"

#include <algorithm>
#include <utility>

#include "shell/acl/catalogue_build.hpp"

namespace drevanto::acl {

namespace catalogue {

// Only underscores change; case and other characters stay, so "set_icon_as_template" gives
// "set-icon-as-template".
std::string hyphenated(std::string_view command) {
  std::string name(command);
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

// Copies each view into an owned string, keeping order and duplicates; an empty list gives an
// empty vector.
std::vector<std::string> texts(Names names) { return {names.begin(), names.end()}; }

// Fills only the command lists, allow first and deny second; the record's scope stays
// default-constructed.
PermissionRecord command_permission(std::string identifier, Names allow, Names deny) {
  PermissionRecord record;
  record.identifier = std::move(identifier);
  record.commands = {texts(allow), texts(deny)};
  return record;
}

// The second field is always left empty here; members are copied in the order given.
PermissionSetRecord permission_set(std::string identifier, Names members) {
  return {std::move(identifier), "", texts(members)};
}

// Identifiers use the hyphenated form but the records name the command as given, e.g. "emit_to"
// gives "allow-emit-to" allowing emit_to and "deny-emit-to" denying it.
void add_allow_and_deny(PermissionManifest& group, std::string_view command) {
  const auto name = hyphenated(command);
  group.permissions.insert("allow-" + name, command_permission("allow-" + name, {command}, {}));
  group.permissions.insert("deny-" + name, command_permission("deny-" + name, {}, {command}));
}

}  // namespace catalogue

namespace {

using catalogue::Names;

// A group whose permissions all follow the naming rule, one pair per command.
void add_command_group(PermissionCatalogue& catalogue, std::string key, Names commands, Names default_members) {
  // The default members are plain identifiers; nothing here checks that each one names a
  // permission this group adds.
  PermissionManifest group;
  group.default_set = catalogue::permission_set("default", default_members);
  for (const auto command : commands) catalogue::add_allow_and_deny(group, command);
  catalogue.insert(std::move(key), std::move(group));
}

// The tables read better packed than one name per line.
// clang-format off
void add_core_groups(PermissionCatalogue& catalogue) {
  // The core group adds no commands: its default set only lists the default sets of nine other
  // groups, by group key and set name.
  add_command_group(catalogue, "core", {},
                    {"core:path:default", "core:event:default", "core:window:default",
                     "core:webview:default", "core:app:default", "core:image:default",
                     "core:resources:default", "core:menu:default", "core:tray:default"});

  // Eight of the fifteen commands are in the default set; app_hide, app_show, default_window_icon,
  // fetch_data_store_identifiers, remove_data_store, set_app_theme and set_dock_visibility get
  // permissions but stay outside it.
  add_command_group(catalogue, "core:app",
                    {"app_hide", "app_show", "bundle_type", "default_window_icon",
                     "fetch_data_store_identifiers", "identifier", "name", "register_listener",
                     "remove_data_store", "remove_listener", "set_app_theme",
                     "set_dock_visibility", "shell_version", "supports_multiple_windows",
                     "version"},
                    {"allow-version", "allow-name", "allow-shell-version", "allow-identifier",
                     "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
                     "allow-supports-multiple-windows"});

  // All four event commands are in the default set.
  add_command_group(catalogue, "core:event", {"emit", "emit_to", "listen", "unlisten"},
                    {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"});

  add_command_group(catalogue, "core:image", {"from_bytes", "from_path", "new", "rgba", "size"},
                    {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba",
                     "allow-size"});

  // Every one of the 22 menu commands is in the default set, each listed in its hyphenated form.
  add_command_group(
      catalogue, "core:menu",
      {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
       "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
       "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
       "set_checked", "set_enabled", "set_icon", "set_text", "text"},
      {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove",
       "allow-remove-at", "allow-items", "allow-get", "allow-popup", "allow-create-default",
       "allow-set-as-app-menu", "allow-set-as-window-menu", "allow-text", "allow-set-text",
       "allow-is-enabled", "allow-set-enabled", "allow-set-accelerator",
       "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
       "allow-is-checked", "allow-set-checked", "allow-set-icon"});

  add_command_group(catalogue, "core:path",
                    {"basename", "dirname", "extname", "is_absolute", "join", "normalize",
                     "resolve", "resolve_directory"},
                    {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
                     "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"});

  add_command_group(catalogue, "core:resources", {"close"}, {"allow-close"});

  // All twelve tray commands are in the default set.
  add_command_group(
      catalogue, "core:tray",
      {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
       "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
       "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
      {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
       "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
       "allow-set-icon-as-template", "allow-set-icon-with-as-template",
       "allow-set-show-menu-on-left-click"});

  // Only four of the eighteen webview commands are defaults, three queries and
  // internal_toggle_devtools; creating, closing, moving or resizing webviews is outside the
  // default set.
  add_command_group(
      catalogue, "core:webview",
      {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
       "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
       "set_webview_background_color", "set_webview_focus", "set_webview_position",
       "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide",
       "webview_position", "webview_show", "webview_size"},
      {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
       "allow-internal-toggle-devtools"});

  // The defaults are the query commands plus internal_toggle_maximize; every setter, show, hide,
  // close, create and drag command is outside the default set.
  add_command_group(
      catalogue, "core:window",
      {"activity_name", "available_monitors", "center", "close", "create", "current_monitor",
       "cursor_position", "destroy", "get_all_windows", "hide", "inner_position", "inner_size",
       "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
       "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
       "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize", "minimize",
       "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
       "request_user_attention", "scale_factor", "scene_identifier", "set_always_on_bottom",
       "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
       "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
       "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects",
       "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon",
       "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
       "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar",
       "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
       "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
       "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
       "start_resize_dragging", "theme", "title", "toggle_maximize", "unmaximize",
       "unminimize"},
      {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position",
       "allow-outer-position", "allow-inner-size", "allow-outer-size", "allow-is-fullscreen",
       "allow-is-minimized", "allow-is-maximized", "allow-is-focused", "allow-is-decorated",
       "allow-is-resizable", "allow-is-maximizable", "allow-is-minimizable", "allow-is-closable",
       "allow-is-visible", "allow-is-enabled", "allow-title", "allow-current-monitor",
       "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors",
       "allow-cursor-position", "allow-theme", "allow-is-always-on-top", "allow-activity-name",
       "allow-scene-identifier", "allow-internal-toggle-maximize"});
}
// clang-format on

void add_dialog_group(PermissionCatalogue& catalogue) {
  PermissionManifest group;
  group.default_set = catalogue::permission_set("default", {"allow-message", "allow-save", "allow-open"});
  // "ask" and "confirm" are no commands of their own: the page-side prompts travel
  // as "message", so their permissions name that command.
  const std::pair<std::string_view, std::string_view> names[] = {
      {"ask", "message"}, {"confirm", "message"}, {"message", "message"}, {"open", "open"}, {"save", "save"},
  };
  // The rule is written out here because identifier and command differ: deny-ask, deny-confirm and
  // deny-message all deny the same message command.
  for (const auto& [name, command] : names) {
    const std::string id(name);
    group.permissions.insert("allow-" + id, catalogue::command_permission("allow-" + id, {command}, {}));
    group.permissions.insert("deny-" + id, catalogue::command_permission("deny-" + id, {}, {command}));
  }
  catalogue.insert("dialog", std::move(group));
}

// One opener scope entry: a map with the single key "url" holding the pattern text.
AclValue url_entry(std::string pattern) { return AclValue::Map{{"url", std::move(pattern)}}; }

void add_opener_group(PermissionCatalogue& catalogue) {
  PermissionManifest group;
  group.default_set =
      catalogue::permission_set("default", {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
  // allow-default-urls carries no commands, only an allow scope of four URL patterns, and it is in
  // the default set alongside allow-open-url.
  PermissionRecord urls;
  urls.identifier = "allow-default-urls";
  urls.scope.allow =
      std::vector<AclValue>{url_entry("mailto:*"), url_entry("tel:*"), url_entry("http://*"), url_entry("https://*")};
  group.permissions.insert(urls.identifier, urls);
  // open_path gets its pair of permissions but, unlike open_url and reveal_item_in_dir, is not in
  // the default set.
  for (const auto command : {"open_path", "open_url", "reveal_item_in_dir"}) {
    catalogue::add_allow_and_deny(group, command);
  }
  catalogue.insert("opener", std::move(group));
}

// The host road of large files: every command is the page's own, so all are allowed by default.
void add_vault_group(PermissionCatalogue& catalogue) {
  // All eleven vault commands are in the default set.
  add_command_group(
      catalogue, "vault",
      {"cancel", "create", "decrypt", "feed", "head", "picked", "preview", "progress", "read", "save", "text"},
      {"allow-picked", "allow-create", "allow-progress", "allow-save", "allow-text", "allow-read", "allow-head",
       "allow-decrypt", "allow-feed", "allow-cancel", "allow-preview"});
}

}  // namespace

// Fourteen keys in all: core, nine core: groups, dialog, fs, opener and vault, each added by its
// own builder.
PermissionCatalogue build_permission_catalogue() {
  PermissionCatalogue catalogue;
  add_core_groups(catalogue);
  add_dialog_group(catalogue);
  catalogue::add_fs_group(catalogue);
  add_opener_group(catalogue);
  add_vault_group(catalogue);
  return catalogue;
}

}  // namespace drevanto::acl
