// The permission authority: decides, for each window and command, whether the
// page may run a plug-in command, and which scopes apply. Plain C++, no GTK.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace drevanto::acl {

// Where a command message comes from.
struct Caller {
  std::string window;   // label of the calling window, e.g. "main"
  std::string webview;  // label of the calling web view
  bool local = true;    // true when the page is served from the app's own scheme
  std::string url;      // address of the calling page
};

// What the shell knows about the plug-ins registered in this run.
class PluginDirectory {
 public:
  virtual ~PluginDirectory() = default;
  virtual bool has_plugin(std::string_view plugin) const = 0;
  virtual bool has_command(std::string_view plugin, std::string_view command) const = 0;
};

// The outcome of checking one command text before it is dispatched.
struct CommandCheck {
  enum class Route { Plugin, AppHandler };
  Route route = Route::Plugin;
  std::string plugin;               // plug-in name, for Route::Plugin
  std::string command;              // command name within the plug-in (or the app command)
  std::optional<std::string> error; // refusal text sent to the page; empty when allowed
};

class PermissionAuthority;

// Builds the authority of this program: the catalogue and the grants of "main".
std::unique_ptr<PermissionAuthority> build_permission_authority();

// Checks a command text sent by the page, with the exact refusal texts.
CommandCheck check_command(const PermissionAuthority& authority, std::string_view command_text,
                           const Caller& caller, const PluginDirectory& plugins);

}  // namespace drevanto::acl
