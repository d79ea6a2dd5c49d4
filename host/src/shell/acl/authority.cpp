// Interim authority: allows no plug-in command until the catalogue and grants exist.
#include "authority.hpp"

namespace drevanto::acl {

class PermissionAuthority {};

std::unique_ptr<PermissionAuthority> build_permission_authority() {
  return std::make_unique<PermissionAuthority>();
}

CommandCheck check_command(const PermissionAuthority&, std::string_view command_text, const Caller&,
                           const PluginDirectory&) {
  CommandCheck check;
  constexpr std::string_view prefix = "plugin:";
  if (!command_text.starts_with(prefix)) {
    check.route = CommandCheck::Route::AppHandler;
    check.command = std::string(command_text);
    return check;
  }
  const auto rest = command_text.substr(prefix.size());
  const auto bar = rest.find('|');
  check.plugin = std::string(rest.substr(0, bar));
  check.command = bar == std::string_view::npos ? std::string() : std::string(rest.substr(bar + 1));
  check.error = "Command " + std::string(command_text) + " not allowed by ACL";
  return check;
}

}  // namespace drevanto::acl
