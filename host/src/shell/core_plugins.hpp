// The shell's core plug-ins, in the order path, event, window, webview, app,
// resources, image, menu. They answer the cheap commands that mean something
// here, on the main thread; any other granted command is "not found".
#pragma once

#include <string_view>
#include <vector>

#include "shell/plugin.hpp"

namespace drevanto::shell {

inline constexpr std::string_view shell_version = "0.1.0";

std::vector<Plugin> core_plugins();

}  // namespace drevanto::shell
