// The permission authority: decides, for each window and command, whether the
// page may run a plug-in command, and which scopes apply. Plain C++, no GTK.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <typeindex>
#include <vector>

#include "shell/acl/grants.hpp"
#include "shell/acl/model.hpp"

namespace drevanto::acl {

// Where a command message comes from.
struct Caller {
  std::string window;   // label of the calling window, e.g. "main"
  std::string webview;  // label of the calling web view
  bool local = true;    // true when the page is served from the app's own scheme
  std::string url;      // address of the calling page
};

// What the shell knows about the plug-ins registered in this run.
class PluginDirectory {
 public:
  virtual ~PluginDirectory() = default;
  virtual bool has_plugin(std::string_view plugin) const = 0;
  virtual bool has_command(std::string_view plugin, std::string_view command) const = 0;
};

// The outcome of checking one command text before it is dispatched.
struct CommandCheck {
  enum class Route { Plugin, AppHandler };
  Route route = Route::Plugin;
  std::string plugin;                // plug-in name, for Route::Plugin
  std::string command;               // command name within the plug-in (or the app command)
  std::optional<std::string> error;  // refusal text sent to the page; empty when allowed
  std::vector<CommandGrant> grants;  // the grants that let the command through, if it needed any
};

// The refusal texts. Text that is not valid UTF-8 is repaired so the reply stays JSON.
std::string not_allowed_by_acl(std::string_view command_text);
std::string plugin_not_found(std::string_view plugin);
std::string command_not_found(std::string_view command);

// Owns the catalogue and the resolved grants for the life of the process. All reads
// go through one lock.
class PermissionAuthority {
 public:
  PermissionAuthority(PermissionCatalogue catalogue, ResolvedGrants grants);
  PermissionAuthority(const PermissionAuthority&) = delete;
  PermissionAuthority& operator=(const PermissionAuthority&) = delete;

  // The grants of the key that match the caller; nothing when the key is denied, not
  // granted, or no grant matches.
  std::optional<std::vector<CommandGrant>> resolve_access(std::string_view command_key, const Caller& caller) const;

  bool app_permissions() const;

  // A group's global scope decoded by Entry::decode(const nlohmann::json&) ->
  // std::optional<Entry>; cached per group and entry type. An absent scope reads as
  // empty; null when an entry does not decode.
  template <class Entry>
  std::shared_ptr<const DecodedScope<Entry>> global_scope(std::string_view group) const {
    return std::static_pointer_cast<const DecodedScope<Entry>>(
        decoded_scope(ScopeKey{true, std::string(group), 0, typeid(Entry)}, decode<Entry>));
  }

  // The command scope of a grant's scope id, decoded and cached in the same way.
  template <class Entry>
  std::shared_ptr<const DecodedScope<Entry>> command_scope(std::uint64_t scope_id) const {
    return std::static_pointer_cast<const DecodedScope<Entry>>(
        decoded_scope(ScopeKey{false, {}, scope_id, typeid(Entry)}, decode<Entry>));
  }

 private:
  struct ScopeKey {
    bool global;
    std::string group;
    std::uint64_t scope_id;
    std::type_index entry_type;
    bool operator<(const ScopeKey& other) const {
      return std::tie(global, group, scope_id, entry_type) <
             std::tie(other.global, other.group, other.scope_id, other.entry_type);
    }
  };
  using Decoder = std::shared_ptr<const void> (*)(const GrantedScope&);

  template <class Entry>
  static std::shared_ptr<const void> decode(const GrantedScope& scope) {
    auto decoded = std::make_shared<DecodedScope<Entry>>();
    const auto decode_list = [](const std::vector<AclValue>& from, std::vector<Entry>& to) {
      for (const auto& value : from) {
        auto entry = Entry::decode(to_json(value));
        if (!entry) return false;
        to.push_back(std::move(*entry));
      }
      return true;
    };
    if (!decode_list(scope.allow, decoded->allow) || !decode_list(scope.deny, decoded->deny)) {
      return nullptr;
    }
    return decoded;
  }

  std::shared_ptr<const void> decoded_scope(const ScopeKey& key, Decoder decoder) const;

  mutable std::mutex lock_;
  PermissionCatalogue catalogue_;
  ResolvedGrants grants_;
  mutable std::map<ScopeKey, std::shared_ptr<const void>> decoded_scopes_;
};

// Builds the authority of this program: the catalogue and the grants of "main".
std::unique_ptr<PermissionAuthority> build_permission_authority();

// Builds an authority from the given catalogue and grants.
std::unique_ptr<PermissionAuthority> build_permission_authority(PermissionCatalogue catalogue, ResolvedGrants grants);

// Checks a command text sent by the page, with the exact refusal texts. A route of
// AppHandler without error goes to the program's command handler; when the handler
// does not know the command, answer command_not_found(command text).
CommandCheck check_command(const PermissionAuthority& authority, std::string_view command_text, const Caller& caller,
                           const PluginDirectory& plugins);

}  // namespace drevanto::acl
