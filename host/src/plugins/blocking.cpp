/*
 * Turns plain blocking functions into plug-in commands that hand each call to the app's worker
 * pool. The pool is not known until setup runs. Every command lambda therefore shares one heap
 * slot, which the setup lambda fills with the pool's address before any command can run.
 */
#include "plugins/blocking.hpp"

#include <memory>

#include "shell/app.hpp"

namespace drevanto::plugins {

shell::PluginBuilder plugin_on_workers(std::string name, BlockingCommands commands, shell::PluginSetup setup) {
  // The app's pool, known from setup on; commands only run after setup.
  auto workers = std::make_shared<shell::WorkerPool*>(nullptr);
  shell::PluginBuilder builder(std::move(name));
  for (auto& [command_name, command] : commands) {
    // The command is copied into each spawned task, because this capture is reused for every call.
    builder.command(command_name, [workers, command = std::move(command)](shell::InvokeRequest request,
                                                                          shell::InvokeResponder responder) {
      (*workers)->spawn([command, request = std::move(request), responder = std::move(responder)]() mutable {
        // The command runs on a worker thread, and its reply goes to the responder from that
        // thread.
        responder(command(request));
      });
    });
  }
  builder.setup([workers, setup = std::move(setup)](shell::App& app) -> std::optional<std::string> {
    *workers = &app.workers();
    // Gives back whatever the caller's setup returns, or no text when no setup was given.
    return setup ? setup(app) : std::nullopt;
  });
  return builder;
}

}  // namespace drevanto::plugins
