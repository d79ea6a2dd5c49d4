// The bridge from a real page in the real window: each test runs bridge_probe
// (the application with scripted dialogs) as a child process with its own
// data folders, runs a script in the page and checks what came back.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class TempDir {
 public:
  TempDir() {
    g_autofree gchar* dir = g_dir_make_tmp("drevanto-bridge-XXXXXX", nullptr);
    path_ = dir;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs the probe; gives its one JSON line (or null when it printed none).
json run_probe(const TempDir& home, std::vector<std::string> options, const std::string& script) {
  std::vector<std::string> argv{BRIDGE_PROBE_EXE};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(script);
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);

  gchar** env = g_get_environ();
  env = g_environ_setenv(env, "XDG_DATA_HOME", (home.path() / "data").c_str(), TRUE);
  env = g_environ_setenv(env, "XDG_CACHE_HOME", (home.path() / "cache").c_str(), TRUE);
  env = g_environ_setenv(env, "NO_AT_BRIDGE", "1", TRUE);
  g_autofree gchar* out = nullptr;
  g_autofree gchar* err = nullptr;
  gint status = 0;
  g_autoptr(GError) error = nullptr;
  const bool spawned =
      g_spawn_sync(nullptr, args.data(), env, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status, &error);
  g_strfreev(env);
  if (!spawned) {
    ADD_FAILURE() << "spawn failed: " << error->message;
    return nullptr;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "probe status " << status << "\n" << err;
  std::istringstream lines(out ? out : "");
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("{")) return json::parse(line, nullptr, false);
  }
  ADD_FAILURE() << "no result from the probe; stderr:\n" << err;
  return nullptr;
}

// Calls `invoke` for each case and collects "ok: <reply>" or "error: <text>".
constexpr const char* collect_replies = R"js(
  const invoke = window.__drevantoInternals.invoke;
  const replies = [];
  for (const [command, payload] of cases) {
    try {
      replies.push('ok: ' + JSON.stringify(await invoke(command, payload)));
    } catch (error) {
      replies.push('error: ' + error);
    }
  }
  return replies;
)js";

TEST(Bridge, CommandsAreCheckedAndAnsweredWithTheirTexts) {
  TempDir home;
  const json out = run_probe(home, {}, R"js(
    const cases = [
      ['greet', {name: 'Ada'}],
      ['greet', {name: ''}],
      ['greet', {name: '<b>"x"</b>', extra: 1}],
      ['greet', {}],
      ['greet', {name: 42}],
      ['greet', new Uint8Array([1, 2, 3])],
      ['Greet', {name: 'Ada'}],
      ['greet ', {name: 'Ada'}],
      ['plugin:fs|remove', {path: '/tmp/x'}],
      ['plugin:fs|write_text_file', {}],
      ['plugin:opener|open_path', {path: '/tmp'}],
      ['plugin:dialog|ask', {message: 'x'}],
      ['plugin:dialog|confirm', {message: 'x'}],
      ['plugin:Dialog|save', {options: {}}],
      ['plugin:tray|new', {}],
      ['plugin:fs|scope-app-index', {}],
      ['plugin:app|version', {}],
      ['plugin:app|name', {}],
      ['plugin:app|shell_version', {}],
      ['plugin:app|bundle_type', {}],
      ['plugin:window|title', {}],
      ['plugin:window|inner_size', {}],
      ['plugin:window|is_maximized', {}],
      ['plugin:window|is_fullscreen', {}],
      ['plugin:opener|open_url', {url: 'ftp://example.org/'}],
      ['plugin:opener|open_url', {url: 'https://example.org/a?b=c'}],
    ];
  )js" + std::string(collect_replies));
  const std::vector<std::string> expected{
      R"(ok: "Hello, Ada! This greeting comes from the native side!")",
      R"(ok: "Hello, ! This greeting comes from the native side!")",
      R"(ok: "Hello, <b>\"x\"</b>! This greeting comes from the native side!")",
      "error: invalid args `name` for command `greet`: command greet missing required key name",
      "error: invalid args `name` for command `greet`: invalid type: integer `42`, expected a borrowed string",
      "error: invalid args `name` for command `greet`: command greet expected a value for key name but the IPC "
      "call used a bytes payload",
      "error: Command Greet not found",
      "error: Command greet  not found",
      "error: Command plugin:fs|remove not allowed by ACL",
      "error: Command plugin:fs|write_text_file not allowed by ACL",
      "error: Command plugin:opener|open_path not allowed by ACL",
      "error: Command plugin:dialog|ask not allowed by ACL",
      "error: Command plugin:dialog|confirm not allowed by ACL",
      "error: Command plugin:Dialog|save not allowed by ACL",
      "error: plugin tray not found",
      "error: Command scope-app-index not found",
      R"(ok: "0.1.0")",
      R"(ok: "drevanto")",
      R"(ok: "0.1.0")",
      "error: Command bundle_type not found",
      R"(ok: "drevanto")",
      R"(ok: {"height":600,"width":800})",
      "ok: false",
      "ok: false",
      "error: Not allowed to open url ftp://example.org/",
      "ok: null",
  };
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out["result"], json(expected));
  EXPECT_EQ(out["opened"], json::array({"https://example.org/a?b=c"}));
}

