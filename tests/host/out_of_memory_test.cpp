// A failed allocation ends the process at once with one line giving the size.
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>

namespace {

TEST(OutOfMemoryDeathTest, PrintsTheByteCountAndAborts) {
  volatile std::size_t size = std::numeric_limits<std::ptrdiff_t>::max();
  EXPECT_DEATH(
      {
        char* memory = new char[size];
        memory[0] = 1;
      },
      "^memory allocation of 9223372036854775807 bytes failed\n$");
}

}  // namespace
