// The host's scan of a .vault gives a text that JSON.parse, as the page decodes
// it, reads as it reads the whole file, with JSON's ciphertext value as its
// slice: a table of crafted files, each fed in pieces of several sizes, checked
// by JSON.parse in node (vault_scan_oracle.mjs).
#include "plugins/vault_scan.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

namespace {

using drevanto::plugins::VaultScan;
using nlohmann::json;
namespace fs = std::filesystem;

// The stand-in of the page's marker when its random bytes are 0 to 15, as the oracle knows it.
constexpr std::string_view kStandIn = "\\u0000AAECAwQFBgcICQoLDA0ODw==-";

// Checks the host's VaultScan against node's JSON.parse. scan feeds a file to a VaultScan in
// pieces of a chosen size, then collects the text it built and the bytes of each ciphertext slice,
// read from the file itself or from a buffer that the scanner's two callbacks fill. The first test
// requires pieces of 1, 2 and 5 bytes to match one whole piece. It writes each case's file and a
// .host.json beside it into a temporary folder and runs the oracle once over all of them. The
// second test checks slice flags and offsets, the text limit and callback failures. Scanned
// equality compares text and slice bytes only, not spans.
struct Scanned {
  std::string text;
  std::vector<std::string> slices;
  std::vector<VaultScan::Slice> spans;
  bool operator==(const Scanned& other) const { return text == other.text && slices == other.slices; }
};

// Piece must be at least 1, or the loop never advances. The first callback appends the bytes the
// scanner hands it. The second appends a range of the file, so every staged Slice offset indexes
// this one shared buffer.
Scanned scan(std::string_view file, std::size_t piece) {
  std::string staged;
  VaultScan scanner(
      std::string(kStandIn), std::size_t(64) << 20,
      [&](std::span<const std::uint8_t> bytes) {
        staged.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return std::optional<std::string>();
      },
      [&](std::uint64_t at, std::uint64_t length) {
        // The range is taken from the whole file, not from the current piece, so it may reach back
        // into bytes fed earlier.
        staged.append(file.substr(at, length));
        return std::optional<std::string>();
      });
  // With piece 2 and a 5-byte file, parts start at 0, 2 and 4, and substr clamps the last part to
  // 1 byte.
  for (std::size_t at = 0; at < file.size(); at += piece) {
    const auto part = file.substr(at, piece);
    EXPECT_TRUE(scanner.feed({reinterpret_cast<const std::uint8_t*>(part.data()), part.size()}).ok());
  }
  // finish is called once after the last piece, and its status is checked like each feed's.
  EXPECT_TRUE(scanner.finish().ok());
  // spans keeps the scanner's own Slice records for the second test; slices is filled below with
  // the bytes each record points to.
  Scanned scanned{scanner.text(), {}, scanner.slices()};
  for (const auto& slice : scanner.slices()) {
    // An in_file slice is read at file_offset in the original file; any other slice is read at
    // offset in staged.
    scanned.slices.push_back(slice.in_file ? std::string(file.substr(slice.file_offset, slice.length))
                                           : staged.substr(slice.offset, slice.length));
  }
  return scanned;
}

std::string base64(std::string_view bytes) {
  // g_base64_encode allocates the string and g_autofree frees it when the function returns, after
  // the return value has copied it into a std::string.
  g_autofree gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  return text;
}

// A control byte, which is a fault inside a JSON string, is followed by twelve ASCII letters and
// six two-byte UTF-8 characters, for the case that cuts a long fault context inside a character.
const std::string kLongTail = "\x01" + std::string(12, 'A') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9xyz";

// Each a file of its own, as the page would be given it.
const std::map<std::string, std::string> kCases = {
    {"plain", R"({"version":1,"ciphertext":"QUJDRA==","iv":"AAAA"})"},
    {"escapes undone", R"({"ciphertext":"QU\u004aD\/x\"\\\b\f\n\r\t","b":2})"},
    {"escaped key", R"({"\u0063iphertext":"QUJD"})"},
    {"key all escaped", R"({"\u0063\u0069\u0070\u0068\u0065\u0072\u0074\u0065\u0078\u0074":"QUJD"})"},
    {"key upper hex", R"({"ciph\u0045rtext":"x","ciphe\u0072text":"y"})"},
    {"near keys", R"({"ciphertextx":"a","Ciphertext":"b","cipher\text":"c","ciphertex":"d"})"},
    {"nested", R"({"a":{"ciphertext":"x"},"b":[{"ciphertext":"y"}],"ciphertext":"z"})"},
    {"top-level array", R"(["ciphertext","x",{"ciphertext":"y"}])"},
    {"two keys", R"({"ciphertext":"AAAA","ciphertext":"BBBB"})"},
    {"not a string", R"({"ciphertext":123,"x":{"ciphertext":"q"}})"},
    {"array value", R"({"ciphertext":["QUJD"]})"},
    {"white space", "{ \"ciphertext\" \n : \t \"QUJD\" \r , \"x\" : 1 }"},
    {"something before the colon", R"({"ciphertext"x:"QUJD"})"},
    {"control byte", "{\"ciphertext\":\"QU\x01JD\",\"a\":1}"},
    {"tab in it", "{\"ciphertext\":\"QU\tJD\"}"},
    {"bad short escape", R"({"ciphertext":"QU\xJDEFGHIJKLMNOPQRSTUVWXYZ0123456789"})"},
    {"bad hex escape", R"({"ciphertext":"QU\u12G4","b":1})"},
    {"hex escape cut by a quote", R"({"ciphertext":"QU\u12","b":1})"},
    {"unterminated", R"({"ciphertext":"QUJD)"},
    {"ends in an escape", R"({"ciphertext":"QU\u00)"},
    {"ends after a backslash", R"({"ciphertext":"QU\)"},
    {"long fault context cut in a character", "{\"ciphertext\":\"" + kLongTail + "\"}"},
    {"fault then more escapes", "{\"ciphertext\":\"\x02\\u0041\\\"\\\\x\"}"},
    {"invalid UTF-8 outside", "{\"name\":\"\xff\xfe\xc3\",\"ciphertext\":\"QUJD\",\"z\":\"\xe2\x82\"}"},
    {"byte order mark", "\xef\xbb\xbf{\"ciphertext\":\"QUJD\"}"},
    {"characters around", "{\"\xc3\xa9\":\"\xc3\xbc\",\"ciphertext\":\"QUJD\",\"\xc3\xb6\":1}"},
    {"a byte cut before the quote", "{\"ciphertext\":\xc3\"QUJD\"}"},
    {"surrogates", R"({"ciphertext":"\ud83d\ude00-\ud800x-\udc00-\ud83d"})"},
    {"raw non-ASCII", "{\"ciphertext\":\"QU\xc3\xa9\xff\"}"},
    {"stray brackets", R"(]{"ciphertext":"x"}{}{"ciphertext":"y"})"},
    {"escaped quotes before", R"({"a":"\"ciphertext\"","b\"":"\\","ciphertext":"x"})"},
    {"empty value", R"({"ciphertext":""})"},
    {"empty file", ""},
    {"only a brace", "{"},
    {"a key left open", R"({"ciphertext)"},
};

