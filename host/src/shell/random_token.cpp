/*
 * Makes a 32-hex-digit token from 16 random bytes read from the kernel.
 */
#include "shell/random_token.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include <glib.h>

namespace drevanto::shell {

std::string random_token() {
  std::uint8_t bytes[16];
  std::size_t filled = 0;
  // getrandom may fill fewer bytes than asked. Interrupted calls retry, and any other error ends
  // the process through g_error.
  while (filled < sizeof bytes) {
    const ssize_t count = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) g_error("cannot read random bytes: %s", g_strerror(errno));
    filled += static_cast<std::size_t>(count);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  for (const std::uint8_t byte : bytes) {
    // The high nibble comes first: byte 0xa7 gives "a7".
    token += digits[byte >> 4];
    token += digits[byte & 0xF];
  }
  return token;
}

}  // namespace drevanto::shell
