/*
 * Reads typed arguments out of an invoke request's JSON body and builds the error texts the page
 * gets when one is missing or of the wrong kind. value_arg finds a key under the name that
 * command_name gives. string_arg builds on value_arg. The two optional field readers work on an
 * options object the caller already holds. Each mismatch message is type_mismatch, which names the
 * value through describe_json_value, and is wrapped in invalid_args wherever a key and command are
 * known.
 */
#include "plugins/args.hpp"

#include "shell/json_input.hpp"

namespace drevanto::plugins {

using nlohmann::json;
using shell::Result;

std::string_view command_name(const shell::InvokeRequest& request) {
  std::string_view text = request.command;
  if (!text.starts_with("plugin:")) return text;
  const auto bar = text.find('|');
  // A name with the "plugin:" prefix but no bar gives an empty view, not the whole text;
  // "plugin:dialog|save" gives "save".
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
    case json::value_t::string: {
      // A long text is cut, so a mismatch never echoes a whole payload.
      const auto& text = value.get_ref<const std::string&>();
      // Only strings longer than shell::max_echo_bytes are swapped for shell::echo_excerpt's cut.
      // dump with error_handler_t::replace replaces invalid UTF-8 instead of throwing.
      const json shown = text.size() > shell::max_echo_bytes ? json(shell::echo_excerpt(text)) : value;
      return "string " + shown.dump(-1, ' ', false, json::error_handler_t::replace);
    }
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

Result<const json*> value_arg(const shell::InvokeRequest& request, std::string_view key) {
  // Copied into a std::string because it is concatenated into the messages below.
  const std::string command(command_name(request));
  const json* args = request.json_body();
  // A null body means the page sent raw bytes, so there is no key to look up.
  if (!args) {
    return Result<const json*>::failure(invalid_args(command, key,
                                                     "command " + command + " expected a value for key " +
                                                         std::string(key) + " but the IPC call used a bytes payload"));
  }
  // A body that is an array, number or string is reported as a missing key rather than a type
  // mismatch.
  const auto found = args->is_object() ? args->find(key) : args->end();
  if (found == args->end()) {
    return Result<const json*>::failure(
        invalid_args(command, key, "command " + command + " missing required key " + std::string(key)));
  }
  // Points into the request's own JSON, so it stays valid only while the request does.
  return &*found;
}

Result<std::string> string_arg(const shell::InvokeRequest& request, std::string_view key, std::string_view expected) {
  auto value = value_arg(request, key);
  // value_arg's error is already wrapped in the invalid-args text, so it is passed on unchanged.
  if (!value.ok()) return Result<std::string>::failure(value.error());
  const json& found = *value.value();
  if (!found.is_string()) {
    return Result<std::string>::failure(invalid_args(command_name(request), key, type_mismatch(found, expected)));
  }
  return found.get<std::string>();
}

Result<std::optional<std::string>> optional_string_field(const json& object, std::string_view field) {
  using R = Result<std::optional<std::string>>;
  const auto found = object.find(field);
  // Absent and explicit null are treated alike: {"title": null} gives no title.
  if (found == object.end() || found->is_null()) return R(std::nullopt);
  if (!found->is_string()) return R::failure(type_mismatch(*found, "a string"));
  return R(found->get<std::string>());
}

Result<bool> optional_bool_field(const json& object, std::string_view field) {
  const auto found = object.find(field);
  // Absent or null reads as false, so callers need no separate flag for presence.
  if (found == object.end() || found->is_null()) return false;
  if (!found->is_boolean()) return Result<bool>::failure(type_mismatch(*found, "a boolean"));
  return found->get<bool>();
}

}  // namespace drevanto::plugins