// Returns node's standard output, a JSON array of per-file results. On a spawn failure or empty
// output it returns an empty array, so the size assertion fails instead of the parse throwing.
std::string run_oracle(const fs::path& folder) {
  const gchar* argv[] = {NODE_EXE, VAULT_SCAN_ORACLE, folder.c_str(), nullptr};
  g_autofree gchar* out = nullptr;
  g_autofree gchar* err = nullptr;
  gint status = 0;
  g_autoptr(GError) error = nullptr;
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status,
                    &error)) {
    ADD_FAILURE() << error->message;
    return "[]";
  }
  // A nonzero exit counts as a failure reported with node's stderr, but its output is still
  // parsed.
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << err;
  return out ? out : "[]";
}

TEST(VaultScan, GivesATextJsonReadsAsTheWholeFileWithItsCiphertextAsTheSliceForEveryCraftedFile) {
  // mkdtemp rewrites the six X's in place, so the pattern must be a writable array.
  char pattern[] = "/tmp/drevanto-scan-XXXXXX";
  const fs::path folder = ::mkdtemp(pattern);
  std::map<std::string, std::string> names;  // the file's name to the case's
  std::size_t n = 0;
  // kCases is a std::map, so cases are numbered case-0 onward in key order, and names maps each
  // file name back to its case for messages.
  for (const auto& [what, file] : kCases) {
    // The reference is one piece as large as the file, or 1 byte long for the empty file.
    const Scanned whole = scan(file, std::max<std::size_t>(file.size(), 1));
    // The pieces the file comes in change nothing.
    for (const std::size_t piece : {1, 2, 5}) EXPECT_EQ(scan(file, piece), whole) << what << ", pieces of " << piece;
    const std::string name = "case-" + std::to_string(n++);
    names[name + ".vault"] = what;
    std::ofstream(folder / (name + ".vault"), std::ios::binary) << file;
    json slices = json::array();
    // Text and slices go to node as base64, so invalid UTF-8 and control bytes reach it unchanged.
    for (const auto& slice : whole.slices) slices.push_back(base64(slice));
    std::ofstream(folder / (name + ".host.json")) << json{{"text", base64(whole.text)}, {"slices", slices}}.dump();
  }
  const json results = json::parse(run_oracle(folder));
  ASSERT_EQ(results.size(), kCases.size());
  for (const auto& result : results) {
    const std::string& what = names[result["name"].get<std::string>()];
    // JSON.parse must accept the host text exactly when it accepts the file, and the oracle must
    // find the two readings the same.
    EXPECT_EQ(result["hostParses"], result["fileParses"]) << what;
    EXPECT_TRUE(result["same"].get<bool>()) << what;
  }
  // A few the page parses: the ciphertext JSON keeps is the host's slice.
  for (const auto* what : {"plain", "escapes undone", "key all escaped", "two keys", "surrogates"}) {
    // operator[] inserts an empty entry for a name it does not know, and that entry never matches
    // a case.
    const auto found = std::ranges::find_if(results, [&](const json& r) { return names[r["name"]] == what; });
    ASSERT_NE(found, results.end());
    // For two keys, JSON.parse keeps the later value, so that value is the one the slice must
    // match.
    EXPECT_TRUE((*found)["slice"].get<bool>()) << what;
  }
  fs::remove_all(folder);
}

