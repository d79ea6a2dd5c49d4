/*
 * Checks the permission catalogue from build_permission_catalogue: its groups, each group's
 * permission and set counts, and the default sets. It also checks the rule tying each core
 * permission to one command, the fs scope paths and bundles, and the opener's URL entries.
 * Expected lists too long to write inline come from expected_data.hpp. The last test checks
 * OrderedMap itself, whose byte-ordered iteration every key list here depends on.
 */
#include "shell/acl/catalogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "expected_data.hpp"
#include "shell/acl/catalogue_build.hpp"

namespace drevanto::acl {
namespace {

// Built once on first call and shared, read-only, by every test here; the last test builds its own
// copy so that it can change it.
const PermissionCatalogue& catalogue() {
  static const PermissionCatalogue built = build_permission_catalogue();
  return built;
}

// Throws instead of returning null, so a missing group fails the test with its name rather than
// crashing on a dereference.
const PermissionManifest& group(std::string_view key) {
  const auto* found = catalogue().find(key);
  if (found == nullptr) throw std::runtime_error("no group " + std::string(key));
  return *found;
}

const PermissionRecord& permission(std::string_view group_key, std::string_view id) {
  const auto* found = group(group_key).permissions.find(id);
  if (found == nullptr) throw std::runtime_error("no permission " + std::string(id));
  return *found;
}

// Keys come in the map's iteration order, which for OrderedMap is byte order.
template <class Map>
std::vector<std::string> keys_of(const Map& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

using Texts = std::vector<std::string>;

// Byte order puts "core" before "core:app" because a prefix sorts first, and "dialog" after every
// "core:" key.
TEST(Catalogue, HoldsFourteenGroupsInByteOrder) {
  EXPECT_EQ(keys_of(catalogue()),
            (Texts{"core", "core:app", "core:event", "core:image", "core:menu", "core:path", "core:resources",
                   "core:tray", "core:webview", "core:window", "dialog", "fs", "opener", "vault"}));
}

struct GroupShape {
  std::string key;
  std::size_t permissions;
  std::size_t sets;
  std::string first;
  std::string last;
};

TEST(Catalogue, GroupsHaveTheirCountsAndFirstAndLastPermissions) {
  // Each row gives the group key, its permission count, its set count, and its first and last
  // permission id; only fs has sets. The empty first and last ids of core are never compared,
  // since it has no permissions.
  const GroupShape shapes[] = {
      {"core", 0, 0, "", ""},
      {"core:app", 30, 0, "allow-app-hide", "deny-version"},
      {"core:event", 8, 0, "allow-emit", "deny-unlisten"},
      {"core:image", 10, 0, "allow-from-bytes", "deny-size"},
      {"core:menu", 44, 0, "allow-append", "deny-text"},
      {"core:path", 16, 0, "allow-basename", "deny-resolve-directory"},
      {"core:resources", 2, 0, "allow-close", "deny-close"},
      {"core:tray", 24, 0, "allow-get-by-id", "deny-set-visible"},
      {"core:webview", 36, 0, "allow-clear-all-browsing-data", "deny-webview-size"},
      {"core:window", 156, 0, "allow-activity-name", "deny-unminimize"},
      {"dialog", 10, 0, "allow-ask", "deny-save"},
      {"fs", 140, 151, "allow-copy-file", "write-files"},
      {"opener", 7, 0, "allow-default-urls", "deny-reveal-item-in-dir"},
      {"vault", 22, 0, "allow-cancel", "deny-text"},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.key);
    const auto& manifest = group(shape.key);
    const auto ids = keys_of(manifest.permissions);
    EXPECT_EQ(ids.size(), shape.permissions);
    EXPECT_EQ(manifest.permission_sets.size(), shape.sets);
    EXPECT_FALSE(manifest.global_scope_schema.has_value());
    if (!ids.empty()) {
      EXPECT_EQ(ids.front(), shape.first);
      EXPECT_EQ(ids.back(), shape.last);
    }
    // Each map key must equal the identifier stored in its own record, and the same holds for
    // sets.
    for (const auto& [id, record] : manifest.permissions) EXPECT_EQ(id, record.identifier);
    for (const auto& [id, set] : manifest.permission_sets) EXPECT_EQ(id, set.identifier);
  }
}

TEST(Catalogue, DefaultSetsListTheirMembersInTheirOwnOrder) {
  // Each entry pairs a group key with its default set's members; vector equality makes their order
  // part of the check.
  for (const auto& [key, members] : expected::kDefaultSets) {
    SCOPED_TRACE(key);
    const auto& set = group(key).default_set;
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->identifier, "default");
    EXPECT_EQ(set->description, "");
    EXPECT_EQ(set->permissions, members);
  }
}

TEST(Catalogue, NoPermissionCarriesVersionDescriptionOrPlatforms) {
  for (const auto& [key, manifest] : catalogue()) {
    for (const auto& [id, record] : manifest.permissions) {
      SCOPED_TRACE(key + " " + id);
      EXPECT_FALSE(record.version.has_value());
      EXPECT_FALSE(record.description.has_value());
      EXPECT_FALSE(record.platforms.has_value());
      EXPECT_FALSE(record.scope.deny.has_value());
      // Only the fs scope permissions and the opener's URLs carry scope entries, and
      // they carry no command.
      const bool has_commands = !record.commands.allow.empty() || !record.commands.deny.empty();
      // A permission with scope entries must allow or deny no command.
      if (record.scope.allow) {
        EXPECT_FALSE(has_commands);
      }
      if (key != "fs" && key != "opener") {
        EXPECT_FALSE(record.scope.allow.has_value());
      }
    }
    for (const auto& [id, set] : manifest.permission_sets) EXPECT_EQ(set.description, "");
  }
}

// Every permission of the core areas and the window group is one of a twin that
// allows, or denies, exactly the command its name gives.
TEST(Catalogue, CoreAreaPermissionsFollowTheNamingRule) {
  for (const auto& [key, manifest] : catalogue()) {
    // The plain "core" key has no colon and is skipped; it holds no permission anyway.
    if (!key.starts_with("core:")) continue;
    std::set<std::string> allowed, denied;
    for (const auto& [id, record] : manifest.permissions) {
      SCOPED_TRACE(key + " " + id);
      const bool allows = id.starts_with("allow-");
      // An ASSERT ends the whole test here, so one misnamed id stops the remaining groups from
      // being checked.
      ASSERT_TRUE(allows || id.starts_with("deny-"));
      const auto& list = allows ? record.commands.allow : record.commands.deny;
      const auto& other = allows ? record.commands.deny : record.commands.allow;
      ASSERT_EQ(list.size(), 1u);
      EXPECT_TRUE(other.empty());
      // For example, the command emit_to must give the id allow-emit-to: the hyphenated command
      // name after its prefix.
      EXPECT_EQ((allows ? "allow-" : "deny-") + catalogue::hyphenated(list[0]), id);
      (allows ? allowed : denied).insert(list[0]);
    }
    // Every command one permission allows must be denied by another permission of the same group,
    // and the reverse.
    EXPECT_EQ(allowed, denied) << key;
  }
}

// Outside the core areas one command can back several permissions. ask, confirm and message all
// use the message command, and allow-write-file allows three commands while deny-write-file denies
// only one.
TEST(Catalogue, TwinsOfOneCommand) {
  const struct {
    std::string group, id;
    Texts allow, deny;
  } cases[] = {
      {"core:event", "allow-emit-to", {"emit_to"}, {}},
      {"core:event", "deny-emit-to", {}, {"emit_to"}},
      {"core:tray", "allow-set-icon-with-as-template", {"set_icon_with_as_template"}, {}},
      {"core:app", "allow-shell-version", {"shell_version"}, {}},
      {"core:app", "deny-shell-version", {}, {"shell_version"}},
      {"core:window", "allow-internal-toggle-maximize", {"internal_toggle_maximize"}, {}},
      {"dialog", "allow-ask", {"message"}, {}},
      {"dialog", "allow-confirm", {"message"}, {}},
      {"dialog", "deny-ask", {}, {"message"}},
      {"dialog", "deny-confirm", {}, {"message"}},
      {"dialog", "deny-message", {}, {"message"}},
      {"dialog", "allow-save", {"save"}, {}},
      {"fs", "allow-write-file", {"write_file", "open", "write"}, {}},
      {"fs", "deny-write-file", {}, {"write_file"}},
      {"fs", "allow-read-text-file-lines", {"read_text_file_lines", "read_text_file_lines_next"}, {}},
      {"fs", "deny-read-text-file-lines", {}, {"read_text_file_lines"}},
      {"fs", "allow-read-text-file-lines-next", {"read_text_file_lines_next"}, {}},
      {"fs", "allow-open", {"open"}, {}},
      {"fs", "allow-write", {"write"}, {}},
      {"opener", "allow-open-url", {"open_url"}, {}},
      {"opener", "deny-open-path", {}, {"open_path"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group + " " + c.id);
    const auto& record = permission(c.group, c.id);
    EXPECT_EQ(record.commands.allow, c.allow);
    EXPECT_EQ(record.commands.deny, c.deny);
  }
}

TEST(Catalogue, WindowGroupAllowsTheListedCommands) {
  Texts allows;
  for (const auto& [id, record] : group("core:window").permissions) {
    if (id.starts_with("allow-")) allows.push_back(id);
  }
  EXPECT_EQ(allows, expected::kWindowAllowIds);
  const auto& members = group("core:window").default_set->permissions;
  // These three allow permissions exist in the group but must stay out of its default set.
  for (const auto* left_out : {"allow-toggle-maximize", "allow-start-dragging", "allow-set-title"}) {
    EXPECT_EQ(std::count(members.begin(), members.end(), left_out), 0) << left_out;
  }
}

TEST(Catalogue, DefaultSetMembersOfCoreAreasArePermissionsOfTheirGroup) {
  for (const auto& [key, manifest] : catalogue()) {
    // Unlike the naming-rule test, this one takes in dialog as well as the core areas.
    if (!key.starts_with("core:") && key != "dialog") continue;
    for (const auto& member : manifest.default_set->permissions) {
      EXPECT_NE(manifest.permissions.find(member), nullptr) << key << " " << member;
    }
  }
}

TEST(FsGroup, HoldsTheListedPermissionsAndSets) {
  EXPECT_EQ(keys_of(group("fs").permissions), expected::kFsPermissionIds);
  EXPECT_EQ(keys_of(group("fs").permission_sets), expected::kFsSetIds);
}

// Every fs scope entry must serialise to an object whose only key is a string "path".
TEST(FsGroup, ScopeEntriesArePathMaps) {
  std::size_t entries = 0;
  for (const auto& [id, record] : group("fs").permissions) {
    if (!record.scope.allow) continue;
    entries += record.scope.allow->size();
    for (const auto& entry : *record.scope.allow) {
      const auto json = to_json(entry);
      ASSERT_TRUE(json.is_object()) << id;
      ASSERT_EQ(json.size(), 1u) << id;
      EXPECT_TRUE(json.at("path").is_string()) << id;
    }
  }
  // The same total as the one the base-directory test counts.
  EXPECT_EQ(entries, 145u);
}

// Empty when the record has no scope entries.
Texts paths_of(const PermissionRecord& record) {
  Texts paths;
  if (record.scope.allow) {
    for (const auto& entry : *record.scope.allow) paths.push_back(to_json(entry).at("path").get<std::string>());
  }
  return paths;
}

TEST(FsGroup, ScopePermissionsAndBundles) {
  const struct {
    std::string id;
    Texts allow;
    Texts paths;
  } cases[] = {
      {"scope-home", {}, {"$HOME", "$HOME/*"}},
      {"scope-home-index", {}, {"$HOME"}},
      {"scope-exe-recursive", {}, {"$EXE", "$EXE/**"}},
      {"scope-app-index", {}, {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}},
      {"scope-app",
       {},
       {"$APPCONFIG", "$APPCONFIG/*", "$APPDATA", "$APPDATA/*", "$APPLOCALDATA", "$APPLOCALDATA/*", "$APPCACHE",
        "$APPCACHE/*", "$APPLOG", "$APPLOG/*"}},
      {"scope-app-recursive",
       {},
       {"$APPCONFIG", "$APPCONFIG/**", "$APPDATA", "$APPDATA/**", "$APPLOCALDATA", "$APPLOCALDATA/**", "$APPCACHE",
        "$APPCACHE/**", "$APPLOG", "$APPLOG/**"}},
      {"scope", {}, {}},
      {"deny-webview-data-linux", {}, {}},
      {"deny-webview-data-windows", {}, {}},
      {"create-app-specific-dirs", {"mkdir", "scope-app-index"}, {}},
      {"read-meta", {"read_dir", "stat", "lstat", "fstat", "exists", "size"}, {}},
      {"read-dirs", {"read_dir", "stat", "lstat", "fstat", "exists"}, {}},
      {"read-app-specific-dirs-recursive",
       {"read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "exists",
        "scope-app-recursive"},
       {}},
      {"write-files",
       {"create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write", "write_file", "write_text_file"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto& record = permission("fs", c.id);
    EXPECT_EQ(record.commands.allow, c.allow);
    EXPECT_TRUE(record.commands.deny.empty());
    EXPECT_EQ(paths_of(record), c.paths);
    // Absent, not empty, where a permission holds no entry.
    EXPECT_EQ(record.scope.allow.has_value(), c.id.starts_with("scope-"));
  }
  // Only the sizes of these larger bundles are checked.
  EXPECT_EQ(permission("fs", "read-all").commands.allow.size(), 14u);
  EXPECT_EQ(permission("fs", "read-files").commands.allow.size(), 11u);
  EXPECT_EQ(permission("fs", "write-all").commands.allow.size(), 10u);
}

// Each listed fs set pairs one command bundle with one scope permission, except deny-default,
// which pairs the two deny-webview-data permissions.
TEST(FsGroup, SetsPairABundleWithAScope) {
  const std::pair<std::string, Texts> cases[] = {
      {"allow-appdata-meta", {"read-meta", "scope-appdata-index"}},
      {"allow-appdata-meta-recursive", {"read-meta", "scope-appdata-recursive"}},
      {"allow-appdata-read", {"read-all", "scope-appdata"}},
      {"allow-video-write-recursive", {"write-all", "scope-video-recursive"}},
      {"allow-home-read-recursive", {"read-all", "scope-home-recursive"}},
      {"allow-app-write", {"write-all", "scope-app"}},
      {"allow-app-meta", {"read-meta", "scope-app-index"}},
      {"deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"}},
  };
  for (const auto& [id, members] : cases) {
    EXPECT_EQ(group("fs").permission_sets.find(id)->permissions, members) << id;
  }
  // Goes over every set, not only the rows above: each must have exactly two members, and each
  // member must be an fs permission.
  for (const auto& [id, set] : group("fs").permission_sets) {
    ASSERT_EQ(set.permissions.size(), 2u) << id;
    for (const auto& member : set.permissions) {
      EXPECT_NE(group("fs").permissions.find(member), nullptr) << id << " " << member;
    }
  }
}

TEST(OpenerGroup, DefaultUrlsInTheirOrder) {
  // Byte order puts every allow id before every deny id.
  EXPECT_EQ(keys_of(group("opener").permissions),
            (Texts{"allow-default-urls", "allow-open-path", "allow-open-url", "allow-reveal-item-in-dir",
                   "deny-open-path", "deny-open-url", "deny-reveal-item-in-dir"}));
  const auto& urls = permission("opener", "allow-default-urls");
  ASSERT_TRUE(urls.scope.allow.has_value());
  nlohmann::json entries = nlohmann::json::array();
  // The entries are compared as a JSON array, so the order mailto, tel, http, https is part of the
  // check.
  for (const auto& entry : *urls.scope.allow) entries.push_back(to_json(entry));
  EXPECT_EQ(entries,
            nlohmann::json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
  EXPECT_TRUE(urls.commands.allow.empty());
  EXPECT_TRUE(urls.commands.deny.empty());
}

TEST(OrderedMap, InsertionReplacesAndIterationFollowsByteOrder) {
  OrderedMap<int> map;
  for (const auto& [key, value] : std::vector<std::pair<std::string, int>>{
           {"core:app", 1}, {"core", 2}, {"allow-x", 3}, {"allow", 4}, {"Zed", 5}, {"\xc3\xa9", 6}, {"core", 7}}) {
    // Inserting "core" a second time replaces 2 with 7 instead of adding a key.
    map.insert(key, value);
  }
  // Upper-case letters sort before lower-case ones and a prefix before its extensions; the
  // two-byte key starts above every ASCII byte and so comes last.
  EXPECT_EQ(keys_of(map), (Texts{"Zed", "allow", "allow-x", "core", "core:app", "\xc3\xa9"}));
  EXPECT_EQ(map.size(), 6u);
  EXPECT_EQ(*map.find("core"), 7);
  // Lookup is exact: a prefix of a key finds nothing.
  EXPECT_EQ(map.find("cor"), nullptr);

  PermissionCatalogue catalogue = build_permission_catalogue();
  // Inserting an existing group replaces its whole manifest, so the count stays 14 and dialog's
  // permissions become empty.
  catalogue.insert("dialog", PermissionManifest{});
  EXPECT_EQ(catalogue.size(), 14u);
  EXPECT_TRUE(catalogue.find("dialog")->permissions.empty());
}

}  // namespace
}  // namespace drevanto::acl
