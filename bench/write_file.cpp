// The host's own part of write_file: a 256 MB body streamed from memory into
// a file beside the target, then renamed over it. Prints seconds and the
// process's memory growth; compare with `cp` in bench/bridge_write_file.sh.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "plugins/fs.hpp"

namespace {

// Hands out a buffer in 64 KiB pieces, as the web view's body stream does.
class BufferSource final : public drevanto::shell::ByteSource {
 public:
  explicit BufferSource(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  std::optional<std::size_t> read(std::span<std::uint8_t> buffer, std::string&) override {
    const std::size_t count = std::min({buffer.size(), std::size_t{65536}, bytes_.size() - offset_});
    std::memcpy(buffer.data(), bytes_.data() + offset_, count);
    offset_ += count;
    return count;
  }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::size_t offset_ = 0;
};

long status_kb(const char* field) {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  char line[256];
  long value = -1;
  while (status && std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, field, std::strlen(field)) == 0) value = std::atol(line + std::strlen(field) + 1);
  }
  if (status) std::fclose(status);
  return value;
}

}  // namespace

int main() {
  constexpr std::size_t size = 256u * 1024 * 1024;
  std::vector<std::uint8_t> bytes(size);
  std::mt19937_64 random(1);
  for (std::size_t i = 0; i < size; i += 8) {
    const auto value = random();
    std::memcpy(bytes.data() + i, &value, 8);
  }
  char pattern[] = "/var/tmp/drevanto-write-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);
  const std::string target = (dir / "bench body.vault").string();

  for (const char* round : {"new file", "replacing"}) {
    if (std::FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", refs);
      std::fclose(refs);
    }
    const long before = status_kb("VmRSS");
    BufferSource body(bytes);
    const auto start = std::chrono::steady_clock::now();
    const auto error = drevanto::plugins::write_file_replacing(target, target, body);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (error) {
      std::fprintf(stderr, "%s\n", error->c_str());
      return 1;
    }
    std::printf("write_file_replacing 256 MB (%s): %.3f s, memory growth %ld KiB\n", round, took.count(),
                status_kb("VmHWM") - before);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
