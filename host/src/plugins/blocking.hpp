// Plug-in commands written as plain blocking functions, and their wrapping
// into shell commands that run on the shell's worker threads.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "shell/invoke.hpp"
#include "shell/plugin.hpp"

namespace drevanto::plugins {

// Runs on a worker thread and may block there on short work (file I/O), never
// on a person: the pool is small, and a dialog answers through its presenter.
using BlockingCommand = std::function<shell::InvokeReply(shell::InvokeRequest& request)>;
using BlockingCommands = std::map<std::string, BlockingCommand, std::less<>>;

// A plug-in builder whose commands run on the app's workers; each posts its
// one reply back through its responder. `setup`, when given, runs in the
// plug-in's setup too.
shell::PluginBuilder plugin_on_workers(std::string name, BlockingCommands commands, shell::PluginSetup setup = {});

}  // namespace drevanto::plugins
