// JSON that comes from the page (invoke payloads, request headers), read
// within bounds, and the cut of any outside text that an error echoes.
// Plain C++, no GTK.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace drevanto::shell {

// Arrays and objects nest at most this deep in any JSON the host takes. The
// page's own payloads nest a few levels; the library copies, compares and
// prints values recursively, so an unbounded depth would run a thread out of
// stack wherever a value is copied or printed.
inline constexpr std::size_t max_json_depth = 512;

// What parsing gave: the value, or nothing with the reason.
struct BoundedJson {
  std::optional<nlohmann::json> value;
  bool too_deep = false;  // else, without a value, the text is not JSON
};

// Parses `text`, stopping at the first level past max_json_depth.
BoundedJson parse_bounded_json(std::string_view text);

// "<what> nests arrays and objects deeper than 512 levels".
std::string too_deep_text(std::string_view what);

// At most this many bytes of an outside text go into an error text.
inline constexpr std::size_t max_echo_bytes = 200;

// `text` made valid UTF-8 and cut to max_echo_bytes at a character boundary,
// with "..." where it was cut.
std::string echo_excerpt(std::string_view text);

}  // namespace drevanto::shell
