// The opener plug-in: hands http, https, mailto and tel addresses to the
// desktop's default handler, within the opener's URL scope.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "plugins/plugin.hpp"
#include "plugins/scope.hpp"

namespace drevanto::plugins {

// Opens a URL; gives nothing on success, otherwise the error text.
using UrlLauncher = std::function<std::optional<std::string>(const std::string& url)>;

// The desktop's default handler for the URL's scheme (GIO).
std::optional<std::string> launch_default_handler(const std::string& url);

// Commands: open_url.
std::unique_ptr<Plugin> make_opener_plugin(UrlCheck check_url, UrlLauncher launch,
                                           std::string page_script);

}  // namespace drevanto::plugins
