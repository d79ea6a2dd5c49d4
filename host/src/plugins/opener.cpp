/*
 * Registers open_url, which checks the URL against the opener's URL scope and only then passes it
 * to the launcher, answering with the first error text or with nothing. The scope is read from the
 * app's authority during setup; while it is unset, and when there is no authority, every URL is
 * refused.
 */
#include "plugins/opener.hpp"

#include <gio/gio.h>

#include <memory>

#include "plugins/args.hpp"
#include "shell/acl/url_scope.hpp"
#include "shell/app.hpp"

namespace drevanto::plugins {

using shell::rejected;
using shell::resolved;

std::optional<std::string> launch_default_handler(const std::string& url) {
  g_autoptr(GError) error = nullptr;
  // On failure GIO fills error, and its message is copied before g_autoptr frees it.
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return std::nullopt;
  return std::string(error->message);
}

BlockingCommands opener_commands(UrlCheck check_url, UrlLauncher launch) {
  BlockingCommands commands;
  commands["open_url"] = [check_url = std::move(check_url), launch = std::move(launch)](shell::InvokeRequest& request) {
    auto url = string_arg(request, "url");
    if (!url.ok()) return rejected(url.error());
    if (auto refusal = check_url(url.value())) return rejected(*refusal);
    if (auto error = launch(url.value())) return rejected(*error);
    return resolved();
  };
  return commands;
}

shell::PluginBuilder opener_plugin(UrlLauncher launch, std::string page_script) {
  using Scope = std::shared_ptr<const acl::DecodedScope<acl::UrlEntry>>;
  // A shared pointer to the scope pointer, so that setup can fill in the scope after the check
  // lambda has been copied into the commands.
  auto scope = std::make_shared<Scope>();  // filled by setup, before any command runs
  auto check = [scope](const std::string& url) -> std::optional<std::string> {
    // Still empty: setup found no authority, so nothing is allowed.
    if (!*scope) return "Not allowed to open url " + url;
    return acl::check_open_url(**scope, url);
  };
  auto builder = plugin_on_workers("opener", opener_commands(check, std::move(launch)),
                                   [scope](shell::App& app) -> std::optional<std::string> {
                                     if (const auto& authority = app.context().authority) {
                                       *scope = authority->global_scope<acl::UrlEntry>("opener");
                                     }
                                     return std::nullopt;
                                   });
  builder.page_script(std::move(page_script));
  return builder;
}

}  // namespace drevanto::plugins
