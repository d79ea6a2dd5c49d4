// The host road of large files, from a real page in the real window: the
// web view's file chooser answered by the host's dialog.
#include "bridge_probe_client.hpp"

namespace {

using drevanto::test::run_bridge_probe;
using drevanto::test::TempHome;
using nlohmann::json;
namespace fs = std::filesystem;

// Adds a file input to the page, clicks it as the user would, and gives what
// the page's File objects say once the chooser has answered (or null when
// it was cancelled).
std::string pick_script(const std::string& attributes) {
  return R"js(
    const input = document.createElement('input');
    input.type = 'file';
    )js" +
         attributes + R"js(
    document.body.append(input);
    const picked = new Promise((resolve) => {
      input.addEventListener('change', () => resolve([...input.files].map((f) => [f.name, f.size, f.lastModified])));
      input.addEventListener('cancel', () => resolve(null));
    });
    input.click();
    return await picked;
  )js";
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::int64_t seconds_ms(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000;
}

TEST(BridgeRoad, TheWebViewsFileChooserAsksTheHostsDialogWithItsFilter) {
  TempHome home;
  const fs::path one = home.path() / "one.txt";
  const fs::path two = home.path() / "twö.bin";
  write_file(one, "first");
  write_file(two, "second file");

  const json several =
      run_bridge_probe(home, {"--open", one.string(), "--open", two.string()},
                       pick_script("input.multiple = true; input.accept = 'text/plain,image/*,.vault';"));
  ASSERT_TRUE(several.is_object());
  EXPECT_EQ(several["opens"], json::array({{{"multiple", true}, {"mimeTypes", {"text/plain", "image/*"}}}}));
  EXPECT_EQ(several["result"], json::array({{"one.txt", 5, seconds_ms(one)}, {"twö.bin", 11, seconds_ms(two)}}));

  const json single = run_bridge_probe(home, {"--open", one.string(), "--open", two.string()}, pick_script(""));
  ASSERT_TRUE(single.is_object());
  EXPECT_EQ(single["opens"], json::array({{{"multiple", false}, {"mimeTypes", json::array()}}}));
  EXPECT_EQ(single["result"], json::array({{"one.txt", 5, seconds_ms(one)}}));

  const json cancelled = run_bridge_probe(home, {}, pick_script(""));
  ASSERT_TRUE(cancelled.is_object());
  EXPECT_EQ(cancelled["opens"].size(), 1u);
  EXPECT_EQ(cancelled["result"], nullptr);
}

}  // namespace
