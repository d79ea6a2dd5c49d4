// What the window's web view does on its own: a web process that dies, the
// engine's context menu, and downloads. Each test runs bridge_probe, the
// application with scripted dialogs, as a child process.
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <fstream>

#include "bridge_probe_client.hpp"

namespace {

using drevanto::test::read_file;
using drevanto::test::run_bridge_probe;
using drevanto::test::TempHome;
using nlohmann::json;
namespace fs = std::filesystem;

// The address the probe's page is expected to be at, both as the script's location.href and as
// each entry of the reported "loads".
const std::string page = "drevanto://localhost/index.html";

// One killed web process must bring the same page back with its scripts defined and the native
// greet call answering, plus exactly one notice that gives the Italian text first, then a blank
// line, then the English text.
TEST(WebView, AKilledWebProcessGivesThePageBackAndSaysSoInBothLanguages) {
  TempHome home;
  // The count passed with --messages matches the number of boxes each test in this file then
  // expects in out["messages"].
  const json out = run_bridge_probe(home, {"--kill-web-process", "--messages", "1"}, R"js(
    return {
      href: location.href,
      started: typeof renderFileManager,
      greeting: await window.drevantoHost.core.invoke('greet', {name: 'again'}),
    };
  )js");
  ASSERT_TRUE(out.is_object());
  // Two loads of the same page: the first load and the reload that follows the kill.
  EXPECT_EQ(out["loads"], json::array({page, page}));
  EXPECT_EQ(out["result"], json({{"href", page},
                                 {"started", "function"},
                                 {"greeting", "Hello, again! This greeting comes from the native side!"}}));
  // ASSERT rather than EXPECT, so the test stops before messages[0] is read from an array that
  // could be empty.
  ASSERT_EQ(out["messages"].size(), 1u) << out["messages"].dump();
  EXPECT_EQ(out["messages"][0]["title"], "drevanto");
  const std::string notice = out["messages"][0]["message"];
  EXPECT_EQ(notice,
            "La pagina si è interrotta ed è stata ricaricata: il lavoro non salvato è andato perso. "
            "I vault archiviati e le impostazioni sono conservati.\n\n"
            "The page stopped and was reloaded: unsaved work was lost. Stored vaults and settings are kept.");
}

TEST(WebView, WebProcessDeathsShowOneNoticeAtATime) {
  struct Case {
    const char* name;
    int deaths;
    bool box_closed_between;
    std::size_t notices;
  };
  // Three deaths with the box left open must still give one notice; two deaths with the boxes
  // closed at each kill give two, one per death.
  for (const Case& c : {Case{"box left open", 3, false, 1}, Case{"box closed before the next death", 2, true, 2}}) {
    TempHome home;
    // One --kill-web-process flag per death, e.g. deaths = 3 gives three flags, ahead of the
    // optional close flag and the --messages count.
    std::vector<std::string> options(c.deaths, "--kill-web-process");
    if (c.box_closed_between) options.push_back("--close-boxes-at-kill");
    options.insert(options.end(), {"--messages", std::to_string(c.notices)});
    const json out = run_bridge_probe(home, options, "return location.href;");
    ASSERT_TRUE(out.is_object()) << c.name;
    EXPECT_EQ(out["result"], page) << c.name;
    // Every death reloads the page, so 3 deaths give 4 loads and 2 give 3.
    EXPECT_EQ(out["loads"].size(), static_cast<std::size_t>(c.deaths + 1)) << c.name;
    EXPECT_EQ(out["messages"].size(), c.notices) << c.name << ": " << out["messages"].dump();
  }
}

// Clicks with the real pointer and presses real keys through the probe; each
// right click waits until the page has seen it and the window has had the engine
// menu that follows it, each key press until the page has seen its last key let go.
// `until` polls a state, with a ceiling that only guards against a hang.
constexpr const char* real_input = R"js(
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const until = async (check) => {
    for (const started = Date.now(); !check() && Date.now() - started < 120000;) await pause(50);
    return check();
  };
  const seen = [];
  window.addEventListener('contextmenu', (event) => seen.push(event.target.id || event.target.className), true);
  const rightClick = async (element) => {
    const before = seen.length;
    const box = element.getBoundingClientRect();
    window.webkit.messageHandlers.probe.postMessage({rightClick: [Math.round(box.left + 5), Math.round(box.top + 5)]});
    await until(() => seen.length > before);
    await probeWhen({synced: true});
  };
  const press = (keys) => new Promise((resolve) => {
    const last = {ctrl: 'Control', shift: 'Shift', alt: 'Alt'}[keys.split('+')[0]] ?? keys;
    const up = (event) => {
      if (event.key !== last) return;
      window.removeEventListener('keyup', up, true);
      resolve();
    };
    window.addEventListener('keyup', up, true);
    window.webkit.messageHandlers.probe.postMessage({keys});
  });
)js";

