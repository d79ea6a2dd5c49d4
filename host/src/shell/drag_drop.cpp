/*
 * Turns a uri-list payload into local file paths through GLib's URI helpers.
 */
#include "shell/drag_drop.hpp"

#include <glib.h>

namespace drevanto::shell {

std::vector<std::string> paths_from_uri_list(std::string_view uri_list) {
  std::vector<std::string> paths;
  const std::string text(uri_list);
  g_auto(GStrv) uris = g_uri_list_extract_uris(text.c_str());
  for (gchar** uri = uris; uri && *uri; ++uri) {
    // GLib gives null for a URI that is not a local file, and that URI is skipped.
    g_autofree gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
    if (path) paths.emplace_back(path);
  }
  return paths;
}

}  // namespace drevanto::shell
