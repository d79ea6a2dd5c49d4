// Small helpers for the plug-in unit tests: requests, in-memory bodies and
// private folders.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

inline std::string pattern_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return bytes;
}

// Percent-encodes every byte but the unreserved ones, as the page does.
inline std::string encode_path(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::string_view("-_.!~*'()").find(c) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "drevanto-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  // The names in the folder (or in a folder below it), sorted, to catch stray temporary files.
  std::vector<std::string> entries(const std::filesystem::path& below = {}) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_ / below)) {
      names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::filesystem::path path_;
};

// While it lives, this process writes no file past `bytes`: a write there fails part-way,
// like one onto a full disk, with EFBIG rather than a SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : old_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    getrlimit(RLIMIT_FSIZE, &old_limit_);
    struct rlimit small = old_limit_;
    small.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &small);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_limit_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit old_limit_ {};
  void (*old_handler_)(int);
};

}  // namespace drevanto::plugins::testing
