// The bridge from a real page in the real window: each test runs bridge_probe
// (the application with scripted dialogs) as a child process with its own
// data folders, runs a script in the page and checks what came back.
#include "bridge_probe_client.hpp"

namespace {

using drevanto::test::read_file;
using drevanto::test::run_bridge_probe;
using drevanto::test::TempHome;
using nlohmann::json;
namespace fs = std::filesystem;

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

// Each case goes through collect_replies in order, so the reply list lines up one to one with the
// cases. Command names are matched exactly: 'Greet' and 'greet ' (trailing space) are unknown,
// while an extra key next to name is accepted. Plugin commands outside the allowed set fail with
// an ACL error, but an unknown plugin ('tray') or an unknown command inside a known plugin fail
// with "not found" instead.
TEST(Bridge, CommandsAreCheckedAndAnsweredWithTheirTexts) {
  // Each test gets a fresh TempHome, so data folders and any grants from other tests cannot leak
  // in.
  TempHome home;
  const json out = run_bridge_probe(home, {}, R"js(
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
  // The order matches the cases above. A Uint8Array payload is sent as raw bytes, so greet cannot
  // read the key name from it. The markup in the third name comes back untouched, with only JSON
  // escaping added by collect_replies.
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
  // The whole array is compared, so any extra, missing or reordered reply fails the test.
  EXPECT_EQ(out["result"], json(expected));
  // Only the https URL reached the desktop handler. The ftp one was refused before anything was
  // opened, and its reply was an error, not a null.
  EXPECT_EQ(out["opened"], json::array({"https://example.org/a?b=c"}));
}

// An iframe built from srcdoc must also get the injected objects and be able to call the native
// side. Changing document.title must not change the native window title.
TEST(Bridge, ThePageHasTheBridgeObjectsInEveryFrameAndTheTitleStays) {
  TempHome home;
  const json out = run_bridge_probe(home, {}, R"js(
    const frame = document.createElement('iframe');
    frame.srcdoc = '<p>inner</p>';
    document.body.append(frame);
    await new Promise((resolve) => frame.addEventListener('load', resolve));
    document.title = 'Another title';
    return {
      modules: Object.keys(window.drevantoHost).sort(),
      frameInvoke: typeof frame.contentWindow.__drevantoInternals.invoke,
      greetFromFrame: await frame.contentWindow.__drevantoInternals.invoke('greet', {name: 'frame'}),
    };
  )js");
  ASSERT_TRUE(out.is_object());
  const auto& result = out["result"];
  // This checks only that each listed module is present. Extra modules on drevantoHost do not fail
  // the test.
  for (const char* module : {"core", "dialog", "fs", "opener", "event", "path", "window", "webview", "webviewWindow",
                             "app", "image", "menu", "tray"}) {
    EXPECT_NE(std::find(result["modules"].begin(), result["modules"].end(), module), result["modules"].end()) << module;
  }
  EXPECT_EQ(result["frameInvoke"], "function");
  EXPECT_EQ(result["greetFromFrame"], "Hello, frame! This greeting comes from the native side!");
  // windowTitle is read by the probe from the native window, not from the page. It stays
  // "drevanto" even after document.title was set.
  EXPECT_EQ(out["windowTitle"], "drevanto");
}

// --cancel makes the scripted save dialog answer with a cancel, so the page's own save resolves to
// null.
TEST(Bridge, ACallPostedByAnotherFrameIsNeitherSentNorAnswered) {
  TempHome home;
  // A child frame posts to its parent the message the parent's bridge would post to
  // itself; then the parent makes a call of its own.
  const json out = run_bridge_probe(home, {"--cancel"}, R"js(
    const frame = document.createElement('iframe');
    frame.srcdoc = '<p>inner</p>';
    document.body.append(frame);
    await new Promise((resolve) => frame.addEventListener('load', resolve));
    const replies = [];
    for (const target of [window, frame.contentWindow]) {
      target.addEventListener('message', (event) => {
        const reply = event.data && event.data.drevantoInvokeReply;
        if (reply && reply.id === 'forged') replies.push(reply);
      }, true);
    }
    const body = new TextEncoder().encode(JSON.stringify({options: {defaultPath: 'from the child frame.vault'}}));
    const post = frame.contentDocument.createElement('script');
    post.textContent = `parent.postMessage({drevantoInvokeCall: {id: 'forged', command: 'plugin:dialog|save',
        headers: [], body: new Uint8Array([${body}]), raw: false}}, '*');`;
    frame.contentDocument.body.append(post);
    const own = await window.drevantoHost.dialog.save({defaultPath: 'from the page.vault'});
    return {own, replies};
  )js");
  ASSERT_TRUE(out.is_object());
  // Listeners on both windows collected nothing with id 'forged'. This means the forged call got
  // no reply in either direction.
  EXPECT_EQ(out["result"], json({{"own", nullptr}, {"replies", json::array()}}));
  // saves records the default name of each save dialog that was shown. Only the page's own name
  // appears, so the child frame's call never opened a dialog.
  EXPECT_EQ(out["saves"], json::array({"from the page.vault"}));
}

// Writes `size` bytes of a known pattern to `path` through the page's own
// road: the save dialog, then write_file with the percent-encoded path.
std::string save_and_write_script(std::size_t size, int times) {
  // The size and the count are spliced into the script as decimal text. Each iteration asks the
  // save dialog again, so the probe needs one --save answer per iteration, or a cancel. The
  // default path has directories, but the dialog is expected to propose only the last part (see
  // the saves check below).
  return R"js(
    const size = )js" +
         std::to_string(size) + R"js(;
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; i++) bytes[i] = (i * 31 + 7) & 255;
    const host = window.drevantoHost;
    const results = [];
    for (let n = 0; n < )js" +
         std::to_string(times) + R"js(; n++) {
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

// This builds the same bytes as the script's loop, byte i = (i * 31 + 7) & 255. For example, i = 0
// gives 7, i = 1 gives 38, and i = 9 gives 286 & 255 = 30. A size of 0 gives an empty string.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + 7) & 255);
  return bytes;
}

