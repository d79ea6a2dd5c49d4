#include "plugins/blocking.hpp"

#include "shell/app.hpp"

namespace drevanto::plugins {

shell::PluginBuilder plugin_on_workers(std::string name, BlockingCommands commands) {
  shell::PluginBuilder builder(std::move(name));
  for (auto& [command_name, command] : commands) {
    builder.command(command_name, [command = std::move(command)](shell::App& app, shell::InvokeRequest request,
                                                                shell::InvokeResponder responder) {
      app.workers().spawn([command, request = std::move(request), responder = std::move(responder)]() mutable {
        shell::InvokeReply reply = command(request);
        if (reply.ok) {
          responder.resolve(std::move(reply.value));
        } else {
          responder.reject(std::move(reply.error));
        }
      });
    });
  }
  return builder;
}

}  // namespace drevanto::plugins
