// Small helpers for the plug-in unit tests: requests and in-memory bodies.
#pragma once

#include <algorithm>
#include <string>
#include <utility>

#include "shell/invoke.hpp"

namespace drevanto::plugins::testing {

// A body held in memory, handed out in small pieces like a real stream.
class MemorySource final : public shell::ByteSource {
 public:
  explicit MemorySource(std::string bytes, std::size_t piece = 4096) : bytes_(std::move(bytes)), piece_(piece) {}
  std::optional<std::size_t> read(std::span<std::uint8_t> buffer, std::string&) override {
    const std::size_t count = std::min({buffer.size(), piece_, bytes_.size() - offset_});
    std::copy_n(bytes_.data() + offset_, count, buffer.data());
    offset_ += count;
    return count;
  }

 private:
  std::string bytes_;
  std::size_t piece_;
  std::size_t offset_ = 0;
};

// Gives `good` bytes, then fails with `error`.
class FailingSource final : public shell::ByteSource {
 public:
  FailingSource(std::string good, std::string error) : good_(std::move(good)), error_(std::move(error)) {}
  std::optional<std::size_t> read(std::span<std::uint8_t> buffer, std::string& error) override {
    if (!sent_) {
      sent_ = true;
      std::copy(good_.begin(), good_.end(), buffer.begin());
      return good_.size();
    }
    error = error_;
    return std::nullopt;
  }

 private:
  std::string good_;
  std::string error_;
  bool sent_ = false;
};

inline shell::InvokeRequest json_request(std::string command, nlohmann::json args) {
  shell::InvokeRequest request;
  request.command = std::move(command);
  request.body = std::move(args);
  request.caller.window = "main";
  return request;
}

inline shell::InvokeRequest raw_request(std::string command, std::string bytes,
                                        std::map<std::string, std::string, std::less<>> headers = {}) {
  shell::InvokeRequest request;
  request.command = std::move(command);
  request.body = std::make_unique<MemorySource>(std::move(bytes));
  request.headers = std::move(headers);
  request.caller.window = "main";
  return request;
}

}  // namespace drevanto::plugins::testing
