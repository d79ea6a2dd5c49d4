/*
 * Tests how permission references are resolved into grants against the built catalogue. The main
 * window's capability must give an exact command list, one local grant per key for the window
 * "main", and global scopes for fs and opener only. Further cases cover single references, deny
 * permissions, a group's scope permissions, refused references, sets that name each other, and the
 * form of command keys.
 */
#include "shell/acl/grants.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "expected_data.hpp"
#include "shell/acl/catalogue.hpp"

namespace drevanto::acl {
namespace {

using Texts = std::vector<std::string>;

// Builds the catalogue on the first call; every test after that reads the same instance.
const PermissionCatalogue& catalogue() {
  static const PermissionCatalogue built = build_permission_catalogue();
  return built;
}

// Collects keys in the map's iteration order; the tests compare the result with sorted lists, so
// they expect the map to iterate in key order.
Texts keys_of(const OrderedMap<std::vector<CommandGrant>>& commands) {
  Texts keys;
  for (const auto& [key, grants] : commands) keys.push_back(key);
  return keys;
}

TEST(MainWindowGrants, AllowExactlyTheListedKeys) {
  const auto grants = resolve_grants(catalogue(), main_window_capability());
  Texts expected = expected::kMainWindowKeys;
  // Sorting the expected list lets it be written in any order, since the keys come back sorted.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keys_of(grants.allowed_commands), expected);
  EXPECT_EQ(grants.allowed_commands.size(), 120u);
}

// Each key must carry exactly one grant: a local context, the single window pattern "main", no web
// view patterns and no scope id. This capability must also produce no denies, no command scopes
// and no app permissions.
TEST(MainWindowGrants, OneLocalGrantForMainPerKey) {
  const auto grants = resolve_grants(catalogue(), main_window_capability());
  for (const auto& [key, list] : grants.allowed_commands) {
    SCOPED_TRACE(key);
    ASSERT_EQ(list.size(), 1u);
    const auto& grant = list.front();
    EXPECT_EQ(grant.context.kind, ExecutionContext::Kind::Local);
    ASSERT_EQ(grant.window_patterns.size(), 1u);
    EXPECT_EQ(grant.window_patterns.front().text(), "main");
    EXPECT_TRUE(grant.webview_patterns.empty());
    EXPECT_FALSE(grant.scope_id.has_value());
  }
  EXPECT_TRUE(grants.denied_commands.empty());
  EXPECT_TRUE(grants.command_scopes.empty());
  EXPECT_FALSE(grants.app_permissions);
}

// The fs scope exists but is empty, while opener holds four allow entries in the order mailto,
// tel, http, https, with no deny entries.
TEST(MainWindowGrants, GlobalScopesOfFsAndOpener) {
  const auto grants = resolve_grants(catalogue(), main_window_capability());
  ASSERT_EQ(grants.global_scopes.size(), 2u);
  EXPECT_EQ(*grants.global_scopes.find("fs"), GrantedScope{});
  const GrantedScope opener{{AclValue::Map{{"url", "mailto:*"}}, AclValue::Map{{"url", "tel:*"}},
                             AclValue::Map{{"url", "http://*"}}, AclValue::Map{{"url", "https://*"}}},
                            {}};
  EXPECT_EQ(*grants.global_scopes.find("opener"), opener);
}

// The two "scope-" commands count among the nine, and an empty fs global scope is still created.
TEST(Resolution, FsDefaultGivesNineCommandsAndAnEmptyScope) {
  const auto grants = resolve_grants(catalogue(), {"main", {"fs:default"}});
  EXPECT_EQ(keys_of(grants.allowed_commands),
            (Texts{"plugin:fs|exists", "plugin:fs|mkdir", "plugin:fs|read_dir", "plugin:fs|read_file",
                   "plugin:fs|read_text_file", "plugin:fs|read_text_file_lines", "plugin:fs|read_text_file_lines_next",
                   "plugin:fs|scope-app-index", "plugin:fs|scope-app-recursive"}));
  EXPECT_TRUE(grants.denied_commands.empty());
  ASSERT_EQ(grants.global_scopes.size(), 1u);
  EXPECT_EQ(*grants.global_scopes.find("fs"), GrantedScope{});
}

TEST(Resolution, DenyPermissionsGoToDeniedCommands) {
  const auto grants = resolve_grants(catalogue(), {"main", {"dialog:allow-ask", "dialog:deny-save"}});
  EXPECT_EQ(keys_of(grants.allowed_commands), (Texts{"plugin:dialog|message"}));
  EXPECT_EQ(keys_of(grants.denied_commands), (Texts{"plugin:dialog|save"}));
}

// The window pattern of each grant comes from the capability's window, here "w", not from "main".
TEST(Resolution, ScopePermissionsOfAGroupAddToItsGlobalScope) {
  const auto grants = resolve_grants(catalogue(), {"w", {"fs:allow-home-read"}});
  EXPECT_EQ(grants.allowed_commands.size(), 14u);
  const GrantedScope home{{AclValue::Map{{"path", "$HOME"}}, AclValue::Map{{"path", "$HOME/*"}}}, {}};
  EXPECT_EQ(*grants.global_scopes.find("fs"), home);
  EXPECT_EQ(grants.allowed_commands.find("plugin:fs|read")->front().window_patterns.front().text(), "w");
}

// Each reference must throw: an unknown permission in a known group, an unknown group, a name with
// no group, and a reference with an empty name after the colon.
TEST(Resolution, RefusesUnknownReferences) {
  for (const auto* reference : {"fs:allow-nothing", "nosuch:default", "default", "core:app:"}) {
    EXPECT_THROW(resolve_grants(catalogue(), {"main", {reference}}), std::invalid_argument) << reference;
  }
}

// Sets "a" and "b" name each other. Resolution must stop and still yield the single command from
// "allow-x", keyed under the group "g".
TEST(Resolution, SetsThatNameEachOtherAreExpandedOnce) {
  PermissionCatalogue looped;
  PermissionManifest group;
  group.default_set = PermissionSetRecord{"default", "", {"a"}};
  group.permission_sets.insert("a", {"a", "", {"b", "allow-x"}});
  group.permission_sets.insert("b", {"b", "", {"a", "g:default"}});
  group.permissions.insert("allow-x", {std::nullopt, "allow-x", std::nullopt, {{"x"}, {}}, {}, {}});
  looped.insert("g", std::move(group));
  const auto grants = resolve_grants(looped, {"main", {"g:default"}});
  EXPECT_EQ(keys_of(grants.allowed_commands), (Texts{"plugin:g|x"}));
}

// A group written "core:window" gives the key "plugin:window|…", and a plain group keeps its own
// name.
TEST(CommandKey, CoreGroupsDropTheirPrefix) {
  EXPECT_EQ(command_key("core:window", "title"), "plugin:window|title");
  EXPECT_EQ(command_key("fs", "write_file"), "plugin:fs|write_file");
}

}  // namespace
}  // namespace drevanto::acl
