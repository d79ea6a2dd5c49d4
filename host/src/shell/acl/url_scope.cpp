/*
 * Decodes opener URL entries and decides whether a URL may be opened against them.
 */
#include "shell/acl/url_scope.hpp"

#include <algorithm>
#include <vector>

#include "shell/text.hpp"

namespace drevanto::acl {

namespace {
bool any_matches(const std::vector<UrlEntry>& entries, std::string_view url) {
  return std::any_of(entries.begin(), entries.end(), [&](const UrlEntry& entry) { return entry.url.matches(url); });
}
}  // namespace

std::optional<UrlEntry> UrlEntry::decode(const nlohmann::json& value) {
  // An object with any key besides "url" is refused, as is one whose url is not text.
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  const auto it = value.find("url");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return UrlEntry{GlobPattern(it->get<std::string>())};
}

std::optional<std::string> check_open_url(const DecodedScope<UrlEntry>& scope, std::string_view url) {
  // Deny wins over allow, and an empty allow list refuses every URL.
  if (!any_matches(scope.deny, url) && any_matches(scope.allow, url)) return std::nullopt;
  return "Not allowed to open url " + shell::printable(url);
}

}  // namespace drevanto::acl
