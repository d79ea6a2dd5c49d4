#include "plugins/args.hpp"

namespace drevanto::plugins {

using nlohmann::json;
using shell::Result;

std::string_view command_name(const shell::InvokeRequest& request) {
  std::string_view text = request.command;
  if (!text.starts_with("plugin:")) return text;
  const auto bar = text.find('|');
  return bar == std::string_view::npos ? std::string_view() : text.substr(bar + 1);
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view inner) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(inner);
  return text;
}

std::string describe_json_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string type_mismatch(const json& found, std::string_view expected) {
  std::string text = "invalid type: " + describe_json_value(found) + ", expected ";
  text.append(expected);
  return text;
}

Result<json> value_arg(const shell::InvokeRequest& request, std::string_view key) {
  const std::string command(command_name(request));
  const json* args = request.json_body();
  if (!args) {
    return Result<json>::failure(invalid_args(command, key,
                                              "command " + command + " expected a value for key " + std::string(key) +
                                                  " but the IPC call used a bytes payload"));
  }
  if (!args->is_object() || !args->contains(key)) {
    return Result<json>::failure(
        invalid_args(command, key, "command " + command + " missing required key " + std::string(key)));
  }
  return args->at(std::string(key));
}

Result<std::string> string_arg(const shell::InvokeRequest& request, std::string_view key, std::string_view expected) {
  auto value = value_arg(request, key);
  if (!value.ok()) return Result<std::string>::failure(value.error());
  if (!value.value().is_string()) {
    return Result<std::string>::failure(
        invalid_args(command_name(request), key, type_mismatch(value.value(), expected)));
  }
  return value.value().get<std::string>();
}

Result<std::optional<std::string>> optional_string_field(const json& object, std::string_view field) {
  using R = Result<std::optional<std::string>>;
  const auto found = object.find(field);
  if (found == object.end() || found->is_null()) return R(std::nullopt);
  if (!found->is_string()) return R::failure(type_mismatch(*found, "a string"));
  return R(found->get<std::string>());
}

Result<bool> optional_bool_field(const json& object, std::string_view field) {
  const auto found = object.find(field);
  if (found == object.end() || found->is_null()) return false;
  if (!found->is_boolean()) return Result<bool>::failure(type_mismatch(*found, "a boolean"));
  return found->get<bool>();
}

}  // namespace drevanto::plugins
