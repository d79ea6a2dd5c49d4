// Answers requests of the page scheme from the asset table. A pure function
// of the address, so it runs on any thread and is tested without a display.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/assets.hpp"

namespace drevanto::shell {

// The scheme and host the page is served from, and the origin they make.
inline constexpr std::string_view page_scheme = "drevanto";
inline constexpr std::string_view page_origin = "drevanto://localhost";

struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;

  // The value of the "Content-Type" header.
  std::string content_type() const;
};

// Serves one request address: the page's own files, ".html" and
// "/index.html" fallbacks, then the page itself; status 500 only when even
// "/index.html" cannot be produced.
AssetResponse serve_asset(const AssetTable& assets, std::string_view origin, std::string_view address);

// Percent-decodes `text` as UTF-8; invalid sequences become U+FFFD and a "%"
// that starts no escape stays as written.
std::string percent_decode_lossy(std::string_view text);

// The content type of `bytes` served under `path`.
std::string content_type_for(const Bytes& bytes, std::string_view path);

}  // namespace drevanto::shell
