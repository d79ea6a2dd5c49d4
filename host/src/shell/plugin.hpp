// Plug-ins: named sets of commands with an optional page script and a setup
// step, the registry that holds them in order, and the dispatch of the page's
// command messages. Plain C++, no GTK.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/acl/authority.hpp"
#include "shell/invoke.hpp"
#include "shell/result.hpp"

namespace drevanto::shell {

class App;

// A plug-in command, called on the main thread; it may answer later, from any
// thread (long work goes to App::workers). State it needs is captured, and
// what it needs of the app is taken in its plug-in's setup.
using PluginCommand = std::function<void(InvokeRequest request, InvokeResponder responder)>;
// Runs once while the application is built; gives an error text on failure.
using PluginSetup = std::function<std::optional<std::string>(App& app)>;
// Runs once when the event loop has ended, just before the process exits; commands
// may still be running on the workers.
using PluginTeardown = std::function<void()>;
// Takes the program's own commands (those not beginning "plugin:"); returns
// false when it does not know the command. Stateless by design.
using CommandHandler = bool (*)(const InvokeRequest& request, InvokeResponder& responder);

struct Plugin {
  std::string name;
  std::optional<std::string> page_script;
  std::map<std::string, PluginCommand, std::less<>> commands;
  PluginSetup setup;
  PluginTeardown teardown;
};

// The shell's own plug-ins, in the order they are added; their names are reserved.
inline constexpr std::array<std::string_view, 8> core_plugin_names{"path", "event",     "window", "webview",
                                                                   "app",  "resources", "image",  "menu"};

class PluginBuilder {
 public:
  explicit PluginBuilder(std::string name) { plugin_.name = std::move(name); }
  PluginBuilder& page_script(std::string script);
  PluginBuilder& command(std::string name, PluginCommand command);
  PluginBuilder& setup(PluginSetup setup);
  PluginBuilder& teardown(PluginTeardown teardown);
  // Refuses a name that the shell reserves for itself.
  Result<Plugin> build();

 private:
  Plugin plugin_;
};

class PluginRegistry final : public acl::PluginDirectory {
 public:
  void add(Plugin plugin) { plugins_.push_back(std::move(plugin)); }
  const std::vector<Plugin>& plugins() const { return plugins_; }
  const Plugin* find(std::string_view name) const;

  bool has_plugin(std::string_view plugin) const override;
  bool has_command(std::string_view plugin, std::string_view command) const override;

 private:
  std::vector<Plugin> plugins_;
};

// Checks one command message with the authority, then runs it: the program's
// own handler, or the plug-in's command. `responder` is answered exactly once
// on every path, refusals included.
void dispatch(const acl::PermissionAuthority& authority, const PluginRegistry& plugins, CommandHandler handler,
              InvokeRequest request, InvokeResponder responder);

}  // namespace drevanto::shell
