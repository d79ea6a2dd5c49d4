/*
 * Runs the GTK and WebKit side of the shell. Builder::build initialises GTK, registers core
 * plug-ins before the added ones, makes the App, starts its web context and runs each plug-in's
 * setup. App::run creates the configured windows on the loop's first turn and exits the process
 * when the loop ends. windows_ is the shared list through which view and label lookups, page-end
 * reports and the destroy handler find a window.
 */
#include "shell/app.hpp"

#include <glib/gstdio.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/core_plugins.hpp"
#include "shell/downloads.hpp"
#include "shell/drag_drop_handler.hpp"
#include "shell/file_chooser.hpp"
#include "shell/invoke_transport.hpp"
#include "shell/page_scheme.hpp"
#include "shell/page_scheme_handler.hpp"

namespace drevanto::shell {
namespace {

// Page assets and the short file work of commands (the page sends eight write
// pieces at a time); dialogs hold no worker. More threads would only queue on
// the same disk; threads start only when needed.
constexpr int worker_threads = 8;

// The kept vaults' database and the staged saves (named after their files) are the
// user's alone: the folders are made 0700 before the engine makes them 0755, and made
// so again when an earlier run left them open.
void make_private(const char* folder) {
  // g_mkdir_with_parents gives 0700 only to folders it creates, so the chmod also closes a folder
  // left 0755 earlier; either failing only warns.
  if (g_mkdir_with_parents(folder, 0700) != 0 || g_chmod(folder, 0700) != 0) {
    g_warning("cannot make %s private to its user: %s", folder, g_strerror(errno));
  }
}

GObjectPtr<WebKitWebContext> create_web_context(const Config& config) {
  // Not ephemeral, and in a folder named by the identifier, so the page's
  // database and local storage outlive the process.
  g_autofree gchar* data_dir = g_build_filename(g_get_user_data_dir(), config.identifier.c_str(), nullptr);
  g_autofree gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), config.identifier.c_str(), nullptr);
  make_private(data_dir);
  make_private(cache_dir);
  GObjectPtr<WebKitWebsiteDataManager> data(
      webkit_website_data_manager_new("base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr));
  return GObjectPtr<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(data.get()));
}

void set_window_icon(GtkWindow* window, const Icon& icon) {
  // The buffer must hold width times height times four bytes, one 8-bit RGBA pixel each. A 2×2
  // icon needs 16 bytes; any other size, or none, leaves the window's icon unset.
  if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4 || icon.rgba.empty()) return;
  // The icon's bytes are constant data of the program, so the pixbuf may borrow them.
  g_autoptr(GBytes) bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  GObjectPtr<GdkPixbuf> pixbuf(
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
  gtk_window_set_icon(window, pixbuf.get());
}

void apply_window_settings(GtkWindow* window, const WindowConfig& config) {
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(config.width), static_cast<int>(config.height));
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_deletable(window, config.closable);
  gtk_window_set_accept_focus(window, config.focusable);
  gtk_window_set_focus_on_map(window, config.focus);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_keep_below(window, config.always_on_bottom);
  gtk_window_set_position(window, config.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  if (config.maximized) gtk_window_maximize(window);
  if (config.fullscreen) gtk_window_fullscreen(window);
  if (config.visible_on_all_workspaces) gtk_window_stick(window);
}

GObjectPtr<WebKitSettings> web_settings(const WindowConfig& config) {
  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_javascript(settings.get(), !config.javascript_disabled);
  webkit_settings_set_enable_developer_extras(settings.get(), config.devtools.value_or(false));
  return settings;
}

std::string page_address(std::string_view url) {
  // A leading slash is dropped so the address gets exactly one: "/index.html" and "index.html"
  // both give the origin followed by "/index.html".
  std::string address(page_origin);
  address += '/';
  address += url.starts_with('/') ? url.substr(1) : url;
  return address;
}

bool is_editing_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return true;
    default:
      return false;
  }
}

// Keeps the editing entries of a menu, with a separator only between two of them.
void keep_editing_items(WebKitContextMenu* menu) {
  // Items are collected and removed after the walk, so the list being walked is not changed under
  // it.
  std::vector<WebKitContextMenuItem*> dropped;
  bool after_entry = false;
  WebKitContextMenuItem* pending_separator = nullptr;
  for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
    auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
    if (webkit_context_menu_item_is_separator(entry)) {
      // A separator before any kept entry, or after one already pending, is dropped; the first one
      // after an entry waits for a later editing entry to keep it. Copy, separator, separator,
      // Paste, separator becomes Copy, separator, Paste.
      if (!after_entry || pending_separator) {
        dropped.push_back(entry);
      } else {
        pending_separator = entry;
      }
    } else if (is_editing_action(webkit_context_menu_item_get_stock_action(entry))) {
      after_entry = true;
      pending_separator = nullptr;
    } else {
      dropped.push_back(entry);
    }
  }
  // A separator still pending at the end has no entry after it.
  if (pending_separator) dropped.push_back(pending_separator);
  for (auto* entry : dropped) webkit_context_menu_remove(menu, entry);
}

