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
