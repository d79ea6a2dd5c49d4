// The invoke transport as the page meets it: statuses and texts of the
// requests no invoke call sends, the local-origin rule, and the host's memory
// across large bodies. Each test runs bridge_probe, the application with
// scripted dialogs, as a child process.
#include "bridge_probe_client.hpp"

namespace {

using drevanto::test::run_bridge_probe;
using drevanto::test::TempHome;
using nlohmann::json;
namespace fs = std::filesystem;

TEST(InvokeTransport, AnswersRequestsNoInvokeSendsWithTheirStatusAndText) {
  TempHome home;
  // Each case: [label, path after ipc://localhost/, fetch options]. The body
  // is read as bytes and decoded strictly, so invalid UTF-8 would show.
  const json out = run_bridge_probe(home, {}, R"js(
    const json = {'Content-Type': 'application/json'};
    const cases = [
      ['json call', 'greet', {method: 'POST', headers: json, body: '{"name":"Ada"}'}],
      ['get', 'greet', {method: 'GET'}],
      ['body not json', 'greet', {method: 'POST', headers: json, body: '{"name":'}],
      ['empty command', '', {method: 'POST', headers: json, body: '{}'}],
      ['nul in an own command', 'greet%00', {method: 'POST', headers: json, body: '{}'}],
      ['nul in a plug-in command', 'plugin%3Aapp%7Cversion%00', {method: 'POST', headers: json, body: '{}'}],
      ['nul alone', '%00', {method: 'POST', headers: json, body: '{}'}],
      ['invalid utf-8', 'gr%FFeet', {method: 'POST', headers: json, body: '{}'}],
      ['cut utf-8 in a plug-in name', 'plugin%3A%C3%7Csave', {method: 'POST', headers: json, body: '{}'}],
    ];
    const results = {};
    for (const [label, path, init] of cases) {
      const response = await fetch('ipc://localhost/' + path, init);
      let text;
      try { text = new TextDecoder('utf-8', {fatal: true}).decode(await response.arrayBuffer()); }
      catch (error) { text = 'not UTF-8'; }
      results[label] = [response.status, response.headers.get('Content-Type'), text];
    }
    return results;
  )js");
  ASSERT_TRUE(out.is_object());
  const std::string text = "text/plain; charset=utf-8";
  const json expected = {
      {"json call", {200, "application/json", R"("Hello, Ada! This greeting comes from the native side!")"}},
      {"get", {400, text, "invoke requests are sent with POST"}},
      {"body not json", {400, text, "the invoke payload is not JSON"}},
      {"empty command", {400, text, "invoke request without a command"}},
      {"nul in an own command", {400, text, "Command greet\uFFFD not found"}},
      {"nul in a plug-in command", {400, text, "Command plugin:app|version\uFFFD not allowed by ACL"}},
      {"nul alone", {400, text, "Command \uFFFD not found"}},
      {"invalid utf-8", {400, text, "Command gr\uFFFDeet not found"}},
      {"cut utf-8 in a plug-in name", {400, text, "Command plugin:\uFFFD|save not allowed by ACL"}},
  };
  EXPECT_EQ(out["result"], expected);
}

// A page on `address` (served by the page scheme, which answers any address
// with the page) invokes an own command and a granted plug-in command.
json invoke_from(const std::string& address) {
  TempHome home;
  const json out = run_bridge_probe(home, {"--navigate", address}, R"js(
    const invoke = window.__drevantoInternals.invoke;
    const attempt = (command) => invoke(command, {}).then((r) => 'ok: ' + JSON.stringify(r), (e) => 'error: ' + e);
    return {
      origin: location.origin,
      greet: await invoke('greet', {name: 'x'}).then((r) => 'ok', (e) => 'error: ' + e),
      version: await attempt('plugin:app|version'),
    };
  )js");
  return out.is_object() ? out["result"] : json();
}

TEST(InvokeTransport, OnlyThePagesOwnOriginIsLocal) {
  EXPECT_EQ(invoke_from("drevanto://localhost/index.html?v=1"),
            json({{"origin", "drevanto://localhost"}, {"greet", "ok"}, {"version", "ok: \"0.1.0\""}}));
  for (const std::string look_alike :
       {"drevanto://localhost.evil", "drevanto://localhos", "drevanto://localhost:8080"}) {
    SCOPED_TRACE(look_alike);
    EXPECT_EQ(invoke_from(look_alike + "/index.html"),
              json({{"origin", look_alike},
                    {"greet", "error: Command greet not allowed by ACL"},
                    {"version", "error: Command plugin:app|version not allowed by ACL"}}));
  }
}

// Runs `script` with the host's memory watched; gives how far the host's
// resident memory grew over the script, at its peak, in MiB.
double peak_growth_mib(const TempHome& home, std::vector<std::string> options, const std::string& script) {
  options.push_back("--memory");
  const json out = run_bridge_probe(home, options, script);
  if (!out.is_object()) return -1;
  EXPECT_EQ(out["result"], "done");
  const auto& memory = out["hostMemoryKb"];
  return (memory["peak"].get<double>() - memory["atStart"].get<double>()) / 1024;
}

TEST(InvokeTransport, TheHostLetsGoOfEveryRequestBody) {
  // Kept, the bodies would add rounds * body_mib; let go, the host's peak is
  // that of a few calls, however many there are.
  constexpr int rounds = 24;
  constexpr int body_mib = 16;
  constexpr double bound_mib = rounds * body_mib / 2.0;
  TempHome home;
  const auto target = (home.path() / "big.bin").string();
  const std::string setup =
      "const rounds = " + std::to_string(rounds) + "; const size = " + std::to_string(body_mib) + " * 1024 * 1024;";
  const double raw = peak_growth_mib(home, {"--save", target}, setup + R"js(
    const host = window.drevantoHost;
    const path = await host.dialog.save({defaultPath: 'big.bin'});
    const bytes = new Uint8Array(size).fill(7);
    for (let i = 0; i < rounds; i++) await host.fs.writeFile(path, bytes);
    return 'done';
  )js");
  const double json_calls = peak_growth_mib(home, {}, setup + R"js(
    const name = 'x'.repeat(size);
    for (let i = 0; i < rounds; i++) {
      await window.__drevantoInternals.invoke('no_such_command', {name}).catch(() => {});
    }
    return 'done';
  )js");
  std::printf("host memory growth at peak, MiB: raw %.1f, JSON %.1f\n", raw, json_calls);
  EXPECT_EQ(fs::file_size(target), std::uintmax_t(body_mib) * 1024 * 1024);
  EXPECT_LT(raw, bound_mib) << "raw bodies";
  EXPECT_LT(json_calls, bound_mib) << "JSON bodies";
}

}  // namespace
