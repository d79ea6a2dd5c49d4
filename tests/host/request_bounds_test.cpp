// What the page sends, read within bounds: JSON within its depth, arguments
// without copies, bodies within a limit, and error texts that never echo a
// whole outside value.
#include <gtest/gtest.h>

#include "plugin_test_support.hpp"
#include "plugins/args.hpp"
#include "shell/json_input.hpp"

namespace drevanto {
namespace {

using nlohmann::json;
using plugins::testing::json_request;

// Each bracket opens one level, so depth 3 gives "[[[]]]": three arrays nested, the innermost one
// empty.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// {"a":{"a":...0...}} with `depth` objects, built without recursion.
json nested_objects(std::size_t depth) {
  // The loop wraps the scalar 0 in one object per step, so depth 2 gives {"a":{"a":0}}. Moving the
  // growing tree into the new object, not copying it, keeps the build linear even at 100,000
  // levels.
  json root = 0;
  for (std::size_t i = 0; i < depth; ++i) {
    json outer = json::object();
    outer["a"] = std::move(root);
    root = std::move(outer);
  }
  return root;
}

// Each case checks two things: whether a value came back, and whether the refusal was for depth.
// Broken text must fail without being called too deep. A deep text must be called too deep even
// when it is also broken, as "deep arrays cut short" is.
TEST(BoundedJson, TakesJsonUpToTheDepthLimitAndRefusesDeeperOrBrokenText) {
  std::string deep_objects;
  // This makes a well-formed text: 100,000 `{"a":` openers, a 0, then as many closing braces.
  for (int i = 0; i < 100000; ++i) deep_objects += "{\"a\":";
  deep_objects += "0" + std::string(100000, '}');
  struct Case {
    const char* label;
    std::string text;
    bool parses;
    bool too_deep;
  };
  const Case cases[] = {
      {"an object", R"({"name":"Ada","n":[1,2,{"x":null}]})", true, false},
      {"a bare value", "42", true, false},
      {"arrays at the limit", nested_arrays(shell::max_json_depth), true, false},
      {"arrays one past the limit", nested_arrays(shell::max_json_depth + 1), false, true},
      {"100,000 nested objects", deep_objects, false, true},
      {"deep arrays cut short", std::string(100000, '['), false, true},
      {"not JSON", R"({"name":)", false, false},
      {"trailing text", "{} x", false, false},
      {"empty", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto parsed = shell::parse_bounded_json(c.text);
    EXPECT_EQ(parsed.value.has_value(), c.parses);
    EXPECT_EQ(parsed.too_deep, c.too_deep);
  }
  // Beyond whether a value comes back, the parsed value itself must match the text.
  EXPECT_EQ(shell::parse_bounded_json(R"({"n":[1,2]})").value, json({{"n", {1, 2}}}));
  EXPECT_EQ(shell::too_deep_text("the invoke payload"),
            "the invoke payload nests arrays and objects deeper than 512 levels");
}

// Texts up to 200 bytes pass unchanged, and longer ones keep at most 200 bytes followed by "...".
// 199 'a' plus a two-byte sequence is 201 bytes, and a cut at 200 would split the sequence, so the
// excerpt falls back to 199. With 198 'a' the sequence ends at byte 200 and stays. A byte that is
// not valid UTF-8 is replaced.
TEST(EchoExcerpt, CutsLongTextsAtACharacterBoundaryAndMakesThemValid) {
  const std::pair<std::string, std::string> cases[] = {
      {"short", "short"},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a') + "..."},
      {std::string(199, 'a') + "\xC3\xA9" + "tail", std::string(199, 'a') + "..."},
      {std::string(198, 'a') + "\xC3\xA9" + "tail", std::string(198, 'a') + "\xC3\xA9..."},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  // The streamed size tells which case failed.
  for (const auto& [text, expected] : cases) EXPECT_EQ(shell::echo_excerpt(text), expected) << text.size();
}

// The arguments are built as JSON values, so no parse ever limits their depth. value_arg must hand
// back the address of the element inside the request body, which proves it was not copied.
// string_arg's error names only the kind of value ("map"), never the value itself.
TEST(Arguments, AreReadInPlaceHoweverDeepAndMismatchesNeverEchoAWholeValue) {
  // Built directly, past any parse: reading it must neither copy nor print it.
  json args = json::object();
  args["name"] = nested_objects(100000);
  auto deep = json_request("greet", std::move(args));
  auto value = plugins::value_arg(deep, "name");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value(), &deep.json_body()->at("name"));
  EXPECT_EQ(plugins::string_arg(deep, "name").error(),
            "invalid args `name` for command `greet`: invalid type: map, expected a string");

  const std::string long_name(5000, 'n');
  const auto long_text = json_request("greet", {{"name", json::array({long_name})}});
  // A 5000-character string is quoted only as its first 200 characters plus "...".
  EXPECT_EQ(plugins::type_mismatch(json(long_name), "a number"),
            "invalid type: string \"" + std::string(200, 'n') + "...\", expected a number");
  EXPECT_EQ(plugins::type_mismatch(json("short"), "a number"), "invalid type: string \"short\", expected a number");
  // The long string sits inside an array, so the error names only "sequence" and the string never
  // appears.
  EXPECT_EQ(plugins::string_arg(long_text, "name").error(),
            "invalid args `name` for command `greet`: invalid type: sequence, expected a string");
}

// Each case reads one body through a 10-byte limit. Bodies of 0, 9 or 10 bytes come out whole,
// while 11 bytes or more are refused with the given error. With 4-byte reads, a 10-byte body
// arrives as 4, 4 and 2, then 0 marks the end.
TEST(BoundedSource, GivesABodyUpToTheLimitAndNoBytePastIt) {
  struct Case {
    std::size_t body_bytes;
    std::size_t read_bytes;  // each read asks for this many
    bool refused;
  };
  const Case cases[] = {{0, 4, false}, {9, 4, false},  {10, 4, false}, {10, 64, false},
                        {11, 4, true}, {11, 64, true}, {100, 3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.body_bytes) + " bytes in reads of " + std::to_string(c.read_bytes));
    plugins::testing::MemorySource body(std::string(c.body_bytes, 'b'));
    shell::BoundedSource bounded(body, 10, "too large");
    std::vector<std::uint8_t> buffer(c.read_bytes);
    std::size_t given = 0;
    std::string error;
    std::optional<std::size_t> count;
    while ((count = bounded.read(buffer, error)) && *count > 0) given += *count;
    EXPECT_EQ(!count, c.refused);
    EXPECT_EQ(error, c.refused ? "too large" : "");
    // Even a refused body never yields more than the limit before the refusal.
    EXPECT_LE(given, 10u);
    if (!c.refused) EXPECT_EQ(given, c.body_bytes);
  }
}

}  // namespace
}  // namespace drevanto
