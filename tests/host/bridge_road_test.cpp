// The host road of large files, from a real page in the real window: the
// web view's file chooser answered by the host's dialog, the create of a
// picked file and its save, the open of a picked .vault (read, decrypt, save,
// keep), and the create's owner going away.
#include <algorithm>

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
  // The attributes text is spliced in as script statements between setting the type and appending
  // the input, so a caller may pass several statements or an empty string. The promise settles on
  // change with name, size and lastModified for each chosen file, or with null on the cancel
  // event, and the script returns whatever it settles to.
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

// Opening with the default mode truncates, so an existing file is replaced, and the text is
// written as raw bytes.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Byte i is (i·131 + 17) mod 256, so the data starts 17, 148, 23 and never degenerates into a run
// of equal bytes.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 17) & 255);
  return bytes;
}

// Page helpers: a pick through the chooser, and the vault commands as the page sends them.
constexpr const char* road_helpers = R"js(
  const invoke = (command, payload, headers) =>
    window.drevantoHost.core.invoke(command, payload, headers ? {headers} : undefined);
  const settle = (promise) => promise.then((value) => ({value}), (error) => ({error: String(error)}));
  const random = (n) => crypto.getRandomValues(new Uint8Array(n));
  const identity = (f) => ({name: f.name, size: f.size, lastModified: f.lastModified});
  const pick = () => {
    const input = document.createElement('input');
    input.type = 'file';
    document.body.append(input);
    const picked = new Promise((resolve) => input.addEventListener('change', () => resolve(input.files[0])));
    input.click();
    return picked;
  };
  const createArgs = (fields) => ({'create-args': encodeURIComponent(JSON.stringify(fields))});
  const create = (file, key, iv, before, after) =>
    invoke('plugin:vault|create', key, createArgs({file: identity(file), iv: iv.toBase64(), before, after}));
  const finish = async (job) => {
    for (let after = 0; ;) {
      const progress = await invoke('plugin:vault|progress', {job, after});
      if (progress.done) return progress;
      after = progress.sealed;
    }
  };
  // The same .vault text made in one WebCrypto call.
  const oneShot = async (file, key, iv, before, after) => {
    const k = await crypto.subtle.importKey('raw', key, 'AES-GCM', false, ['encrypt']);
    const sealed = new Uint8Array(await crypto.subtle.encrypt({name: 'AES-GCM', iv}, k, await file.arrayBuffer()));
    return before + sealed.toBase64() + after;
  };
)js";

// Gives the modification time in whole seconds times 1000 and drops the sub-second part, so a file
// stamped at 12.75 s gives 12000; this is the value the page's lastModified is expected to equal.
// A failed stat is recorded as a failure, and the zeroed struct then yields 0.
std::int64_t seconds_ms(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000;
}

// The probe answers the host's open dialog with the paths given by --open. Its report lists in
// "opens" what the dialog was asked for and in "result" what the page script returned.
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
  // The accept list names two MIME types and one extension, and only the two MIME types reach the
  // dialog's filter; "multiple" follows input.multiple.
  EXPECT_EQ(several["opens"], json::array({{{"multiple", true}, {"mimeTypes", {"text/plain", "image/*"}}}}));
  // The sizes are the byte counts of the written texts: "first" is 5 bytes and "second file" is
  // 11. The non-ASCII name comes back unchanged.
  EXPECT_EQ(several["result"], json::array({{"one.txt", 5, seconds_ms(one)}, {"twö.bin", 11, seconds_ms(two)}}));

  // Both paths are offered here, but without the multiple attribute only the first one reaches the
  // page.
  const json single = run_bridge_probe(home, {"--open", one.string(), "--open", two.string()}, pick_script(""));
  ASSERT_TRUE(single.is_object());
  EXPECT_EQ(single["opens"], json::array({{{"multiple", false}, {"mimeTypes", json::array()}}}));
  EXPECT_EQ(single["result"], json::array({{"one.txt", 5, seconds_ms(one)}}));

  // With no --open path the dialog is cancelled, so the page sees its cancel event and returns
  // null; the dialog was still asked once.
  const json cancelled = run_bridge_probe(home, {}, pick_script(""));
  ASSERT_TRUE(cancelled.is_object());
  EXPECT_EQ(cancelled["opens"].size(), 1u);
  EXPECT_EQ(cancelled["result"], nullptr);
}

