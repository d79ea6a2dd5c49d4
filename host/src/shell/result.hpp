// A value or the error text that says why there is none.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace drevanto::shell {

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  static Result failure(std::string error) { return Result(std::move(error), 0); }

  bool ok() const { return value_.has_value(); }
  T& value() { return *value_; }
  const std::string& error() const { return error_; }

 private:
  Result(std::string error, int) : error_(std::move(error)) {}
  std::optional<T> value_;
  std::string error_;
};

// A step that gives nothing back: done, or the error text.
template <>
class Result<void> {
 public:
  Result() = default;
  static Result failure(std::string error) {
    Result result;
    result.error_ = std::move(error);
    return result;
  }

  bool ok() const { return !error_; }
  const std::string& error() const { return *error_; }

 private:
  std::optional<std::string> error_;
};

}  // namespace drevanto::shell