// The page's own menu on a file card opens, a right click on the status bar reaches the page but
// produces no engine menu, and only the text field lets the engine menu through; keyboard copy,
// paste and cut must work in the fields.
TEST(WebView, OnlyFieldsKeepAnEngineMenuOfEditingEntriesAndThePagesMenuStays) {
  TempHome home;
  const json out = run_bridge_probe(home, {}, std::string(real_input) + R"js(
    // A stored vault gives the file manager a card, which has the page's own menu.
    const vault = await encryptVault(new File(['text'], 'card.txt', {type: 'text/plain'}), 'Menu-pass-1', {});
    await dbPut({...vault, displayName: 'card.txt', savedAt: new Date().toISOString()});
    switchView('filemanager');
    await renderFileManager();
    const card = await until(() => document.querySelector('#fmGrid .win-fm-card'));

    const fields = ['first', 'second'].map((id, i) => {
      const input = document.createElement('input');
      input.id = id;
      input.style.cssText = `position: fixed; left: 20px; top: ${20 + 40 * i}px; width: 200px; z-index: 5000`;
      document.body.append(input);
      return input;
    });

    await rightClick(card);
    const pageMenu = (await until(() => document.querySelector('#ctxMenuRoot .win-ctxmenu.is-open')))
        ?.querySelectorAll('.win-ctxmenu__item').length;
    closeContextMenu();
    await rightClick(document.querySelector('.win-statusbar') || document.body);
    fields[0].value = 'typed text';
    fields[0].focus();
    await rightClick(fields[0]);

    // Editing from the keyboard: copy and paste, then cut.
    fields[0].focus();
    fields[0].select();
    await press('ctrl+c');
    fields[1].focus();
    await press('ctrl+v');
    const pasted = await until(() => fields[1].value) || '';
    fields[1].select();
    await press('ctrl+x');
    await until(() => fields[1].value === '');
    return {pageMenu, pasted, afterCut: fields[1].value, contextEvents: seen};
  )js");
  // The script returns the size of the card's page menu, the pasted text, the field after the cut,
  // and the ids or class names of the context-menu targets in click order.
  ASSERT_TRUE(out.is_object());
  const auto& result = out["result"];
  EXPECT_GT(result["pageMenu"].get<int>(), 0) << "the card's own menu opened";
  EXPECT_EQ(result["pasted"], "typed text");
  EXPECT_EQ(result["afterCut"], "");
  // Card and status bar have no id, so their class names are recorded; the field is recorded by
  // its id "first".
  EXPECT_EQ(result["contextEvents"], json::array({"win-fm-card", "win-statusbar", "first"}));
  // Only the field's menu reached the window, and only with editing entries.
  ASSERT_EQ(out["contextMenus"].size(), 1u) << out["contextMenus"].dump();
  EXPECT_EQ(out["contextMenus"][0]["editable"], true);
  // The WebKit actions allowed in a field's menu; any other numeric action offered fails the loop
  // below.
  const std::set<int> editing{WEBKIT_CONTEXT_MENU_ACTION_CUT,    WEBKIT_CONTEXT_MENU_ACTION_COPY,
                              WEBKIT_CONTEXT_MENU_ACTION_PASTE,  WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
                              WEBKIT_CONTEXT_MENU_ACTION_DELETE, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL};
  std::set<int> offered;
  // Entries may be strings such as "separator", so only numeric actions are collected.
  for (const auto& action : out["contextMenus"][0]["actions"]) {
    if (action.is_number()) offered.insert(action.get<int>());
  }
  // Paste must be present, so a menu emptied of every entry does not pass the subset check below.
  EXPECT_TRUE(offered.contains(WEBKIT_CONTEXT_MENU_ACTION_PASTE));
  for (int action : offered) EXPECT_TRUE(editing.contains(action)) << "action " << action;
  const auto& actions = out["contextMenus"][0]["actions"];
  // A separator must not be left at either end once the other entries are removed.
  EXPECT_NE(actions.front(), "separator");
  EXPECT_NE(actions.back(), "separator");
}

// Every file under `dir` whose name ends with `suffix`.
std::vector<std::string> files_ending(const fs::path& dir, const std::string& suffix) {
  std::vector<std::string> found;
  // Walks every subfolder; the iterator throws if `dir` does not exist.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().string().ends_with(suffix)) found.push_back(entry.path().string());
  }
  // Sorted so the result compares against an expected vector regardless of the order the directory
  // walk returns entries in.
  std::sort(found.begin(), found.end());
  return found;
}

// The recap through the PDF library's own save, then the page's fallback
// download, as the page starts them, each once the one before has ended.
constexpr const char* two_downloads = R"js(
  const vault = await encryptVault(new File(['secret'], 'notes.txt', {type: 'text/plain'}), 'Recap-pass-1', {});
  downloadVaultRecapPdf({vault, password: 'Recap-pass-1', link: 'drevanto://localhost/?v=' + vault.id});
  await probeWhen({downloadsEnded: 1});
  legacyAnchorDownload(new Blob(['fallback bytes']), 'fallback.vault');
  await probeWhen({downloadsEnded: 2});
  return 'asked';
)js";