TEST(Bridge, ThePageHasTheBridgeObjectsInEveryFrameAndTheTitleStays) {
  TempDir home;
  const json out = run_probe(home, {}, R"js(
    const frame = document.createElement('iframe');
    frame.srcdoc = '<p>inner</p>';
    document.body.append(frame);
    await new Promise((resolve) => frame.addEventListener('load', resolve));
    document.title = 'Another title';
    await new Promise((resolve) => setTimeout(resolve, 100));
    return {
      modules: Object.keys(window.drevantoHost).sort(),
      frameInvoke: typeof frame.contentWindow.__drevantoInternals.invoke,
      greetFromFrame: await frame.contentWindow.__drevantoInternals.invoke('greet', {name: 'frame'}),
    };
  )js");
  ASSERT_TRUE(out.is_object());
  const auto& result = out["result"];
  for (const char* module : {"core", "dialog", "fs", "opener", "event", "path", "window", "webview",
                             "webviewWindow", "app", "image", "menu", "tray"}) {
    EXPECT_NE(std::find(result["modules"].begin(), result["modules"].end(), module), result["modules"].end())
        << module;
  }
  EXPECT_EQ(result["frameInvoke"], "function");
  EXPECT_EQ(result["greetFromFrame"], "Hello, frame! This greeting comes from the native side!");
  EXPECT_EQ(out["windowTitle"], "drevanto");
}

// Writes `size` bytes of a known pattern to `path` through the page's own
// road: the save dialog, then write_file with the percent-encoded path.
std::string save_and_write_script(std::size_t size, int times) {
  return R"js(
    const size = )js" + std::to_string(size) + R"js(;
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; i++) bytes[i] = (i * 31 + 7) & 255;
    const host = window.drevantoHost;
    const results = [];
    for (let n = 0; n < )js" + std::to_string(times) + R"js(; n++) {
      try {
        const path = await host.dialog.save({defaultPath: 'some/dir/vault name.vault'});
        if (path === null) { results.push('cancelled'); continue; }
        await host.fs.writeFile(path, bytes);
        results.push('written ' + path);
      } catch (error) {
        results.push('error: ' + error);
      }
    }
    return results;
  )js";
}

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + 7) & 255);
  return bytes;
}

