// The opener plug-in: hands http, https, mailto and tel addresses to the
// desktop's default handler, within the opener's URL scope.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "plugins/blocking.hpp"

namespace drevanto::plugins {

// Each gives nothing when it went well, otherwise the error text.
using UrlCheck = std::function<std::optional<std::string>(const std::string& url)>;
using UrlLauncher = std::function<std::optional<std::string>(const std::string& url)>;

// The desktop's default handler for the URL's scheme (GIO).
std::optional<std::string> launch_default_handler(const std::string& url);

// Commands: open_url.
BlockingCommands opener_commands(UrlCheck check_url, UrlLauncher launch);

// The plug-in "opener" with its page script; its setup reads the opener's
// URL scope from the grants.
shell::PluginBuilder opener_plugin(UrlLauncher launch, std::string page_script);

}  // namespace drevanto::plugins
