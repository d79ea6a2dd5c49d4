/*
 * Checks numbers for finiteness on construction and converts scope values to JSON by visiting
 * their variant, recursing into lists and maps.
 */
#include "shell/acl/model.hpp"

#include <cmath>
#include <stdexcept>

namespace drevanto::acl {

namespace {
// Merges the lambdas below into one visitor, so each alternative of AclValue::Kind finds its own
// overload.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

AclValue::AclValue(double value) : kind_(Number(value)) {
  if (!std::isfinite(value)) throw std::invalid_argument("scope number is not finite");
}

nlohmann::json to_json(const AclValue& value) {
  return std::visit(
      Overloaded{
          [](std::nullptr_t) { return nlohmann::json(nullptr); },
          [](bool b) { return nlohmann::json(b); },
          [](const AclValue::Number& n) { return std::visit([](auto x) { return nlohmann::json(x); }, n); },
          [](const std::string& s) { return nlohmann::json(s); },
          [](const AclValue::List& list) {
            auto array = nlohmann::json::array();
            for (const auto& item : list) array.push_back(to_json(item));
            return array;
          },
          [](const AclValue::Map& map) {
            auto object = nlohmann::json::object();
            for (const auto& [key, item] : map) object[key] = to_json(item);
            return object;
          },
      },
      value.kind());
}

}  // namespace drevanto::acl