// The three cases cover an empty file, a size above 3 MiB, and a name with spaces and non-ASCII
// letters. All three share one TempHome, and each case makes three separate probe runs.
TEST(Bridge, WriteFileNeedsASaveDialogOfThisRunAndKeepsEveryByte) {
  TempHome home;
  struct Case {
    const char* name;
    std::size_t size;
  };
  for (const Case& c : {Case{"empty.vault", 0}, Case{"few megabytes.vault", 3 * 1024 * 1024 + 5},
                        Case{"nome con spazi è ü 日本.vault", 777}}) {
    // The path is put into the script through json(...).dump(), so the spaces and non-ASCII
    // letters arrive as a properly escaped JS string literal.
    const fs::path target = home.path() / c.name;

    // Never picked: refused, nothing written.
    json out = run_bridge_probe(home, {},
                                R"js(
      try { await window.drevantoHost.fs.writeFile()js" +
                                    json(target.string()).dump() + R"js(, new Uint8Array([1])); return 'written'; }
      catch (error) { return String(error); }
    )js");
    // No dialog ran in this probe run, so the write is refused with "forbidden path: " followed by
    // the exact path.
    EXPECT_EQ(out["result"], "forbidden path: " + target.string()) << c.name;
    // Being refused must also leave no file behind, not even an empty one.
    EXPECT_FALSE(fs::exists(target));

    // Picked in the save dialog: written, twice, and the dialog proposed the bare name.
    out = run_bridge_probe(home, {"--save", target.string(), "--save", target.string()},
                           save_and_write_script(c.size, 2));
    // The two --save answers are used in order, one per dialog. The second write replaces the
    // first with the same bytes.
    EXPECT_EQ(out["result"], json::array({"written " + target.string(), "written " + target.string()})) << c.name;
    // The dialog was offered only the file name, without the 'some/dir/' prefix from defaultPath.
    EXPECT_EQ(out["saves"], json::array({"vault name.vault", "vault name.vault"}));
    // The full contents are compared, so a truncated, padded or re-encoded write fails. For the
    // empty case, the file must exist and be empty.
    EXPECT_EQ(read_file(target), pattern(c.size)) << c.name;

    // A new run has forgotten the choice.
    out = run_bridge_probe(home, {},
                           R"js(
      try { await window.drevantoHost.fs.writeFile()js" +
                               json(target.string()).dump() + R"js(, new Uint8Array([1])); return 'written'; }
      catch (error) { return String(error); }
    )js");
    // The grant from the previous run is gone, because a new process starts with no picked paths.
    EXPECT_EQ(out["result"], "forbidden path: " + target.string()) << c.name;
    // The refused write left the file exactly as the previous run wrote it.
    EXPECT_EQ(read_file(target), pattern(c.size)) << c.name;
  }
}

// A cancelled dialog resolves to null, and the script then skips the write and records
// 'cancelled'.
TEST(Bridge, ACancelledSaveAnswersNullAndGrantsNothing) {
  TempHome home;
  // This asks for one save of 10 bytes, with --cancel as the only dialog answer.
  const json out = run_bridge_probe(home, {"--cancel"}, save_and_write_script(10, 1));
  EXPECT_EQ(out["result"], json::array({"cancelled"}));
}

TEST(Bridge, TheRealGtkSaveChooserProposesTheNameAndGrantsTheChosenPath) {
  TempHome home;
  const fs::path target = home.path() / "chosen in gtk.vault";
  json out = run_bridge_probe(home, {"--gtk-dialogs", "--save", target.string()}, save_and_write_script(1000, 1));
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out["result"], json::array({"written " + target.string()}));
  EXPECT_EQ(out["saves"], json::array({"vault name.vault"}));
  EXPECT_EQ(read_file(target), pattern(1000));

  // This is a second, separate run whose real chooser is cancelled. The result is null, and
  // nothing is written.
  out = run_bridge_probe(home, {"--gtk-dialogs", "--cancel"}, save_and_write_script(10, 1));
  EXPECT_EQ(out["result"], json::array({"cancelled"}));
}

// alert returns undefined at once and does not wait for the box. confirm, in contrast, goes
// through the dialog plugin and is refused by the ACL.
TEST(Bridge, AlertShowsAMessageBoxTitledDrevantoWithoutHoldingThePage) {
  TempHome home;
  // The scripted box stays open until the probe is done: the script can only
  // finish because alert did not wait for it.
  const json out = run_bridge_probe(home, {"--messages", "1"}, R"js(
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
  // The recorded message keeps the text exactly, including the blank line made by "\n\n", and
  // carries the title "drevanto".
  EXPECT_EQ(out["messages"],
            json::array({{{"title", "drevanto"}, {"message", "File salvato con successo:\n\n/tmp/x.vault"}}}));
}

// The six boxes stay open, and probeWhen waits until the probe has seen all six. Only then is the
// save dialog asked for, so it has to be served while every box is still open.
TEST(Bridge, MessageBoxesLeftOpenDoNotHoldUpLaterSaves) {
  TempHome home;
  const fs::path target = home.path() / "after boxes.vault";
  // Each scripted box keeps its worker until the probe ends, like a box the user leaves open.
  const json out = run_bridge_probe(home, {"--messages", "6", "--save", target.string()}, R"js(
    for (let i = 0; i < 6; i++) alert('box ' + i);
    await probeWhen({messages: 6});
    const path = await window.drevantoHost.dialog.save({defaultPath: 'after boxes.vault'});
    await window.drevantoHost.fs.writeFile(path, new Uint8Array([1, 2, 3]));
    return 'saved';
  )js");
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out["result"], "saved");
  // One entry per alert, with none lost or merged.
  EXPECT_EQ(out["messages"].size(), 6u);
  // The three written bytes arrive unchanged in the file picked in the save dialog.
  EXPECT_EQ(read_file(target), std::string("\x01\x02\x03"));
}

// --hold-dialogs keeps all 300 dialogs open (100 saves, 100 opens, 100 message boxes) until the
// page posts answerDialogs. Before that, an asset fetch, a refused write and a link must still get
// answers. Each dialog must settle exactly once.
TEST(Bridge, DialogsLeftOpenHoldNoWorkerAndEachAnswersOnceWhenClosed) {
  TempHome home;
  const fs::path target = home.path() / "answered late.vault";
  // Far more open dialogs than the pool has threads: page assets, a refused
  // write and a link, all served by workers, still answer while they wait.
  const json out = run_bridge_probe(
      home, {"--hold-dialogs", "--save", target.string(), "--open", "/picked/file", "--messages", "100"}, R"js(
    const host = window.drevantoHost;
    const settle = (promise) => promise.then((value) => ({value}), (error) => ({error: String(error)}));
    const saves = [], opens = [], boxes = [];
    for (let i = 0; i < 100; i++) {
      saves.push(settle(host.dialog.save({defaultPath: 'held ' + i + '.vault'})));
      opens.push(settle(host.dialog.open({})));
      boxes.push(settle(host.dialog.message('box ' + i)));
    }
    await probeWhen({dialogs: 300});
    const meanwhile = {
      asset: (await fetch('/index.html')).status,
      write: await settle(host.fs.writeFile('/nowhere.vault', new Uint8Array([1]))),
      link: await settle(host.opener.openUrl('https://example.org/meanwhile')),
    };
    window.webkit.messageHandlers.probe.postMessage({answerDialogs: true});
    const answered = {saves: await Promise.all(saves), opens: await Promise.all(opens), boxes: await Promise.all(boxes)};
    const late = await settle(host.fs.writeFile(answered.saves[0].value, new Uint8Array([7, 8])));
    return {meanwhile, answered, late};
  )js");
  ASSERT_TRUE(out.is_object());
  // The asset loads with status 200, and the write to an unpicked path is refused. openUrl
  // resolves to null, and its URL is recorded in opened.
  EXPECT_EQ(
      out["result"]["meanwhile"],
      json({{"asset", 200}, {"write", {{"error", "forbidden path: /nowhere.vault"}}}, {"link", {{"value", nullptr}}}}));
  EXPECT_EQ(out["opened"], json::array({"https://example.org/meanwhile"}));
  // The first save takes the one scripted path, the others are cancelled.
  json saves = json::array({{{"value", target.string()}}});
  // Only the first save receives the single --save path. Saves 1 through 99 find no answer left
  // and resolve to null as a cancel.
  for (int i = 1; i < 100; ++i) saves.push_back({{"value", nullptr}});
  EXPECT_EQ(out["result"]["answered"]["saves"], saves);
  // Every open dialog receives /picked/file, even though it was given only once.
  EXPECT_EQ(out["result"]["answered"]["opens"], json(std::vector<json>(100, {{"value", "/picked/file"}})));
  EXPECT_EQ(out["result"]["answered"]["boxes"], json(std::vector<json>(100, {{"value", nullptr}})));
  // The late write to the path granted by the first save resolves to null, which is success here,
  // as the file check below confirms.
  EXPECT_EQ(out["result"]["late"], json({{"value", nullptr}}));
  EXPECT_EQ(read_file(target), std::string("\x07\x08"));
  // All 100 save dialogs and all 100 message boxes were shown and recorded, even though only one
  // of them got a real path.
  EXPECT_EQ(out["saves"].size(), 100u);
  EXPECT_EQ(out["messages"].size(), 100u);
}

// The web process is killed while three dialogs are held, and the script then waits forever. The
// probe therefore reports a probeError in result, and the dialogs are answered after the page is
// gone.
TEST(Bridge, DialogsWhosePageWentAwayAnswerIntoNothingAndTheHostLives) {
  TempHome home;
  const fs::path target = home.path() / "after the page.vault";
  // The dialogs are answered when the probe ends, after the page that asked
  // has lost its web process; the probe's clean exit shows the host lived.
  const json out = run_bridge_probe(home, {"--hold-dialogs", "--save", target.string(), "--messages", "2"}, R"js(
    const host = window.drevantoHost;
    host.dialog.save({defaultPath: 'a.vault'});
    host.dialog.open({});
    host.dialog.message('box');
    await probeWhen({dialogs: 3});
    window.webkit.messageHandlers.probe.postMessage({killWebProcess: true});
    await new Promise(() => {});
  )js");
  ASSERT_TRUE(out.is_object());
  // result holds a probeError instead of a value, because the script never returned.
  EXPECT_TRUE(out["result"].contains("probeError")) << out["result"].dump();
  // Both the save and the message box were recorded before the page went away.
  EXPECT_EQ(out["saves"], json::array({"a.vault"}));
  ASSERT_EQ(out["messages"].size(), 2u);
  // The first recorded message is the page's own box.
  EXPECT_EQ(out["messages"][0]["message"], "box");
}

// alert is given a number, and the real GTK box shows its text form "12345". The box is transient
// for the application window.
TEST(Bridge, AlertOpensARealGtkMessageBoxOverTheWindow) {
  TempHome home;
  const json out = run_bridge_probe(home, {"--gtk-dialogs", "--messages", "1"}, R"js(
    alert(12345);
    return 'went on';
  )js");
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out["result"], "went on");
  // transientForApp appears only in the GTK run, where the probe can read it from the real dialog.
  EXPECT_EQ(out["messages"], json::array({{{"title", "drevanto"}, {"message", "12345"}, {"transientForApp", true}}}));
}

