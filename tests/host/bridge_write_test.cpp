// Piecewise writes from a real page in the real window: the pieces travel as
// fetch bodies through the bridge, as the page's saving sends them.
#include <sys/resource.h>

#include <csignal>
#include <thread>

#include "bridge_probe_client.hpp"

namespace {

using drevanto::test::child_environment;
using drevanto::test::read_file;
using drevanto::test::run_bridge_probe;
using drevanto::test::run_to_end;
using drevanto::test::RunningChild;
using drevanto::test::TempHome;
using nlohmann::json;
namespace fs = std::filesystem;

// Byte i is (i·31 + 7) mod 256, the same formula as the page's patterned, so a file the page
// writes can be compared with one built here; the data starts 7, 38, 69.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + 7) & 255);
  return bytes;
}

// The names are sorted so that comparisons do not depend on directory order. directory_iterator
// throws if the folder is missing.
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

// 5 MiB plus 12345 bytes, so 1 MiB pieces make five full pieces and a last one of 12345 bytes, six
// in all.
constexpr std::size_t kSize = 5 * 1024 * 1024 + 12345;

// The pieces are sent all at once from the last offset to the first, so the file comes out right
// only if each piece lands at its write-offset. The end names the total size, and after it the
// token is no longer known.
TEST(BridgeWrite, PiecesSentAtOnceFromThePageMakeTheFile) {
  TempHome home;
  const fs::path target = home.path() / "out" / "pieces.vault";
  const fs::path app_data = home.path() / "data" / "app.drevanto.desktop";
  fs::create_directories(target.parent_path());
  fs::create_directories(app_data);
  std::ofstream(target) << "the old vault";

  // The first --save answers the dialog for pieces.vault. The second answers the dialog for
  // based.vault, after which the page writes a path relative to $APPDATA.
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
  // The token is 32 lowercase hex digits. Each of the six pieces and the end answer null, and a
  // piece sent with the token after its end is refused as unknown.
  EXPECT_EQ(out["result"], json({{"token", true},
                                 {"pieces", json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr})},
                                 {"ended", nullptr},
                                 {"unknown", "no file write in progress for this id"}}));
  EXPECT_EQ(read_file(target), pattern(kSize));
  // The old text is replaced, and only the target remains in its folder, so the write left no
  // temporary file.
  EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"pieces.vault"});
  // The relative path resolved under $APPDATA lands in the application's data folder, holding the
  // first 1000 pattern bytes.
  EXPECT_EQ(read_file(app_data / "based.vault"), pattern(1000));
}

// The write is begun and given one 100000-byte piece but never ended. After the window closes, the
// target keeps its old text and its folder holds nothing else.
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

// Begins writes until the host refuses one, starts the first, posts what the
// page that comes back needs, then lets the page go by `ending`.
std::string writes_then(const std::string& ending) {
  // Begins writes to one path until one is refused, with 5000 as a stop in case none ever is; only
  // the first token gets a piece. What the page posts survives into the page that comes back,
  // where all the tokens are tried again.
  return std::string(page_helpers) + R"js(
    const path = await window.drevantoHost.dialog.save({defaultPath: 'kept.vault'});
    const tokens = [];
    let refused = null;
    while (tokens.length < 5000) {
      try { tokens.push(await begin(path)); } catch (error) { refused = error; break; }
    }
    await send({'write-id': tokens[0], 'write-offset': '0'}, patterned(100000));
    window.webkit.messageHandlers.probe.postMessage({keep: {path, tokens, refused}});
  )js" + ending +
         R"js(
    await new Promise(() => {});
  )js";
}

// In the page that came back: the old writes, a new one, and a command.
const std::string after_the_page_came_back = std::string(page_helpers) + R"js(
  const answers = [];
  for (const token of kept.tokens) {
    try {
      await send({'write-id': token, 'write-offset': '0'}, patterned(10));
      answers.push('still open');
    } catch (error) { answers.push(error); }
  }
  const token = await begin(kept.path);
  await send({'write-id': token, 'write-offset': '0'}, patterned(1000));
  await send({'write-id': token, 'write-piece': 'end', 'write-size': '1000'});
  return {count: kept.tokens.length, refused: kept.refused, answers: [...new Set(answers)],
          greeting: await window.drevantoHost.core.invoke('greet', {name: 'again'})};
)js";

struct PageEnd {
  const char* name;
  const char* ending;
  // What the report's webProcessEnds must list for this ending; a reload lists nothing.
  json web_process_ends;
};

