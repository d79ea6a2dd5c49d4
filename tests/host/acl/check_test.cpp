/*
 * Checks check_command and resolve_access against the authority built from the program's grants.
 * It covers which commands pass from which callers, the exact refusal texts, and how a text splits
 * into plugin and command. It also covers the app_permissions flag and matching by window, webview
 * and origin, with denials. Registered supplies the plug-ins and commands a text may name. The
 * last tests feed malformed text and run the check from eight threads at once.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "shell/acl/authority.hpp"
#include "shell/acl/catalogue.hpp"

namespace drevanto::acl {
namespace {

// The plug-ins this program registers: the shell's core plug-ins but tray, and the
// three of its own.
class Registered : public PluginDirectory {
 public:
  // A plug-in counts as present when it has an entry in the map.
  bool has_plugin(std::string_view plugin) const override { return commands_.contains(std::string(plugin)); }
  bool has_command(std::string_view plugin, std::string_view command) const override {
    const auto it = commands_.find(std::string(plugin));
    return it != commands_.end() && it->second.contains(std::string(command));
  }

 private:
  // tray is absent, so its commands fail as "plugin tray not found"; dialog has no ask or confirm
  // command.
  std::map<std::string, std::set<std::string>> commands_{
      {"dialog", {"message", "open", "save"}},
      {"fs", {"exists", "mkdir", "open", "read_dir", "read_file", "remove", "write", "write_file", "write_text_file"}},
      {"opener", {"open_url", "open_path", "reveal_item_in_dir"}},
      {"window", {"title", "is_maximized", "set_title"}},
      {"app", {"version", "shell_version"}},
      {"event", {"listen"}},
  };
};

// Built once and shared read-only by every test, the threaded one included; a function-local
// static is initialised only once, even when first calls run at the same time.
const PermissionAuthority& authority() {
  static const auto built = build_permission_authority();
  return *built;
}

// The fields in order: window label, webview label, whether the page is local, and its URL.
Caller main_window() { return {"main", "main", true, "drevanto://localhost/"}; }

Caller window(std::string label) {
  auto caller = main_window();
  caller.window = std::move(label);
  return caller;
}

Caller remote() {
  auto caller = main_window();
  caller.local = false;
  caller.url = "https://example.org/";
  return caller;
}

// route defaults to Plugin; only the rows for the program's own commands set it.
struct CheckCase {
  std::string text;
  Caller caller;
  std::optional<std::string> error;  // nullopt: passes
  CommandCheck::Route route = CommandCheck::Route::Plugin;
};

TEST(CommandCheck, RefusesWithTheExactTexts) {
  using Route = CommandCheck::Route;
  // A refusal echoes the input byte for byte, so a trailing space shows as a doubled space before
  // "not allowed". Labels and names match exactly, so a change of case, a trailing space or an
  // embedded NUL each fail.
  const CheckCase cases[] = {
      {"plugin:dialog|save", main_window(), std::nullopt},
      {"plugin:dialog|message", main_window(), std::nullopt},
      {"plugin:fs|write_file", main_window(), std::nullopt},
      {"plugin:fs|write", main_window(), std::nullopt},
      {"plugin:opener|open_url", main_window(), std::nullopt},
      {"plugin:window|is_maximized", main_window(), std::nullopt},
      {"plugin:app|shell_version", main_window(), std::nullopt},
      {"plugin:fs|remove", main_window(), "Command plugin:fs|remove not allowed by ACL"},
      {"plugin:fs|write_text_file", main_window(), "Command plugin:fs|write_text_file not allowed by ACL"},
      {"plugin:opener|open_path", main_window(), "Command plugin:opener|open_path not allowed by ACL"},
      {"plugin:dialog|ask", main_window(), "Command plugin:dialog|ask not allowed by ACL"},
      {"plugin:dialog|confirm", main_window(), "Command plugin:dialog|confirm not allowed by ACL"},
      {"plugin:window|set_title", main_window(), "Command plugin:window|set_title not allowed by ACL"},
      {"plugin:tray|new", main_window(), "plugin tray not found"},
      {"plugin:fs|scope-app-index", main_window(), "Command scope-app-index not found"},
      {"plugin:fs|scope-app-recursive", main_window(), "Command scope-app-recursive not found"},
      // Another window, another origin, another letter case: no grant matches.
      {"plugin:dialog|save", window("other"), "Command plugin:dialog|save not allowed by ACL"},
      {"plugin:dialog|save", window("Main"), "Command plugin:dialog|save not allowed by ACL"},
      {"plugin:dialog|save", window("main "), "Command plugin:dialog|save not allowed by ACL"},
      {"plugin:dialog|save", window(std::string("main\0x", 6)), "Command plugin:dialog|save not allowed by ACL"},
      {"plugin:dialog|save", remote(), "Command plugin:dialog|save not allowed by ACL"},
      {"plugin:Dialog|save", main_window(), "Command plugin:Dialog|save not allowed by ACL"},
      {"plugin:fs|Write_file", main_window(), "Command plugin:fs|Write_file not allowed by ACL"},
      {"plugin:fs|write_file ", main_window(), "Command plugin:fs|write_file  not allowed by ACL"},
      {"plugin:dialog", main_window(), "Command plugin:dialog not allowed by ACL"},
      {"plugin:", main_window(), "Command plugin: not allowed by ACL"},
      // The program's own commands pass from a local page whatever the grants hold.
      {"greet", main_window(), std::nullopt, Route::AppHandler},
      {"greet", window("other"), std::nullopt, Route::AppHandler},
      {"Plugin:dialog|save", main_window(), std::nullopt, Route::AppHandler},
      {"", main_window(), std::nullopt, Route::AppHandler},
      {"greet", remote(), "Command greet not allowed by ACL", Route::AppHandler},
  };
  const Registered plugins;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " from " + c.caller.window);
    const auto check = check_command(authority(), c.text, c.caller, plugins);
    EXPECT_EQ(check.error, c.error);
    EXPECT_EQ(check.route, c.route);
    // A passing plugin command must carry at least one matching grant; refusals and own commands
    // carry none.
    EXPECT_EQ(check.grants.empty(), c.error.has_value() || c.route == Route::AppHandler);
  }
}

TEST(CommandCheck, SplitsAtTheFirstBar) {
  const Registered plugins;
  auto check = check_command(authority(), "plugin:fs|write_file", main_window(), plugins);
  EXPECT_EQ(check.plugin, "fs");
  EXPECT_EQ(check.command, "write_file");
  // Only the first bar splits, so "plugin:a|b|c" gives plugin a and command b|c.
  check = check_command(authority(), "plugin:a|b|c", main_window(), plugins);
  EXPECT_EQ(check.plugin, "a");
  EXPECT_EQ(check.command, "b|c");
  // A text without the plugin prefix is taken whole as the command.
  check = check_command(authority(), "greet", main_window(), plugins);
  EXPECT_EQ(check.command, "greet");
}

TEST(CommandCheck, AppPermissionsFlagMakesOwnCommandsNeedAccess) {
  auto catalogue = build_permission_catalogue();
  // Starts from the main window's capability, then adds a grant for greet limited to the window
  // "main".
  auto grants = resolve_grants(catalogue, main_window_capability());
  grants.app_permissions = true;
  CommandGrant greet;
  greet.window_patterns.emplace_back("main");
  grants.allowed_commands.insert("greet", {greet});
  const auto strict = build_permission_authority(std::move(catalogue), std::move(grants));
  const Registered plugins;
  // With the flag set, own commands pass only through a grant: greet from main passes, greet from
  // another window fails, and hello, which has no grant, fails.
  EXPECT_EQ(check_command(*strict, "greet", main_window(), plugins).error, std::nullopt);
  EXPECT_EQ(check_command(*strict, "greet", window("other"), plugins).error, "Command greet not allowed by ACL");
  EXPECT_EQ(check_command(*strict, "hello", main_window(), plugins).error, "Command hello not allowed by ACL");
}

TEST(ResolveAccess, MatchesOriginWindowAndWebviewPatterns) {
  ResolvedGrants grants;
  CommandGrant by_window;
  by_window.window_patterns.emplace_back("edit-*");
  CommandGrant by_webview;
  by_webview.webview_patterns.emplace_back("viewer");
  CommandGrant from_site;
  // Only remote pages whose URL matches the glob satisfy this grant.
  from_site.context = {ExecutionContext::Kind::Remote, GlobPattern("https://*.example.org/*")};
  from_site.window_patterns.emplace_back("*");
  grants.allowed_commands.insert("plugin:x|a", {by_window, by_webview});
  grants.allowed_commands.insert("plugin:x|b", {from_site});
  grants.allowed_commands.insert("plugin:x|c", {by_window});
  grants.denied_commands.insert("plugin:x|c", {by_window});
  const auto authority = build_permission_authority({}, std::move(grants));

  // The number of grants that matched, or 0 when access is refused.
  const auto count = [&](std::string_view key, Caller caller) -> int {
    const auto passed = authority->resolve_access(key, caller);
    return passed ? static_cast<int>(passed->size()) : 0;
  };
  const Caller edit{"edit-1", "viewer", true, ""};
  // edit-1 matches the window pattern and viewer matches the webview pattern, so both grants
  // count.
  EXPECT_EQ(count("plugin:x|a", edit), 2);
  EXPECT_EQ(count("plugin:x|a", {"edit-1", "other", true, ""}), 1);
  EXPECT_EQ(count("plugin:x|a", {"main", "viewer", true, ""}), 1);
  EXPECT_EQ(count("plugin:x|a", {"main", "other", true, ""}), 0);
  // A grant without an origin context matches no remote caller here.
  EXPECT_EQ(count("plugin:x|a", {"edit-1", "viewer", false, "https://a.example.org/"}), 0);
  EXPECT_EQ(count("plugin:x|b", {"main", "", false, "https://a.example.org/page"}), 1);
  EXPECT_EQ(count("plugin:x|b", {"main", "", false, "https://example.com/"}), 0);
  // The site grant needs a remote caller, even when the URL matches.
  EXPECT_EQ(count("plugin:x|b", {"main", "", true, "https://a.example.org/page"}), 0);
  // Denied first, whatever the allowed grants say.
  EXPECT_EQ(count("plugin:x|c", edit), 0);
}

// Texts that end in an invalid byte, cut a two-byte sequence short, end in NUL, run to 100000
// characters, or hold 70000 bars.
TEST(CommandCheck, BadInputIsRefusedWithJsonSafeText) {
  const Registered plugins;
  const std::string texts[] = {
      std::string("plugin:fs|write_file\xff", 21), std::string("plugin:\xc3|x", 10),
      std::string("plugin:dialog|save\0", 19),     std::string(100000, 'p'),
      "plugin:" + std::string(70000, '|'),
  };
  for (const auto& text : texts) {
    const auto check = check_command(authority(), text, main_window(), plugins);
    // Texts routed to the app handler pass from a local page, so only refusals are checked.
    if (check.route == CommandCheck::Route::AppHandler) continue;
    ASSERT_TRUE(check.error.has_value());
    EXPECT_TRUE(g_utf8_validate(check.error->data(), check.error->size(), nullptr));
    // nlohmann::json's dump throws on invalid UTF-8 by default, so this confirms that the error
    // can be sent as a JSON string.
    EXPECT_NO_THROW((void)nlohmann::json(*check.error).dump());
  }
}

TEST(CommandCheck, RunsFromManyThreadsAtOnce) {
  const Registered plugins;
  std::vector<std::thread> threads;
  std::atomic<int> passed = 0;
  // Eight threads making 2000 checks each must all pass, giving 16000.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (!check_command(authority(), "plugin:dialog|save", main_window(), plugins).error) ++passed;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(passed, 16000);
}

}  // namespace
}  // namespace drevanto::acl
