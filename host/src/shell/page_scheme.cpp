/*
 * Turns a page-scheme address into an asset response. serve_asset cuts the query, fragment and
 * origin from the address, percent-decodes the rest with percent_decode_lossy, then tries the
 * asset table under four keys in turn. The first key found is served. An HTML page is repaired to
 * valid UTF-8, and the content type comes from content_type_for. That type is taken from the
 * leading bytes for the binary formats type_by_content knows, and otherwise from the extension
 * table. Nothing here keeps state between calls.
 */
#include "shell/page_scheme.hpp"

#include <glib.h>

#include <algorithm>
#include <array>

#include "shell/content_types.hpp"
#include "shell/text.hpp"

namespace drevanto::shell {
namespace {

// -1 marks a character that is not a hex digit, so the caller leaves the "%" as written.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Looks only past the last slash: "a.d/file" has no extension, "x/b.tar.gz" gives "gz" and
// ".hidden" gives "hidden".
std::string_view extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

// An unknown or empty extension falls back to other_content_type().
std::string_view type_by_extension(std::string_view extension) {
  for (const auto& entry : content_types_by_extension()) {
    if (entry.extension == extension) return entry.type;
  }
  return other_content_type();
}

// Recognises binary formats by their leading bytes; text gives nothing, so
// the extension decides.
std::string_view type_by_content(const Bytes& bytes) {
  struct Magic {
    std::string_view prefix;
    std::string_view type;
  };
  static constexpr std::array<Magic, 9> magics{{
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xff\xd8\xff", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"%PDF-", "application/pdf"},
      {std::string_view("\0asm", 4), "application/wasm"},
      {"PK\x03\x04", "application/zip"},
  }};
  // At most the first 16 bytes are looked at, fewer for a short body, so a body shorter than a
  // prefix never matches it.
  const std::string_view head(reinterpret_cast<const char*>(bytes.data()), std::min<std::size_t>(bytes.size(), 16));
  for (const auto& magic : magics) {
    if (head.starts_with(magic.prefix)) return magic.type;
  }
  // A RIFF file names its kind at bytes 8 to 11, after the size field, so this test needs at least
  // 12 bytes.
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";
  return {};
}

// The views are not NUL-terminated, hence the explicit lengths in the format.
void log_fallback(std::string_view key, std::string_view next) {
  g_debug("asset %.*s not found; trying %.*s", static_cast<int>(key.size()), key.data(), static_cast<int>(next.size()),
          next.data());
}

}  // namespace

// Compares names case-sensitively and takes the first match; gives an empty string when there is
// none.
std::string AssetResponse::content_type() const {
  for (const auto& [name, value] : headers) {
    if (name == "Content-Type") return value;
  }
  return {};
}

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the "%". In "%4" at the end, or in "%zz", the "%" is
    // copied as is and scanning goes on after it.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  // The decoded bytes may form invalid UTF-8, which printable repairs.
  return printable(bytes);
}

std::string content_type_for(const Bytes& bytes, std::string_view path) {
  const auto extension = extension_of(path);
  // An "svg" extension decides the type without looking at the bytes.
  if (extension == "svg") return std::string(type_by_extension(extension));
  if (const auto sniffed = type_by_content(bytes); !sniffed.empty()) return std::string(sniffed);
  return std::string(type_by_extension(extension));
}

AssetResponse serve_asset(const AssetTable& assets, std::string_view origin, std::string_view address) {
  address = address.substr(0, address.find_first_of("?#"));
  std::string_view raw_path = address.starts_with(origin) ? address.substr(origin.size()) : std::string_view();
  if (raw_path.ends_with('/')) raw_path.remove_suffix(1);
  std::string path = percent_decode_lossy(raw_path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  const std::string key = "/" + path;
  // For "docs" the keys are "/docs", "/docs.html", "/docs/index.html", then "/index.html", so any
  // unknown path ends on the page itself.
  const std::array<std::string, 4> candidates{key, key + ".html", key + "/index.html", "/index.html"};
  std::optional<Bytes> bytes;
  std::string_view found_key;
  for (std::size_t i = 0; i < candidates.size() && !bytes; ++i) {
    bytes = assets.get(candidates[i]);
    if (bytes) {
      found_key = candidates[i];
    } else if (i + 1 < candidates.size()) {
      log_fallback(candidates[i], candidates[i + 1]);
    }
  }

  AssetResponse response;
  // Added first so that the error answer carries it too.
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  if (!bytes) {
    g_warning("asset not found: %s", path.c_str());
    const std::string body = "asset not found: " + path;
    // Reached only when "/index.html" is missing from the table as well.
    response.status = 500;
    response.headers.emplace_back("Content-Type", "text/plain");
    response.body.assign(body.begin(), body.end());
    return response;
  }
  // Pages are served as text: invalid UTF-8 is repaired (a copy only when there is any).
  const std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (found_key.ends_with(".html") && !g_utf8_validate_len(raw.data(), raw.size(), nullptr)) {
    const std::string text = printable(raw);
    bytes->assign(text.begin(), text.end());
  }
  // The type is judged from the decoded request path, not from the key that matched.
  response.headers.emplace_back("Content-Type", content_type_for(*bytes, path));
  response.body = std::move(*bytes);
  return response;
}

}  // namespace drevanto::shell
