// A small pool of worker threads for the shell's asynchronous work (asset
// decoding, asynchronous plug-in commands), and the way back to the main thread.
#pragma once

#include <glib.h>

#include <memory>
#include <utility>

namespace drevanto::shell {

// A move-only callable taking nothing, so tasks may own GObject handles.
class Task {
 public:
  template <class F>
  Task(F function) : impl_(std::make_unique<Impl<F>>(std::move(function))) {}  // NOLINT
  void operator()() { impl_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : function(std::move(f)) {}
    void run() override { function(); }
    F function;
  };
  std::unique_ptr<Base> impl_;
};

class WorkerPool {
 public:
  // Threads start on first use, up to `max_threads`.
  explicit WorkerPool(int max_threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a worker thread. An exception it throws is logged and dropped.
  void spawn(Task task);

 private:
  GThreadPool* pool_ = nullptr;
};

// Runs `task` on the main thread's loop (at once when called there).
void post_to_main(Task task);

}  // namespace drevanto::shell
