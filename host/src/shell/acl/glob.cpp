/*
 * Matches text against a glob compiled once by GLib, after a UTF-8 and NUL check.
 */
#include "shell/acl/glob.hpp"

#include <glib.h>

namespace drevanto::acl {

// text_ is declared before spec_, so it is built first and its buffer is what the spec compiles.
GlobPattern::GlobPattern(std::string_view pattern)
    : text_(pattern), spec_(g_pattern_spec_new(text_.c_str()), g_pattern_spec_free) {}

bool GlobPattern::matches(std::string_view text) const {
  if (!is_clean_utf8(text)) return false;
  const std::string owned(text);
  return g_pattern_spec_match(spec_.get(), owned.size(), owned.c_str(), nullptr);
}

bool is_clean_utf8(std::string_view text) {
  // With an explicit length, g_utf8_validate also refuses NUL bytes.
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

}  // namespace drevanto::acl
