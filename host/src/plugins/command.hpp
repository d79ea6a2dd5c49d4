// One command message from the page and its one reply, as the plug-ins and
// the app's command handler see them. Plain C++: no GTK, no WebKit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace drevanto::plugins {

// A raw request body. It is read once, in chunks, so that a large file never
// has to sit in the host's memory as a whole.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills the front of `buffer`; gives 0 at the end of the body, or nothing
  // with `error` set when the body cannot be read.
  virtual std::optional<std::size_t> read(std::span<std::uint8_t> buffer, std::string& error) = 0;
};

// Header names are kept in lower case; lookups must use lower case too.
using Headers = std::map<std::string, std::string, std::less<>>;

struct CommandRequest {
  std::string name;                      // command name within its plug-in, or the app command
  nlohmann::json args;                   // JSON arguments; unused when raw_body is set
  std::unique_ptr<ByteSource> raw_body;  // set when the page sent raw bytes
  Headers headers;
  std::string window;  // label of the calling window

  bool has_raw_body() const { return raw_body != nullptr; }
  const std::string* header(std::string_view lower_name) const {
    const auto it = headers.find(lower_name);
    return it == headers.end() ? nullptr : &it->second;
  }
};

// The one reply to a command: a JSON value, or the error text the page's
// promise is rejected with.
class Reply {
 public:
  static Reply success(nlohmann::json value = nullptr) { return Reply(std::move(value), {}); }
  static Reply failure(std::string text) { return Reply(nullptr, std::move(text)); }

  bool ok() const { return !error_.has_value(); }
  const nlohmann::json& value() const { return value_; }
  const std::string& error() const { return *error_; }

 private:
  Reply(nlohmann::json value, std::optional<std::string> error)
      : value_(std::move(value)), error_(std::move(error)) {}
  nlohmann::json value_;
  std::optional<std::string> error_;
};

// A value of type T, or the error text that explains why there is none.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose, like optional
  static Result failure(std::string text) { return Result(std::move(text), 0); }

  bool ok() const { return value_.has_value(); }
  const T& value() const { return *value_; }
  T& value() { return *value_; }
  const std::string& error() const { return error_; }

 private:
  Result(std::string error, int) : error_(std::move(error)) {}
  std::optional<T> value_;
  std::string error_;
};

}  // namespace drevanto::plugins
