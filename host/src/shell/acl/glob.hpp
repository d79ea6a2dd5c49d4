// A compiled glob pattern in which "*" matches any run of characters, "/" included,
// and "?" any one character. Shared and immutable, so copies are cheap and matching
// is safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

using GPatternSpec = struct _GPatternSpec;

namespace drevanto::acl {

class GlobPattern {
 public:
  explicit GlobPattern(std::string_view pattern);

  // Text that is not valid UTF-8 or holds a NUL byte matches nothing: the matcher
  // reads C strings, so "main\0x" would otherwise match "main".
  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }
  bool operator==(const GlobPattern& other) const { return text_ == other.text_; }

 private:
  std::string text_;
  std::shared_ptr<GPatternSpec> spec_;
};

// True for text that is valid UTF-8 and holds no NUL byte.
bool is_clean_utf8(std::string_view text);

}  // namespace drevanto::acl
