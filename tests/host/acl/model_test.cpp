/*
 * Tests AclValue: its one-to-one conversion into nlohmann::json for every kind of value, the split
 * between integers and floats, refusal of NaN and infinities at construction, and map iteration in
 * key byte order.
 */
#include "shell/acl/model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace drevanto::acl {
namespace {

TEST(AclValue, ConvertsOneToOneIntoJson) {
  // The integer -9007199254740993 lies beyond 2^53, so it only comes out equal if integers reach
  // JSON without passing through a double.
  const struct {
    AclValue value;
    nlohmann::json json;
  } cases[] = {
      {AclValue(), nullptr},
      {AclValue(true), true},
      {AclValue(false), false},
      {AclValue(std::int64_t{-9007199254740993}), std::int64_t{-9007199254740993}},
      {AclValue(2.5), 2.5},
      {AclValue("$HOME/**"), "$HOME/**"},
      {AclValue(AclValue::List{1, "a", nullptr}), nlohmann::json::array({1, "a", nullptr})},
      {AclValue(AclValue::Map{{"url", "https://*"}, {"b", AclValue::List{}}}),
       nlohmann::json{{"b", nlohmann::json::array()}, {"url", "https://*"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(c.value), c.json) << c.json.dump();
  }
}

TEST(AclValue, KeepsIntegerAndFloatApart) {
  EXPECT_TRUE(to_json(AclValue(1)).is_number_integer());
  EXPECT_TRUE(to_json(AclValue(1.0)).is_number_float());
  EXPECT_NE(AclValue(1), AclValue(1.0));
}

TEST(AclValue, RefusesNumbersJsonCannotHold) {
  EXPECT_THROW(AclValue{std::nan("")}, std::invalid_argument);
  EXPECT_THROW(AclValue{std::numeric_limits<double>::infinity()}, std::invalid_argument);
  EXPECT_THROW(AclValue{-std::numeric_limits<double>::infinity()}, std::invalid_argument);
}

// Keys sort by raw bytes: uppercase "B" comes before every lowercase key, and "a" comes before
// "a-b" because a prefix sorts first.
TEST(AclValue, MapsIterateByKeyBytes) {
  const AclValue::Map map{{"b", 1}, {"a-b", 2}, {"a", 3}, {"B", 4}};
  std::string order;
  for (const auto& [key, value] : map) order += key + ",";
  EXPECT_EQ(order, "B,a,a-b,b,");
}

}  // namespace
}  // namespace drevanto::acl