// Each download asks the save dialog once and is written exactly where the dialog answered, with
// no message box.
TEST(WebView, DownloadsGoWhereTheSaveDialogSaysWithNoBoxOfTheirOwn) {
  TempHome home;
  const fs::path out_dir = home.path() / "chosen";
  fs::create_directories(out_dir);
  const fs::path recap = out_dir / "my recap.pdf";
  const fs::path fallback = out_dir / "fallback.vault";
  // An existing file at the chosen path shows that the download overwrites it.
  std::ofstream(recap) << "an older recap";  // replaced: the dialog asked
  // HOME and XDG_CONFIG_HOME point inside the temporary home, so a file written to a default place
  // under the home would be found by files_ending at the end.
  const std::vector<std::string> own_home{"HOME=" + (home.path() / "home").string(),
                                          "XDG_CONFIG_HOME=" + (home.path() / "config").string()};
  const json out =
      run_bridge_probe(home, {"--save", recap.string(), "--save", fallback.string()}, two_downloads, own_home);
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out["result"], "asked");
  // The names suggested to the dialog, in the order the page started the downloads: the recap is
  // named after notes.txt.
  EXPECT_EQ(out["saves"], json::array({"notes.txt-recap.pdf", "fallback.vault"}));
  // A PDF begins with "%PDF-", so the old text was replaced by the recap.
  EXPECT_TRUE(read_file(recap).starts_with("%PDF-"));
  EXPECT_EQ(read_file(fallback), "fallback bytes");
  EXPECT_EQ(out["messages"], json::array());
  // The only PDF anywhere under the temporary home is the chosen one; no second copy went
  // elsewhere.
  EXPECT_EQ(files_ending(home.path(), ".pdf"), std::vector<std::string>{recap.string()});
}

TEST(WebView, ACancelledDownloadWritesNothingAndSaysNothing) {
  TempHome home;
  const std::vector<std::string> own_home{"HOME=" + (home.path() / "home").string(),
                                          "XDG_CONFIG_HOME=" + (home.path() / "config").string()};
  // One --cancel for each of the two save dialogs.
  const json out = run_bridge_probe(home, {"--cancel", "--cancel"}, two_downloads, own_home);
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out["saves"], json::array({"notes.txt-recap.pdf", "fallback.vault"}));
  EXPECT_EQ(out["messages"], json::array());
  // With both dialogs cancelled, no .pdf and no .vault exists anywhere under the temporary home.
  EXPECT_EQ(files_ending(home.path(), ".pdf"), std::vector<std::string>{});
  EXPECT_EQ(files_ending(home.path(), ".vault"), std::vector<std::string>{});
}

// A file system full by construction: a small tmpfs with a file that takes all of it.
// Empty when this user may not mount one.
class FullDisk {
 public:
  // The mount fails without the right to mount, and its error output is discarded, so mounted_
  // stays false and the full-disk case is skipped.
  explicit FullDisk(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    const std::string mount = "mount -t tmpfs -o size=64k tmpfs '" + dir_.string() + "' 2>/dev/null";
    mounted_ = std::system(mount.c_str()) == 0;
    // 128 KiB does not fit into 64 KiB, so this write fills the file system; its failure is
    // expected and not checked.
    if (mounted_) std::ofstream(dir_ / "filler") << std::string(128 * 1024, 'x');
  }
  // Unmounts only what this object mounted.
  ~FullDisk() {
    if (mounted_) std::system(("umount '" + dir_.string() + "'").c_str());
  }
  // Copying is deleted so that only one object unmounts the folder.
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

// A save that fails must show one box naming the path and the system's reason, and must leave no
// file behind.
TEST(WebView, AFailedDownloadSaysWhyInOneBox) {
  TempHome home;
  FullDisk full(home.path() / "full");
  struct Case {
    std::string name;
    fs::path target;
    std::string reason;
  };
  // The missing-folder case always runs; the full-disk case is added only when the tmpfs could be
  // mounted.
  std::vector<Case> cases{{"missing folder", home.path() / "missing" / "recap.pdf", "No such file or directory"}};
  if (full.mounted()) cases.push_back({"full disk", home.path() / "full" / "recap.pdf", "No space left on device"});
  for (const auto& c : cases) {
    const json out =
        run_bridge_probe(home, {"--save", c.target.string(), "--cancel", "--messages", "1"}, two_downloads);
    ASSERT_TRUE(out.is_object()) << c.name;
    // The box is the Italian heading, the target path and the system's error text, separated by
    // blank lines.
    EXPECT_EQ(out["messages"],
              json::array({{{"title", "drevanto"},
                            {"message", "Salvataggio non riuscito:\n\n" + c.target.string() + "\n\n" + c.reason}}}))
        << c.name;
    // A failed save must not leave a partial file at the target.
    EXPECT_FALSE(fs::exists(c.target)) << c.name;
  }
}

}  // namespace
