// The program's own command handler: every command the page sends without
// the "plugin:" prefix comes here, on the main thread.
#pragma once

#include "shell/invoke.hpp"

namespace drevanto {

// Takes `greet` and answers it, with the greeting or the invalid-args text;
// gives false for every other name, so the shell answers "not found".
bool handle_app_command(const shell::InvokeRequest& request, shell::InvokeResponder& responder);

}  // namespace drevanto