TEST(Bridge, WriteFileNeedsASaveDialogOfThisRunAndKeepsEveryByte) {
  TempDir home;
  struct Case {
    const char* name;
    std::size_t size;
  };
  for (const Case& c : {Case{"empty.vault", 0}, Case{"few megabytes.vault", 3 * 1024 * 1024 + 5},
                        Case{"nome con spazi è ü 日本.vault", 777}}) {
    const fs::path target = home.path() / c.name;

    // Never picked: refused, nothing written.
    json out = run_probe(home, {}, R"js(
      try { await window.drevantoHost.fs.writeFile()js" + json(target.string()).dump() + R"js(, new Uint8Array([1])); return 'written'; }
      catch (error) { return String(error); }
    )js");
    EXPECT_EQ(out["result"], "forbidden path: " + target.string()) << c.name;
    EXPECT_FALSE(fs::exists(target));

    // Picked in the save dialog: written, twice, and the dialog proposed the bare name.
    out = run_probe(home, {"--save", target.string(), "--save", target.string()}, save_and_write_script(c.size, 2));
    EXPECT_EQ(out["result"], json::array({"written " + target.string(), "written " + target.string()})) << c.name;
    EXPECT_EQ(out["saves"], json::array({"vault name.vault", "vault name.vault"}));
    EXPECT_EQ(read_file(target), pattern(c.size)) << c.name;

    // A new run has forgotten the choice.
    out = run_probe(home, {}, R"js(
      try { await window.drevantoHost.fs.writeFile()js" + json(target.string()).dump() + R"js(, new Uint8Array([1])); return 'written'; }
      catch (error) { return String(error); }
    )js");
    EXPECT_EQ(out["result"], "forbidden path: " + target.string()) << c.name;
    EXPECT_EQ(read_file(target), pattern(c.size)) << c.name;
  }
}

TEST(Bridge, ACancelledSaveAnswersNullAndGrantsNothing) {
  TempDir home;
  const json out = run_probe(home, {"--cancel"}, save_and_write_script(10, 1));
  EXPECT_EQ(out["result"], json::array({"cancelled"}));
}

TEST(Bridge, AlertShowsAMessageBoxTitledDrevantoWithoutHoldingThePage) {
  TempDir home;
  // The scripted box stays open until the probe is done: the script can only
  // finish because alert did not wait for it.
  const json out = run_probe(home, {"--messages", "1"}, R"js(
    const before = alert('File salvato con successo:\n\n/tmp/x.vault');
    const greeting = await window.drevantoHost.core.invoke('greet', {name: 'after'});
    let confirmed;
    try { confirmed = 'resolved ' + await confirm('sure?'); } catch (error) { confirmed = 'rejected: ' + error; }
    return {before: String(before), greeting, confirmed};
  )js");
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out["result"]["before"], "undefined");
  EXPECT_EQ(out["result"]["greeting"], "Hello, after! This greeting comes from the native side!");
  EXPECT_EQ(out["result"]["confirmed"], "rejected: Command plugin:dialog|confirm not allowed by ACL");
  EXPECT_EQ(out["messages"], json::array({{{"title", "drevanto"}, {"message", "File salvato con successo:\n\n/tmp/x.vault"}}}));
}

TEST(Bridge, AlertOpensARealGtkMessageBoxOverTheWindow) {
  TempDir home;
  const json out = run_probe(home, {"--gtk-dialogs", "--messages", "1"}, R"js(
    alert(12345);
    return 'went on';
  )js");
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out["result"], "went on");
  EXPECT_EQ(out["messages"], json::array({{{"title", "drevanto"}, {"message", "12345"}, {"transientForApp", true}}}));
}