class PageGoesAway : public ::testing::TestWithParam<PageEnd> {};

TEST_P(PageGoesAway, ItsOpenWritesEndAndTheHostStays) {
  const PageEnd& c = GetParam();
  // Few descriptors, so that writes without a cap would use them all up.
  struct rlimit old_limit {};
  // The soft descriptor limit is lowered to at most 1024 before the probe starts, and the child
  // inherits it, so a missing cap on open writes would show.
  getrlimit(RLIMIT_NOFILE, &old_limit);
  struct rlimit low = old_limit;
  low.rlim_cur = std::min<rlim_t>(old_limit.rlim_cur, 1024);
  setrlimit(RLIMIT_NOFILE, &low);
  TempHome home;
  const fs::path target = home.path() / "out" / "kept.vault";
  fs::create_directories(target.parent_path());
  std::ofstream(target) << "the old vault";
  const json out = run_bridge_probe(home,
                                    {"--save", target.string(), "--after-reload", after_the_page_came_back, "--entries",
                                     target.parent_path().string()},
                                    writes_then(c.ending));
  // Restored before the first ASSERT, so a failed check cannot leave the lowered limit in place
  // for later tests in this process.
  setrlimit(RLIMIT_NOFILE, &old_limit);
  ASSERT_TRUE(out.is_object());
  // The first page got 16 writes before the cap refused the 17th. Every old token is unknown in
  // the new page, and the Set folds the repeated answers into one. A new write still works and
  // greet still answers, so the host outlived the page.
  EXPECT_EQ(out["afterReload"],
            json({{"count", 16},
                  {"refused",
                   "too many file writes open in this window (16): end or abort one before beginning "
                   "another"},
                  {"answers", {"no file write in progress for this id"}},
                  {"greeting", "Hello, again! This greeting comes from the native side!"}}));
  EXPECT_EQ(out["webProcessEnds"], c.web_process_ends);
  // Seen before the application ended: the writes of the page that went away left nothing.
  EXPECT_EQ(out["entries"], json::array({"kept.vault"}));
  // The target holds the 1000 bytes written from the page that came back.
  EXPECT_EQ(read_file(target), pattern(1000));
}

// A reload reports no web process end; a killed web process reports crashed, and one over its
// memory limit reports memory limit.
INSTANTIATE_TEST_SUITE_P(
    BridgeWrite, PageGoesAway,
    ::testing::Values(
        PageEnd{"reload", "location.reload();", json::array()},
        PageEnd{"crash", "window.webkit.messageHandlers.probe.postMessage({killWebProcess: true});", {"crashed"}},
        PageEnd{"memory_limit",
                "window.webkit.messageHandlers.probe.postMessage({overMemoryLimit: true});",
                {"memory limit"}}),
    [](const ::testing::TestParamInfo<PageEnd>& info) { return std::string(info.param.name); });

// The probe raises signal 9 on itself after starting two unfinished writes in two folders, so none
// of its own cleanup can run. The next start must remove both temporary files.
TEST(BridgeWrite, TheTemporaryFilesOfAnApplicationKilledDuringItsWritesGoAtItsNextStart) {
  TempHome home;
  const fs::path first = home.path() / "out" / "first.vault";
  const fs::path second = home.path() / "elsewhere" / "second.vault";
  for (const auto& target : {first, second}) {
    fs::create_directories(target.parent_path());
    std::ofstream(target) << "the old vault";
  }
  const auto killed = run_to_end(
      {BRIDGE_PROBE_EXE, "--save", first.string(), "--save", second.string(), std::string(page_helpers) + R"js(
        for (const name of ['first.vault', 'second.vault']) {
          const path = await window.drevantoHost.dialog.save({defaultPath: name});
          const token = await begin(path);
          await send({'write-id': token, 'write-offset': '0'}, patterned(100000));
        }
        window.webkit.messageHandlers.probe.postMessage({raise: 9});
        await new Promise(() => {});
      )js"},
      child_environment(home));
  ASSERT_EQ(killed.status, -1);  // ended by SIGKILL
  // Each folder holds its target and one temporary file left by the killed run.
  ASSERT_EQ(entries(first.parent_path()).size(), 2u);
  ASSERT_EQ(entries(second.parent_path()).size(), 2u);

  // A start whose script only returns, enough to run whatever the application does at startup.
  const json out = run_bridge_probe(home, {}, "return 'started';");
  ASSERT_TRUE(out.is_object());
  // Removing the leftovers raises no message.
  EXPECT_EQ(out["messages"], json::array());
  for (const auto& target : {first, second}) {
    EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{target.filename()});
    EXPECT_EQ(read_file(target), "the old vault");
  }
  // Nor may any hidden name remain in the application's cache folder.
  for (const auto& name : entries(home.path() / "cache" / "app.drevanto.desktop")) EXPECT_FALSE(name.starts_with("."));
}

