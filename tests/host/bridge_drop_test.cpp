// Files and folders dragged onto the window from another window: the page
// sees the drag pass but gets no drop, and the dropped paths become writable.
// The pointer is moved with xdotool, so these run alone.
#include "bridge_probe_client.hpp"

namespace {

using drevanto::test::read_file;
using drevanto::test::run_bridge_probe;
using drevanto::test::TempHome;
using nlohmann::json;
namespace fs = std::filesystem;

// Drags a file or folder from another window onto the page. The engine ends the
// page's side of the drag with a drop, or with the dragleave that matches the first
// dragenter when the drop went elsewhere (between elements the new one's dragenter
// comes before the old one's dragleave): `ended` settles then.
constexpr const char* drop_script = R"js(
  const seen = [];
  const ended = new Promise((resolve) => {
    let depth = 0;
    window.addEventListener('dragenter', () => depth++, true);
    window.addEventListener('dragleave', () => { if (--depth === 0) resolve(); }, true);
    window.addEventListener('drop', resolve, true);
  });
  for (const name of ['dragenter', 'dragover', 'drop']) {
    window.addEventListener(name, (event) => {
      event.preventDefault();
      if (seen.includes(name)) return;
      seen.push(name);
      if (name === 'dragover') window.webkit.messageHandlers.probe.postMessage({draggedOver: true});
    }, true);
  }
  const host = window.drevantoHost;
  const steps = [];
  for (const step of ['enter', 'over', 'leave']) {
    await host.event.listen('drevanto://drag-' + step, () => { if (!steps.includes(step)) steps.push(step); });
  }
  const dropped = await new Promise((resolve) => {
    host.event.listen('drevanto://drag-drop', (event) => resolve(event.payload))
        .then(() => window.webkit.messageHandlers.probe.postMessage({startDrag: true}));
  });
  steps.push('drop');
  let write;
  try {
    await host.fs.writeFile(target(dropped.paths[0]), new TextEncoder().encode('dropped'));
    write = 'written';
  } catch (error) {
    write = String(error);
  }
  await ended;
  return {seen, steps, paths: dropped.paths, write};
)js";

TEST(BridgeNativeDrop, ADroppedFileBecomesWritableAndTheDropNeverReachesThePage) {
  TempHome home;
  const fs::path file = home.path() / "dropped file.vault";
  std::ofstream(file) << "old";
  const json out =
      run_bridge_probe(home, {"--drop", file.string()}, "const target = (path) => path;" + std::string(drop_script));
  ASSERT_TRUE(out.is_object());
  const auto& result = out["result"];
  EXPECT_EQ(result["paths"], json::array({file.string()}));
  EXPECT_EQ(result["write"], "written");
  EXPECT_EQ(read_file(file), "dropped");
  const auto& seen = result["seen"];
  EXPECT_NE(std::find(seen.begin(), seen.end(), "dragover"), seen.end()) << seen.dump();
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "drop"), seen.end()) << seen.dump();
  EXPECT_EQ(result["steps"][0], "enter");
  EXPECT_EQ(result["steps"].back(), "drop");
}

TEST(BridgeNativeDrop, ADroppedFolderGrantsEverythingBelowIt) {
  TempHome home;
  const fs::path folder = home.path() / "dropped folder";
  fs::create_directories(folder / "deep" / "er");
  const json out = run_bridge_probe(home, {"--drop", folder.string()},
                                    "const target = (path) => path + '/deep/er/new.vault';" + std::string(drop_script));
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out["result"]["write"], "written");
  EXPECT_EQ(read_file(folder / "deep" / "er" / "new.vault"), "dropped");
}

}  // namespace
