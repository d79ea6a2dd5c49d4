// A one-shot callback for work that ends later, when a person answers (a
// dialog, a message box). Plain C++, no GTK.
#pragma once

#include <memory>
#include <utility>

namespace drevanto::shell {

// Called at most once; the first answer counts. Dropped unanswered, it
// answers `T{}` (for a dialog: cancelled, closed), so whoever waits for it
// hears exactly once. Move-only, so it may own a request's responder.
template <class T>
class Completion {
 public:
  template <class F>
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

  void operator()(T answer) {
    if (auto impl = std::move(impl_)) impl->run(std::move(answer));
  }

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
    try {
      (*this)(T{});
    } catch (...) {
      // A destructor has no one to tell.
    }
  }

  std::unique_ptr<Base> impl_;
};

}  // namespace drevanto::shell
