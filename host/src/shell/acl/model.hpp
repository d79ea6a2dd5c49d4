// The permission model: the catalogue of groups, their permissions and sets, and
// the scope values that permissions carry. Plain data, no GLib.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shell/acl/ordered_map.hpp"

namespace drevanto::acl {

// A scope value: null, boolean, number (integer or finite float), text, list, or a
// key-ordered map. Converts one to one into JSON.
class AclValue {
 public:
  using List = std::vector<AclValue>;
  using Map = std::map<std::string, AclValue, std::less<>>;
  using Number = std::variant<std::int64_t, double>;
  using Kind = std::variant<std::nullptr_t, bool, Number, std::string, List, Map>;

  AclValue() : kind_(nullptr) {}
  AclValue(std::nullptr_t) : kind_(nullptr) {}
  AclValue(bool value) : kind_(value) {}
  AclValue(std::int64_t value) : kind_(Number(value)) {}
  AclValue(int value) : kind_(Number(std::int64_t{value})) {}
  // Throws std::invalid_argument for NaN or an infinity: JSON cannot hold them.
  AclValue(double value);
  AclValue(std::string value) : kind_(std::move(value)) {}
  AclValue(const char* value) : kind_(std::string(value)) {}
  AclValue(List value) : kind_(std::move(value)) {}
  AclValue(Map value) : kind_(std::move(value)) {}

  const Kind& kind() const { return kind_; }
  bool operator==(const AclValue&) const = default;

 private:
  Kind kind_;
};

nlohmann::json to_json(const AclValue& value);

// The element of a permission's platforms list.
enum class TargetPlatform : std::uint8_t { Linux, MacOS, Windows, Android, IOS };

struct CommandLists {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  bool operator==(const CommandLists&) const = default;
};

struct ScopeLists {
  std::optional<std::vector<AclValue>> allow;
  std::optional<std::vector<AclValue>> deny;
  bool operator==(const ScopeLists&) const = default;
};

struct PermissionRecord {
  std::optional<std::uint64_t> version;  // non-zero when present
  std::string identifier;
  std::optional<std::string> description;
  CommandLists commands;
  ScopeLists scope;
  std::optional<std::vector<TargetPlatform>> platforms;
  bool operator==(const PermissionRecord&) const = default;
};

struct PermissionSetRecord {
  std::string identifier;
  std::string description;
  // Identifiers within the same group, or "group:identifier" for another group.
  std::vector<std::string> permissions;
  bool operator==(const PermissionSetRecord&) const = default;
};

struct PermissionManifest {
  std::optional<PermissionSetRecord> default_set;
  OrderedMap<PermissionRecord> permissions;
  OrderedMap<PermissionSetRecord> permission_sets;
  std::optional<nlohmann::json> global_scope_schema;
};

// Group key ("core", "core:window", "fs", ...) to its manifest.
using PermissionCatalogue = OrderedMap<PermissionManifest>;

}  // namespace drevanto::acl
