#include "shell/text.hpp"

#include <glib.h>

namespace drevanto::shell {

std::string printable(std::string_view text) {
  // With an explicit length, g_utf8_validate also refuses NUL bytes.
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
  g_autofree gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  return valid;
}

}  // namespace drevanto::shell