// ---- a staged copy cut off by the end of the process

// A home where the application runs as a user without the superuser's override (so a
// folder that takes no new files takes none), with a target in such a folder.
class UnprivilegedHome {
 public:
  // Opens the temporary home to everyone so that a run as another user can reach it, and creates
  // the folder that will be locked.
  UnprivilegedHome() {
    fs::permissions(home.path(), fs::perms::all);
    fs::create_directories(locked);
  }
  // Gives the locked folder its permissions back, so that TempHome, destroyed after this body
  // runs, can remove it.
  ~UnprivilegedHome() { fs::permissions(locked, fs::perms::all); }

  // Writes the old content while the folder is open and makes the target readable and writable by
  // everyone. It then removes write permission from the folder, so the file can be rewritten in
  // place but nothing can be created or renamed inside the folder.
  void lock_with(const std::string& old) {
    fs::permissions(locked, fs::perms::all);
    std::ofstream(target, std::ios::binary) << old;
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  }
  // As root, the run is moved to uid and gid 65534 with no extra groups through setpriv, because
  // root would ignore the folder's missing write permission. When setpriv is not found on PATH,
  // its bare name is used.
  std::vector<std::string> command(std::vector<std::string> argv) const {
    if (geteuid() != 0) return argv;
    g_autofree gchar* setpriv = g_find_program_in_path("setpriv");
    argv.insert(argv.begin(), {setpriv ? setpriv : "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    return argv;
  }
  // Removes any HOME entry and sets it to the temporary home, so exactly one HOME reaches the
  // child.
  std::vector<std::string> environment() const {
    auto env = child_environment(home);
    std::erase_if(env, [](const std::string& entry) { return entry.starts_with("HOME="); });
    env.push_back("HOME=" + home.path().string());
    return env;
  }
  // A start of the application that runs `script`; gives its report.
  json start(const std::string& script) const {
    // Parses from the first '{' of standard output to its end, so the report must be the last
    // output. A missing report gives a null json, and an unparsable one gives a discarded value.
    const auto finished = run_to_end(command({BRIDGE_PROBE_EXE, script}), environment());
    EXPECT_EQ(finished.status, 0) << finished.err;
    const auto report = finished.out.find('{');
    return report == std::string::npos ? json() : json::parse(finished.out.substr(report), nullptr, false);
  }
  // What the writes of the application left in the cache folder (the engine's own names are not hidden).
  std::vector<std::string> left_in_cache() const {
    // An empty result means the writes left nothing of their own in the cache.
    std::vector<std::string> hidden;
    for (const auto& name : entries(cache)) {
      if (name.starts_with(".")) hidden.push_back(name);
    }
    return hidden;
  }

  // Declared first so it is built before locked, target and cache, which are made from its path.
  TempHome home;
  const fs::path locked = home.path() / "locked";
  const fs::path target = locked / "old.vault";
  const fs::path cache = home.path() / "cache" / "app.drevanto.desktop";
};

// The folder takes no new file, so the write is staged and then copied over the old file in place.
// 40 MiB of 'o' is longer than the 32 MiB plus 12345 new bytes, and 4 MiB pieces make nine piece
// requests.
TEST(BridgeWrite, AnApplicationKilledDuringAStagedCopyFinishesItAtItsNextStartSayingNothing) {
  UnprivilegedHome home;
  const std::string old(40 << 20, 'o');
  constexpr std::size_t kNewSize = (32 << 20) + 12345;
  home.lock_with(old);
  {
    RunningChild app(home.command({BRIDGE_PROBE_EXE, "--save", home.target.string(), std::string(page_helpers) + R"js(
      const size = )js" + std::to_string(kNewSize) + R"js(;
      const piece = 4 * 1024 * 1024;
      const bytes = patterned(size);
      const path = await window.drevantoHost.dialog.save({defaultPath: 'old.vault'});
      const token = await begin(path);
      for (let offset = 0; offset < size; offset += piece) {
        await send({'write-id': token, 'write-offset': String(offset)}, bytes.subarray(offset, offset + piece));
      }
      await send({'write-id': token, 'write-piece': 'end', 'write-size': String(size)});
      return 'ended';
    )js"}),
                     home.environment());
    // Killed as soon as the first new byte reaches the old file.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // The pattern's first byte is 7, not 'o', so the loop ends once the copy has written its first
    // new byte, when the probe exits, or after two minutes; it polls every millisecond.
    char first = 'o';
    while (first == 'o' && app.running() && std::chrono::steady_clock::now() < until) {
      std::ifstream(home.target, std::ios::binary).read(&first, 1);
      if (first == 'o') std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(first, 'o') << "the copy never began";
    // SIGKILL gives the probe no chance to clean up. The wait then reaps it within 30 seconds.
    kill(app.pid(), SIGKILL);
    ASSERT_TRUE(app.wait(std::chrono::seconds(30)));
  }
  const json out = home.start("return 'started';");
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out["result"], "started");
  EXPECT_EQ(out["messages"], json::array());
  // Comparing with == inside EXPECT_TRUE reports only false on failure, instead of printing two 32
  // MiB strings.
  EXPECT_TRUE(read_file(home.target) == pattern(kNewSize));
  // The next start completed the copy and removed the staged file.
  EXPECT_EQ(home.left_in_cache(), std::vector<std::string>{});
}

TEST(BridgeWrite, AStagedCopyTheNextStartCannotFinishIsNamedInOneBox) {
  UnprivilegedHome home;
  const std::string old(3 << 20, 'o');
  home.lock_with(old);
  // A helper program is cut off by its signal partway through a staged copy of (2 << 20) + 7
  // bytes. Another file then replaces the target, and the next start must leave that file alone
  // and name the target in one message box.
  const auto cut = run_to_end(
      home.command({CUT_WRITE_EXE, home.cache.string(), home.target.string(), std::to_string((2 << 20) + 7), "1"}),
      home.environment());
  ASSERT_EQ(cut.status, -1) << cut.err;  // ended by its signal in the middle of the copy
  // Another program puts another file in its place meanwhile.
  fs::permissions(home.locked, fs::perms::all);
  std::ofstream(home.locked / "another", std::ios::binary) << std::string(old.size(), 'a');
  fs::rename(home.locked / "another", home.target);

  const json out = home.start("return 'started';");
  ASSERT_TRUE(out.is_object());
  // The message carries the title, the Italian and English texts, and then the target's path.
  EXPECT_EQ(out["messages"],
            json::array({{{"title", "drevanto"},
                          {"message",
                           "Un salvataggio interrotto non è stato completato: il file potrebbe essere danneggiato. "
                           "Salvalo di nuovo.\n\nA save that was interrupted could not be finished: the file may be "
                           "damaged. Save it again.\n\n" +
                               home.target.string()}}}));
  EXPECT_TRUE(read_file(home.target) == std::string(old.size(), 'a'));
  // Even the unfinished staged copy is gone from the cache.
  EXPECT_EQ(home.left_in_cache(), std::vector<std::string>{});
}

class Signalled : public ::testing::TestWithParam<int> {};

// The probe raises the given signal on itself while a write is open. It still exits with status 0,
// the old file stays, and no temporary file is left beside it.
TEST_P(Signalled, TheApplicationEndsWithoutLeavingATemporaryFile) {
  const int signal = GetParam();
  TempHome home;
  const fs::path target = home.path() / "out" / "kept.vault";
  fs::create_directories(target.parent_path());
  std::ofstream(target) << "the old vault";
  const auto finished = run_to_end({BRIDGE_PROBE_EXE, "--save", target.string(),
                                    std::string(page_helpers) + R"js(
        const path = await window.drevantoHost.dialog.save({defaultPath: 'kept.vault'});
        const token = await begin(path);
        await send({'write-id': token, 'write-offset': '0'}, patterned(100000));
        window.webkit.messageHandlers.probe.postMessage({raise: )js" +
                                        std::to_string(signal) + R"js(});
        await new Promise(() => {});
      )js"},
                                   child_environment(home));
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(read_file(target), "the old vault");
  EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"kept.vault"});
}

INSTANTIATE_TEST_SUITE_P(
    BridgeWrite, Signalled, ::testing::Values(SIGTERM, SIGINT, SIGHUP), [](const ::testing::TestParamInfo<int>& info) {
      // Maps each signal to a name that can be used in the instance's test name.
      return std::string(info.param == SIGTERM ? "SIGTERM" : info.param == SIGINT ? "SIGINT" : "SIGHUP");
    });

}  // namespace
