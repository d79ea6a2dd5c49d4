// The drevanto application: the context builder and the run operation.
#pragma once

#include <functional>

#include "plugins/dialog.hpp"
#include "plugins/opener.hpp"
#include "plugins/vault.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"

namespace drevanto {

namespace generated {
// The asset table compiled from the page folder.
shell::AssetTable page_assets();
}  // namespace generated

// Builds the application context from the built-in configuration. Runs on the
// context-building thread.
shell::Context inner(shell::AssetTable assets);

// Runs the application until its window closes (status 0); any failure ends
// the process with a message and status 101. Never returns.
[[noreturn]] void run();

// For test and benchmark binaries only; the product runs with none set.
struct RunOverrides {
  std::function<shell::Context(shell::AssetTable)> context_builder;  // replaces `inner`
  shell::AppHooks hooks;
  std::shared_ptr<plugins::DialogPresenter> dialogs;  // replaces the GTK dialogs
  plugins::UrlLauncher open_url;                      // replaces the desktop's handler
  std::shared_ptr<plugins::VaultRoad> vault_road;     // replaces the vault plug-in's own (its jobs held)
};

[[noreturn]] void run_with(RunOverrides overrides);

}  // namespace drevanto
