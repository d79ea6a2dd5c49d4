// Tokens that a page cannot guess. Plain C++, no GTK.
#pragma once

#include <string>

namespace drevanto::shell {

// 128 random bits from the kernel, as 32 hex digits.
std::string random_token();

}  // namespace drevanto::shell