// A 200007-byte file is picked once and sealed three times, with 128-, 192- and 256-bit keys. Each
// .vault the host writes must equal, byte for byte, the text the page builds with a single
// WebCrypto encrypt of the same file, key and IV.
TEST(BridgeRoad, APickedFileIsEncryptedAndSavedByTheHostAsWebCryptoWouldAndBadRequestsAreNamed) {
  TempHome home;
  const fs::path picked = home.path() / "large file.bin";
  write_file(picked, pattern(200007));
  const fs::path out = home.path() / "out";
  fs::create_directories(out);
  std::vector<std::string> options{"--open", picked.string()};
  // The three --save paths answer the three save dialogs in the order the page opens them, so
  // a128, a192 and a256 line up with the 16-, 24- and 32-byte keys.
  for (const auto* name : {"a128.vault", "a192.vault", "a256.vault"}) {
    options.insert(options.end(), {"--save", (out / name).string()});
  }
  const json report = run_bridge_probe(home, options, std::string(road_helpers) + R"js(
    const file = await pick();
    const made = new File(['made by a script'], 'made.bin');
    const result = {picked: [await invoke('plugin:vault|picked', {file: identity(file)}),
                             await invoke('plugin:vault|picked', {file: identity(made)})],
                    expected: [], ends: [], texts: []};
    for (const bytes of [16, 24, 32]) {
      const key = random(bytes);
      const iv = random(12);
      const before = `{"keyLength":${bytes * 8},"fileName":"large file.bin","ciphertext":"`;
      const {job} = await create(file, key.slice(), iv, before, '"}');
      const end = await finish(job);
      const path = await window.drevantoHost.dialog.save({defaultPath: `a${bytes * 8}.vault`});
      result.ends.push([end, await invoke('plugin:vault|save', {job, path})]);
      result.texts.push(await invoke('plugin:vault|text', {job, from: 5, length: 40}));
      result.lastJob = job;
      result.expected.push(await oneShot(file, key, iv, before, '"}'));
    }

    const iv = random(12).toBase64();
    const fields = {file: identity(file), iv, before: '', after: ''};
    result.refused = await Promise.all([
      settle(create(made, random(32), random(12), '', '')),
      settle(create(file, random(20), random(12), '', '')),
      settle(invoke('plugin:vault|create', random(32))),
      settle(invoke('plugin:vault|create', random(32), createArgs({...fields, iv: 'not base64!'}))),
      settle(invoke('plugin:vault|create', random(32), createArgs({...fields, before: 7}))),
      settle(invoke('plugin:vault|create', random(32), createArgs({...fields, file: {name: 'x', size: -1}}))),
      settle(invoke('plugin:vault|create', {key: 'in JSON'}, createArgs(fields))),
      settle(invoke('plugin:vault|progress', {job: 'unknown', after: 0})),
      settle(invoke('plugin:vault|progress', {job: 'unknown'})),
      settle(invoke('plugin:vault|save', {job: 'unknown', path: '/tmp/x.vault'})),
      settle(invoke('plugin:vault|picked', {file: 'x'})),
      settle(invoke('plugin:vault|text', {job: result.lastJob, slice: 0, from: 0, length: 1})),
    ]);
    return result;
  )js");
  ASSERT_TRUE(report.is_object());
  const json& result = report["result"];
  // Only the file that came through the chooser counts as picked. The File built by the script has
  // a name and size, but it does not count.
  EXPECT_EQ(result["picked"], json::array({true, false}));
  const char* names[] = {"a128.vault", "a192.vault", "a256.vault"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    // Keys and IVs are random on each run, so the expected text is the page's own one-shot result
    // from this same run.
    const std::string expected = result["expected"][i];
    // The final progress reports all 200007 plaintext bytes sealed. Its written field is the whole
    // .vault length, including the before and after texts. The save that follows answers null.
    EXPECT_EQ(
        result["ends"][i],
        json::array({{{"sealed", 200007}, {"size", 200007}, {"written", expected.size()}, {"done", true}}, nullptr}));
    EXPECT_EQ(drevanto::test::read_file(out / names[i]), expected);
    // 13 is the length of ciphertext":" so this is where the Base64 begins. The text command's
    // from counts within that Base64, not from the file's start, so from 5 with length 40 is
    // expected at before + 5.
    const std::size_t before = expected.find("ciphertext\":\"") + 13;
    EXPECT_EQ(result["texts"][i], json({{"text", expected.substr(before + 5, 40)}}));
  }
  const std::string not_args =
      "invalid args `file` for command `picked`: invalid type: string \"x\", expected a file's name, size and "
      "lastModified";
  // Promise.all keeps the order of its inputs, so each entry answers the request at the same place
  // in the page's list. In order: a script-made file, a 20-byte key, no create-args header, bad
  // Base64, a non-text before, a negative size, a JSON body in place of raw key bytes, an unknown
  // job's progress, a progress without after, a save of an unknown job, a file given as a plain
  // string, and a slice asked of a create.
  EXPECT_EQ(result["refused"],
            json::array({
                {{"error", "The file was not picked in this window: pick it again."}},
                {{"error", "an AES-GCM key is 16, 24 or 32 bytes, not 20"}},
                {{"error", "create needs its arguments in the create-args header"}},
                {{"error", "the IV is not Base64 text"}},
                {{"error", "the create-args field before is not a text of at most 65536 bytes"}},
                {{"error", "the create-args field file: the file's size is not a whole number of bytes"}},
                {{"error", "create takes the key's bytes as the raw request body"}},
                {{"error", "no job of this window has this id"}},
                {{"error", "invalid args `after` for command `progress`: command progress missing required key after"}},
                {{"error", "no job of this window has this id"}},
                {{"error", not_args}},
                {{"error", "this job is a create: it has no slices"}},
            }));
  // The three saves go through the save dialog only, so the chooser was opened once, by pick.
  EXPECT_EQ(report["opens"].size(), 1u);
  std::vector<std::string> saved;
  // Listing the whole folder shows that sealing and saving left no staged or partial file beside
  // the three results.
  for (const auto& entry : fs::directory_iterator(out)) saved.push_back(entry.path().filename());
  std::sort(saved.begin(), saved.end());
  EXPECT_EQ(saved, (std::vector<std::string>{"a128.vault", "a192.vault", "a256.vault"}));
}

