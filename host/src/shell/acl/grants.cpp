/*
 * Resolves a capability into grants. The expansion walks set references down to single
 * permissions. Each permission then adds command keys to the allowed or denied set or, when it
 * lists no commands, adds its scope entries to its group's global scope.
 */
#include "shell/acl/grants.hpp"

#include <set>
#include <stdexcept>
#include <utility>

namespace drevanto::acl {

namespace {

constexpr std::string_view kCorePrefix = "core:";

// Walks a capability's references down to permissions, each taken in once.
class Expansion {
 public:
  explicit Expansion(const PermissionCatalogue& catalogue) : catalogue_(catalogue) {}

  // "group:name", where name is a set (or "default") or a permission of the group.
  void take_reference(std::string_view reference) {
    // The last colon splits, so "core:window:default" gives group "core:window" and name
    // "default"; a reference with no colon throws.
    const auto colon = reference.rfind(':');
    if (colon == std::string_view::npos) fail(reference);
    take(reference.substr(0, colon), reference.substr(colon + 1), reference);
  }

  // The permissions reached, each with the key of its group, in the order reached.
  const std::vector<std::pair<std::string, const PermissionRecord*>>& permissions() const { return permissions_; }

 private:
  [[noreturn]] static void fail(std::string_view reference) {
    throw std::invalid_argument("unknown permission: " + std::string(reference));
  }

  void take(std::string_view group_key, std::string_view name, std::string_view reference) {
    const auto* group = catalogue_.find(group_key);
    if (group == nullptr) fail(reference);
    const std::string full = std::string(group_key) + ":" + std::string(name);
    // A name taken before returns at once, which also ends a set that reaches itself through its
    // members.
    if (!seen_.insert(full).second) return;

    const PermissionSetRecord* set = nullptr;
    // A group's default set lives outside its named sets; if the group has none, "default" is
    // looked up among the named sets and then the permissions.
    if (name == "default" && group->default_set) set = &*group->default_set;
    if (set == nullptr) set = group->permission_sets.find(name);
    if (set != nullptr) {
      for (const auto& member : set->permissions) {
        // A member with a colon names another group; else a name of this group.
        if (member.find(':') != std::string::npos) {
          take_reference(member);
        } else {
          // The bare member is passed as the reference, so an unknown one is reported by its name
          // alone.
          take(group_key, member, member);
        }
      }
      return;
    }
    const auto* permission = group->permissions.find(name);
    if (permission == nullptr) fail(reference);
    permissions_.emplace_back(std::string(group_key), permission);
  }

  const PermissionCatalogue& catalogue_;
  std::set<std::string, std::less<>> seen_;
  std::vector<std::pair<std::string, const PermissionRecord*>> permissions_;
};

void append(std::vector<AclValue>& to, const std::optional<std::vector<AclValue>>& from) {
  if (from) to.insert(to.end(), from->begin(), from->end());
}

}  // namespace

Capability main_window_capability() {
  return {"main",
          {"core:default", "dialog:default", "fs:default", "fs:allow-write-file", "opener:default", "vault:default"}};
}

std::string command_key(std::string_view group, std::string_view command) {
  // "core:window" with "close" gives "plugin:window|close"; "fs" with "read-file" gives
  // "plugin:fs|read-file".
  if (group.starts_with(kCorePrefix)) group.remove_prefix(kCorePrefix.size());
  std::string key = "plugin:";
  key.append(group).append("|").append(command);
  return key;
}

ResolvedGrants resolve_grants(const PermissionCatalogue& catalogue, const Capability& capability) {
  Expansion expansion(catalogue);
  for (const auto& reference : capability.permissions) expansion.take_reference(reference);

  // Sets drop commands granted twice and keep the keys in byte order; a command in both lists
  // lands in both maps.
  std::set<std::string, std::less<>> allowed;
  std::set<std::string, std::less<>> denied;
  std::map<std::string, GrantedScope, std::less<>> global_scopes;
  for (const auto& [group, permission] : expansion.permissions()) {
    const auto& commands = permission->commands;
    const auto& scope = permission->scope;
    if (commands.allow.empty() && commands.deny.empty()) {
      // A permission without commands widens or narrows its whole group.
      auto& global = global_scopes[group];
      append(global.allow, scope.allow);
      append(global.deny, scope.deny);
      continue;
    }
    if (scope.allow || scope.deny) {
      throw std::invalid_argument("command scopes are not supported: " + permission->identifier);
    }
    for (const auto& command : commands.allow) allowed.insert(command_key(group, command));
    for (const auto& command : commands.deny) denied.insert(command_key(group, command));
  }

  CommandGrant grant;
  // Every grant is the same: the default local context and the capability's window as its only
  // pattern, with no webview pattern or scope id.
  grant.window_patterns.emplace_back(capability.window);
  ResolvedGrants grants;
  for (const auto& key : allowed) grants.allowed_commands.insert(key, {grant});
  for (const auto& key : denied) grants.denied_commands.insert(key, {grant});
  for (auto& [group, scope] : global_scopes) grants.global_scopes.insert(group, std::move(scope));
  return grants;
}

}  // namespace drevanto::acl
