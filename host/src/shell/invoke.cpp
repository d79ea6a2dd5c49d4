#include "shell/invoke.hpp"

#include <algorithm>

namespace drevanto::shell {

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