// McGrew and Viega's GCM test case 15 (a 256-bit key, no additional data), as a .vault.
constexpr const char* kVectorKey = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
constexpr const char* kVectorIv = "cafebabefacedbaddecaf888";
constexpr const char* kVectorPlain =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
// 160 hex digits make 80 bytes, whose Base64 is the 108-character slice expected below.
constexpr const char* kVectorSealed =
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
    "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
    "b094dac5d93471bdec1a502270e3cc6c";

// Reads two hex digits at a time into one byte, so "0aff" becomes bytes 10 and 255. A trailing odd
// digit is dropped, and a pair that is not hex makes std::stoi throw.
std::string from_hex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// A read job reads the .vault through the host, and its head gives the page the file's JSON with
// the ciphertext replaced by a marker. A decrypt job made from the read's slice then opens the
// sealed bytes and saves the plaintext.
TEST(BridgeRoad, APickedVaultIsReadForThePageDecryptedAndSavedByTheHostAndBadRequestsAreNamed) {
  TempHome home;
  const std::string sealed = from_hex(kVectorSealed);
  // g_autofree frees the GLib-allocated Base64 when the test ends. This same text is what the
  // read's slice must give back.
  g_autofree gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(sealed.data()), sealed.size());
  const fs::path picked = home.path() / "vector.vault";
  // A non-ASCII key and value are placed before the ciphertext to check that the head keeps the
  // file's other JSON unchanged.
  write_file(picked, std::string(R"({"version":1,"näme":"é","ciphertext":")") + base64 + R"("})");
  const fs::path out = home.path() / "out";
  fs::create_directories(out);
  const json report = run_bridge_probe(
      home, {"--open", picked.string(), "--save", (out / "plain.bin").string()}, std::string(road_helpers) + R"js(
    const hex = (text) => Uint8Array.from(text.match(/../g), (pair) => parseInt(pair, 16));
    const decryptArgs = (fields) => ({'decrypt-args': encodeURIComponent(JSON.stringify(fields))});
    const decrypt = (key, fields) => invoke('plugin:vault|decrypt', key, decryptArgs(fields));
    const file = await pick();
    const {job} = await invoke('plugin:vault|read', {file: identity(file)});
    const read = await finish(job);
    const head = await invoke('plugin:vault|head', {job});
    const text = new TextDecoder().decode(Uint8Array.fromBase64(head.text));
    const parsed = JSON.parse(text);
    const iv = hex(')js" + std::string(kVectorIv) + R"js(').toBase64();
    const key = hex(')js" + std::string(kVectorKey) + R"js(');
    const early = await settle(invoke('plugin:vault|text', {job, slice: 0, from: 0, length: 4}));
    const hidden = await settle(invoke('plugin:vault|preview', {job, length: 4}));
    const wrong = await finish((await decrypt(random(32), {job, slice: 0, iv})).job);
    const opening = (await decrypt(key.slice(), {job, slice: 0, iv})).job;
    const opened = await finish(opening);
    const preview = await invoke('plugin:vault|preview', {job: opening, length: 4});
    const path = await window.drevantoHost.dialog.save({defaultPath: 'plain.bin'});
    const saved = await invoke('plugin:vault|save', {job: opening, path});
    const kept = await invoke('plugin:vault|text', {job, slice: 0, from: 0, length: head.slices[0].length});
    const refused = await Promise.all([
      settle(decrypt(key.slice(), {job, slice: 1, iv})),
      settle(decrypt(random(20), {job, slice: 0, iv})),
      settle(invoke('plugin:vault|decrypt', key.slice())),
      settle(decrypt(key.slice(), {job, slice: -1, iv})),
      settle(decrypt(key.slice(), {job, slice: 0, iv: '*'})),
      settle(invoke('plugin:vault|decrypt', {key: 'in JSON'}, decryptArgs({job, slice: 0, iv}))),
      settle(invoke('plugin:vault|read', {file: identity(new File(['x'], 'made.vault'))})),
      settle(invoke('plugin:vault|head', {job: opening})),
    ]);
    await invoke('plugin:vault|cancel', {job});
    const gone = await Promise.all([
      settle(invoke('plugin:vault|head', {job})),
      settle(invoke('plugin:vault|save', {job: opening, path})),
    ]);
    return {read, marker: head.marker, slices: head.slices, text, ciphertext: parsed.ciphertext === `${head.marker}0`,
            name: parsed['näme'], early, hidden, opened, preview, wrong, saved, kept: kept.text, refused, gone};
  )js");
  ASSERT_TRUE(report.is_object());
  json result = report["result"];
  const std::string marker = result["marker"];
  // The marker's content is not fixed here, so the text check below is built from the marker
  // itself.
  ASSERT_EQ(marker.size(), 26u);
  const std::string file = drevanto::test::read_file(picked);
  // The ciphertext has no escapes: it is read where it is, nothing staged.
  EXPECT_EQ(result["read"], json({{"sealed", file.size()}, {"size", file.size()}, {"written", 0}, {"done", true}}));
  // In the head text, the ciphertext's place holds an escaped NUL, then the marker after its first
  // character, then the slice number 0. Parsed, the marker therefore starts with a NUL, which is
  // why the page's parsed ciphertext equals the marker followed by "0".
  EXPECT_EQ(result["text"],
            std::string(R"({"version":1,"näme":"é","ciphertext":")") + "\\u0000" + marker.substr(1) + "0\"}");
  EXPECT_EQ(result["ciphertext"], true);
  EXPECT_EQ(result["name"], "é");
  // The sealed text is 80 bytes, and the Base64 of 80 bytes is ceil(80/3)·4 = 108 characters, all
  // of them ASCII.
  EXPECT_EQ(result["slices"], json::array({{{"length", 108}, {"ascii", true}}}));
  // A read's slice text is available before any decrypt: the first four characters are those of
  // the file's Base64.
  EXPECT_EQ(result["early"], json({{"value", {{"text", std::string(base64).substr(0, 4)}}}}));
  EXPECT_EQ(result["hidden"], json({{"error", "only a decrypt has a plaintext to preview"}}));
  // A wrong key still reads all 108 characters, but it ends with opened false and no plaintext
  // written. With the right key, written is the 64 plaintext bytes.
  EXPECT_EQ(result["wrong"], json({{"sealed", 108}, {"size", 108}, {"written", 0}, {"done", true}, {"opened", false}}));
  EXPECT_EQ(result["opened"],
            json({{"sealed", 108}, {"size", 108}, {"written", 64}, {"done", true}, {"opened", true}}));
  // The preview's bytes come back as Base64, so the expectation is the first four plaintext bytes
  // encoded the same way.
  const std::string plain_start = from_hex(kVectorPlain).substr(0, 4);
  g_autofree gchar* start_base64 =
      g_base64_encode(reinterpret_cast<const guchar*>(plain_start.data()), plain_start.size());
  EXPECT_EQ(result["preview"], json({{"bytes", start_base64}}));
  EXPECT_EQ(result["saved"], nullptr);
  EXPECT_EQ(drevanto::test::read_file(out / "plain.bin"), from_hex(kVectorPlain));
  // After its slice was decrypted and the plaintext saved, the read still gives back its whole
  // slice text, so a decrypt leaves the read job in place.
  EXPECT_EQ(result["kept"], base64);
  // In the page's order: a slice past the only one, a 20-byte key, no decrypt-args header, a
  // negative slice, an IV that is not Base64, a key sent as JSON, a .vault made by a script, and a
  // head asked of a decrypt.
  EXPECT_EQ(result["refused"], json::array({
                                   {{"error", "the read has no slice 1"}},
                                   {{"error", "an AES-GCM key is 16, 24 or 32 bytes, not 20"}},
                                   {{"error", "decrypt needs its arguments in the decrypt-args header"}},
                                   {{"error", "the decrypt-args field slice is not a whole number"}},
                                   {{"error", "the IV is not Base64 text"}},
                                   {{"error", "decrypt takes the key's bytes as the raw request body"}},
                                   {{"error", "The file was not picked in this window: pick it again."}},
                                   {{"error", "only a read has a head"}},
                               }));
  // Cancelling the read also ends the decrypt made from it: after the cancel, neither the read's
  // head nor the decrypt's save finds its job.
  EXPECT_EQ(result["gone"], json::array({{{"error", "no job of this window has this id"}},
                                         {{"error", "no job of this window has this id"}}}));
}

