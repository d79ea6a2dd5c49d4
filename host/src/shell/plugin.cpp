/*
 * Builds plug-ins, keeps them in the order added and routes each command message. dispatch asks
 * the authority which route a command takes, then calls either the program's handler or the
 * plug-in's command. Each refusal is answered through the responder.
 */
#include "shell/plugin.hpp"

#include <glib.h>

#include <algorithm>

namespace drevanto::shell {

PluginBuilder& PluginBuilder::page_script(std::string script) {
  plugin_.page_script = std::move(script);
  return *this;
}

// A second command with the same name replaces the first.
PluginBuilder& PluginBuilder::command(std::string name, PluginCommand command) {
  plugin_.commands.insert_or_assign(std::move(name), std::move(command));
  return *this;
}

PluginBuilder& PluginBuilder::setup(PluginSetup setup) {
  plugin_.setup = std::move(setup);
  return *this;
}

PluginBuilder& PluginBuilder::teardown(PluginTeardown teardown) {
  plugin_.teardown = std::move(teardown);
  return *this;
}

// Moves the plug-in out, so afterwards the builder holds a moved-from plug-in and is not meant to
// build again.
Result<Plugin> PluginBuilder::build() {
  if (plugin_.name.empty() || std::ranges::find(core_plugin_names, plugin_.name) != core_plugin_names.end()) {
    return Result<Plugin>::failure("plugin name `" + plugin_.name + "` is reserved by the shell");
  }
  return std::move(plugin_);
}

// A linear search: with two plug-ins of one name, the first added wins. The pointer lasts only
// until the next add, which may reallocate the vector.
const Plugin* PluginRegistry::find(std::string_view name) const {
  const auto found = std::ranges::find(plugins_, name, &Plugin::name);
  return found == plugins_.end() ? nullptr : &*found;
}

bool PluginRegistry::has_plugin(std::string_view plugin) const { return find(plugin) != nullptr; }

bool PluginRegistry::has_command(std::string_view plugin, std::string_view command) const {
  const Plugin* found = find(plugin);
  return found && found->commands.contains(command);
}

void dispatch(const acl::PermissionAuthority& authority, const PluginRegistry& plugins, CommandHandler handler,
              InvokeRequest request, InvokeResponder responder) {
  const acl::CommandCheck check = acl::check_command(authority, request.command, request.caller, plugins);
  if (check.error) return responder(rejected(*check.error));

  if (check.route == acl::CommandCheck::Route::AppHandler) {
    // A null handler and a handler that does not know the command both give command_not_found.
    if (!handler || !handler(request, responder)) responder(rejected(acl::command_not_found(request.command)));
    return;
  }
  const Plugin* plugin = plugins.find(check.plugin);
  if (!plugin) return responder(rejected(acl::plugin_not_found(check.plugin)));
  const auto command = plugin->commands.find(check.command);
  if (command == plugin->commands.end()) return responder(rejected(acl::command_not_found(check.command)));
  // The grants the check found travel with the request to the command.
  request.grants = check.grants;
  try {
    command->second(std::move(request), std::move(responder));
  } catch (const std::exception& error) {
    // The command's responder was moved in and, unwound, has rejected already.
    g_warning("command %s failed: %s", check.command.c_str(), error.what());
  }
}

}  // namespace drevanto::shell
