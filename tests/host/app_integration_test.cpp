// The real executable under X: its window, its exit statuses and the
// persistence of the page's storage. Each test runs the program as a child
// process with its own data and cache folders.
#include "integration_support.hpp"

namespace {

using namespace drevanto::test;

// Starts the executable against a real X display and waits for its window. It checks the title and
// the 800 by 600 size, then asks the window to close. The program must then exit with status 0,
// having created its data folder under the temporary home.
TEST(Application, OpensItsWindowAndExitsZeroWhenItIsClosed) {
  XSession x;
  ASSERT_TRUE(x.connected()) << "no X display";
  TempHome home;
  std::vector<std::string> argv{DREVANTO_EXE};
  auto env = child_environment(home);
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  GPid pid = 0;
  GError* error = nullptr;
  // G_SPAWN_DO_NOT_REAP_CHILD keeps the child's exit status for wait_for_exit. error is read only
  // when the spawn fails.
  ASSERT_TRUE(g_spawn_async(
      nullptr, args.data(), envp.data(),
      static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
      nullptr, nullptr, &pid, &error))
      << error->message;

  const std::optional<Window> window = wait_for_window(x, pid, kEventCeiling);
  // The child is killed before the assertion ends the test, so a missing window does not leave the
  // process running.
  if (!window) kill(pid, SIGKILL);
  ASSERT_TRUE(window) << "no window appeared";
  EXPECT_EQ(x.title(*window), "drevanto");
  EXPECT_EQ(x.size(*window), std::make_pair(800, 600));

  // The probe tests below look into the page; here the window is closed.
  x.request_close(*window);
  const auto status = wait_for_exit(pid, kEventCeiling);
  if (!status) kill(pid, SIGKILL);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(fs::is_directory(home.path() / "data" / "app.drevanto.desktop"));
}

// Given false as the second argument, child_environment gives an environment in which the test
// expects GTK to find no display. The program must print exactly one line on stderr, nothing on
// stdout, and exit with 101.
TEST(Application, WithoutADisplayExits101WithTheRunFailureMessage) {
  TempHome home;
  const Finished finished = run_to_end({DREVANTO_EXE}, child_environment(home, false));
  EXPECT_EQ(finished.status, 101);
  EXPECT_EQ(finished.err,
            "error while running the drevanto application: cannot initialise GTK: no display available\n");
  EXPECT_EQ(finished.out, "");
}

// The probe executable's "--fail-context" flag makes building the application context fail, which
// must give status 101 and one stderr line.
TEST(Application, AFailingContextBuilderPrintsOneLineAndExits101) {
  TempHome home;
  const Finished finished = run_to_end({DREVANTO_PROBE_EXE, "--fail-context"}, child_environment(home));
  EXPECT_EQ(finished.status, 101);
  EXPECT_EQ(finished.err, "failed to create the generated application context\n");
  EXPECT_EQ(finished.out, "");
}

// Runs the script inside the page and reads its returned object. The page's change to
// document.title must not reach the window title. A fetch of a missing path must come back as the
// HTML page with status 200.
TEST(Application, ServesThePageOnASecureOriginAndKeepsItsTitle) {
  TempHome home;
  const auto report = probe(home, R"(
    document.title = 'Changed by the page';
    const missing = await fetch('/no/such/file?v=1');
    return {
      href: location.href, origin: location.origin, secure: isSecureContext,
      subtle: typeof crypto.subtle, jspdf: typeof window.jspdf,
      lang: document.documentElement.lang, missingStatus: missing.status,
      missingType: missing.headers.get('Content-Type'), missingIsPage: (await missing.text()).includes('<html'),
      width: innerWidth, height: innerHeight,
    };
  )");
  const auto& result = report["result"];
  EXPECT_EQ(result["href"], "drevanto://localhost/index.html");
  EXPECT_EQ(result["secure"], true);
  EXPECT_EQ(result["subtle"], "object");
  EXPECT_EQ(result["jspdf"], "object");
  EXPECT_EQ(result["lang"], "it");
  EXPECT_EQ(result["missingStatus"], 200);
  EXPECT_EQ(result["missingType"], "text/html");
  EXPECT_EQ(result["missingIsPage"], true);
  EXPECT_EQ(result["width"], 800);
  EXPECT_EQ(result["height"], 600);
  EXPECT_EQ(report["windowTitle"], "drevanto");
}

// The cache folder is made beforehand with mode 0755, and the data folder is left for the run to
// create. After one run, both must have exactly owner read, write and execute.
TEST(Application, MakesItsDataAndCacheFoldersTheUsersAlone) {
  TempHome home;
  // The cache folder as the engine made it in an earlier run; the data folder not there yet.
  const auto cache = home.path() / "cache" / "app.drevanto.desktop";
  const auto data = home.path() / "data" / "app.drevanto.desktop";
  fs::create_directories(cache);
  fs::permissions(cache, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
  const auto report = probe(home, "localStorage.setItem('vault-lang', 'en'); return 'stored';");
  EXPECT_EQ(report["result"], "stored");
  for (const auto& folder : {cache, data}) {
    SCOPED_TRACE(folder);
    // Masking with perms::all drops the set-id and sticky bits before the comparison.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

// Two probes share one home. The second must read back the IndexedDB record and the localStorage
// value the first wrote. The shared opening script creates the object store only on its first
// upgrade.
TEST(Application, KeepsThePagesDatabaseAndLocalStorageAcrossRuns) {
  TempHome home;
  const std::string open_db = R"(
    const db = await new Promise((resolve, reject) => {
      const request = indexedDB.open('probe', 1);
      request.onupgradeneeded = () => request.result.createObjectStore('items');
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
  )";
  const auto written = probe(home, open_db + R"(
    await new Promise((resolve, reject) => {
      const tx = db.transaction('items', 'readwrite');
      tx.objectStore('items').put({secret: 'kept'}, 'first');
      tx.oncomplete = resolve;
      tx.onerror = () => reject(tx.error);
    });
    db.close();
    localStorage.setItem('vault-lang', 'en');
    return 'written';
  )");
  EXPECT_EQ(written["result"], "written");

  const auto read = probe(home, open_db + R"(
    const value = await new Promise((resolve, reject) => {
      const request = db.transaction('items').objectStore('items').get('first');
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
    return {value, lang: localStorage.getItem('vault-lang')};
  )");
  EXPECT_EQ(read["result"]["value"], nlohmann::json({{"secret", "kept"}}));
  EXPECT_EQ(read["result"]["lang"], "en");

  // A fresh home starts empty.
  TempHome other;
  const auto fresh = probe(other, "return localStorage.getItem('vault-lang');");
  EXPECT_TRUE(fresh["result"].is_null());
}

}  // namespace
