// A one-shot answer to work that ends later: a command's reply (perhaps from a
// worker thread), or a person's answer to a dialog or a message box. Plain C++,
// no GTK.
#pragma once

#include <concepts>
#include <memory>
#include <utility>

namespace drevanto::shell {

// What a Completion<T> dropped unanswered gives: `T::unanswered()` where T
// names one (a command's reply: an error), else `T{}` (a dialog: cancelled).
template <class T>
T unanswered() {
  if constexpr (requires {
                  { T::unanswered() } -> std::same_as<T>;
                }) {
    return T::unanswered();
  } else {
    return T{};
  }
}

// Answers exactly once: the first answer counts, later ones are ignored, and
// one dropped (or overwritten by a move) unanswered gives `unanswered<T>()`, so
// whoever waits for it hears exactly once. Move-only, so it may own another
// Completion, and may be moved to another thread and answered there. An answer
// that throws is lost rather than thrown into the caller, which is often a
// GLib callback.
template <class T>
class Completion {
 public:
  template <class F>
  requires std::invocable<F&, T>
  explicit Completion(F function) : impl_(std::make_unique<Impl<F>>(std::move(function))) {}
  Completion(Completion&&) noexcept = default;
  Completion& operator=(Completion&& other) noexcept {
    if (this != &other) {
      answer_if_unanswered();
      impl_ = std::move(other.impl_);
    }
    return *this;
  }
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  ~Completion() { answer_if_unanswered(); }

  void operator()(T answer) noexcept {
    auto impl = std::move(impl_);
    if (!impl) return;  // answered already
    try {
      impl->run(std::move(answer));
    } catch (...) {
      // An answer that cannot be delivered has no one left to tell.
    }
  }
  bool answered() const { return !impl_; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run(T answer) = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : function(std::move(f)) {}
    void run(T answer) override { function(std::move(answer)); }
    F function;
  };

  void answer_if_unanswered() noexcept {
    if (!impl_) return;
    try {
      (*this)(unanswered<T>());
    } catch (...) {
      // Making the answer failed (out of memory); a destructor has no one to tell.
    }
  }

  std::unique_ptr<Base> impl_;
};

}  // namespace drevanto::shell
