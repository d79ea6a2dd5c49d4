#include "lib/greet.hpp"

#include "plugins/args.hpp"

namespace drevanto {

namespace {

// Takes a borrowed text, hence the kind named in a type mismatch.
constexpr std::string_view kNameExpected = "a borrowed string";

plugins::Reply greet(const plugins::CommandRequest& request) {
  const auto name = plugins::string_arg(request, "name", kNameExpected);
  if (!name.ok()) return plugins::Reply::failure(name.error());
  return plugins::Reply::success("Hello, " + name.value() +
                                 "! This greeting comes from the native side!");
}

}  // namespace

std::optional<plugins::Reply> handle_app_command(const plugins::CommandRequest& request) {
  if (request.name == "greet") return greet(request);
  return std::nullopt;
}

}  // namespace drevanto
