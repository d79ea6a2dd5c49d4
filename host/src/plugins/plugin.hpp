// A plug-in: a name, an optional page script and a table of commands.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "plugins/command.hpp"

namespace drevanto::plugins {

class Plugin {
 public:
  using Handler = std::function<Reply(CommandRequest&)>;
  using CommandTable = std::map<std::string, Handler, std::less<>>;

  Plugin(std::string name, std::string page_script, CommandTable commands)
      : name_(std::move(name)), page_script_(std::move(page_script)), commands_(std::move(commands)) {}
  virtual ~Plugin() = default;
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  const std::string& name() const { return name_; }
  // Injected into every frame at document start; empty when the plug-in has none.
  const std::string& page_script() const { return page_script_; }
  bool has_command(std::string_view command) const { return commands_.contains(command); }

  // Runs on a worker thread and may block there (a dialog waits for the user).
  // A command the plug-in lacks is answered "Command <name> not found".
  Reply run(CommandRequest& request) const {
    const auto it = commands_.find(request.name);
    if (it == commands_.end()) return Reply::failure("Command " + request.name + " not found");
    return it->second(request);
  }

 private:
  std::string name_;
  std::string page_script_;
  CommandTable commands_;
};

}  // namespace drevanto::plugins
