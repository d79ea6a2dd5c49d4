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
  for (const char* encoded : {"%2Ftmp%zz", "%2Ftmp%", "%2Ftmp%2", "%2Fa%00b", "%2F%FF%FE", "%C3"}) {
    auto result = decode_path_header(encoded);
    ASSERT_FALSE(result.ok()) << encoded;
    EXPECT_EQ(result.error(), std::string("the path header is not a percent-encoded UTF-8 path: ") + encoded);
  }
}

// ---- write_file

class WriteFile : public ::testing::Test {
 protected:
  InvokeReply write(const fs::path& path, std::string bytes, const char* options = "{}") {
    std::map<std::string, std::string, std::less<>> headers{{"path", encode_path(path.string())}};
    if (options) headers["options"] = options;
    auto request = raw_request("plugin:fs|write_file", std::move(bytes), std::move(headers));
    return run(request);
  }
  InvokeReply run(shell::InvokeRequest& request) { return commands.at("write_file")(request); }

  TempDir dir;
  FsAccess access;
  acl::FsScope& scope = access.scope;
  FileWrites writes;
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
    const auto first = pattern_bytes(c.size + 5000);
    ASSERT_TRUE(write(target, first).ok) << c.name;
    EXPECT_EQ(read_file(target), first);
    const auto second = pattern_bytes(c.size);
    const auto reply = write(target, second);
    ASSERT_TRUE(reply.ok) << reply.error;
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
  small.rlim_cur = 64 * 1024;
  setrlimit(RLIMIT_FSIZE, &small);
  const auto reply = write(target, pattern_bytes(1024 * 1024));
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "failed to write bytes to file at path: " + target.string() + " with error: File too large");
  EXPECT_EQ(read_file(target), "the old vault");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"keep.vault"});
}

TEST_F(WriteFile, ABodyThatCannotBeReadIsAWriteFailureAndWritesNothing) {
  const auto target = dir.path() / "new.vault";
  scope.allow_file(target.string());
  auto request = raw_request("plugin:fs|write_file", "", {{"path", encode_path(target.string())}});
  request.body = std::make_unique<testing::FailingSource>("half", "connection lost");
  const auto reply = run(request);
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "failed to write bytes to file at path: " + target.string() + " with error: connection lost");
  EXPECT_TRUE(dir.entries().empty());
}

TEST_F(WriteFile, RefusesMalformedRequests) {
  const auto target = dir.path() / "x.vault";
  scope.allow_file(target.string());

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
  const std::string deep = R"({"baseDir":)" + std::string(50000, '[') + std::string(50000, ']') + "}";
  const std::string long_text(5000, 'o');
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
  EXPECT_EQ(write(sneaky, "x").error, "forbidden path: " + sneaky);
  EXPECT_FALSE(fs::exists(dir.path() / "outside.vault"));
  ASSERT_TRUE(write(folder.string() + "//sub/.././inside.vault", "x").ok);
  EXPECT_EQ(read_file(folder / "inside.vault"), "x");
}

// ---- dialog

class TestPresenter final : public DialogPresenter {
 public:
  std::optional<std::string> save(const SaveDialogRequest& request) override {
    saves.push_back(request);
    return save_answer;
  }
  std::vector<std::string> open(const OpenDialogRequest& request) override {
    opens.push_back(request);
    return open_answer;
  }
  void message(const MessageBoxRequest& request) override { messages.push_back(request); }

  std::optional<std::string> save_answer;
  std::vector<std::string> open_answer;
  std::vector<SaveDialogRequest> saves;
  std::vector<OpenDialogRequest> opens;
  std::vector<MessageBoxRequest> messages;
};

class Dialog : public ::testing::Test {
 protected:
  InvokeReply run(const char* command, json args) {
    auto request = json_request(std::string("plugin:dialog|") + command, std::move(args));
    return commands.at(command)(request);
  }
  bool allowed(const std::string& path) const { return !access.scope.check(path).error; }

  TestPresenter presenter;
  FsAccess access;
  std::string title = "drevanto";
  BlockingCommands commands = dialog_commands(presenter, access, title);
};

