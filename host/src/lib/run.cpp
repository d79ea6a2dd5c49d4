#include <glib-unix.h>
#include <malloc.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "lib/drevanto.hpp"
#include "lib/greet.hpp"
#include "plugins/fs.hpp"
#include "plugins/gtk_presenter.hpp"
#include "scripts/scripts.hpp"

namespace drevanto {
namespace {

constexpr std::size_t context_stack_size = 8 * 1024 * 1024;
constexpr const char* context_thread_name = "gen-app-context";  // at most 15 characters on Linux

[[noreturn]] void fail(const char* what, const std::string& error) {
  std::fprintf(stderr, "%s: %s\n", what, error.c_str());
  std::exit(101);
}

shell::Plugin built(shell::PluginBuilder builder) {
  auto plugin = std::move(builder).build();
  if (!plugin.ok()) fail("valid plugin", plugin.error());
  return std::move(plugin.value());
}

struct ContextJob {
  std::function<shell::Context(shell::AssetTable)> build;
  std::optional<shell::AssetTable> assets;
  std::optional<shell::Context> context;
};

void* build_context(void* data) {
  auto& job = *static_cast<ContextJob*>(data);
  pthread_setname_np(pthread_self(), context_thread_name);
  try {
    job.context = job.build(std::move(*job.assets));
  } catch (...) {
    job.context.reset();
  }
  job.assets.reset();
  return nullptr;
}

// Builds the context on its own thread with a large stack and waits for it.
shell::Context build_context_on_thread(std::function<shell::Context(shell::AssetTable)> build) {
  ContextJob job{std::move(build), generated::page_assets(), std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int error = pthread_attr_setstacksize(&attributes, context_stack_size);
  pthread_t thread;
  if (error == 0) error = pthread_create(&thread, &attributes, build_context, &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) fail("unable to create thread with 8MiB stack", std::strerror(error));
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fputs("failed to create the generated application context\n", stderr);
    std::_Exit(101);
  }
  return std::move(*job.context);
}

// The host does not know the page's language: one box says it in both.
constexpr const char* page_reloaded_notice =
    "La pagina si è interrotta ed è stata ricaricata: il lavoro non salvato è andato perso. "
    "I vault archiviati e le impostazioni sono conservati.\n\n"
    "The page stopped and was reloaded: unsaved work was lost. "
    "Stored vaults and settings are kept.";

// Tells the user, in a message box like the page's alerts, that the page came
// back empty. One box at a time: a page that keeps dying does not stack them.
void tell_when_the_page_reloads(shell::App& app, std::shared_ptr<plugins::DialogPresenter> dialogs) {
  auto box_open = std::make_shared<bool>(false);  // main thread
  app.add_page_reload_listener([dialogs, box_open, title = app.context().package_info.name](const shell::Window&) {
    if (*box_open) return;
    *box_open = true;
    dialogs->message({title, page_reloaded_notice},
                     plugins::MessageDone([box_open](plugins::MessageBoxClosed) { *box_open = false; }));
  });
}

// These end the loop as closing the window does, so the plug-ins' teardowns run
// (no temporary file of a write is left behind) and the process ends with 0.
void end_the_loop_on_signals() {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal,
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }
}

// Blocks of 128 KiB and more (a file piece's 1 MiB reads, a JSON payload near
// its limit and its answer) are mapped on their own and given back when freed,
// and free memory above 128 KiB at the top of an arena is given back too.
// glibc's default raises both bounds to the largest block freed so far, after
// which every worker thread's arena keeps such blocks once they are freed.
void give_back_large_blocks() {
  constexpr int large_block_bytes = 128 * 1024;
  mallopt(M_MMAP_THRESHOLD, large_block_bytes);
  mallopt(M_TRIM_THRESHOLD, large_block_bytes);
}

}  // namespace

void run() { run_with({}); }

void run_with(RunOverrides overrides) {
  give_back_large_blocks();
  shell::Builder builder;
  // One runtime scope for the run: the dialogs and drops grow it, fs checks it.
  auto fs_access = std::make_shared<plugins::FsAccess>();
  auto dialogs = overrides.dialogs ? overrides.dialogs : std::make_shared<plugins::GtkDialogPresenter>();
  auto open_url = overrides.open_url ? overrides.open_url : plugins::launch_default_handler;
  builder.plugin(built(plugins::opener_plugin(std::move(open_url), std::string(scripts::link))));
  builder.plugin(built(plugins::dialog_plugin(dialogs, fs_access, std::string(scripts::alert))));
  builder.plugin(built(plugins::fs_plugin(fs_access, dialogs)));
  builder.plugin(built(plugins::vault_plugin(fs_access, std::move(overrides.vault_road))));
  builder.invoke_handler(handle_app_command);
  builder.hooks(std::move(overrides.hooks));

  shell::Context context =
      build_context_on_thread(overrides.context_builder ? std::move(overrides.context_builder)
                                                        : std::function<shell::Context(shell::AssetTable)>(inner));

  auto app = std::move(builder).build(std::move(context));
  if (!app.ok()) fail("error while running the drevanto application", app.error());
  tell_when_the_page_reloads(*app.value(), std::move(dialogs));
  end_the_loop_on_signals();
  app.value()->run();
}

}  // namespace drevanto
