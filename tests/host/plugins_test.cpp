/*
 * Tests the fs, dialog and opener plug-in commands directly, with no window and no real dialog.
 * The fs write_file command takes its target from a percent-encoded path header, optional JSON
 * options from another header, and the file's bytes as a raw body read in pieces, and writes only
 * what the FsAccess scope allows. The dialog commands hand each request to a presenter that holds
 * the answer callback; a chosen path is then granted in the FsAccess scope given to
 * dialog_commands. The opener command passes a URL through an admit check and then a launcher,
 * both given as lambdas.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "plugin_test_support.hpp"
#include "plugins/dialog.hpp"
#include "plugins/fs.hpp"
#include "plugins/opener.hpp"

namespace drevanto::plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using shell::InvokeReply;
using testing::encode_path;
using testing::json_request;
using testing::pattern_bytes;
using testing::raw_request;
using testing::read_file;
using testing::TempDir;

// ---- percent-decoding of the path header

TEST(PathHeader, DecodesPercentEscapesAsUtf8) {
  // Lower-case hex digits decode too, a '+' stays a plus, the unreserved marks stay as they are,
  // and an empty header decodes to an empty path.
  const std::pair<const char*, const char*> cases[] = {
      {"%2Ftmp%2Fa%20b.vault", "/tmp/a b.vault"}, {"%2Fhome%2Fu%2Fcaf%C3%A9%20%E2%9C%93.vault", "/home/u/café ✓.vault"},
      {"%2fmixed%2Fcase", "/mixed/case"},         {"/already/plain+plus", "/already/plain+plus"},
      {"%2Ftmp%2F!~*'()", "/tmp/!~*'()"},         {"", ""},
  };
  for (const auto& [encoded, decoded] : cases) {
    auto result = decode_path_header(encoded);
    ASSERT_TRUE(result.ok()) << encoded;
    EXPECT_EQ(result.value(), decoded);
  }
}

TEST(PathHeader, RefusesBadEscapesEncodedNulAndInvalidUtf8) {
  // A non-hex escape, escapes cut short by the end, an encoded NUL, bytes that are not UTF-8 and a
  // lone UTF-8 lead byte are each refused, and the error echoes the header unchanged.
  for (const char* encoded : {"%2Ftmp%zz", "%2Ftmp%", "%2Ftmp%2", "%2Fa%00b", "%2F%FF%FE", "%C3"}) {
    auto result = decode_path_header(encoded);
    ASSERT_FALSE(result.ok()) << encoded;
    EXPECT_EQ(result.error(), std::string("the path header is not a percent-encoded UTF-8 path: ") + encoded);
  }
}

// ---- write_file

class WriteFile : public ::testing::Test {
 protected:
  // Builds the headers as the page does: the encoded path, and the options unless `options` is
  // null, which leaves that header out.
  InvokeReply write(const fs::path& path, std::string bytes, const char* options = "{}") {
    std::map<std::string, std::string, std::less<>> headers{{"path", encode_path(path.string())}};
    if (options) headers["options"] = options;
    auto request = raw_request("plugin:fs|write_file", std::move(bytes), std::move(headers));
    return run(request);
  }
  // These commands return their reply directly rather than through a responder.
  InvokeReply run(shell::InvokeRequest& request) { return commands.at("write_file")(request); }

  TempDir dir;
  FsAccess access;
  // The tests grant through `scope` after the commands are built, and the commands see those
  // grants.
  acl::FsScope& scope = access.scope;
  FileWrites writes;
  // Declared after `access` and `writes`, so both are built before fs_commands receives them.
  BlockingCommands commands = fs_commands(access, writes);
};

TEST_F(WriteFile, RefusesAPathNeverGranted) {
  const auto target = dir.path() / "never picked.vault";
  const auto reply = write(target, "secret");
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "forbidden path: " + target.string());
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(WriteFile, RefusesPathsNextToAndBelowAGrantedFile) {
  const auto granted = dir.path() / "a.vault";
  scope.allow_file(granted.string());
  // A granted file is an exact grant: a name extending it, a path below it as if it were a folder,
  // and a sibling are all refused.
  for (const auto& other : {dir.path() / "a.vault2", dir.path() / "a.vault" / "x", dir.path() / "b"}) {
    const auto reply = write(other, "x");
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "forbidden path: " + other.string());
  }
}

TEST_F(WriteFile, WritesGrantedPathsWithBytesIntactAndReplacesWhole) {
  struct Case {
    const char* name;
    std::size_t size;
  };
  for (const Case& c :
       {Case{"empty.vault", 0}, Case{"few MB.vault", 3 * 1024 * 1024 + 17}, Case{"na me ü ñ 日本 ✓.vault", 1000}}) {
    const auto target = dir.path() / c.name;
    scope.allow_file(target.string());
    // Each file is first written 5000 bytes longer and then rewritten shorter, so any tail left
    // from the first write would show.
    const auto first = pattern_bytes(c.size + 5000);
    ASSERT_TRUE(write(target, first).ok) << c.name;
    EXPECT_EQ(read_file(target), first);
    const auto second = pattern_bytes(c.size);
    const auto reply = write(target, second);
    ASSERT_TRUE(reply.ok) << reply.error;
    // A successful write answers null.
    EXPECT_TRUE(reply.value.is_null());
    EXPECT_EQ(read_file(target), second) << c.name;
  }
  EXPECT_EQ(dir.entries().size(), 3u);  // no temporary files left behind
}

TEST_F(WriteFile, KeepsTheModeOfAReplacedFileAndWritesThroughASymlink) {
  const auto real = dir.path() / "real.vault";
  const auto link = dir.path() / "link.vault";
  std::ofstream(real) << "old";
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink(real, link);
  scope.allow_file(link.string());
  // The link stays a link and its target gets the new bytes, keeping its owner read-write, group
  // read mode.
  ASSERT_TRUE(write(link, "new content").ok);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(real), "new content");
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(WriteFile, ReportsOpenFailuresWithTheSystemText) {
  const auto missing_dir = dir.path() / "no such dir" / "x.vault";
  const auto folder = dir.path() / "a folder";
  fs::create_directory(folder);
  const std::pair<fs::path, const char*> cases[] = {
      {missing_dir, "No such file or directory"},
      {folder, "Is a directory"},
  };
  for (const auto& [path, why] : cases) {
    scope.allow_file(path.string());
    const auto reply = write(path, "bytes");
    ASSERT_FALSE(reply.ok);
    // The error ends with the system's text for the open failure.
    EXPECT_EQ(reply.error, "failed to open file at path: " + path.string() + " with error: " + why);
  }
}

TEST_F(WriteFile, AFailedWriteKeepsTheOldContentAndLeavesNoTemporaryFile) {
  const auto target = dir.path() / "keep.vault";
  std::ofstream(target) << "the old vault";
  scope.allow_file(target.string());

  // The file-size limit makes write(2) fail part-way, like a full disk.
  struct rlimit old_limit {};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // A 64 KiB limit against a 1 MiB body makes the write fail part-way; with SIGXFSZ ignored the
  // call fails with EFBIG ("File too large") instead of the process being killed.
  small.rlim_cur = 64 * 1024;
  setrlimit(RLIMIT_FSIZE, &small);
  const auto reply = write(target, pattern_bytes(1024 * 1024));
  // The limit and handler come back before any assertion, so an ASSERT that returns early cannot
  // leave later tests limited.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "failed to write bytes to file at path: " + target.string() + " with error: File too large");
  EXPECT_EQ(read_file(target), "the old vault");
  // Only the original file remains: no temporary file is left beside it.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"keep.vault"});
}

TEST_F(WriteFile, ABodyThatCannotBeReadIsAWriteFailureAndWritesNothing) {
  const auto target = dir.path() / "new.vault";
  scope.allow_file(target.string());
  auto request = raw_request("plugin:fs|write_file", "", {{"path", encode_path(target.string())}});
  // The body yields "half" and then fails with "connection lost"; that read error becomes the
  // write failure, and nothing is left in the folder.
  request.body = std::make_unique<testing::FailingSource>("half", "connection lost");
  const auto reply = run(request);
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "failed to write bytes to file at path: " + target.string() + " with error: connection lost");
  EXPECT_TRUE(dir.entries().empty());
}

TEST_F(WriteFile, RefusesMalformedRequests) {
  const auto target = dir.path() / "x.vault";
  scope.allow_file(target.string());

  // Each malformed request gets its own error: a missing path header, a bad escape echoed raw,
  // options that are not JSON or not an object, and a JSON body instead of raw bytes; none of them
  // creates the file.
  auto no_path = raw_request("plugin:fs|write_file", "x");
  EXPECT_EQ(run(no_path).error, "write_file needs the target in the path header");

  auto bad_path = raw_request("plugin:fs|write_file", "x", {{"path", "%2Fa%zz"}});
  EXPECT_EQ(run(bad_path).error, "the path header is not a percent-encoded UTF-8 path: %2Fa%zz");

  EXPECT_EQ(write(target, "x", "not json").error, "the options header is not a JSON object: not json");
  EXPECT_EQ(write(target, "x", "[]").error, "the options header is not a JSON object: []");

  auto json_body = json_request("plugin:fs|write_file", {{"data", "x"}});
  json_body.headers["path"] = encode_path(target.string());
  EXPECT_EQ(run(json_body).error, "write_file takes the file's bytes as the raw request body");
  EXPECT_FALSE(fs::exists(target));

  EXPECT_TRUE(write(target, "x", nullptr).ok);  // options are optional
}

TEST_F(WriteFile, RefusesADeepOrLongOptionsHeaderEchoingAtMostItsStart) {
  const auto target = dir.path() / "x.vault";
  scope.allow_file(target.string());
  // 50000 nested arrays under baseDir, refused with a depth error at 512 levels.
  const std::string deep = R"({"baseDir":)" + std::string(50000, '[') + std::string(50000, ']') + "}";
  const std::string long_text(5000, 'o');
  // Echoed text is cut to 200 characters plus "...": for the array value those 200 include the
  // leading `["`, so only 198 o's follow.
  const std::pair<std::string, std::string> cases[] = {
      {deep, "the options header nests arrays and objects deeper than 512 levels"},
      {long_text, "the options header is not a JSON object: " + std::string(200, 'o') + "..."},
      {R"({"baseDir":[")" + long_text + R"("]})",
       "the baseDir option is not the name of a base directory: [\"" + std::string(198, 'o') + "..."},
      {R"({"baseDir":")" + long_text + R"("})", "unknown base directory: " + std::string(200, 'o') + "..."},
  };
  for (const auto& [options, expected] : cases) EXPECT_EQ(write(target, "x", options.c_str()).error, expected);
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(WriteFile, UsesTheNormalisedPathAndRefusesEscapesFromAGrantedFolder) {
  const auto folder = dir.path() / "granted";
  fs::create_directory(folder);
  scope.allow_directory(folder.string(), true);
  const auto sneaky = folder.string() + "/../outside.vault";
  // The path is normalised before the scope check: ".." climbs out of the granted folder and is
  // refused, while "//sub/.././" collapses to a file inside it; the error echoes the path as
  // given.
  EXPECT_EQ(write(sneaky, "x").error, "forbidden path: " + sneaky);
  EXPECT_FALSE(fs::exists(dir.path() / "outside.vault"));
  ASSERT_TRUE(write(folder.string() + "//sub/.././inside.vault", "x").ok);
  EXPECT_EQ(read_file(folder / "inside.vault"), "x");
}

// ---- dialog

// Keeps every dialog open until the test answers it, as a user who has not
// decided yet.
class PendingPresenter final : public DialogPresenter {
 public:
  // Records the request and keeps its done callback unanswered; `saves`, `opens` and `messages`
  // collect requests, while `open_saves`, `open_opens` and `open_boxes` hold the callbacks still
  // waiting.
  void save(const SaveDialogRequest& request, SaveDone done) override {
    saves.push_back(request);
    open_saves.push_back(std::move(done));
  }
  void open(const OpenDialogRequest& request, OpenDone done) override {
    opens.push_back(request);
    open_opens.push_back(std::move(done));
  }
  void message(const MessageBoxRequest& request, MessageDone done) override {
    messages.push_back(request);
    open_boxes.push_back(std::move(done));
  }

  std::vector<SaveDialogRequest> saves;
  std::vector<OpenDialogRequest> opens;
  std::vector<MessageBoxRequest> messages;
  std::vector<SaveDone> open_saves;
  std::vector<OpenDone> open_opens;
  std::vector<MessageDone> open_boxes;
};

class Dialog : public ::testing::Test {
 protected:
  using Replies = std::shared_ptr<std::vector<InvokeReply>>;

  // Sends one command; every reply it ever gives lands in the list.
  Replies send(const char* command, json args) {
    // The collector holds its own copy of the shared list, so replies still land after `send`
    // returns, however long the presenter keeps the callback.
    auto replies = std::make_shared<std::vector<InvokeReply>>();
    commands.at(command)(
        json_request(std::string("plugin:dialog|") + command, std::move(args)),
        shell::InvokeResponder([replies](InvokeReply reply) { replies->push_back(std::move(reply)); }));
    return replies;
  }
  // Sends a save or open command and answers its dialog with `answer`.
  InvokeReply save(json options, std::optional<std::string> answer) {
    auto replies = send("save", {{"options", std::move(options)}});
    // std::exchange empties the pending list before the callback is called, so nothing is left
    // pending for the next save.
    if (!presenter.open_saves.empty()) std::exchange(presenter.open_saves, {}).back()(std::move(answer));
    EXPECT_EQ(replies->size(), 1u);
    // An empty reply stands in when none came, so the test fails on the size check instead of
    // reading an empty list.
    return replies->empty() ? InvokeReply{} : replies->front();
  }
  InvokeReply open(json options, std::vector<std::string> answer) {
    auto replies = send("open", {{"options", std::move(options)}});
    if (!presenter.open_opens.empty()) std::exchange(presenter.open_opens, {}).back()(std::move(answer));
    EXPECT_EQ(replies->size(), 1u);
    return replies->empty() ? InvokeReply{} : replies->front();
  }
  // A path is allowed when the scope check reports no error.
  bool allowed(const std::string& path) const { return !access.scope.check(path).error; }

  PendingPresenter presenter;
  FsAccess access;
  std::string title = "drevanto";
  DialogCommands commands = dialog_commands(presenter, access, title);
};

TEST_F(Dialog, SaveProposesTheLastComponentAndGrantsTheChosenPath) {
  // Only "report.vault", the last component of defaultPath, is suggested, and only the chosen path
  // is granted.
  const auto reply = save({{"defaultPath", "some/dir/report.vault"}}, "/home/u/Documents/chosen name.vault");
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, "/home/u/Documents/chosen name.vault");
  ASSERT_EQ(presenter.saves.size(), 1u);
  EXPECT_EQ(presenter.saves[0].suggested_name, "report.vault");
  EXPECT_TRUE(allowed("/home/u/Documents/chosen name.vault"));
  EXPECT_FALSE(allowed("/home/u/Documents/other.vault"));
}

TEST_F(Dialog, ACancelledSaveAnswersNullAndGrantsNothing) {
  // No answer and an empty string both count as cancelled: the reply is null and nothing is
  // granted.
  for (const auto& answer : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const auto reply = save({{"defaultPath", "a.vault"}}, answer);
    ASSERT_TRUE(reply.ok);
    EXPECT_TRUE(reply.value.is_null());
  }
  EXPECT_FALSE(allowed("/a.vault"));
}

TEST_F(Dialog, SaveRefusesMalformedOptionsWithoutADialog) {
  // Each error names the argument and command, then the parser's reason; no dialog is shown.
  const std::pair<json, const char*> cases[] = {
      {json::object(), "invalid args `options` for command `save`: command save missing required key options"},
      {{{"options", 3}},
       "invalid args `options` for command `save`: invalid type: integer `3`, expected struct SaveDialogOptions"},
      {{{"options", {{"defaultPath", 7}}}},
       "invalid args `options` for command `save`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& [args, error] : cases) {
    const auto replies = send("save", args);
    ASSERT_EQ(replies->size(), 1u) << args;
    EXPECT_EQ(replies->front().error, error);
  }
  EXPECT_TRUE(presenter.saves.empty());
}

TEST_F(Dialog, MessageIsTitledWithThePackageNameUnlessGivenATitle) {
  send("message", {{"message", "File salvato con successo:\n\n/x"}});
  send("message", {{"message", "hi"}, {"title", "Other"}});
  // A null title counts as no title, so the package title is used.
  send("message", {{"message", "hi"}, {"title", nullptr}});
  ASSERT_EQ(presenter.messages.size(), 3u);
  EXPECT_EQ(presenter.messages[0].title, "drevanto");
  EXPECT_EQ(presenter.messages[0].message, "File salvato con successo:\n\n/x");
  EXPECT_EQ(presenter.messages[1].title, "Other");
  EXPECT_EQ(presenter.messages[2].title, "drevanto");
  EXPECT_EQ(send("message", json::object())->front().error,
            "invalid args `message` for command `message`: command message missing required key "
            "message");
}

TEST_F(Dialog, OpenGrantsFilesOrFoldersWithEverythingBelow) {
  // Several files come back as an array and each is granted exactly; a recursive folder grants
  // everything below it but not a sibling whose name starts the same, a single choice comes back
  // as a string, and no choice as null.
  auto reply = open({{"multiple", true}}, {"/data/a", "/data/b"});
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, json::array({"/data/a", "/data/b"}));
  EXPECT_TRUE(allowed("/data/a"));
  EXPECT_TRUE(allowed("/data/b"));
  EXPECT_FALSE(allowed("/data/c"));

  reply = open({{"directory", true}, {"recursive", true}}, {"/data/folder"});
  EXPECT_EQ(reply.value, "/data/folder");
  EXPECT_TRUE(allowed("/data/folder/deep/below/file"));
  EXPECT_FALSE(allowed("/data/folderx/file"));
  EXPECT_TRUE(presenter.opens.back().directory);

  EXPECT_TRUE(open(json::object(), {}).value.is_null());
}

// A dialog holds its request's reply, not a thread: nothing is answered while
// it is open, and however it ends (answered, answered twice, or dropped by a
// presenter that lost it) the request is answered exactly once.
TEST_F(Dialog, EveryDialogAnswersItsRequestExactlyOnceHoweverItEnds) {
  struct Case {
    const char* name;
    const char* command;
    json args;
    std::function<void(PendingPresenter&)> end;
    json reply;
  };
  const json save_args = {{"options", {{"defaultPath", "a.vault"}}}};
  const json open_args = {{"options", json::object()}};
  const json box_args = {{"message", "hi"}};
  const Case cases[] = {
      {"save chosen", "save", save_args, [](auto& p) { p.open_saves[0](std::string("/u/a.vault")); }, "/u/a.vault"},
      {"save cancelled", "save", save_args, [](auto& p) { p.open_saves[0](std::nullopt); }, nullptr},
      {"save answered twice", "save", save_args,
       [](auto& p) {
         p.open_saves[0](std::string("/u/first.vault"));
         p.open_saves[0](std::string("/u/second.vault"));
       },
       "/u/first.vault"},
      {"save dropped", "save", save_args, [](auto& p) { p.open_saves.clear(); }, nullptr},
      {"open chosen", "open", open_args, [](auto& p) { p.open_opens[0]({"/u/b"}); }, "/u/b"},
      {"open cancelled", "open", open_args, [](auto& p) { p.open_opens[0]({}); }, nullptr},
      {"open dropped", "open", open_args, [](auto& p) { p.open_opens.clear(); }, nullptr},
      {"box closed", "message", box_args, [](auto& p) { p.open_boxes[0]({}); }, nullptr},
      {"box closed twice", "message", box_args,
       [](auto& p) {
         p.open_boxes[0]({});
         p.open_boxes[0]({});
       },
       nullptr},
      {"box dropped", "message", box_args, [](auto& p) { p.open_boxes.clear(); }, nullptr},
  };
  for (const auto& c : cases) {
    // Resetting the presenter destroys any callbacks left from the previous case, whose request
    // was already answered.
    presenter = {};
    const auto replies = send(c.command, c.args);
    EXPECT_TRUE(replies->empty()) << c.name << ": answered while the dialog is open";
    c.end(presenter);
    ASSERT_EQ(replies->size(), 1u) << c.name;
    EXPECT_TRUE(replies->front().ok) << c.name;
    EXPECT_EQ(replies->front().value, c.reply) << c.name;
  }
  // The second answer to a save is ignored, so its path is not granted.
  EXPECT_FALSE(allowed("/u/second.vault"));
}

// ---- opener

TEST(Opener, OpensAdmittedUrlsAndPassesRefusalsOn) {
  std::vector<std::string> launched;
  auto commands = opener_commands(
      [](const std::string& url) -> std::optional<std::string> {
        // Only https addresses are admitted; any other gets a refusal text that becomes the
        // reply's error unchanged.
        if (url.starts_with("https://")) return std::nullopt;
        return "Not allowed to open url " + url;
      },
      [&launched](const std::string& url) -> std::optional<std::string> {
        launched.push_back(url);
        // The launcher fails for addresses ending in "/broken", and its text becomes the error.
        if (url.ends_with("/broken")) return std::string("no handler");
        return std::nullopt;
      });
  auto run = [&](json args) {
    auto request = json_request("plugin:opener|open_url", std::move(args));
    return commands.at("open_url")(request);
  };
  EXPECT_TRUE(run({{"url", "https://example.org/a b"}}).ok);
  EXPECT_EQ(run({{"url", "ftp://example.org/"}}).error, "Not allowed to open url ftp://example.org/");
  EXPECT_EQ(run({{"url", "https://example.org/broken"}}).error, "no handler");
  EXPECT_EQ(run(json::object()).error,
            "invalid args `url` for command `open_url`: command open_url missing required key url");
  // A refused address never reaches the launcher, and the space in the first address is passed on
  // unchanged.
  EXPECT_EQ(launched, (std::vector<std::string>{"https://example.org/a b", "https://example.org/broken"}));
}

}  // namespace
}  // namespace drevanto::plugins
