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

// Keeps every dialog open until the test answers it, as a user who has not
// decided yet.
class PendingPresenter final : public DialogPresenter {
 public:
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
    auto replies = std::make_shared<std::vector<InvokeReply>>();
    commands.at(command)(
        json_request(std::string("plugin:dialog|") + command, std::move(args)),
        shell::InvokeResponder([replies](InvokeReply reply) { replies->push_back(std::move(reply)); }));
    return replies;
  }
  // Sends a save or open command and answers its dialog with `answer`.
  InvokeReply save(json options, std::optional<std::string> answer) {
    auto replies = send("save", {{"options", std::move(options)}});
    if (!presenter.open_saves.empty()) std::exchange(presenter.open_saves, {}).back()(std::move(answer));
    EXPECT_EQ(replies->size(), 1u);
    return replies->empty() ? InvokeReply{} : replies->front();
  }
  InvokeReply open(json options, std::vector<std::string> answer) {
    auto replies = send("open", {{"options", std::move(options)}});
    if (!presenter.open_opens.empty()) std::exchange(presenter.open_opens, {}).back()(std::move(answer));
    EXPECT_EQ(replies->size(), 1u);
    return replies->empty() ? InvokeReply{} : replies->front();
  }
  bool allowed(const std::string& path) const { return !access.scope.check(path).error; }

  PendingPresenter presenter;
  FsAccess access;
  std::string title = "drevanto";
  DialogCommands commands = dialog_commands(presenter, access, title);
};

TEST_F(Dialog, SaveProposesTheLastComponentAndGrantsTheChosenPath) {
  const auto reply = save({{"defaultPath", "some/dir/report.vault"}}, "/home/u/Documents/chosen name.vault");
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, "/home/u/Documents/chosen name.vault");
  ASSERT_EQ(presenter.saves.size(), 1u);
  EXPECT_EQ(presenter.saves[0].suggested_name, "report.vault");
  EXPECT_TRUE(allowed("/home/u/Documents/chosen name.vault"));
  EXPECT_FALSE(allowed("/home/u/Documents/other.vault"));
}

TEST_F(Dialog, ACancelledSaveAnswersNullAndGrantsNothing) {
  for (const auto& answer : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const auto reply = save({{"defaultPath", "a.vault"}}, answer);
    ASSERT_TRUE(reply.ok);
    EXPECT_TRUE(reply.value.is_null());
  }
  EXPECT_FALSE(allowed("/a.vault"));
}

TEST_F(Dialog, SaveRefusesMalformedOptionsWithoutADialog) {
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
    presenter = {};
    const auto replies = send(c.command, c.args);
    EXPECT_TRUE(replies->empty()) << c.name << ": answered while the dialog is open";
    c.end(presenter);
    ASSERT_EQ(replies->size(), 1u) << c.name;
    EXPECT_TRUE(replies->front().ok) << c.name;
    EXPECT_EQ(replies->front().value, c.reply) << c.name;
  }
  EXPECT_FALSE(allowed("/u/second.vault"));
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
