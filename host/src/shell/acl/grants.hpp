// The resolved grants: which command keys ("plugin:" + plug-in + "|" + command) a
// window may invoke, and the scopes that come with them; and their resolution from
// a capability by expanding permission sets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/acl/glob.hpp"
#include "shell/acl/model.hpp"
#include "shell/acl/ordered_map.hpp"

namespace drevanto::acl {

// Local: a page served by the shell's own scheme. Remote: pages whose URL matches.
struct ExecutionContext {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::optional<GlobPattern> remote_url;  // for Kind::Remote
  bool operator==(const ExecutionContext&) const = default;
};

// One way in which a command is allowed.
struct CommandGrant {
  ExecutionContext context;
  std::vector<GlobPattern> window_patterns;
  std::vector<GlobPattern> webview_patterns;
  std::optional<std::uint64_t> scope_id;
  bool operator==(const CommandGrant&) const = default;
};

struct GrantedScope {
  std::vector<AclValue> allow;
  std::vector<AclValue> deny;
  bool operator==(const GrantedScope&) const = default;
};

// A scope decoded into a plug-in's own entries.
template <class Entry>
struct DecodedScope {
  std::vector<Entry> allow;
  std::vector<Entry> deny;
};

struct ResolvedGrants {
  OrderedMap<std::vector<CommandGrant>> allowed_commands;
  OrderedMap<std::vector<CommandGrant>> denied_commands;
  std::map<std::uint64_t, GrantedScope> command_scopes;
  OrderedMap<GrantedScope> global_scopes;
  // When set, the program's own commands need access like plug-in commands.
  bool app_permissions = false;
};

// What one window of the application is granted, by reference: "group:set" or
// "group:permission".
struct Capability {
  std::string window;
  std::vector<std::string> permissions;
};

// The capability of the window "main".
Capability main_window_capability();

// "plugin:" + plug-in name + "|" + command; a core group's plug-in is its key without "core:".
std::string command_key(std::string_view group, std::string_view command);

// Expands the capability's references through the catalogue's sets, recursively.
// Throws std::invalid_argument for a reference the catalogue does not hold, and for
// a permission that carries both commands and scope entries (no command scopes here).
ResolvedGrants resolve_grants(const PermissionCatalogue& catalogue, const Capability& capability);

}  // namespace drevanto::acl
