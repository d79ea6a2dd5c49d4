#include "lib/greet.hpp"

#include "plugins/args.hpp"

namespace drevanto {

namespace {

// The name is taken as a borrowed text, hence the kind a type mismatch names.
constexpr std::string_view name_expected = "a borrowed string";

void greet(const shell::InvokeRequest& request, shell::InvokeResponder& responder) {
  auto name = plugins::string_arg(request, "name", name_expected);
  if (!name.ok()) return responder(shell::rejected(name.error()));
  responder(shell::resolved("Hello, " + name.value() + "! This greeting comes from the native side!"));
}

}  // namespace

bool handle_app_command(const shell::InvokeRequest& request, shell::InvokeResponder& responder) {
  if (request.command != "greet") return false;
  greet(request, responder);
  return true;
}

}  // namespace drevanto
