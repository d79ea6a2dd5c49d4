// The page scripts the host injects, compiled in from host/src/scripts/*.js.
#pragma once

#include <array>
#include <string_view>

namespace drevanto::scripts {

// The internal bridge object; injected first, in every frame.
extern const std::string_view internals;
// The invoke relay, in a script world of its own; "@BRIDGE_TOKEN@" in it
// stands for the run's bridge token.
extern const std::string_view invoke_relay;
// The global bridge object and its modules dialog, fs and opener.
extern const std::string_view global_bridge;
extern const std::string_view global_dialog;
extern const std::string_view global_fs;
extern const std::string_view global_opener;
// The opener plug-in's link script and the dialog plug-in's alert script.
extern const std::string_view link;
extern const std::string_view alert;

// The four global bridge scripts, in the order they are injected.
inline std::array<std::string_view, 4> global_bridge_scripts() {
  return {global_bridge, global_dialog, global_fs, global_opener};
}

}  // namespace drevanto::scripts
