// The opener plug-in's URL scope: each entry is {"url": glob}, matched against the
// whole URL, "*" spanning "/" as well.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shell/acl/glob.hpp"
#include "shell/acl/grants.hpp"

namespace drevanto::acl {

struct UrlEntry {
  GlobPattern url;
  static std::optional<UrlEntry> decode(const nlohmann::json& value);
};

// Nothing when the URL may be opened: no deny entry matches it and an allow entry
// does. Otherwise "Not allowed to open url " + url.
std::optional<std::string> check_open_url(const DecodedScope<UrlEntry>& scope, std::string_view url);

}  // namespace drevanto::acl
