// What the invoke transport reads from a request's address and origin, without a display.
#include <gtest/gtest.h>

#include "shell/invoke.hpp"

namespace drevanto {
namespace {

// Each case maps a request path to the command it names: a leading slash is dropped, percent
// escapes are decoded, and an encoded NUL or bytes that are not valid UTF-8 become U+FFFD rather
// than failing the request; "%C3%7C" gives the replacement character followed by "|".
TEST(InvokeAddress, DecodesTheCommandIntoValidUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"/greet", "greet"},
      {"/plugin%3Adialog%7Csave", "plugin:dialog|save"},
      {"plugin%3Afs%7Cwrite_file", "plugin:fs|write_file"},
      {"/", ""},
      {"", ""},
      {"/greet%00", "greet\uFFFD"},
      {"/%00", "\uFFFD"},
      {"/gr%FFeet", "gr\uFFFDeet"},
      {"/caf%C3%A9", "caf\u00e9"},
      {"/plugin%3A%C3%7Csave", "plugin:\uFFFD|save"},
  };
  for (const auto& [path, command] : cases) EXPECT_EQ(shell::invoke_command(path), command) << path;
}

TEST(InvokeAddress, OnlyThePagesOriginExactlyIsLocal) {
  EXPECT_TRUE(shell::is_local_origin("drevanto://localhost"));
  // Each near miss must fail: the match is exact, so a suffix, a cut-short host, a port, a
  // trailing slash, a subdomain, another scheme or scheme case, "null" and an empty origin are all
  // refused.
  for (const char* other :
       {"drevanto://localhost.evil", "drevanto://localhos", "drevanto://localhost:8080", "drevanto://localhost/",
        "drevanto://evil.localhost", "Drevanto://localhost", "http://localhost", "ipc://localhost", "null", ""}) {
    EXPECT_FALSE(shell::is_local_origin(other)) << other;
  }
}

}  // namespace
}  // namespace drevanto