// Creates a large file (or reads a large .vault) held after its first chunk, posts its
// job, then lets the page go by `ending`.
std::string create_then(const std::string& ending, bool read = false) {
  // The read flag is emitted as a script constant so that one body serves both kinds of job. The
  // page asks for progress once, posts the job, its first progress and the file's identity for the
  // page that comes back, runs the ending, then waits forever so the script never returns on its
  // own.
  return std::string(road_helpers) + (read ? "const read = true;" : "const read = false;") + R"js(
    const file = await pick();
    const {job} = read ? await invoke('plugin:vault|read', {file: identity(file)})
                       : await create(file, random(32), random(12), '{"ciphertext":"', '"}');
    const first = await invoke('plugin:vault|progress', {job, after: 0});
    window.webkit.messageHandlers.probe.postMessage({keep: {job, first, file: identity(file)}});
  )js" + ending +
         R"js(
    await new Promise(() => {});
  )js";
}

// Runs in the page that came back, where kept is what the first page posted. It returns the first
// progress, the old job's progress asked again, and whether the old pick still counts.
const std::string after_the_page_came_back = std::string(road_helpers) + R"js(
  return {first: kept.first.done, old: await settle(invoke('plugin:vault|progress', {job: kept.job, after: 0})),
          picked: await invoke('plugin:vault|picked', {file: kept.file})};
)js";

