// Plug-in records and the one-reply rule of command responses.
#include <gtest/gtest.h>

#include "shell/plugin.hpp"

namespace drevanto::shell {
namespace {

TEST(PluginBuilder, KeepsNameScriptAndCommands) {
  auto built = PluginBuilder("opener").page_script("window.x = 1;").command("open_url", {}).build();
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built.value().name, "opener");
  EXPECT_EQ(built.value().page_script, "window.x = 1;");
  EXPECT_TRUE(built.value().commands.contains("open_url"));
}

TEST(PluginBuilder, RefusesTheShellsOwnNames) {
  for (const auto name : core_plugin_names) {
    auto built = PluginBuilder(std::string(name)).build();
    EXPECT_FALSE(built.ok()) << name;
    EXPECT_NE(built.error().find(std::string(name)), std::string::npos);
  }
  EXPECT_FALSE(PluginBuilder("").build().ok());
}

TEST(PluginRegistry, KnowsPluginsAndTheirCommands) {
  PluginRegistry registry;
  registry.add(PluginBuilder("dialog").command("save", {}).build().value());
  registry.add(PluginBuilder("fs").build().value());
  EXPECT_TRUE(registry.has_plugin("dialog"));
  EXPECT_TRUE(registry.has_command("dialog", "save"));
  EXPECT_FALSE(registry.has_command("dialog", "open"));
  EXPECT_FALSE(registry.has_command("fs", "save"));
  EXPECT_FALSE(registry.has_plugin("opener"));
  EXPECT_EQ(registry.plugins().back().name, "fs");
}

TEST(InvokeResponder, SendsExactlyOneReply) {
  std::vector<InvokeReply> sent;
  const auto collect = [&sent](InvokeReply reply) { sent.push_back(std::move(reply)); };
  {
    InvokeResponder responder(collect);
    responder.resolve({{"ok", true}});
    responder.reject("too late");
  }
  { InvokeResponder dropped(collect); }
  {
    InvokeResponder moved(collect);
    InvokeResponder target = std::move(moved);
    target.reject("refused");
  }
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[0].ok);
  EXPECT_EQ(sent[0].value, nlohmann::json({{"ok", true}}));
  EXPECT_FALSE(sent[1].ok);
  EXPECT_EQ(sent[1].error, "command gave no reply");
  EXPECT_FALSE(sent[2].ok);
  EXPECT_EQ(sent[2].error, "refused");
}

}  // namespace
}  // namespace drevanto::shell

namespace drevanto::shell {
namespace {

// The program's own commands: only "greet" is known here.
bool greet_only(const InvokeRequest& request, InvokeResponder& responder) {
  if (request.command != "greet") return false;
  responder.resolve("hello");
  return true;
}

struct Dispatched {
  InvokeReply reply;
  std::vector<std::string> ran;  // plug-in commands that ran
};

Dispatched dispatch_one(std::string command, std::string window = "main") {
  static const auto authority = acl::build_permission_authority();
  Dispatched out;
  PluginRegistry registry;
  const auto record = [&out](std::string name) {
    return [&out, name](InvokeRequest request, InvokeResponder responder) {
      out.ran.push_back(name + (request.grants.empty() ? "" : " with grants"));
      responder.resolve(nullptr);
    };
  };
  registry.add(
      PluginBuilder("dialog").command("save", record("save")).command("confirm", record("confirm")).build().value());
  registry.add(PluginBuilder("fs")
                   .command("write_file", record("write_file"))
                   .command("remove", record("remove"))
                   .build()
                   .value());
  InvokeRequest request;
  request.command = std::move(command);
  request.caller = {window, window, true, "drevanto://localhost/index.html"};
  dispatch(*authority, registry, greet_only, std::move(request),
           InvokeResponder([&out](InvokeReply reply) { out.reply = std::move(reply); }));
  return out;
}

TEST(Dispatch, RunsGrantedCommandsAndRefusesTheRestWithOneReplyEach) {
  struct Case {
    std::string command;
    bool ok;
    std::string error;
    std::vector<std::string> ran;
  };
  const Case cases[] = {
      {"greet", true, "", {}},
      {"plugin:dialog|save", true, "", {"save with grants"}},
      {"plugin:fs|write_file", true, "", {"write_file with grants"}},
      {"plugin:dialog|confirm", false, "Command plugin:dialog|confirm not allowed by ACL", {}},
      {"plugin:fs|remove", false, "Command plugin:fs|remove not allowed by ACL", {}},
      {"plugin:nothing|here", false, "Command plugin:nothing|here not allowed by ACL", {}},
      {"plugin:opener|open_url", false, "plugin opener not found", {}},  // granted, not registered
      {"shutdown", false, "Command shutdown not found", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const Dispatched out = dispatch_one(c.command);
    EXPECT_EQ(out.reply.ok, c.ok);
    EXPECT_EQ(out.reply.error, c.error);
    EXPECT_EQ(out.ran, c.ran);
  }
  // Another window is granted nothing.
  EXPECT_FALSE(dispatch_one("plugin:dialog|save", "other").reply.ok);
}

}  // namespace
}  // namespace drevanto::shell
