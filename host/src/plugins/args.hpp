// Reading typed arguments out of a command's JSON payload, with the error
// texts the page sees when an argument is missing or of the wrong kind.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "plugins/command.hpp"

namespace drevanto::plugins {

// "invalid args `key` for command `command`: " + inner.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view inner);

// Names a JSON value the way a type mismatch reports it: "integer `42`",
// "string \"x\"", "boolean `true`", "null", "sequence", "map", ...
std::string describe_json_value(const nlohmann::json& value);

// "invalid type: <value>, expected <expected>".
std::string type_mismatch(const nlohmann::json& found, std::string_view expected);

// The text under `key`; `expected` names the kind in a type mismatch. Errors
// come already wrapped in the invalid-args text.
Result<std::string> string_arg(const CommandRequest& request, std::string_view key,
                               std::string_view expected = "a string");

// The JSON value under `key`, whatever its kind, or the invalid-args error of
// a bytes payload or a missing key.
Result<nlohmann::json> value_arg(const CommandRequest& request, std::string_view key);

// Optional members of an options object: absent or null give nothing; a
// value of another kind gives the bare type-mismatch text.
Result<std::optional<std::string>> optional_string_field(const nlohmann::json& object,
                                                         std::string_view field);
Result<bool> optional_bool_field(const nlohmann::json& object, std::string_view field);

}  // namespace drevanto::plugins