// The engine's own menu offers Back, Forward and Reload, which would throw
// away what the user typed; the page has its own menu. Only editable fields
// keep a menu, with the editing entries alone.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
  // Returning TRUE stops the menu from being shown, so a click outside an editable field shows
  // none.
  if (!webkit_hit_test_result_context_is_editable(hit)) return TRUE;
  keep_editing_items(menu);
  // A field whose menu held no editing entries gets no menu, not an empty one.
  return webkit_context_menu_get_n_items(menu) == 0;
}

}  // namespace

App::App(Context context, PluginRegistry plugins, CommandHandler handler, AppHooks hooks)
    : context_(std::move(context)),
      plugins_(std::move(plugins)),
      handler_(handler),
      hooks_(std::move(hooks)),
      workers_(worker_threads) {}

App::~App() = default;

const Window* App::window(std::string_view label) const {
  for (const auto& window : windows_) {
    if (window.label == label) return &window;
  }
  return nullptr;
}

const Window* App::window_of(const WebKitWebView* view) const {
  for (const auto& window : windows_) {
    if (window.web_view == view) return &window;
  }
  return nullptr;
}

void App::report_drag_drop(const DragDropEvent& event) const {
  for (const auto& listener : drag_drop_listeners_) {
    // Each listener is guarded, so one that throws is logged and the rest still get the event.
    try {
      listener(event);
    } catch (const std::exception& error) {
      g_warning("drop listener failed: %s", error.what());
    }
  }
}

void App::dispatch(InvokeRequest request, InvokeResponder responder) {
  // Hands the request on with the context's authority, the plug-in registry and the program's
  // command handler.
  shell::dispatch(*context_.authority, plugins_, handler_, std::move(request), std::move(responder));
}

Result<void> App::start() {
  // The web context must exist before any window, since create_window builds each view on it; run
  // makes windows only after build has called start.
  web_context_ = create_web_context(context_.config);
  if (!web_context_) return Result<void>::failure("cannot create the web context");
  // The page scheme, invoke transport and download routing are set on the context before the hook,
  // so the hook sees them in place.
  register_page_scheme(*this, web_context_.get());
  attach_invoke_transport(*this, web_context_.get());
  route_downloads(*this, web_context_.get());
  if (hooks_.web_context_created) hooks_.web_context_created(web_context_.get());
  return {};
}

void App::report_page_end(WebKitWebView* view) {
  const Window* window = window_of(view);
  if (!window) return;
  // Files picked for this window are forgotten when its page ends, so a new page (after a load, a
  // crash or closing) starts with none.
  picks_.drop_all_of(window->label);
  for (const auto& listener : page_end_listeners_) listener(*window);
}

void App::pick_files(const std::string& window, const FilePickRequest& request,
                     Completion<std::vector<std::string>> done) {
  // Without a chooser the request completes at once with no paths.
  if (!file_chooser_) return done({});
  file_chooser_(request, Completion<std::vector<std::string>>(
                             [this, window, done = std::move(done)](std::vector<std::string> paths) mutable {
                               // A window that closed meanwhile keeps nothing.
                               if (!paths.empty() && this->window(window)) picks_.add(window, paths);
                               // The caller gets the paths even when the window closed and they
                               // were not kept.
                               done(std::move(paths));
                             }));
}

