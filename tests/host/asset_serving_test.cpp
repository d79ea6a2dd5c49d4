// Serving the page scheme from the asset table: a pure function of the
// request address, tested on the real page table and on a table without a page.
#include <glib.h>
#include <gtest/gtest.h>

#include "lib/drevanto.hpp"
#include "shell/page_scheme.hpp"
#include "test_support.hpp"

namespace drevanto {
namespace {

using shell::AssetResponse;
using shell::AssetTable;
using shell::serve_asset;
using test::text_of;

// The origin as a std::string, so cases can be built by concatenation.
const std::string origin(shell::page_origin);

// The generated page table is built once, and every test reads the same instance.
const AssetTable& page_table() {
  static const AssetTable table = generated::page_assets();
  return table;
}

// The expected body for a key is that entry's decoded text, as the table returns it.
std::string decoded(const AssetTable& table, std::string_view key) { return text_of(table.get(key).value()); }

// One request: the address asked for, the table key whose bytes must answer, and the content type
// expected.
struct Served {
  std::string address;
  std::string key;  // the entry whose bytes are the answer
  std::string type;
};

TEST(PageScheme, AnswersEachAddressWithTheRightEntryAndType) {
  // Query and fragment are dropped, and percent escapes are decoded before lookup, so "%2F" and
  // "%76" reach the jspdf entry. "/index" is answered by adding ".html". Every address that
  // matches no key, including dot segments, undecodable bytes, a 100000-character path and other
  // origins, is answered by the page with status 200.
  const Served cases[] = {
      {origin + "/index.html", "/index.html", "text/html"},
      {origin, "/index.html", "text/html"},
      {origin + "/", "/index.html", "text/html"},
      {origin + "/index", "/index.html", "text/html"},              // through ".html"
      {origin + "/index.html?v=3f2a", "/index.html", "text/html"},  // a share link
      {origin + "/?v=3f2a#top", "/index.html", "text/html"},
      {origin + "/index.html#section", "/index.html", "text/html"},
      {origin + "/no/such/file", "/index.html", "text/html"},  // last fallback
      {origin + "/vendor/jspdf.umd.min.js", "/vendor/jspdf.umd.min.js", "text/javascript"},
      {origin + "/vendor/jspdf.umd.min.js?x=1#y", "/vendor/jspdf.umd.min.js", "text/javascript"},
      {origin + "/vendor/inter/inter.css", "/vendor/inter/inter.css", "text/css"},
      {origin + "/vendor/inter/files/inter-latin-400-normal.woff2", "/vendor/inter/files/inter-latin-400-normal.woff2",
       "font/woff2"},
      {origin + "/vendor/inter/files/inter-latin-400-normal.woff", "/vendor/inter/files/inter-latin-400-normal.woff",
       "font/woff"},
      {origin + "/vendor%2Fjspdf.umd.min.js", "/vendor/jspdf.umd.min.js", "text/javascript"},
      {origin + "/%76endor/jspdf.umd.min.js", "/vendor/jspdf.umd.min.js", "text/javascript"},
      // Only table lookups: nothing above the origin exists.
      {origin + "/../index.html", "/index.html", "text/html"},
      {origin + "/vendor/../../../etc/passwd", "/index.html", "text/html"},
      {origin + "/%2e%2e/%2e%2e/etc/passwd", "/index.html", "text/html"},
      {origin + "/%ff%fe%80", "/index.html", "text/html"},
      {origin + "/" + std::string(100000, 'a'), "/index.html", "text/html"},
      // Another origin gives an empty path, which is the page.
      {"http://localhost/vendor/jspdf.umd.min.js", "/index.html", "text/html"},
      {"drevanto://localhos", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address.substr(0, 120));
    const AssetResponse response = serve_asset(page_table(), origin, c.address);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type(), c.type);
    EXPECT_EQ(text_of(response.body), decoded(page_table(), c.key));
  }
}

// Exactly two headers come in this order: the allowed origin, equal to the page origin, then the
// content type. Even the 500 reply from a table without a page carries the origin header first,
// and no reply has a Content-Security-Policy header.
TEST(PageScheme, SendsOnlyTheOriginAndTypeHeaders) {
  for (const auto* address : {"drevanto://localhost/index.html", "drevanto://localhost/vendor/inter/inter.css"}) {
    const AssetResponse response = serve_asset(page_table(), origin, address);
    ASSERT_EQ(response.headers.size(), 2u);
    EXPECT_EQ(response.headers[0].first, "Access-Control-Allow-Origin");
    EXPECT_EQ(response.headers[0].second, origin);
    EXPECT_EQ(response.headers[1].first, "Content-Type");
  }
  const AssetResponse missing = serve_asset(generated::pageless_assets(), origin, origin + "/x");
  ASSERT_EQ(missing.headers.size(), 2u);
  EXPECT_EQ(missing.headers[0].first, "Access-Control-Allow-Origin");
  for (const auto& [name, value] : missing.headers)
    EXPECT_NE(g_ascii_strcasecmp(name.c_str(), "Content-Security-Policy"), 0);
}

// The served page must equal the assembled page file byte for byte. Two requests must give equal
// bodies held in different buffers.
TEST(PageScheme, ServesTheAssembledPageByteForByte) {
  const std::string page = test::read_file(DREVANTO_ASSEMBLED_PAGE);
  ASSERT_FALSE(page.empty());
  const AssetResponse first = serve_asset(page_table(), origin, origin + "/index.html");
  const AssetResponse second = serve_asset(page_table(), origin, origin + "/index.html");
  EXPECT_EQ(text_of(first.body), page);
  EXPECT_EQ(first.body, second.body);
  EXPECT_NE(first.body.data(), second.body.data());  // each request decodes its own copy
}

// Without an "/index.html" entry nothing falls back, so a path that finds no entry gets status 500
// and a plain-text message.
TEST(PageScheme, FallsBackWithinATableThatHasNoPage) {
  const AssetTable table = generated::pageless_assets();
  struct Case {
    std::string address;
    int status;
    std::string type;
    std::string body;
  };
  const std::string docs = test::read_file(FIXTURES_DIR "/docs-index.html");
  // The message names the decoded path without its leading slash or query: "/" becomes
  // "index.html", "%C3%A9" becomes "é", and the invalid "%FF" becomes U+FFFD. "/docs" is answered
  // through "/docs/index.html".
  const Case cases[] = {
      {origin + "/docs/intro", 200, "text/html", test::read_file(FIXTURES_DIR "/intro.html")},
      {origin + "/docs", 200, "text/html", docs},  // through "/index.html"
      {origin + "/docs/", 200, "text/html", docs},
      {origin + "/styles.css", 200, "text/css", test::read_file(FIXTURES_DIR "/styles.css")},
      {origin + "/assets/logo.svg", 200, "image/svg+xml", test::read_file(FIXTURES_DIR "/logo.svg")},
      {origin + "/data.json", 200, "application/json", test::read_file(FIXTURES_DIR "/data.json")},
      {origin + "/about.txt", 200, "text/plain", test::read_file(FIXTURES_DIR "/about.txt")},
      {origin + "/main.js", 200, "text/javascript", test::read_file(FIXTURES_DIR "/main.js")},
      {origin + "/missing/page?v=1", 500, "text/plain", "asset not found: missing/page"},
      {origin + "/", 500, "text/plain", "asset not found: index.html"},
      {origin + "/caf%C3%A9", 500, "text/plain", "asset not found: caf\u00e9"},
      {origin + "/bad%FFbyte", 500, "text/plain", "asset not found: bad\uFFFDbyte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const AssetResponse response = serve_asset(table, origin, c.address);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.content_type(), c.type);
    EXPECT_EQ(text_of(response.body), c.body);
  }
}

// Lookup tries the key, then the key plus ".html", then the key's folder plus "/index.html", then
// the page.
TEST(PageScheme, TriesTheKeyThenHtmlThenTheFoldersIndexThenThePage) {
  // Each entry holds its own key; a table leaves out the entries before the one that must answer.
  const std::vector<std::string> keys{"/guide", "/guide.html", "/guide/index.html", "/index.html"};
  std::vector<shell::Bytes> streams;
  // Each stream compresses its own key, so the body shows which entry answered.
  for (const auto& key : keys) streams.push_back(test::brotli(key));
  // Each pass drops the candidates before keys[first]. Both addresses, with or without the
  // trailing slash, must be answered by the first candidate still in the table.
  for (std::size_t first = 0; first < keys.size(); ++first) {
    std::vector<shell::AssetEntry> entries;
    for (std::size_t i = first; i < keys.size(); ++i) entries.push_back({keys[i], streams[i]});
    const AssetTable table(entries, {}, {});
    for (const auto* address : {"drevanto://localhost/guide", "drevanto://localhost/guide/"}) {
      SCOPED_TRACE(std::string(address) + " with the table from " + keys[first]);
      const AssetResponse response = serve_asset(table, origin, address);
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(text_of(response.body), keys[first]);
      // Typed by the address's path, not by the key that answered.
      EXPECT_EQ(response.content_type(), "text/html");
    }
  }
  // The page answering "/missing.css" is still typed text/css, because the type comes from the
  // requested path.
  const shell::AssetEntry page_only[] = {{"/index.html", streams.back()}};
  const AssetResponse sheet = serve_asset(AssetTable(page_only, {}, {}), origin, origin + "/missing.css");
  EXPECT_EQ(text_of(sheet.body), "/index.html");
  EXPECT_EQ(sheet.content_type(), "text/css");
}

// get returns nothing for an entry whose stream does not decode, as it does for a missing key, so
// serve_asset falls back to the page.
TEST(PageScheme, TreatsAStreamThatDoesNotDecodeAsMissing) {
  const shell::Bytes page = test::brotli("<!DOCTYPE html><p>page</p>");
  shell::Bytes truncated = test::brotli("<!DOCTYPE html><p>other</p>");
  // Halving a compressed stream leaves it unable to decode.
  truncated.resize(truncated.size() / 2);
  const shell::Bytes garbage{0x1b, 0xff, 0xff, 0xff, 0x00, 0x01};
  const shell::AssetEntry entries[] = {{"/index.html", page}, {"/broken.html", truncated}, {"/junk", garbage}};
  const AssetTable table(entries, {}, {});

  EXPECT_FALSE(table.get("/broken.html"));
  EXPECT_FALSE(table.get("/junk"));
  EXPECT_FALSE(table.get("/none"));
  for (const auto* address :
       {"drevanto://localhost/broken", "drevanto://localhost/broken.html", "drevanto://localhost/junk"}) {
    const AssetResponse response = serve_asset(table, origin, address);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(text_of(response.body), "<!DOCTYPE html><p>page</p>");
  }

  const shell::AssetEntry pageless[] = {{"/index.html", truncated}};
  // When the page itself does not decode, there is nothing left to fall back to, and the reply is
  // 500.
  EXPECT_EQ(serve_asset(AssetTable(pageless, {}, {}), origin, origin).status, 500);
}

// The invalid byte becomes U+FFFD in the HTML body. The ".bin" body is returned raw and typed
// application/octet-stream.
TEST(PageScheme, RepairsInvalidUtf8InHtmlOnly) {
  const shell::Bytes html = test::brotli("<p>\xff ok</p>");
  const shell::Bytes binary = test::brotli("bin\xff");
  const shell::AssetEntry entries[] = {{"/index.html", html}, {"/raw.bin", binary}};
  const AssetTable table(entries, {}, {});
  EXPECT_EQ(text_of(serve_asset(table, origin, origin).body), "<p>\uFFFD ok</p>");
  const AssetResponse raw = serve_asset(table, origin, origin + "/raw.bin");
  EXPECT_EQ(text_of(raw.body), "bin\xff");
  EXPECT_EQ(raw.content_type(), "application/octet-stream");
}

// Malformed escapes stay as literal text: "%zz", a trailing "%", and "%4". In "%%41" the first "%"
// stays, and "%41" decodes to "A". A decoded NUL byte is replaced too.
TEST(PercentDecoding, DecodesUtf8AndKeepsWhatIsNoEscape) {
  // GLib repairs invalid UTF-8 with one replacement character per byte.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"a%20b", "a b"},
      {"%2F%2f", "//"},
      {"caf%C3%A9", "caf\u00e9"},
      {"%zz", "%zz"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%%41", "%A"},
      {"%FF", "\uFFFD"},
      {"%C3", "\uFFFD"},
      {"%E2%82", "\uFFFD\uFFFD"},
      {"a%00b", "a\uFFFDb"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(shell::percent_decode_lossy(input), expected) << input;
}

// An ".svg" extension wins over the content. Otherwise, recognised content comes first: a PNG
// signature in a ".txt" file, "wOF2", and the wasm header in a ".bin" file. After that comes the
// extension table, matched case-sensitively, so ".WASM" is not found. An unknown extension, no
// extension, or a dot only in a folder name gives text/html, while ".wasm" alone counts as an
// extension.
TEST(ContentType, SvgByExtensionThenContentThenExtension) {
  const auto bytes = [](std::string_view text) { return shell::Bytes(text.begin(), text.end()); };
  const std::string png("\x89PNG\r\n\x1a\n....", 12);
  struct Case {
    std::string content;
    std::string path;
    std::string type;
  };
  const Case cases[] = {
      {png, "logo.svg", "image/svg+xml"},
      {png, "picture.txt", "image/png"},
      {"wOF2....", "font.bin", "font/woff2"},
      {"a {}", "x.less", "text/css"},
      {"a {}", "x.sass", "text/css"},
      {"a {}", "x.styl", "text/css"},
      {"{}", "x.jsonld", "application/ld+json"},
      {"a,b", "x.csv", "text/csv"},
      {"..", "x.ico", "image/vnd.microsoft.icon"},
      {"..", "x.mp4", "video/mp4"},
      {"..", "x.rtf", "application/rtf"},
      {"..", "x.mjs", "text/javascript"},
      {"..", "x.js", "text/javascript"},
      {"..", "x.cjs", "text/javascript"},
      {"..", "x.jsx", "text/javascript"},
      {"..", "x.html", "text/html"},
      {"..", "x.css", "text/css"},
      {"{}", "x.json", "application/json"},
      {"..", "x.txt", "text/plain"},
      {"..", "x.bin", "application/octet-stream"},
      {"..", "x.woff", "font/woff"},
      {"..", "x.woff2", "font/woff2"},
      {"..", "x.wasm", "application/wasm"},
      {std::string("\0asm\1\0\0\0", 8), "module.bin", "application/wasm"},
      {"..", "x.WASM", "text/html"},
      {"..", ".wasm", "application/wasm"},
      {"..", "x.weird", "text/html"},
      {"..", "no-extension", "text/html"},
      {"..", "dir.v2/file", "text/html"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::content_type_for(bytes(c.content), c.path), c.type) << c.path;
}

// list must return every key in sorted order.
TEST(AssetTable, ListsEveryKeyAndCarriesThePolicyHashOfTheLeftoverScript) {
  const AssetTable table = generated::pageless_assets();
  std::vector<std::string> keys;
  for (const auto& entry : table.list()) keys.emplace_back(entry.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"/about.txt", "/assets/logo.svg", "/data.json", "/docs/index.html",
                                            "/docs/intro.html", "/main.js", "/styles.css"}));

  const std::string script = test::read_file(FIXTURES_DIR "/main.js");
  // The expected hash is computed independently: the 32-byte SHA-256 of main.js, base64-encoded
  // and wrapped as a quoted "sha256-" source.
  guint8 digest[32];
  gsize length = sizeof digest;
  g_autoptr(GChecksum) checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(script.data()), script.size());
  g_checksum_get_digest(checksum, digest, &length);
  g_autofree gchar* base64 = g_base64_encode(digest, length);
  const std::vector<std::string> expected{"'sha256-" + std::string(base64) + "'"};
  EXPECT_EQ(table.csp_hashes("/index.html"), expected);
  EXPECT_EQ(table.csp_hashes("/other.html"), expected);  // no page has hashes of its own
  table.prepare();
}

TEST(AssetTable, HoldsThePageAndTheLibrariesItsHeadLoads) {
  for (const auto* key : {"/index.html", "/vendor/jspdf.umd.min.js", "/vendor/inter/inter.css"}) {
    EXPECT_TRUE(page_table().get(key)) << key;
  }
  const std::string css = decoded(page_table(), "/vendor/inter/inter.css");
  // Every font file the style sheet names is in the table under that address.
  std::size_t at = 0;
  int named = 0;
  // Scans the style sheet for each url(...). The address runs from after "url(" to the next ")",
  // with its quotes removed.
  while ((at = css.find("url(", at)) != std::string::npos) {
    at += 4;
    std::string url = css.substr(at, css.find(')', at) - at);
    std::erase(url, '\'');
    std::erase(url, '"');
    // A "./" address is relative to the style sheet's folder, so it maps under "/vendor/inter/";
    // other addresses are used as written.
    const std::string key = url.starts_with("./") ? "/vendor/inter/" + url.substr(2) : url;
    EXPECT_TRUE(page_table().get(key)) << key;
    ++named;
  }
  // At least one match shows that the scan found font addresses to check.
  EXPECT_GT(named, 0);
}

}  // namespace
}  // namespace drevanto
