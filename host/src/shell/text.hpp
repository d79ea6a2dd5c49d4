// Outside text made fit to travel in an error message. Plain C++ over GLib, so
// that the permission model and the shell core share it.
#pragma once

#include <string>
#include <string_view>

namespace drevanto::shell {

// The text, with every invalid UTF-8 sequence and NUL byte replaced by U+FFFD,
// for error messages that must travel as JSON strings.
std::string printable(std::string_view text);

}  // namespace drevanto::shell