void App::reload_after_web_process_end(WebKitWebView* view, WebKitWebProcessTerminationReason reason) {
  // First, so that what the page held open (descriptors among it) is free for the new web process.
  report_page_end(view);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // asked for, not a failure
  const Window* window = window_of(view);
  // The window is looked up again after report_page_end. A view with no window is logged as "?"
  // and still reloaded, but no reload listener runs.
  g_warning("the web process of window %s ended (%s); reloading its page", window ? window->label.c_str() : "?",
            reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory" : "crashed");
  webkit_web_view_reload(view);
  if (!window) return;
  for (const auto& listener : page_reload_listeners_) listener(*window);
}

void App::add_page_scripts(WebKitUserContentManager* content) const {
  // Each script runs at document start in every frame, before the page's own code; the text is
  // copied to get a terminated string.
  const auto add = [content](std::string_view source) {
    const std::string text(source);
    WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  if (context_.config.app.with_global_bridge) {
    for (const auto script : context_.global_bridge_scripts) add(script);
  }
  for (const auto& plugin : plugins_.plugins()) {
    if (plugin.page_script) add(*plugin.page_script);
  }
}

Result<void> App::create_window(const WindowConfig& config) {
  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  GObjectPtr<WebKitSettings> settings = web_settings(config);
  // The web view starts floating; the window's container takes that reference.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(), "user-content-manager", content.get(), "settings",
      settings.get(), "is-ephemeral", FALSE, "is-controlled-by-automation", hooks_.controlled_by_automation, nullptr));
  if (!view) return Result<void>::failure("cannot create the web view of window " + config.label);
  // The transport is attached and page scripts are added before the first load, so the page's
  // first document already has them.
  attach_invoke_transport(*this, view, content.get());
  add_page_scripts(content.get());
  if (config.drag_drop_enabled) take_file_drops(*this, view);
  answer_file_choosers(*this, view);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                     // A committed load means the previous page is gone, so it counts as a page
                     // end, even on the window's first load.
                     if (event == WEBKIT_LOAD_COMMITTED) static_cast<App*>(data)->report_page_end(view);
                   }),
                   this);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
                     static_cast<App*>(data)->reload_after_web_process_end(view, reason);
                   }),
                   this);

  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  apply_window_settings(window, config);
  // Every window gets the context's default icon; a malformed one is skipped.
  set_window_icon(window, context_.default_window_icon);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Closing the last window ends the loop.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                     auto& app = *static_cast<App*>(data);
                     auto& windows = app.windows_;
                     for (const auto& w : windows) {
                       if (GTK_WIDGET(w.window) == widget) {
                         // The page end is reported before the window leaves windows_, because
                         // report_page_end finds the window through that list.
                         app.report_page_end(w.web_view);
                         break;
                       }
                     }
                     std::erase_if(windows, [widget](const Window& w) { return GTK_WIDGET(w.window) == widget; });
                     if (windows.empty()) gtk_main_quit();
                   }),
                   this);
  // The window is listed before the load starts, so load-changed and the hook can find it through
  // window_of.
  windows_.push_back({config.label, window, view});

  // The hook runs before the first load, so it can still change the view.
  if (hooks_.web_view_created) hooks_.web_view_created(*this, view);
  webkit_web_view_load_uri(view, page_address(config.url).c_str());
  if (config.visible) gtk_widget_show_all(GTK_WIDGET(window));
  return {};
}

void App::run() {
  // Windows are created on the loop's first turn.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto& app = *static_cast<App*>(data);
        for (const auto& config : app.context_.config.app.windows) {
          if (!config.create) continue;
          if (const auto created = app.create_window(config); !created.ok()) {
            std::fprintf(stderr, "Failed to setup app: %s\n", created.error().c_str());
            // A window that fails to build ends the whole process with status 101.
            std::exit(101);
          }
        }
        // If no window was created the loop ends at once, since no destroy handler will ever quit
        // it.
        if (app.windows_.empty()) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  gtk_main();
  // Teardown runs in registry order once the loop ends, core plug-ins first. The process then
  // exits with 0, so run never returns.
  for (const auto& plugin : plugins_.plugins()) {
    if (plugin.teardown) plugin.teardown();
  }
  std::exit(0);
}

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = handler;
  return *this;
}

Builder& Builder::hooks(AppHooks hooks) {
  hooks_ = std::move(hooks);
  return *this;
}

Result<std::unique_ptr<App>> Builder::build(Context context) && {
  using Built = Result<std::unique_ptr<App>>;
  // No GTK application identifier: the shell runs a plain GTK loop.
  g_set_prgname(context.config.product_name.c_str());
  // Without a display GTK cannot start, and the failure is returned before any plug-in or App
  // exists.
  if (!gtk_init_check(nullptr, nullptr)) return Built::failure("cannot initialise GTK: no display available");

  PluginRegistry registry;
  // Core plug-ins are added first, so they lead in registry order for setup, scripts and teardown.
  for (auto& plugin : core_plugins()) registry.add(std::move(plugin));
  for (auto& plugin : plugins_) registry.add(std::move(plugin));

  std::unique_ptr<App> app(new App(std::move(context), std::move(registry), handler_, std::move(hooks_)));
  if (const auto started = app->start(); !started.ok()) return Built::failure(started.error());
  for (const auto& plugin : app->plugins_.plugins()) {
    if (!plugin.setup) continue;
    // Setups run in registry order after start, so they find the web context; the first failure
    // stops the build and drops the App.
    if (const auto error = plugin.setup(*app)) return Built::failure("plugin " + plugin.name + ": " + *error);
  }
  return std::move(app);
}

}  // namespace drevanto::shell
