// The content types of the page scheme by file extension. The table is
// generated from the same script as the page's asset list, which the
// page-test server reads too, so both serve a key with the same type.
#pragma once

#include <span>
#include <string_view>

namespace drevanto::shell {

struct ExtensionType {
  std::string_view extension;  // without the dot
  std::string_view type;
};

std::span<const ExtensionType> content_types_by_extension();

// The type of any extension outside the table, and of a path with none.
std::string_view other_content_type();

}  // namespace drevanto::shell