// name becomes the suffix of the instantiated test's name, and ending is the script that makes the
// page go.
struct PageEnd {
  const char* name;
  const char* ending;
};

class CreateOwnerGoesAway : public ::testing::TestWithParam<PageEnd> {};

// With --hold-jobs the create is still open when the page goes. --staged-in names the cache folder
// whose staged files the report counts in stagedFiles.
TEST_P(CreateOwnerGoesAway, TheCreateEndsItsStagedFileGoesAndThePicksWithIt) {
  TempHome home;
  const fs::path picked = home.path() / "held.bin";
  // 7 MiB is large enough that the held job is not done after its first progress, as the false
  // value of first shows.
  write_file(picked, pattern(7 * 1024 * 1024));
  const fs::path cache = home.path() / "cache" / "app.drevanto.desktop";
  const json report = run_bridge_probe(home,
                                       {"--open", picked.string(), "--hold-jobs", "--staged-in", cache.string(),
                                        "--after-reload", after_the_page_came_back},
                                       create_then(GetParam().ending));
  ASSERT_TRUE(report.is_object());
  // The new page finds the old job gone and the old pick no longer counted, and nothing staged
  // remains in the cache.
  EXPECT_EQ(report["afterReload"],
            json({{"first", false}, {"old", {{"error", "no job of this window has this id"}}}, {"picked", false}}));
  EXPECT_EQ(report["stagedFiles"], 0);
}