TEST(Bridge, LinkClicksOpenInTheDesktopHandlerOnlyWhenTheyWouldOpenANewWindow) {
  TempDir home;
  const json out = run_probe(home, {}, R"js(
    const cases = [
      // [label, href, target, mouse event options, click on a child element]
      ['https blank', 'https://example.org/1', '_blank', {}],
      ['http blank', 'http://example.org/2', '_blank', {}],
      ['mailto blank', 'mailto:someone@example.org', '_blank', {}],
      ['tel blank', 'tel:+390000', '_blank', {}],
      ['blank upper-case scheme', 'HTTPS://example.org/3', '_blank', {}],
      ['child of a link', 'https://example.org/4', '_blank', {}, true],
      ['ctrl without target', 'https://example.org/5', '', {ctrlKey: true}],
      ['shift without target', 'https://example.org/6', '', {shiftKey: true}],
      ['plain without target', 'https://example.org/7', '', {}],
      ['alt', 'https://example.org/8', '_blank', {altKey: true}],
      ['meta', 'https://example.org/9', '_blank', {metaKey: true}],
      ['middle button', 'https://example.org/10', '_blank', {button: 1}],
      ['ftp', 'ftp://example.org/11', '_blank', {}],
      ['own scheme', 'drevanto://localhost/index.html', '_blank', {}],
      ['no address', null, '_blank', {}],
      ['already cancelled', 'https://example.org/12', '_blank', {}, false, true],
    ];
    const results = {};
    for (const [label, href, target, options, onChild, cancelFirst] of cases) {
      const link = document.createElement('a');
      if (href !== null) link.setAttribute('href', href);
      if (target) link.target = target;
      const child = document.createElement('span');
      child.textContent = label;
      link.append(child);
      document.body.append(link);
      if (cancelFirst) link.addEventListener('click', (event) => event.preventDefault());
      let cancelled;
      // Added after the link script, so it sees the link script's decision and then keeps the page here.
      const watch = (event) => { cancelled = event.defaultPrevented; event.preventDefault(); };
      window.addEventListener('click', watch);
      (onChild ? child : link).dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true, composed: true, ...options}));
      window.removeEventListener('click', watch);
      link.remove();
      results[label] = cancelled;
    }
    await window.drevantoHost.core.invoke('greet', {name: 'flush'});
    await new Promise((resolve) => setTimeout(resolve, 300));
    return results;
  )js");
  ASSERT_TRUE(out.is_object());
  const json expected_cancelled = {
      {"https blank", true},        {"http blank", true},           {"mailto blank", true},
      {"tel blank", true},          {"blank upper-case scheme", true}, {"child of a link", true},
      {"ctrl without target", true}, {"shift without target", true}, {"plain without target", false},
      {"alt", false},               {"meta", false},                {"middle button", false},
      {"ftp", false},               {"own scheme", false},          {"no address", false},
      {"already cancelled", true},
  };
  EXPECT_EQ(out["result"], expected_cancelled);
  std::vector<std::string> opened = out["opened"];
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"http://example.org/2", "https://example.org/1",
                                              "https://example.org/3", "https://example.org/4",
                                              "https://example.org/5", "https://example.org/6",
                                              "mailto:someone@example.org", "tel:+390000"}));
}

// Drags a file or folder from another window onto the page.
constexpr const char* drop_script = R"js(
  const seen = [];
  for (const name of ['dragenter', 'dragover', 'drop']) {
    window.addEventListener(name, (event) => {
      event.preventDefault();
      if (!seen.includes(name)) seen.push(name);
    }, true);
  }
  const host = window.drevantoHost;
  const steps = [];
  for (const step of ['enter', 'over', 'leave']) {
    await host.event.listen('drevanto://drag-' + step, () => { if (!steps.includes(step)) steps.push(step); });
  }
  const dropped = await new Promise((resolve) => host.event.listen('drevanto://drag-drop', (event) => resolve(event.payload)));
  steps.push('drop');
  let write;
  try {
    await host.fs.writeFile(target(dropped.paths[0]), new TextEncoder().encode('dropped'));
    write = 'written';
  } catch (error) {
    write = String(error);
  }
  await new Promise((resolve) => setTimeout(resolve, 200));
  return {seen, steps, paths: dropped.paths, write};
)js";

TEST(BridgeNativeDrop, ADroppedFileBecomesWritableAndTheDropNeverReachesThePage) {
  TempDir home;
  const fs::path file = home.path() / "dropped file.vault";
  std::ofstream(file) << "old";
  const json out = run_probe(home, {"--drop", file.string()},
                             "const target = (path) => path;" + std::string(drop_script));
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
  TempDir home;
  const fs::path folder = home.path() / "dropped folder";
  fs::create_directories(folder / "deep" / "er");
  const json out = run_probe(home, {"--drop", folder.string()},
                             "const target = (path) => path + '/deep/er/new.vault';" + std::string(drop_script));
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out["result"]["write"], "written");
  EXPECT_EQ(read_file(folder / "deep" / "er" / "new.vault"), "dropped");
}

}  // namespace
