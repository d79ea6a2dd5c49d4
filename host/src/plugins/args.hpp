// Reading typed arguments out of a command's JSON payload, with the error
// texts the page sees when an argument is missing or of the wrong kind.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/invoke.hpp"
#include "shell/result.hpp"

namespace drevanto::plugins {

// The command's own name: "save" for "plugin:dialog|save", "greet" for "greet".
std::string_view command_name(const shell::InvokeRequest& request);

// "invalid args `key` for command `command`: " + inner.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view inner);

// Names a JSON value the way a type mismatch reports it: "integer `42`",
// "string \"x\"", "boolean `true`", "null", "sequence", "map", ...
std::string describe_json_value(const nlohmann::json& value);

// "invalid type: <value>, expected <expected>".
std::string type_mismatch(const nlohmann::json& found, std::string_view expected);

// The JSON value under `key`, inside the request, or the invalid-args error of
// a bytes payload or a missing key (also when the payload is not an object).
shell::Result<const nlohmann::json*> value_arg(const shell::InvokeRequest& request, std::string_view key);

// The text under `key`; `expected` names the kind in a type mismatch. Errors
// come wrapped in the invalid-args text.
shell::Result<std::string> string_arg(const shell::InvokeRequest& request, std::string_view key,
                                      std::string_view expected = "a string");

// Optional members of an options object: absent or null give nothing (false);
// a value of another kind gives the bare type-mismatch text.
shell::Result<std::optional<std::string>> optional_string_field(const nlohmann::json& object, std::string_view field);
shell::Result<bool> optional_bool_field(const nlohmann::json& object, std::string_view field);

}  // namespace drevanto::plugins