using ReadOwnerGoesAway = CreateOwnerGoesAway;

TEST_P(ReadOwnerGoesAway, TheReadEndsItsStagedSliceGoesAndThePicksWithIt) {
  TempHome home;
  const fs::path picked = home.path() / "held.vault";
  // The same held path for a read: a .vault whose ciphertext is 7 MiB of Base64 'A's.
  write_file(picked, R"({"ciphertext":")" + std::string(7 * 1024 * 1024, 'A') + R"("})");
  const fs::path cache = home.path() / "cache" / "app.drevanto.desktop";
  const json report = run_bridge_probe(home,
                                       {"--open", picked.string(), "--hold-jobs", "--staged-in", cache.string(),
                                        "--after-reload", after_the_page_came_back},
                                       create_then(GetParam().ending, true));
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["afterReload"],
            json({{"first", false}, {"old", {{"error", "no job of this window has this id"}}}, {"picked", false}}));
  EXPECT_EQ(report["stagedFiles"], 0);
}

// Two ways for the page to go: a reload, and the probe killing the web process.
const auto kPageEnds =
    ::testing::Values(PageEnd{"reload", "location.reload();"},
                      PageEnd{"crash", "window.webkit.messageHandlers.probe.postMessage({killWebProcess: true});"});
// The parameter's name becomes the instance's name, so the cases run as …/reload and …/crash.
const auto kPageEndName = [](const ::testing::TestParamInfo<PageEnd>& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(BridgeRoad, CreateOwnerGoesAway, kPageEnds, kPageEndName);
INSTANTIATE_TEST_SUITE_P(BridgeRoad, ReadOwnerGoesAway, kPageEnds, kPageEndName);

// Only one create runs at a time in a window, so while the held first create runs, a second is
// refused. Once the first is released and finished, a 4 MiB file-size limit set through the probe
// makes the next create be refused, and the refusal names the cache folder and the size the create
// would need.
TEST(BridgeRoad, ACreateWhileOneRunsOrIntoAFullCacheFolderIsRefusedWithItsReason) {
  TempHome home;
  const fs::path picked = home.path() / "held.bin";
  write_file(picked, pattern(7 * 1024 * 1024));
  const fs::path cache = home.path() / "cache" / "app.drevanto.desktop";
  const json report =
      run_bridge_probe(home, {"--open", picked.string(), "--hold-jobs"}, std::string(road_helpers) + R"js(
    const file = await pick();
    const {job} = await create(file, random(32), random(12), '', '');
    const second = await settle(create(file, random(32), random(12), '', ''));
    window.webkit.messageHandlers.probe.postMessage({releaseJobs: true});
    const first = await finish(job);
    window.webkit.messageHandlers.probe.postMessage({fileSizeLimit: 4 * 1024 * 1024});
    const full = await settle(create(file, random(32), random(12), '', ''));
    const kept = await settle(invoke('plugin:vault|progress', {job, after: 0}));
    return {second, first: first.done, full, kept};
  )js");
  ASSERT_TRUE(report.is_object());
  // 9786732 is the Base64 length of the sealed file. 7340032 plaintext bytes plus a 16-byte tag
  // make 7340048, and ceil(7340048/3)·4 = 9786732, with empty before and after texts. kept shows
  // that the finished first job still answers after the refusal.
  EXPECT_EQ(
      report["result"],
      json({{"second", {{"error", "A vault is already being created in this window: wait for it to end."}}},
            {"first", true},
            {"full",
             {{"error", "the cache folder " + cache.string() +
                            " has no room for the encrypted file (9786732 bytes): File too large"}}},
            {"kept", {{"value", {{"sealed", 7340032}, {"size", 7340032}, {"written", 9786732}, {"done", true}}}}}}));
}

}  // namespace
