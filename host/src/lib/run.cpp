#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "lib/drevanto.hpp"

namespace drevanto {
namespace {

constexpr std::size_t context_stack_size = 8 * 1024 * 1024;
constexpr const char* context_thread_name = "gen-app-context";  // at most 15 characters on Linux

[[noreturn]] void fail(const char* what, const std::string& error) {
  std::fprintf(stderr, "%s: %s\n", what, error.c_str());
  std::exit(101);
}

// The link and alert scripts and the plug-ins' commands are not written yet.
shell::Plugin named_plugin(const char* name) {
  auto built = shell::PluginBuilder(name).build();
  if (!built.ok()) fail("valid plugin", built.error());
  return std::move(built.value());
}

bool no_app_commands(const shell::InvokeRequest&, shell::InvokeResponder&) { return false; }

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

}  // namespace

void run() { run_with({}); }

void run_with(RunOverrides overrides) {
  shell::Builder builder;
  builder.plugin(named_plugin("opener"));
  builder.plugin(named_plugin("dialog"));
  builder.plugin(named_plugin("fs"));
  builder.invoke_handler(no_app_commands);
  builder.hooks(std::move(overrides.hooks));

  shell::Context context =
      build_context_on_thread(overrides.context_builder ? std::move(overrides.context_builder)
                                                        : std::function<shell::Context(shell::AssetTable)>(inner));

  auto app = std::move(builder).build(std::move(context));
  if (!app.ok()) fail("error while running the drevanto application", app.error());
  app.value()->run();
}

}  // namespace drevanto
