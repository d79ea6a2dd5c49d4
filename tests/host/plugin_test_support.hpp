// Small helpers for the plug-in unit tests: requests, in-memory bodies and a
// recording scope.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "plugins/command.hpp"
#include "plugins/scope.hpp"

namespace drevanto::plugins::testing {

// A body held in memory, handed out in small pieces like a real stream.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string bytes, std::size_t piece = 4096)
      : bytes_(std::move(bytes)), piece_(piece) {}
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
class FailingSource final : public ByteSource {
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

inline CommandRequest json_request(std::string name, nlohmann::json args) {
  CommandRequest request;
  request.name = std::move(name);
  request.args = std::move(args);
  request.window = "main";
  return request;
}

inline CommandRequest raw_request(std::string name, std::string bytes, Headers headers = {}) {
  CommandRequest request;
  request.name = std::move(name);
  request.raw_body = std::make_unique<MemorySource>(std::move(bytes));
  request.headers = std::move(headers);
  request.window = "main";
  return request;
}

// Admits exactly the files and folders it was given.
class RecordingScope final : public PathScope {
 public:
  void allow_file(const std::string& path) override { files.insert(path); }
  void allow_directory(const std::string& path, bool recursive) override {
    directories.emplace_back(path, recursive);
  }
  std::optional<std::string> check(const std::string& path) const override {
    if (files.contains(path)) return std::nullopt;
    for (const auto& [dir, recursive] : directories) {
      if (path.starts_with(dir + "/") &&
          (recursive || path.find('/', dir.size() + 1) == std::string::npos)) {
        return std::nullopt;
      }
    }
    return "forbidden path: " + path;
  }

  std::set<std::string> files;
  std::vector<std::pair<std::string, bool>> directories;
};

}  // namespace drevanto::plugins::testing
