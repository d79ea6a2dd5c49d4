// The program's own command handler: every command the page sends without
// the "plugin:" prefix comes here, on the main thread.
#pragma once

#include <optional>

#include "plugins/command.hpp"

namespace drevanto {

// Gives the reply when `request` names one of the program's own commands
// (only `greet`); gives nothing when the name is not ours, so the shell can
// answer "Command <name> not found".
std::optional<plugins::Reply> handle_app_command(const plugins::CommandRequest& request);

}  // namespace drevanto
