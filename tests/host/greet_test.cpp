/*
 * Checks the program's own "greet" command as handled by handle_app_command. A parameterized suite
 * sends JSON payloads and expects either the greeting or an exact invalid-args text. Separate
 * tests cover a raw byte payload and exact matching of the command name. The answer helper
 * collects the reply through a responder and returns nothing when the handler does not take the
 * command.
 */
#include <gtest/gtest.h>

#include "lib/greet.hpp"
#include "plugin_test_support.hpp"
#include "shell/plugin.hpp"

namespace drevanto {
namespace {

using nlohmann::json;
using plugins::testing::json_request;
using plugins::testing::raw_request;

// Suffix placed after the name, so "Ada" is expected to give "Hello, Ada! This greeting comes from
// the native side!".
constexpr const char* closing = "! This greeting comes from the native side!";

// The handler's answer, or nothing when it did not take the command.
std::optional<shell::InvokeReply> answer(const shell::InvokeRequest& request) {
  std::optional<shell::InvokeReply> reply;
  // The callback stores the reply by reference, so it must run before answer returns; the check
  // below asserts that it does.
  shell::InvokeResponder responder([&reply](shell::InvokeReply sent) { reply = std::move(sent); });
  // A false result means the command was not taken, which callers see as nullopt rather than as an
  // error reply.
  if (!handle_app_command(request, responder)) return std::nullopt;
  EXPECT_TRUE(responder.answered()) << "a taken command is answered at once";
  return reply;
}

struct GreetCase {
  const char* label;
  json args;
  const char* expected_name;  // greeting for this name; null when an error is expected
  // Compared verbatim with the reply's error, and read only when expected_name is null.
  const char* expected_error;
};

class GreetCases : public ::testing::TestWithParam<GreetCase> {};

TEST_P(GreetCases, AnswersTheGreetingOrTheInvalidArgsText) {
  const auto& c = GetParam();
  const auto reply = answer(json_request("greet", c.args));
  ASSERT_TRUE(reply.has_value());
  if (c.expected_name) {
    ASSERT_TRUE(reply->ok) << reply->error;
    // The value is a JSON string, so an empty name is expected to give "Hello, ! This greeting
    // comes from the native side!".
    EXPECT_EQ(reply->value, json(std::string("Hello, ") + c.expected_name + closing));
  } else {
    ASSERT_FALSE(reply->ok);
    EXPECT_EQ(reply->error, c.expected_error);
  }
}

// The cases show the name passed through unchanged: no trimming and no escaping. Extra keys are
// ignored and key lookup is case-sensitive. A payload that is not an object reports the key as
// missing, and a wrong type names the type and its value. The label becomes the test name.
INSTANTIATE_TEST_SUITE_P(
    Greet, GreetCases,
    ::testing::Values(GreetCase{"name", {{"name", "Ada"}}, "Ada", nullptr},
                      GreetCase{"empty", {{"name", ""}}, "", nullptr},
                      GreetCase{
                          "markup_and_quotes", {{"name", "<b>\"O'Neil\"</b> & co"}}, "<b>\"O'Neil\"</b> & co", nullptr},
                      GreetCase{"untrimmed", {{"name", "  Ada \n"}}, "  Ada \n", nullptr},
                      GreetCase{"extra_keys", {{"name", "Ada"}, {"other", 1}, {"Name", "x"}}, "Ada", nullptr},
                      GreetCase{"missing", json::object(), nullptr,
                                "invalid args `name` for command `greet`: command greet missing required key name"},
                      GreetCase{"wrong_case_key",
                                {{"Name", "Ada"}},
                                nullptr,
                                "invalid args `name` for command `greet`: command greet missing required key name"},
                      GreetCase{"not_an_object", json::array({"Ada"}), nullptr,
                                "invalid args `name` for command `greet`: command greet missing required key name"},
                      GreetCase{"a_string_payload", json("Ada"), nullptr,
                                "invalid args `name` for command `greet`: command greet missing required key name"},
                      GreetCase{"integer",
                                {{"name", 42}},
                                nullptr,
                                "invalid args `name` for command `greet`: invalid type: integer `42`, expected a "
                                "borrowed string"},
                      GreetCase{"float",
                                {{"name", 1.5}},
                                nullptr,
                                "invalid args `name` for command `greet`: invalid type: floating point `1.5`, "
                                "expected a borrowed string"},
                      GreetCase{"null",
                                {{"name", nullptr}},
                                nullptr,
                                "invalid args `name` for command `greet`: invalid type: null, expected a borrowed "
                                "string"},
                      GreetCase{"boolean",
                                {{"name", true}},
                                nullptr,
                                "invalid args `name` for command `greet`: invalid type: boolean `true`, expected a "
                                "borrowed string"},
                      GreetCase{"list",
                                {{"name", json::array({"Ada"})}},
                                nullptr,
                                "invalid args `name` for command `greet`: invalid type: sequence, expected a "
                                "borrowed string"},
                      GreetCase{"map",
                                {{"name", {{"first", "Ada"}}}},
                                nullptr,
                                "invalid args `name` for command `greet`: invalid type: map, expected a borrowed "
                                "string"}),
    [](const auto& info) { return std::string(info.param.label); });

// Even bytes that spell valid JSON are refused and not parsed as arguments.
TEST(Greet, ARawBytePayloadIsRefusedWithTheBytesPayloadText) {
  const auto reply = answer(raw_request("greet", "{\"name\":\"Ada\"}"));
  ASSERT_TRUE(reply.has_value());
  ASSERT_FALSE(reply->ok);
  EXPECT_EQ(reply->error,
            "invalid args `name` for command `greet`: command greet expected a value for key name "
            "but the IPC call used a bytes payload");
}

TEST(Greet, OnlyTheExactNameIsTaken) {
  // Case, surrounding spaces, prefixes, longer names and the empty name are all declined rather
  // than answered with an error.
  for (const char* name : {"Greet", "GREET", "greet ", " greet", "gree", "greeting", ""}) {
    EXPECT_FALSE(answer(json_request(name, {{"name", "Ada"}})).has_value()) << name;
  }
  // A plug-in command of that name is not the program's own.
  EXPECT_FALSE(answer(json_request("plugin:app|greet", {{"name", "Ada"}})).has_value());
}

}  // namespace
}  // namespace drevanto
