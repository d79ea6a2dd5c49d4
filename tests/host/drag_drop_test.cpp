// Reading the dropped paths out of a drag's URI list.
#include <gtest/gtest.h>

#include "shell/drag_drop.hpp"

namespace drevanto::shell {
namespace {

TEST(DroppedPaths, KeepsLocalFilesOnly) {
  const auto paths = paths_from_uri_list(
      "# a comment\r\n"
      "file:///home/me/report%20final.pdf\r\n"
      "https://example.com/page\r\n"
      "file:///tmp/folder\r\n"
      "file:///tmp/caf%C3%A9.txt\n"
      "not a uri\r\n");
  EXPECT_EQ(paths, (std::vector<std::string>{"/home/me/report final.pdf", "/tmp/folder", "/tmp/caf\u00e9.txt"}));
  EXPECT_TRUE(paths_from_uri_list("").empty());
  EXPECT_TRUE(paths_from_uri_list("text that was dragged").empty());
}

}  // namespace
}  // namespace drevanto::shell
