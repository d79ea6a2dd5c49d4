/*
 * Builds the shell's core plug-ins, each with an empty second constructor argument and a command
 * table. Only "window" and "app" get commands; the rest have empty tables. App commands answer
 * copies of the identity strings taken at build time. Window commands keep a reference to the
 * WindowState and query it on every call.
 */
#include "plugins/core.hpp"

namespace drevanto::plugins {

namespace {

// A command that answers one value computed at call time.
template <class F>
Plugin::Handler answering(F compute) {
  // The request is ignored; whatever compute returns becomes the success value.
  return [compute = std::move(compute)](CommandRequest&) { return Reply::success(compute()); };
}

Plugin::CommandTable app_commands(AppIdentity identity) {
  Plugin::CommandTable commands;
  // Each string is copied into its lambda, so the commands do not depend on `identity` after this
  // returns.
  commands["name"] = answering([v = identity.name] { return v; });
  commands["version"] = answering([v = identity.version] { return v; });
  commands["identifier"] = answering([v = identity.identifier] { return v; });
  commands["shell_version"] = answering([v = identity.shell_version] { return v; });
  return commands;
}

Plugin::CommandTable window_commands(WindowState& window) {
  Plugin::CommandTable commands;
  commands["title"] = answering([&window] { return window.title(); });
  commands["inner_size"] = answering([&window] {
    const auto size = window.inner_size();
    // A size of 800 by 600 is answered as {"width":800,"height":600}.
    return nlohmann::json{{"width", size.width}, {"height", size.height}};
  });
  commands["is_maximized"] = answering([&window] { return window.is_maximized(); });
  commands["is_fullscreen"] = answering([&window] { return window.is_fullscreen(); });
  return commands;
}

}  // namespace

std::vector<std::unique_ptr<Plugin>> make_core_plugins(AppIdentity identity, WindowState& window) {
  std::vector<std::unique_ptr<Plugin>> plugins;
  // The default empty table registers a plug-in that has no commands of its own.
  auto add = [&plugins](const char* name, Plugin::CommandTable commands = {}) {
    plugins.push_back(std::make_unique<Plugin>(name, "", std::move(commands)));
  };
  add("path");
  add("event");
  add("window", window_commands(window));
  add("webview");
  add("app", app_commands(std::move(identity)));
  add("resources");
  add("image");
  add("menu");
  return plugins;
}

}  // namespace drevanto::plugins