// For each link, the last click listener records whether the click was already cancelled, then
// cancels it itself so the page never navigates. A true value means the link script took over the
// click. Only _blank links, or Ctrl/Shift clicks, with http, https, mailto or tel (in any letter
// case) are taken; Alt, Meta, the middle button, other schemes and links with no href are left
// alone.
TEST(Bridge, LinkClicksOpenInTheDesktopHandlerOnlyWhenTheyWouldOpenANewWindow) {
  TempHome home;
  const json out = run_bridge_probe(home, {}, R"js(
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
    // The eight links that open in the desktop handler (below) have all reached it.
    await probeWhen({opened: 8});
    return results;
  )js");
  ASSERT_TRUE(out.is_object());
  // 'already cancelled' is true only because the page cancelled the click itself. Its URL is not
  // in the opened list below.
  const json expected_cancelled = {
      {"https blank", true},
      {"http blank", true},
      {"mailto blank", true},
      {"tel blank", true},
      {"blank upper-case scheme", true},
      {"child of a link", true},
      {"ctrl without target", true},
      {"shift without target", true},
      {"plain without target", false},
      {"alt", false},
      {"meta", false},
      {"middle button", false},
      {"ftp", false},
      {"own scheme", false},
      {"no address", false},
      {"already cancelled", true},
  };
  EXPECT_EQ(out["result"], expected_cancelled);
  // probeWhen({opened: 8}) waited until all eight URLs had arrived before returning. They are
  // sorted because the order in which they arrive is not part of the check.
  std::vector<std::string> opened = out["opened"];
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"http://example.org/2", "https://example.org/1", "https://example.org/3",
                                              "https://example.org/4", "https://example.org/5", "https://example.org/6",
                                              "mailto:someone@example.org", "tel:+390000"}));
}

}  // namespace
