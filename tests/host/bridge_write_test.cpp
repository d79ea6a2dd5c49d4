// Piecewise writes from a real page in the real window: the pieces travel as
// fetch bodies through the bridge, as the page's saving sends them.
#include "bridge_probe_client.hpp"

namespace {

using drevanto::test::read_file;
using drevanto::test::run_bridge_probe;
using drevanto::test::TempHome;
using nlohmann::json;
namespace fs = std::filesystem;

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + 7) & 255);
  return bytes;
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Page helpers: the pattern, and one write_file request with its headers.
constexpr const char* page_helpers = R"js(
  const invoke = window.__drevantoInternals.invoke;
  const patterned = (size) => {
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; i++) bytes[i] = (i * 31 + 7) & 255;
    return bytes;
  };
  const send = (headers, body = new Uint8Array(0)) => invoke('plugin:fs|write_file', body, {headers});
  const begin = (path) => send({path: encodeURIComponent(path), options: '{}', 'write-piece': 'begin'});
)js";

constexpr std::size_t kSize = 5 * 1024 * 1024 + 12345;

TEST(BridgeWrite, PiecesSentAtOnceFromThePageMakeTheFile) {
  TempHome home;
  const fs::path target = home.path() / "out" / "pieces.vault";
  const fs::path app_data = home.path() / "data" / "app.drevanto.desktop";
  fs::create_directories(target.parent_path());
  fs::create_directories(app_data);
  std::ofstream(target) << "the old vault";

  const json out = run_bridge_probe(
      home,
      {"--save", target.string(), "--save", (app_data / "based.vault").string()}, std::string(page_helpers) + R"js(
    const size = )js" + std::to_string(kSize) + R"js(;
    const piece = 1024 * 1024;
    const bytes = patterned(size);
    const path = await window.drevantoHost.dialog.save({defaultPath: 'pieces.vault'});
    const token = await begin(path);
    const offsets = [];
    for (let offset = 0; offset < size; offset += piece) offsets.push(offset);
    offsets.reverse();
    const pieces = await Promise.all(offsets.map((offset) =>
        send({'write-id': token, 'write-offset': String(offset)}, bytes.subarray(offset, offset + piece))));
    const ended = await send({'write-id': token, 'write-piece': 'end', 'write-size': String(size)});
    let unknown;
    try { await send({'write-id': token, 'write-offset': '0'}, bytes.subarray(0, 10)); } catch (error) { unknown = error; }

    await window.drevantoHost.dialog.save({defaultPath: 'based.vault'});
    await window.drevantoHost.fs.writeFile('based.vault', bytes.subarray(0, 1000), {baseDir: '$APPDATA'});
    return {token: /^[0-9a-f]{32}$/.test(token), pieces, ended, unknown};
  )js");
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out["result"], json({{"token", true},
                                 {"pieces", json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr})},
                                 {"ended", nullptr},
                                 {"unknown", "no file write in progress for this id"}}));
  EXPECT_EQ(read_file(target), pattern(kSize));
  EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"pieces.vault"});
  EXPECT_EQ(read_file(app_data / "based.vault"), pattern(1000));
}

TEST(BridgeWrite, ClosingTheWindowDuringAWriteLeavesOnlyTheOldFile) {
  TempHome home;
  const fs::path target = home.path() / "out" / "kept.vault";
  fs::create_directories(target.parent_path());
  std::ofstream(target) << "the old vault";

  // The probe closes the window as soon as the script returns, with the write still open.
  const json out = run_bridge_probe(home, {"--save", target.string()}, std::string(page_helpers) + R"js(
    const path = await window.drevantoHost.dialog.save({defaultPath: 'kept.vault'});
    const token = await begin(path);
    await send({'write-id': token, 'write-offset': '0'}, patterned(100000));
    return 'left open';
  )js");
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out["result"], "left open");
  EXPECT_EQ(read_file(target), "the old vault");
  EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"kept.vault"});
}

}  // namespace
