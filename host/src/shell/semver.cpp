/*
 * Parses "major.minor.patch" with optional "-pre" and "+build" parts. Any fault throws
 * std::invalid_argument, whose message carries the whole text.
 */
#include <charconv>
#include <stdexcept>

#include "shell/config.hpp"

namespace drevanto::shell {
namespace {

// from_chars rejects signs and values too large for 64 bits, and last != end catches trailing
// text, so "3.4" as the patch part fails.
std::uint64_t parse_number(std::string_view part, std::string_view text) {
  std::uint64_t value = 0;
  const auto* end = part.data() + part.size();
  const auto [last, error] = std::from_chars(part.data(), end, value);
  // No leading zeros, except the single digit 0.
  if (part.empty() || error != std::errc() || last != end || (part.size() > 1 && part[0] == '0')) {
    throw std::invalid_argument("invalid semantic version: " + std::string(text));
  }
  return value;
}

}  // namespace

SemVer parse_semver(std::string_view text) {
  SemVer version;
  std::string_view rest = text;
  // The build part is cut first, so in "1.2.3-rc+b-7" the build is "b-7" and the pre part is "rc".
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    version.build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (version.build.empty()) throw std::invalid_argument("invalid semantic version: " + std::string(text));
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    if (version.pre.empty()) throw std::invalid_argument("invalid semantic version: " + std::string(text));
  }
  const auto first = rest.find('.');
  const auto second = first == std::string_view::npos ? first : rest.find('.', first + 1);
  if (second == std::string_view::npos) throw std::invalid_argument("invalid semantic version: " + std::string(text));
  version.major = parse_number(rest.substr(0, first), text);
  version.minor = parse_number(rest.substr(first + 1, second - first - 1), text);
  version.patch = parse_number(rest.substr(second + 1), text);
  return version;
}

}  // namespace drevanto::shell
