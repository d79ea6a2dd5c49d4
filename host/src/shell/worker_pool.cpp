#include "shell/worker_pool.hpp"

#include <exception>
#include <stdexcept>

namespace drevanto::shell {
namespace {

void run_task(Task& task) {
  try {
    task();
  } catch (const std::exception& error) {
    g_warning("task failed: %s", error.what());
  } catch (...) {
    g_warning("task failed");
  }
}

void run_pooled(gpointer data, gpointer) {
  std::unique_ptr<Task> task(static_cast<Task*>(data));
  run_task(*task);
}

gboolean run_posted(gpointer data) {
  run_task(*static_cast<Task*>(data));
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<Task*>(data); }

}  // namespace

WorkerPool::WorkerPool(int max_threads) {
  GError* error = nullptr;
  pool_ = g_thread_pool_new(run_pooled, nullptr, max_threads, FALSE, &error);
  if (!pool_) {
    const std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("cannot create the worker pool: " + message);
  }
}

WorkerPool::~WorkerPool() {
  // Finish what is queued; tasks may still post to the main loop.
  g_thread_pool_free(pool_, FALSE, TRUE);
}

void WorkerPool::spawn(Task task) {
  auto owned = std::make_unique<Task>(std::move(task));
  GError* error = nullptr;
  if (g_thread_pool_push(pool_, owned.get(), &error)) {
    owned.release();  // the pool's worker deletes it
    return;
  }
  // No thread could be started: run it here rather than drop it.
  g_warning("worker pool: %s", error ? error->message : "cannot start a thread");
  g_clear_error(&error);
  run_task(*owned);
}

void post_to_main(Task task) {
  auto owned = std::make_unique<Task>(std::move(task));
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, owned.release(), delete_task);
}

}  // namespace drevanto::shell
