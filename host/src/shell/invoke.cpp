#include "shell/invoke.hpp"

#include <algorithm>

namespace drevanto::shell {

InvokeResponder& InvokeResponder::operator=(InvokeResponder&& other) noexcept {
  if (this != &other) {
    if (send_) send({false, nullptr, "command gave no reply"});
    send_ = std::exchange(other.send_, nullptr);
  }
  return *this;
}

InvokeResponder::~InvokeResponder() {
  if (send_) send({false, nullptr, "command gave no reply"});
}

void InvokeResponder::resolve(nlohmann::json value) { send({true, std::move(value), {}}); }

void InvokeResponder::reject(std::string error) { send({false, nullptr, std::move(error)}); }

void InvokeResponder::send(InvokeReply reply) {
  if (!send_) return;  // already answered
  auto send = std::exchange(send_, nullptr);
  try {
    send(std::move(reply));
  } catch (...) {
    // A reply that cannot be delivered has no one left to tell.
  }
}

std::optional<std::size_t> BoundedSource::read(std::span<std::uint8_t> buffer, std::string& error) {
  // One byte more than is left shows whether the body goes on past the limit.
  const auto count = source_.read(buffer.first(std::min(buffer.size(), left_ + 1)), error);
  if (!count) return count;
  if (*count > left_) {
    error = too_large_;
    return std::nullopt;
  }
  left_ -= *count;
  return count;
}

std::string invoke_command(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return percent_decode_lossy(path);
}

bool is_local_origin(std::string_view origin) { return origin == page_origin; }

}  // namespace drevanto::shell