TEST(VaultScan, MarksEachSliceFaultyOrNotAsciiAndStagesOnlyWhatHasEscapes) {
  const auto spans =
      scan(R"({"ciphertext":"QUJD","ciphertext":"Q\u00e9","ciphertext":"AB\/C","ciphertext":"Q\x"})", 3).spans;
  ASSERT_EQ(spans.size(), 4u);
  // Plain: the file's own bytes, nothing staged.
  EXPECT_TRUE(spans[0].ascii && !spans[0].faulty && spans[0].in_file);
  // 15 is the length of the opening brace, the 12-byte quoted key, the colon and the opening
  // quote.
  EXPECT_EQ(spans[0].file_offset, 15u);
  EXPECT_EQ(spans[0].length, 4u);
  // From its first escape on a slice is staged, the bytes before it too, one slice after the other.
  EXPECT_TRUE(!spans[1].ascii && !spans[1].faulty && !spans[1].in_file);
  EXPECT_EQ(spans[1].offset, 0u);
  EXPECT_EQ(spans[1].length, 3u);  // Q and é in UTF-8
  EXPECT_TRUE(spans[2].ascii && !spans[2].in_file);
  // AB\/C unescapes to AB/C, four bytes appended right after the previous three.
  EXPECT_EQ(spans[2].offset, 3u);
  EXPECT_EQ(spans[2].length, 4u);
  // \x is not a JSON escape, so the fourth slice is marked faulty.
  EXPECT_TRUE(spans[3].faulty);

  // The stand-ins count: 17 bytes of text and a stand-in of 32 make 49.
  const std::string file = R"({"ciphertext":"QUJD"})";
  // 17 is the 21-byte file less the 4 bytes of QUJD. With the 32 counted for kStandIn the total is
  // 49, so a limit of 49 passes and 48 fails.
  for (const std::size_t limit : {std::size_t(48), std::size_t(49)}) {
    VaultScan scanner(
        std::string(kStandIn), limit, [](auto) { return std::optional<std::string>(); },
        [](std::uint64_t, std::uint64_t) { return std::optional<std::string>(); });
    auto done = scanner.feed({reinterpret_cast<const std::uint8_t*>(file.data()), file.size()});
    // finish runs only after a successful feed, so done holds whichever step failed first.
    if (done.ok()) done = scanner.finish();
    EXPECT_EQ(done.ok(), limit == 49) << limit;
    if (!done.ok()) {
      // The limit is only bytes, so the message's MiB figure rounds down to 0.
      EXPECT_EQ(done.error(),
                "this .vault file holds more than 0 MiB of text besides its ciphertext: it is not one this app made");
    }
  }

  // A slice that cannot be staged ends the scan with the reason of the copy or the sink.
  const std::string escaped = R"({"ciphertext":"QU\/D"})";
  for (const bool copy_fails : {true, false}) {
    // refuse(true) gives the error text and refuse(false) success. copy_fails makes the file-copy
    // callback refuse; otherwise the byte sink refuses.
    const auto refuse = [](bool fails) {
      return fails ? std::optional<std::string>("disk full") : std::optional<std::string>();
    };
    VaultScan failing(
        std::string(kStandIn), 1000, [&](auto) { return refuse(!copy_fails); },
        [&](std::uint64_t, std::uint64_t) { return refuse(copy_fails); });
    // The first 14 bytes end just before the value's opening quote, so the value and its escape
    // arrive in the second feed.
    ASSERT_TRUE(failing.feed({reinterpret_cast<const std::uint8_t*>(escaped.data()), 14}).ok());
    auto failed = failing.feed({reinterpret_cast<const std::uint8_t*>(escaped.data()) + 14, escaped.size() - 14});
    // The failure may come from feed or from finish. Either way its error is the callback's
    // message unchanged.
    if (failed.ok()) failed = failing.finish();
    ASSERT_FALSE(failed.ok()) << copy_fails;
    EXPECT_EQ(failed.error(), "disk full");
  }
}

}  // namespace
