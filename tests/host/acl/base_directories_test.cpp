/*
 * Checks two things. Every variable that starts an fs scope path must be recognised as a base
 * directory. desktop_base_directories must map each variable to the GLib user folder it names, and
 * the app-specific variables to that folder joined with the app id.
 */
#include "shell/acl/base_directories.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include "shell/acl/catalogue.hpp"

namespace drevanto::acl {
namespace {

// g_autofree frees the GLib string once it has been copied into the returned std::string.
std::string in(const char* folder, const char* name) {
  g_autofree gchar* joined = g_build_filename(folder, name, nullptr);
  return joined;
}

TEST(BaseDirectories, EveryVariableOfTheCatalogueIsKnown) {
  const auto catalogue = build_permission_catalogue();
  int variables = 0;
  for (const auto& [id, record] : catalogue.find("fs")->permissions) {
    if (!record.scope.allow) continue;
    for (const auto& entry : *record.scope.allow) {
      const auto path = to_json(entry).at("path").get<std::string>();
      const auto variable = path.substr(0, path.find('/'));
      EXPECT_TRUE(is_base_directory(variable)) << variable;
      ++variables;
    }
  }
  EXPECT_EQ(variables, 145);
  // Lower case, a bare "$", empty text, a trailing path and a longer name are all refused.
  for (const char* other : {"HOME", "$home", "$", "", "$HOME/x", "$HOMES"}) EXPECT_FALSE(is_base_directory(other));
}

TEST(BaseDirectories, ResolveToTheDesktopsFolders) {
  const auto directories = desktop_base_directories("app.example.test");
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"$HOME", g_get_home_dir()},
      {"$DATA", g_get_user_data_dir()},
      {"$CONFIG", g_get_user_config_dir()},
      {"$CACHE", g_get_user_cache_dir()},
      {"$TEMP", g_get_tmp_dir()},
      {"$APPDATA", in(g_get_user_data_dir(), "app.example.test")},
      {"$APPLOCALDATA", in(g_get_user_data_dir(), "app.example.test")},
      {"$APPCONFIG", in(g_get_user_config_dir(), "app.example.test")},
      {"$APPCACHE", in(g_get_user_cache_dir(), "app.example.test")},
      {"$APPLOG", in(g_get_user_state_dir(), "app.example.test")},
      {"$FONT", in(g_get_user_data_dir(), "fonts")},
      {"$EXE", in(g_get_home_dir(), ".local/bin")},
      {"$RESOURCE", std::nullopt},
      {"$NOPE", std::nullopt},
  };
  for (const auto& [variable, folder] : cases) EXPECT_EQ(directories(variable), folder) << variable;
  // The documents folder may be unset, and then the variable resolves to nothing.
  const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  EXPECT_EQ(directories("$DOCUMENT"), documents ? std::optional<std::string>(documents) : std::nullopt);
}

}  // namespace
}  // namespace drevanto::acl
