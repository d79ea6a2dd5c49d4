#include "plugins/opener.hpp"

#include <gio/gio.h>

#include "plugins/args.hpp"

namespace drevanto::plugins {

std::optional<std::string> launch_default_handler(const std::string& url) {
  g_autoptr(GError) error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return std::nullopt;
  return std::string(error->message);
}

std::unique_ptr<Plugin> make_opener_plugin(UrlCheck check_url, UrlLauncher launch,
                                           std::string page_script) {
  Plugin::CommandTable commands;
  commands["open_url"] = [check_url = std::move(check_url),
                          launch = std::move(launch)](CommandRequest& request) {
    const auto url = string_arg(request, "url");
    if (!url.ok()) return Reply::failure(url.error());
    if (auto refusal = check_url(url.value())) return Reply::failure(*refusal);
    if (auto failure = launch(url.value())) return Reply::failure(*failure);
    return Reply::success();
  };
  return std::make_unique<Plugin>("opener", std::move(page_script), std::move(commands));
}

}  // namespace drevanto::plugins
