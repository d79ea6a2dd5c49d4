// Plug-in records, the dispatch, and the one-shot answer of command responses.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>

#include "shell/plugin.hpp"

namespace drevanto::shell {
namespace {

TEST(PluginBuilder, KeepsNameScriptAndCommands) {
  // Each builder call returns the builder, so name, page script and a command with an empty
  // handler chain into one build whose result holds them.
  auto built = PluginBuilder("opener").page_script("window.x = 1;").command("open_url", {}).build();
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built.value().name, "opener");
  EXPECT_EQ(built.value().page_script, "window.x = 1;");
  EXPECT_TRUE(built.value().commands.contains("open_url"));
}

TEST(PluginBuilder, RefusesTheShellsOwnNames) {
  // Every name in core_plugin_names is refused, with an error that mentions the name; an empty
  // name is refused too.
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
  // has_command needs both the plug-in and the command under it: "save" is known for "dialog" but
  // not for "fs".
  EXPECT_TRUE(registry.has_command("dialog", "save"));
  EXPECT_FALSE(registry.has_command("dialog", "open"));
  EXPECT_FALSE(registry.has_command("fs", "save"));
  EXPECT_FALSE(registry.has_plugin("opener"));
  EXPECT_EQ(registry.plugins().back().name, "fs");
}

// A command's responder answers exactly once however it ends: the first answer
// counts, and one dropped or overwritten unanswered rejects.
TEST(Completion, AnswersExactlyOnceHoweverItEnds) {
  // Each case does something to the responder before it goes out of scope; `sent` lists, in order,
  // every reply the collector received.
  struct Case {
    const char* name;
    std::function<void(InvokeResponder& responder, const std::function<void(InvokeReply)>& collect)> end;
    std::vector<InvokeReply> sent;
  };
  // The rejection a responder sends when it is destroyed without having answered.
  const InvokeReply no_reply{false, nullptr, "command gave no reply"};
  const Case cases[] = {
      {"answered twice",
       [](auto& r, auto&) {
         r(resolved({{"ok", true}}));
         r(rejected("too late"));
       },
       {resolved({{"ok", true}})}},
      {"dropped", [](auto&, auto&) {}, {no_reply}},
      {"moved, then answered through both",
       [](auto& r, auto&) {
         // After the move only `target` can answer: the moved-from responder's "lost" goes
         // nowhere, and it sends nothing when destroyed.
         InvokeResponder target = std::move(r);
         r(resolved("lost"));
         target(rejected("refused"));
       },
       {rejected("refused")}},
      {"overwritten by a move",
       [](auto& r, const auto& collect) {
         // Assigning over the unanswered responder makes the old one send the no-reply rejection
         // first; the new one, on the same collector, then sends "second", so two replies arrive.
         r = InvokeResponder(collect);
         r(resolved("second"));
       },
       {no_reply, resolved("second")}},
  };
  for (const auto& c : cases) {
    std::vector<InvokeReply> sent;
    const std::function<void(InvokeReply)> collect = [&sent](InvokeReply reply) { sent.push_back(std::move(reply)); };
    {
      // The inner block ends the responder's life, so a dropped one has answered before the
      // replies are checked.
      InvokeResponder responder(collect);
      c.end(responder, collect);
    }
    ASSERT_EQ(sent.size(), c.sent.size()) << c.name;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].ok, c.sent[i].ok) << c.name;
      EXPECT_EQ(sent[i].value, c.sent[i].value) << c.name;
      EXPECT_EQ(sent[i].error, c.sent[i].error) << c.name;
    }
  }
}

// A type with no unanswered value of its own hears `T{}` (a dialog: cancelled);
// an answer that throws stays inside, for the caller is often a GLib callback.
TEST(Completion, ADroppedOneGivesTheDefaultAndAThrowingAnswerCountsAsTheOne) {
  std::vector<std::optional<std::string>> heard;
  {
    // Destroyed unanswered, it calls its callback with an empty optional.
    Completion<std::optional<std::string>> dropped(
        [&heard](std::optional<std::string> path) { heard.push_back(path); });
  }
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_FALSE(heard.front().has_value());

  int calls = 0;
  Completion<int> throwing([&calls](int) {
    ++calls;
    throw std::runtime_error("cannot deliver");
  });
  // The first call throws inside the callback; the Completion keeps the exception from escaping
  // and counts the call as its answer, so the second call is ignored and `calls` stays 1.
  EXPECT_NO_THROW(throwing(1));
  throwing(2);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace drevanto::shell

namespace drevanto::shell {
namespace {

// The program's own commands: only "greet" is known here.
bool greet_only(const InvokeRequest& request, InvokeResponder& responder) {
  // Returning false tells dispatch the command is not one of the program's own.
  if (request.command != "greet") return false;
  responder(resolved("hello"));
  return true;
}

struct Dispatched {
  InvokeReply reply;
  std::vector<std::string> ran;  // plug-in commands that ran
};

Dispatched dispatch_one(std::string command, std::string window = "main") {
  // The permission authority is built once and shared by every call.
  static const auto authority = acl::build_permission_authority();
  Dispatched out;
  PluginRegistry registry;
  // record makes a handler that logs its name, adding " with grants" when the request carries any,
  // and answers null.
  const auto record = [&out](std::string name) {
    return [&out, name](InvokeRequest request, InvokeResponder responder) {
      out.ran.push_back(name + (request.grants.empty() ? "" : " with grants"));
      responder(resolved(nullptr));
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
  // The caller is the named window, with a page address under the local origin.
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
  // The table shows the order of checks: own commands first, then the ACL, then the registry;
  // "plugin:nothing|here" is refused by the ACL though unregistered, while
  // "plugin:opener|open_url" passes the ACL and fails only as unregistered, and allowed commands
  // run with grants attached.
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
