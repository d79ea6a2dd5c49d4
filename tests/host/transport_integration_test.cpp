// The invoke transport as the page meets it: statuses and texts of the
// requests no invoke call sends, every kind of fetch body, the limits on
// bodies, the local-origin rule, and the host's memory across large bodies.
// Each test runs bridge_probe, the application with scripted dialogs, as a
// child process.
#include "bridge_probe_client.hpp"

namespace {

using drevanto::test::run_bridge_probe;
using drevanto::test::TempHome;
using nlohmann::json;
namespace fs = std::filesystem;

TEST(InvokeTransport, AnswersRequestsNoInvokeSendsWithTheirStatusAndText) {
  // A fresh home per test, so no state from another test reaches the probe.
  TempHome home;
  // Each case: [label, path after ipc://localhost/, fetch options]. The body
  // is read as bytes and decoded strictly, so invalid UTF-8 would show.
  const json out = run_bridge_probe(home, {}, R"js(
    const json = {'Content-Type': 'application/json', 'Bridge-Token': bridgeToken};
    const cases = [
      ['no bridge token', 'greet', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{"name":"Ada"}'}],
      ['a wrong bridge token', 'greet', {method: 'POST', headers: {...json, 'Bridge-Token': bridgeToken.replace(/./, 'x')}, body: '{}'}],
      ['an empty bridge token', 'greet', {method: 'POST', headers: {...json, 'Bridge-Token': ''}, body: '{"name":"Ada"}'}],
      ['a prefix of the bridge token', 'greet', {method: 'POST', headers: {...json, 'Bridge-Token': bridgeToken.slice(0, -1)}, body: '{"name":"Ada"}'}],
      ['the bridge token and one more character', 'greet', {method: 'POST', headers: {...json, 'Bridge-Token': bridgeToken + '0'}, body: '{"name":"Ada"}'}],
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
  // The Content-Type the test expects on every refusal.
  const std::string text = "text/plain; charset=utf-8";
  // A missing, wrong, empty, shortened or lengthened token all get the same 400 and text, so no
  // answer tells a near-miss token apart. A NUL or an invalid byte is shown as U+FFFD. Own
  // commands are "not found" and plug-in commands are "not allowed by ACL".
  const json expected = {
      {"no bridge token", {400, text, "invoke requests are sent through the bridge's invoke function"}},
      {"a wrong bridge token", {400, text, "invoke requests are sent through the bridge's invoke function"}},
      {"an empty bridge token", {400, text, "invoke requests are sent through the bridge's invoke function"}},
      {"a prefix of the bridge token", {400, text, "invoke requests are sent through the bridge's invoke function"}},
      {"the bridge token and one more character",
       {400, text, "invoke requests are sent through the bridge's invoke function"}},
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

TEST(InvokeTransport, EveryKindOfFetchBodyGetsAClearAnswerAndTheHostLives) {
  TempHome home;
  // A page's own fetch, past the bridge, with each kind of body a fetch takes
  // (a Blob, a File or a FormData holding one once ended the host), then the
  // bridge's invoke with each kind of payload.
  const json out = run_bridge_probe(home, {}, R"js(
    const form = (value) => { const data = new FormData(); data.append('name', value); return data; };
    const bodies = [
      ['text', () => '{"name":"Ada"}'],
      ['ArrayBuffer', () => new Uint8Array([1, 2, 3]).buffer],
      ['Uint8Array', () => new Uint8Array([1, 2, 3])],
      ['FormData of text', () => form('Ada')],
      ['URLSearchParams', () => new URLSearchParams('name=Ada')],
      ['Blob', () => new Blob(['abc'])],
      ['empty Blob', () => new Blob([])],
      ['Blob typed as JSON', () => new Blob(['{"name":"Ada"}'], {type: 'application/json'})],
      ['File', () => new File(['abc'], 'a.txt')],
      ['FormData holding a Blob', () => form(new Blob(['abc']))],
      ['FormData holding a File', () => form(new File(['abc'], 'a.txt'))],
      ['no body', () => undefined],
    ];
    const invoke = window.__drevantoInternals.invoke;
    const greet = () => invoke('greet', {name: 'still here'}).then((r) => r, (e) => 'error: ' + e);
    const results = {};
    for (const [label, make] of bodies) {
      for (const headers of [{}, {'Content-Type': 'application/octet-stream'}, {'Content-Type': 'application/json'}]) {
        const response = await fetch('ipc://localhost/greet', {method: 'POST', headers, body: make()});
        const answer = [response.status, await response.text()];
        const key = label + ' as ' + (headers['Content-Type'] || 'its own type');
        results[key] = JSON.stringify(answer) + ', then ' + await greet();
      }
    }
    const payloads = [
      ['object', {name: 'Ada'}],
      ['Uint8Array', new Uint8Array([1, 2, 3])],
      ['ArrayBuffer', new Uint8Array([1, 2, 3]).buffer],
      ['DataView over part of a buffer', new DataView(new ArrayBuffer(8), 2, 3)],
      ['Blob', new Blob(['abc'])],
      ['File', new File(['abc'], 'a.txt')],
    ];
    for (const [label, payload] of payloads) {
      results['invoke with ' + label] = await invoke('greet', payload).then((r) => r, (e) => 'error: ' + e);
    }
    return results;
  )js");
  ASSERT_TRUE(out.is_object());
  // Each direct fetch, whatever its body, gets the same 400. The greet through invoke that follows
  // must still succeed, which shows the host kept running.
  const std::string refused =
      R"([400,"invoke requests are sent through the bridge's invoke function"], then Hello, still here! This greeting comes from the native side!)";
  json expected = json::object();
  // Builds all 36 keys the script makes: 12 bodies under 3 content types each.
  for (const std::string body :
       {"text", "ArrayBuffer", "Uint8Array", "FormData of text", "URLSearchParams", "Blob", "empty Blob",
        "Blob typed as JSON", "File", "FormData holding a Blob", "FormData holding a File", "no body"}) {
    for (const std::string type : {"its own type", "application/octet-stream", "application/json"}) {
      expected[body + " as " + type] = refused;
    }
  }
  // Binary payloads reach greet as bytes, which have no `name` key to read.
  const std::string bytes_payload =
      "error: invalid args `name` for command `greet`: command greet expected a value for key name but the IPC "
      "call used a bytes payload";
  const std::string no_name = "error: invalid args `name` for command `greet`: command greet missing required key name";
  expected["invoke with object"] = "Hello, Ada! This greeting comes from the native side!";
  expected["invoke with Uint8Array"] = bytes_payload;
  expected["invoke with ArrayBuffer"] = bytes_payload;
  expected["invoke with DataView over part of a buffer"] = bytes_payload;
  expected["invoke with Blob"] = no_name;  // JSON shows a Blob as {}
  expected["invoke with File"] = no_name;
  EXPECT_EQ(out["result"], expected);
}

TEST(InvokeTransport, RefusesTooLargeOrTooDeepBodiesBeforeAnyCommandSeesThem) {
  TempHome home;
  // Written before the probe starts; the last check shows that none of the refused requests
  // changed it.
  const auto target = (home.path() / "kept.bin").string();
  { std::ofstream(target) << "ORIGINAL-CONTENT"; }
  // Each case: [label, command, body text, headers]; sent past the bridge as
  // text, since the page's JSON.stringify cannot show 100,000 levels.
  const json out = run_bridge_probe(home, {"--save", target}, R"js(
    const invoke = window.__drevantoInternals.invoke;
    const send = async (command, body, headers = {}) => {
      const response = await fetch('ipc://localhost/' + encodeURIComponent(command), {
        method: 'POST', headers: {'Content-Type': 'application/json', 'Bridge-Token': bridgeToken, ...headers}, body});
      return response.status + ' ' + await response.text();
    };
    const objects = (depth) => '{"a":'.repeat(depth) + '0' + '}'.repeat(depth);
    const arrays = (depth) => '['.repeat(depth) + ']'.repeat(depth);
    const deep = '{"name":' + objects(100000) + '}';
    const results = {};
    for (const command of ['greet', 'plugin:dialog|save', 'plugin:dialog|open', 'plugin:dialog|message', 'plugin:opener|open_url']) {
      results[command + ', 100,000 levels'] = await send(command, deep);
    }
    results['greet, 512 levels'] = await send('greet', '{"name":' + arrays(511) + '}');
    results['greet, 513 levels'] = await send('greet', '{"name":' + arrays(512) + '}');
    results['greet, exactly 1 MiB'] = await send('greet', '{"name":"' + 'x'.repeat(1024 * 1024 - 11) + '"}');
    results['greet, 1 MiB and a byte'] = await send('greet', '{"name":"' + 'x'.repeat(1024 * 1024 - 10) + '"}');
    results['greet, 64 MiB'] = await send('greet', '{"name":"' + 'x'.repeat(64 * 1024 * 1024) + '"}');
    results['write_file, options 50,000 levels'] = await send('plugin:fs|write_file', new Uint8Array(1),
        {'Content-Type': 'application/octet-stream', path: 'x', options: '{"baseDir":' + arrays(50000) + '}'});
    const path = await invoke('plugin:dialog|save', {options: {defaultPath: 'kept.bin'}});
    const write = (headers, bytes = new Uint8Array(0)) =>
        invoke('plugin:fs|write_file', bytes, {headers}).then((r) => r, (e) => 'error: ' + e);
    const id = await write({path: encodeURIComponent(path), options: '{}', 'write-piece': 'begin'});
    results['a piece of 64 MiB and a byte'] = await write({'write-id': id, 'write-offset': '0'}, new Uint8Array(64 * 1024 * 1024 + 1));
    results['greet after all'] = await invoke('greet', {name: 'Ada'});
    return results;
  )js");
  ASSERT_TRUE(out.is_object());
  // One message for every command, so the depth limit is applied before any command sees the body.
  const std::string deep = "400 the invoke payload nests arrays and objects deeper than 512 levels";
  const json expected = {
      {"greet, 100,000 levels", deep},
      {"plugin:dialog|save, 100,000 levels", deep},
      {"plugin:dialog|open, 100,000 levels", deep},
      {"plugin:dialog|message, 100,000 levels", deep},
      {"plugin:opener|open_url, 100,000 levels", deep},
      {"greet, 512 levels",
       "400 invalid args `name` for command `greet`: invalid type: sequence, expected a borrowed string"},
      {"greet, 513 levels", deep},
      {"greet, exactly 1 MiB",
       "200 \"Hello, " + std::string(1024 * 1024 - 11, 'x') + "! This greeting comes from the native side!\""},
      {"greet, 1 MiB and a byte", "400 the invoke payload is larger than 1 MiB"},
      {"greet, 64 MiB", "400 the invoke payload is larger than 1 MiB"},
      {"write_file, options 50,000 levels", "400 the options header nests arrays and objects deeper than 512 levels"},
      {"a piece of 64 MiB and a byte",
       "error: failed to write bytes to file at path: " + target + " with error: a file piece is larger than 64 MiB"},
      {"greet after all", "Hello, Ada! This greeting comes from the native side!"},
  };
  EXPECT_EQ(out["result"], expected);
  // None of the refused bodies or pieces changed the file the scripted save dialog pointed at.
  EXPECT_EQ(drevanto::test::read_file(target), "ORIGINAL-CONTENT");
}

// A page on `address` (served by the page scheme, which answers any address
// with the page) invokes an own command and a granted plug-in command.
json invoke_from(const std::string& address) {
  // A fresh home each call, so the address and its results do not mix with another run.
  TempHome home;
  // `--navigate` loads the page at `address`, so `location.origin` in the script is that address's
  // origin.
  const json out = run_bridge_probe(home, {"--navigate", address}, R"js(
    const invoke = window.__drevantoInternals.invoke;
    const attempt = (command) => invoke(command, {}).then((r) => 'ok: ' + JSON.stringify(r), (e) => 'error: ' + e);
    return {
      origin: location.origin,
      greet: await invoke('greet', {name: 'x'}).then((r) => 'ok', (e) => 'error: ' + e),
      version: await attempt('plugin:app|version'),
    };
  )js");
  // Gives null JSON when the probe printed no object, so the comparison fails instead of indexing
  // a non-object.
  return out.is_object() ? out["result"] : json();
}

TEST(InvokeTransport, OnlyThePagesOwnOriginIsLocal) {
  // The exact local origin may call both kinds of command.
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
  // `options` is a copy, so adding `--memory` never changes the caller's vector.
  options.push_back("--memory");
  const json out = run_bridge_probe(home, options, script);
  if (!out.is_object()) return -1;
  EXPECT_EQ(out["result"], "done");
  const auto& memory = out["hostMemoryKb"];
  // The probe reports memory in KiB; the gap is divided by 1024 for MiB. A peak of 300000 and a
  // start of 200000 give about 97.7 MiB.
  return (memory["peak"].get<double>() - memory["atStart"].get<double>()) / 1024;
}

// Kept, the bodies would add rounds * body_mib; let go, the host's peak is
// that of a few calls, however many there are.
constexpr int rounds = 24;
constexpr int body_mib = 16;
// 24 rounds of 16 MiB would keep 384 MiB; the bound is half that, 192 MiB.
constexpr double bound_mib = rounds * body_mib / 2.0;
// Puts the C++ constants into the script, so the page's loop and the bound above use the same
// numbers.
const std::string body_setup =
    "const rounds = " + std::to_string(rounds) + "; const size = " + std::to_string(body_mib) + " * 1024 * 1024;";

// Raw bodies and JSON bodies (refused past their limit) in a host each.
TEST(InvokeTransport, TheHostLetsGoOfEveryRawBody) {
  TempHome home;
  const auto target = (home.path() / "big.bin").string();
  const double raw = peak_growth_mib(home, {"--save", target}, body_setup + R"js(
    const host = window.drevantoHost;
    const path = await host.dialog.save({defaultPath: 'big.bin'});
    const bytes = new Uint8Array(size).fill(7);
    for (let i = 0; i < rounds; i++) await host.fs.writeFile(path, bytes);
    return 'done';
  )js");
  std::printf("host memory growth at peak, MiB: raw %.1f\n", raw);
  // 16 MiB is 16777216 bytes: the last write replaced the earlier ones.
  EXPECT_EQ(fs::file_size(target), std::uintmax_t(body_mib) * 1024 * 1024);
  EXPECT_LT(raw, bound_mib);
}

TEST(InvokeTransport, TheHostLetsGoOfEveryJsonBody) {
  TempHome home;
  const double json_calls = peak_growth_mib(home, {}, body_setup + R"js(
    const name = 'x'.repeat(size);
    for (let i = 0; i < rounds; i++) {
      await window.__drevantoInternals.invoke('no_such_command', {name}).catch(() => {});
    }
    return 'done';
  )js");
  std::printf("host memory growth at peak, MiB: JSON %.1f\n", json_calls);
  EXPECT_LT(json_calls, bound_mib);
}

}  // namespace
