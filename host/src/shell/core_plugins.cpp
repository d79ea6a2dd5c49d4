/*
 * Builds the shell's core plug-ins in the order of core_plugin_names: window and app get commands,
 * and every other name becomes a plug-in with only its name. Each of those two plug-ins creates
 * one shared slot that its setup fills with the App and its commands read, so a command must not
 * run before that setup. Every command answers synchronously through its responder, and window
 * commands first look up the caller's window by its label.
 */
#include "shell/core_plugins.hpp"

#include <functional>
#include <memory>

#include "shell/app.hpp"

namespace drevanto::shell {

namespace {

using nlohmann::json;
// The app a core plug-in answers about, set by its setup before any command.
using AppSlot = std::shared_ptr<const App*>;

// A plug-in whose commands answer at once, on the main thread.
Plugin answering_plugin(std::string name, AppSlot app) {
  Plugin plugin{std::move(name), {}, {}, {}};
  plugin.setup = [app](App& built) -> std::optional<std::string> {
    *app = &built;
    return std::nullopt;
  };
  return plugin;
}

PluginCommand answering(AppSlot app, std::function<json(const App&)> answer) {
  return [app, answer = std::move(answer)](InvokeRequest, InvokeResponder responder) {
    // The request's arguments are ignored; the answer depends only on the app.
    responder(resolved(answer(**app)));
  };
}

// A command about the caller's window; refused when it has none.
PluginCommand about_window(AppSlot app, std::function<json(GtkWindow*)> answer) {
  return [app, answer = std::move(answer)](InvokeRequest request, InvokeResponder responder) {
    const Window* window = (*app)->window(request.caller.window);
    // The rejection message names the label that was not found.
    if (!window) return responder(rejected("window not found: " + request.caller.window));
    responder(resolved(answer(window->window)));
  };
}

bool has_state(GtkWindow* window, GdkWindowState state) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  // A window that is not yet realized has no GdkWindow and so reports no state.
  return surface && (gdk_window_get_state(surface) & state) != 0;
}

Plugin window_plugin() {
  auto app = std::make_shared<const App*>(nullptr);
  Plugin plugin = answering_plugin("window", app);
  plugin.commands["title"] = about_window(app, [](GtkWindow* window) {
    const char* title = gtk_window_get_title(window);
    return json(title ? title : "");
  });
  plugin.commands["inner_size"] = about_window(app, [](GtkWindow* window) {
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    // GTK gives the logical size, and scaling turns it into device pixels, so 800 by 600 at scale
    // 2 answers 1600 by 1200.
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    return json{{"width", width * scale}, {"height", height * scale}};
  });
  plugin.commands["is_maximized"] =
      about_window(app, [](GtkWindow* window) { return json(gtk_window_is_maximized(window) != FALSE); });
  plugin.commands["is_fullscreen"] =
      about_window(app, [](GtkWindow* window) { return json(has_state(window, GDK_WINDOW_STATE_FULLSCREEN)); });
  return plugin;
}

Plugin app_plugin() {
  auto app = std::make_shared<const App*>(nullptr);
  Plugin plugin = answering_plugin("app", app);
  plugin.commands["name"] = answering(app, [](const App& a) { return json(a.context().package_info.name); });
  // The name comes from the package info, but the version comes from the configuration.
  plugin.commands["version"] = answering(app, [](const App& a) { return json(a.context().config.version); });
  plugin.commands["identifier"] = answering(app, [](const App& a) { return json(a.context().config.identifier); });
  plugin.commands["shell_version"] = answering(app, [](const App&) { return json(shell_version); });
  return plugin;
}

}  // namespace

std::vector<Plugin> core_plugins() {
  std::vector<Plugin> plugins;
  for (const auto name : core_plugin_names) {
    if (name == "window") {
      plugins.push_back(window_plugin());
    } else if (name == "app") {
      plugins.push_back(app_plugin());
    } else {
      // This is a plug-in with only its name and no commands of its own.
      plugins.push_back(Plugin{std::string(name), {}, {}, {}});
    }
  }
  return plugins;
}

}  // namespace drevanto::shell
