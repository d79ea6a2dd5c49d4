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
