/*
 * Decides whether a command text sent by a page may run, and with which grants. check_command
 * tells "plugin:NAME|COMMAND" texts apart from the program's own commands. It asks
 * PermissionAuthority::resolve_access for the grants that match the caller, then checks with the
 * PluginDirectory that the plug-in and its command exist. The authority holds the catalogue and
 * the resolved grants behind one lock. It caches decoded scopes by key, so each scope is decoded
 * once per entry type.
 */
#include "shell/acl/authority.hpp"

#include <algorithm>
#include <utility>

#include "shell/acl/catalogue.hpp"
#include "shell/text.hpp"

namespace drevanto::acl {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view text) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const GlobPattern& pattern) { return pattern.matches(text); });
}

bool context_matches(const ExecutionContext& context, const Caller& caller) {
  // A local context matches only local callers. A remote one matches only a remote caller whose
  // URL fits its pattern; a remote context without a pattern matches nothing.
  if (context.kind == ExecutionContext::Kind::Local) return caller.local;
  return !caller.local && context.remote_url && context.remote_url->matches(caller.url);
}

bool grant_matches(const CommandGrant& grant, const Caller& caller) {
  // A grant needs its context to match and either its web view or its window label patterns to
  // match.
  return context_matches(grant.context, caller) &&
         (any_matches(grant.webview_patterns, caller.webview) || any_matches(grant.window_patterns, caller.window));
}

}  // namespace

std::string not_allowed_by_acl(std::string_view command_text) {
  return "Command " + shell::printable(command_text) + " not allowed by ACL";
}

std::string plugin_not_found(std::string_view plugin) { return "plugin " + shell::printable(plugin) + " not found"; }

std::string command_not_found(std::string_view command) {
  return "Command " + shell::printable(command) + " not found";
}

PermissionAuthority::PermissionAuthority(PermissionCatalogue catalogue, ResolvedGrants grants)
    : catalogue_(std::move(catalogue)), grants_(std::move(grants)) {}

std::optional<std::vector<CommandGrant>> PermissionAuthority::resolve_access(std::string_view command_key,
                                                                             const Caller& caller) const {
  const std::lock_guard guard(lock_);
  // Denial wins: a command that is both denied and allowed is refused.
  if (grants_.denied_commands.contains(command_key)) return std::nullopt;
  const auto* grants = grants_.allowed_commands.find(command_key);
  if (grants == nullptr) return std::nullopt;
  std::vector<CommandGrant> passed;
  for (const auto& grant : *grants) {
    if (grant_matches(grant, caller)) passed.push_back(grant);
  }
  // When no grant matches, the result is the same as for an ungranted command.
  if (passed.empty()) return std::nullopt;
  return passed;
}

bool PermissionAuthority::app_permissions() const {
  const std::lock_guard guard(lock_);
  return grants_.app_permissions;
}

std::shared_ptr<const void> PermissionAuthority::decoded_scope(const ScopeKey& key, Decoder decoder) const {
  const std::lock_guard guard(lock_);
  // A cached result is returned as it stands, including the null of an earlier failed decode, so a
  // failed decode is not retried.
  if (const auto it = decoded_scopes_.find(key); it != decoded_scopes_.end()) return it->second;
  // An absent scope decodes as empty. It is static so that the pointer outlives this call.
  static const GrantedScope kEmpty;
  const GrantedScope* scope = &kEmpty;
  if (key.global) {
    if (const auto* found = grants_.global_scopes.find(key.group)) scope = found;
  } else if (const auto it = grants_.command_scopes.find(key.scope_id); it != grants_.command_scopes.end()) {
    scope = &it->second;
  }
  // The decoder runs under the lock, so two callers never decode the same key at once.
  auto decoded = decoder(*scope);
  decoded_scopes_.emplace(key, decoded);
  return decoded;
}

std::unique_ptr<PermissionAuthority> build_permission_authority(PermissionCatalogue catalogue, ResolvedGrants grants) {
  return std::make_unique<PermissionAuthority>(std::move(catalogue), std::move(grants));
}

std::unique_ptr<PermissionAuthority> build_permission_authority() {
  auto catalogue = build_permission_catalogue();
  auto grants = resolve_grants(catalogue, main_window_capability());
  return build_permission_authority(std::move(catalogue), std::move(grants));
}

CommandCheck check_command(const PermissionAuthority& authority, std::string_view command_text, const Caller& caller,
                           const PluginDirectory& plugins) {
  CommandCheck check;
  if (!command_text.starts_with(kPluginPrefix)) {
    // The program's own commands: only a remote page, or the app-permissions flag,
    // makes them need access.
    check.route = CommandCheck::Route::AppHandler;
    check.command = std::string(command_text);
    // A local caller needs no grant unless app permissions are on; it passes with no grants and no
    // error.
    if (!caller.local || authority.app_permissions()) {
      auto grants = authority.resolve_access(command_text, caller);
      if (!grants) {
        check.error = not_allowed_by_acl(command_text);
      } else {
        check.grants = std::move(*grants);
      }
    }
    return check;
  }

  const auto rest = command_text.substr(kPluginPrefix.size());
  const auto bar = rest.find('|');
  check.plugin = std::string(rest.substr(0, bar));
  // "plugin:fs|read" gives plug-in "fs" and command "read". Without a '|', the whole rest is the
  // plug-in and the command is empty.
  check.command = bar == std::string_view::npos ? std::string() : std::string(rest.substr(bar + 1));
  auto grants = authority.resolve_access(command_text, caller);
  // The ACL is checked first, so an ungranted text gets the same refusal whether or not the
  // plug-in exists.
  if (!grants) {
    check.error = not_allowed_by_acl(command_text);
  } else if (!plugins.has_plugin(check.plugin)) {
    check.error = plugin_not_found(check.plugin);
  } else if (!plugins.has_command(check.plugin, check.command)) {
    check.error = command_not_found(check.command);
  } else {
    check.grants = std::move(*grants);
  }
  return check;
}

}  // namespace drevanto::acl