TEST_F(Dialog, SaveProposesTheLastComponentAndGrantsTheChosenPath) {
  presenter.save_answer = "/home/u/Documents/chosen name.vault";
  const auto reply = run("save", {{"options", {{"defaultPath", "some/dir/report.vault"}}}});
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, "/home/u/Documents/chosen name.vault");
  ASSERT_EQ(presenter.saves.size(), 1u);
  EXPECT_EQ(presenter.saves[0].suggested_name, "report.vault");
  EXPECT_TRUE(allowed("/home/u/Documents/chosen name.vault"));
  EXPECT_FALSE(allowed("/home/u/Documents/other.vault"));
}

TEST_F(Dialog, ACancelledSaveAnswersNullAndGrantsNothing) {
  presenter.save_answer = std::nullopt;
  const auto reply = run("save", {{"options", {{"defaultPath", "a.vault"}}}});
  ASSERT_TRUE(reply.ok);
  EXPECT_TRUE(reply.value.is_null());
  EXPECT_FALSE(allowed("/a.vault"));
}

TEST_F(Dialog, SaveRefusesMalformedOptions) {
  EXPECT_EQ(run("save", json::object()).error,
            "invalid args `options` for command `save`: command save missing required key options");
  EXPECT_EQ(run("save", {{"options", 3}}).error,
            "invalid args `options` for command `save`: invalid type: integer `3`, expected struct "
            "SaveDialogOptions");
  EXPECT_EQ(run("save", {{"options", {{"defaultPath", 7}}}}).error,
            "invalid args `options` for command `save`: invalid type: integer `7`, expected a string");
  EXPECT_TRUE(presenter.saves.empty());
}

TEST_F(Dialog, MessageIsTitledWithThePackageNameUnlessGivenATitle) {
  ASSERT_TRUE(run("message", {{"message", "File salvato con successo:\n\n/x"}}).ok);
  ASSERT_TRUE(run("message", {{"message", "hi"}, {"title", "Other"}}).ok);
  ASSERT_TRUE(run("message", {{"message", "hi"}, {"title", nullptr}}).ok);
  ASSERT_EQ(presenter.messages.size(), 3u);
  EXPECT_EQ(presenter.messages[0].title, "drevanto");
  EXPECT_EQ(presenter.messages[0].message, "File salvato con successo:\n\n/x");
  EXPECT_EQ(presenter.messages[1].title, "Other");
  EXPECT_EQ(presenter.messages[2].title, "drevanto");
  EXPECT_EQ(run("message", json::object()).error,
            "invalid args `message` for command `message`: command message missing required key "
            "message");
}

TEST_F(Dialog, OpenGrantsFilesOrFoldersWithEverythingBelow) {
  presenter.open_answer = {"/data/a", "/data/b"};
  auto reply = run("open", {{"options", {{"multiple", true}}}});
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, json::array({"/data/a", "/data/b"}));
  EXPECT_TRUE(allowed("/data/a"));
  EXPECT_TRUE(allowed("/data/b"));
  EXPECT_FALSE(allowed("/data/c"));

  presenter.open_answer = {"/data/folder"};
  reply = run("open", {{"options", {{"directory", true}, {"recursive", true}}}});
  EXPECT_EQ(reply.value, "/data/folder");
  EXPECT_TRUE(allowed("/data/folder/deep/below/file"));
  EXPECT_FALSE(allowed("/data/folderx/file"));
  EXPECT_TRUE(presenter.opens.back().directory);

  presenter.open_answer = {};
  EXPECT_TRUE(run("open", {{"options", json::object()}}).value.is_null());
}

// ---- opener

TEST(Opener, OpensAdmittedUrlsAndPassesRefusalsOn) {
  std::vector<std::string> launched;
  auto commands = opener_commands(
      [](const std::string& url) -> std::optional<std::string> {
        if (url.starts_with("https://")) return std::nullopt;
        return "Not allowed to open url " + url;
      },
      [&launched](const std::string& url) -> std::optional<std::string> {
        launched.push_back(url);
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
  EXPECT_EQ(launched, (std::vector<std::string>{"https://example.org/a b", "https://example.org/broken"}));
}

}  // namespace
}  // namespace drevanto::plugins
