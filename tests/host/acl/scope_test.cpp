/*
 * Tests the path and URL checks. The path checks normalise a path, then match it against an
 * FsScope's allow and forbid lists, against granted entries whose base directories are resolved
 * through a callback, and while the scope grows on another thread. Other cases read decoded fs and
 * opener scopes from a permission authority and check which URLs may be opened.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shell/acl/authority.hpp"
#include "shell/acl/fs_scope.hpp"
#include "shell/acl/url_scope.hpp"

namespace drevanto::acl {
namespace {

TEST(NormalizePath, RemovesDotsAndRepeatedSeparators) {
  // ".." at the root stays at "/", while "..." and "..b" are ordinary names. Empty, relative, "./"
  // and "~" paths give nullopt. The NUL case is built with an explicit length of 8 so the NUL byte
  // stays in the string, and it must be refused.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/home/u/a.vault", "/home/u/a.vault"},
      {"/home//u///a.vault", "/home/u/a.vault"},
      {"/home/u/./a.vault", "/home/u/a.vault"},
      {"/home/u/docs/../a.vault", "/home/u/a.vault"},
      {"/home/u/", "/home/u"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/a/b/../../..", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/a/...", "/a/..."},
      {"/a/..b", "/a/..b"},
      {"", std::nullopt},
      {"relative/a", std::nullopt},
      {"./a", std::nullopt},
      {"~/a", std::nullopt},
      {std::string("/a\0/../b", 8), std::nullopt},
  };
  for (const auto& [path, normalised] : cases) EXPECT_EQ(normalize_path(path), normalised) << path;
}

// A file allowed once stays admitted on every later check; the refusal message quotes the path as
// given.
TEST(FsScope, AdmitsAPickedFileForTheRestOfTheRun) {
  FsScope scope;
  const std::string picked = "/home/u/Documents/report.pdf.vault";
  EXPECT_EQ(scope.check(picked).error, "forbidden path: " + picked);
  scope.allow_file(picked);
  for (int write = 0; write < 3; ++write) {
    const auto check = scope.check(picked);
    EXPECT_EQ(check.error, std::nullopt);
    EXPECT_EQ(check.path, picked);
  }
  // A new run starts with a new, empty scope.
  FsScope after_restart;
  EXPECT_EQ(after_restart.check(picked).error, "forbidden path: " + picked);
}

// The allowed file matches only whole, normalised paths, so "a.vaultx" and children of the file
// are refused. The non-recursive "drop" admits only its direct children, while "tree" admits any
// depth. is_allowed must agree with check in every case.
TEST(FsScope, ComparesNormalisedPaths) {
  FsScope scope;
  scope.allow_file("/home/u/a.vault");
  scope.allow_directory("/home/u/drop", false);
  scope.allow_directory("/home/u/tree", true);
  const std::pair<std::string, bool> cases[] = {
      {"/home/u/a.vault", true},
      {"/home/u//a.vault", true},
      {"/home/u/x/../a.vault", true},
      {"/home/u/a.vault/../other", false},
      {"/home/u/a.vault/../../../etc/passwd", false},
      {"/home/u/a.vault/x", false},
      {"/home/u/a.vaultx", false},
      {"/home/u/b.vault", false},
      {"home/u/a.vault", false},
      {"/home/u/drop", true},
      {"/home/u/drop/file", true},
      {"/home/u/drop/sub/file", false},
      {"/home/u/drop/../secret", false},
      {"/home/u/dropx/file", false},
      {"/home/u/tree", true},
      {"/home/u/tree/a/b/c", true},
      {"/home/u/tree/a/../../x", false},
      {"/home/u/tree/../tree/a", true},
      {"/home/u", false},
  };
  for (const auto& [path, admitted] : cases) {
    SCOPED_TRACE(path);
    const auto check = scope.check(path);
    EXPECT_EQ(!check.error, admitted);
    EXPECT_EQ(scope.is_allowed(path), admitted);
    if (admitted) {
      // An admitted path is reported in its normalised form, but the error for a refused path
      // quotes the raw input.
      EXPECT_EQ(check.path, normalize_path(path));
    } else {
      EXPECT_EQ(check.error, "forbidden path: " + path);
    }
  }
}

// "/data/x/../private/a" is refused, which shows that paths are normalised before the forbid lists
// are matched.
TEST(FsScope, ForbiddenWinsOverAllowed) {
  FsScope scope;
  scope.allow_directory("/data", true);
  scope.forbid_directory("/data/private", true);
  scope.forbid_file("/data/key");
  EXPECT_FALSE(scope.check("/data/notes").error);
  EXPECT_TRUE(scope.check("/data/key").error);
  EXPECT_TRUE(scope.check("/data/private").error);
  EXPECT_TRUE(scope.check("/data/private/a/b").error);
  EXPECT_TRUE(scope.check("/data/x/../private/a").error);
}

// The callback resolves only "$HOME". The grant allows the home folder and its direct children
// ("*" matches one level) and denies everything under ".ssh". add must return false for an unknown
// variable, a wildcard mixed with text in one segment, and a relative path. The runtime scope is
// empty, so every admission comes from the granted entries.
TEST(FsScope, GrantedEntriesResolveBaseDirectories) {
  const BaseDirectories directories = [](std::string_view variable) -> std::optional<std::string> {
    if (variable == "$HOME") return "/home/u";
    return std::nullopt;
  };
  GrantedPaths granted;
  DecodedScope<FsPathEntry> scope{{{"$HOME"}, {"$HOME/*"}}, {{"$HOME/.ssh/**"}}};
  ASSERT_TRUE(granted.add(scope, directories));
  const FsScope runtime;
  EXPECT_FALSE(runtime.check("/home/u", granted).error);
  EXPECT_FALSE(runtime.check("/home/u/notes.txt", granted).error);
  EXPECT_TRUE(runtime.check("/home/u/a/b", granted).error);
  EXPECT_TRUE(runtime.check("/home/u/.ssh/id", granted).error);
  EXPECT_TRUE(runtime.check("/etc/passwd", granted).error);

  for (const char* unusable : {"$NOPE/*", "$HOME/*.txt", "relative"}) {
    GrantedPaths other;
    EXPECT_FALSE(other.add({{{unusable}}, {}}, directories)) << unusable;
  }
}

// One thread keeps checking a path while the main thread adds 2000 files. The atomic flag ends the
// loop, and the last file added must then be admitted.
TEST(FsScope, GrowsSafelyWhileChecked) {
  FsScope scope;
  std::atomic<bool> done = false;
  std::thread checker([&] {
    while (!done) (void)scope.check("/picked/0");
  });
  for (int i = 0; i < 2000; ++i) scope.allow_file("/picked/" + std::to_string(i));
  done = true;
  checker.join();
  EXPECT_FALSE(scope.check("/picked/1999").error);
}

// Asking twice for the opener scope must return the same pointer, so the entries are decoded once
// and kept. With a hand-built grant, decoding fs entries as URLs yields nullptr. An unknown scope
// name or command scope id yields an empty decoded scope rather than nullptr.
TEST(ScopeReads, DecodeThePluginsEntriesOnceFromTheGrants) {
  const auto authority = build_permission_authority();
  const auto fs = authority->global_scope<FsPathEntry>("fs");
  ASSERT_NE(fs, nullptr);
  EXPECT_TRUE(fs->allow.empty());
  EXPECT_TRUE(fs->deny.empty());
  const auto opener = authority->global_scope<UrlEntry>("opener");
  ASSERT_NE(opener, nullptr);
  ASSERT_EQ(opener->allow.size(), 4u);
  EXPECT_EQ(opener->allow[0].url.text(), "mailto:*");
  EXPECT_EQ(opener->allow[3].url.text(), "https://*");
  EXPECT_EQ(authority->global_scope<UrlEntry>("opener"), opener);
  // The fs entries are paths, not URLs: decoding them as URLs fails.
  auto catalogue = PermissionCatalogue{};
  ResolvedGrants grants;
  grants.global_scopes.insert("fs", {{AclValue::Map{{"path", "$HOME"}}}, {}});
  const auto other = build_permission_authority(std::move(catalogue), std::move(grants));
  EXPECT_EQ(other->global_scope<UrlEntry>("fs"), nullptr);
  EXPECT_EQ(other->global_scope<FsPathEntry>("fs")->allow.front().path, "$HOME");
  EXPECT_TRUE(other->global_scope<FsPathEntry>("none")->allow.empty());
  EXPECT_TRUE(other->command_scope<FsPathEntry>(7)->allow.empty());
}

TEST(OpenUrl, AdmitsTheFourSchemesOnly) {
  const auto authority = build_permission_authority();
  const auto scope = authority->global_scope<UrlEntry>("opener");
  const std::pair<std::string, bool> cases[] = {
      {"https://example.org/a/b?c=d#e", true},
      {"http://example.org", true},
      {"mailto:someone@example.org", true},
      {"tel:+390612345678", true},
      {"https://", true},
      {"ftp://example.org/file", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"HTTPS://example.org", false},
      {" https://example.org", false},
      {"drevanto://localhost/index.html", false},
      {"", false},
      {std::string("https://a\0b", 11), false},
      {"https://\xff", false},
  };
  for (const auto& [url, admitted] : cases) {
    SCOPED_TRACE(url);
    const auto error = check_open_url(*scope, url);
    EXPECT_EQ(!error, admitted);
    if (!admitted) {
      EXPECT_TRUE(error->starts_with("Not allowed to open url "));
      EXPECT_NO_THROW((void)nlohmann::json(*error).dump());
    }
  }
  EXPECT_EQ(check_open_url(*scope, "ftp://x"), "Not allowed to open url ftp://x");
}

// A URL matching both lists is refused.
TEST(OpenUrl, DenyEntriesComeFirst) {
  const DecodedScope<UrlEntry> scope{{{GlobPattern("https://*")}}, {{GlobPattern("https://evil.example/*")}}};
  EXPECT_FALSE(check_open_url(scope, "https://good.example/x/y"));
  EXPECT_TRUE(check_open_url(scope, "https://evil.example/x/y"));
}

}  // namespace
}  // namespace drevanto::acl
