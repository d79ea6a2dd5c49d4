// The host's own part of write_file, through the plug-in's command: a 256 MB
// body streamed from memory into a file beside the target, flushed and renamed
// over it; then the same bytes as pieces of 4 and 16 MiB, one after another and
// several at a time. Prints seconds and the process's memory growth, beside `cp`
// of the same file (with and without a flush) in the same run. The page-to-disk
// road is bench/bridge_write_file.sh.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "plugins/fs.hpp"

namespace {

using drevanto::shell::InvokeRequest;
// 256 MiB of body.
constexpr std::size_t kSize = 256u * 1024 * 1024;
constexpr std::size_t kMiB = 1024 * 1024;
// Number of threads sending pieces in the parallel legs.
constexpr int kAtOnce = 4;

// Hands out a part of a buffer in 64 KiB reads, as the web view's body stream does.
class BufferSource final : public drevanto::shell::ByteSource {
 public:
  // Keeps a reference, so `bytes` must outlive the source.
  BufferSource(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t size)
      : bytes_(bytes), offset_(offset), end_(offset + size) {}
  std::optional<std::size_t> read(std::span<std::uint8_t> buffer, std::string&) override {
    // At most 64 KiB and never past the end; once the offset reaches the end each read returns 0.
    const std::size_t count = std::min({buffer.size(), std::size_t{65536}, end_ - offset_});
    std::memcpy(buffer.data(), bytes_.data() + offset_, count);
    offset_ += count;
    return count;
  }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::size_t offset_;
  std::size_t end_;
};

long status_kb(const char* field) {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  char line[256];
  long value = -1;
  while (status && std::fgets(line, sizeof line, status)) {
    // atol skips the spaces after the colon: "VmRSS:    12345 kB" gives 12345; a field that is
    // missing, or a file that does not open, gives -1.
    if (std::strncmp(line, field, std::strlen(field)) == 0) value = std::atol(line + std::strlen(field) + 1);
  }
  if (status) std::fclose(status);
  return value;
}

// Times `work`; prints the seconds and the peak resident growth over the start,
// or the peak resident size of the command that /usr/bin/time wrote to `child_peak`.
void measure(const char* leg, const std::function<bool()>& work, const std::string& child_peak = "") {
  // Writing "5" to clear_refs resets the peak resident size (VmHWM) to the current one, so the
  // peak read afterwards belongs to this leg.
  if (std::FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", refs);
    std::fclose(refs);
  }
  const long before = status_kb("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  const bool ok = work();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!child_peak.empty()) {
    long peak = -1;
    if (std::FILE* figures = std::fopen(child_peak.c_str(), "r")) {
      // /usr/bin/time's %M is the child's peak resident size in KiB.
      if (std::fscanf(figures, "%ld", &peak) != 1) peak = -1;
      std::fclose(figures);
    }
    std::printf("%-44s %7.3f s  peak resident %6ld KiB%s\n", leg, took.count(), peak, ok ? "" : "  FAILED");
  } else {
    // Growth is the peak after the work minus the resident size before it.
    std::printf("%-44s %7.3f s  memory growth %6ld KiB%s\n", leg, took.count(), status_kb("VmHWM") - before,
                ok ? "" : "  FAILED");
  }
}

class Bench {
 public:
  Bench(const std::vector<std::uint8_t>& bytes, std::string target) : bytes_(bytes), target_(std::move(target)) {
    // Lets the file access cover the target. access_ and writes_ are declared before commands_, so
    // both exist when fs_commands receives them.
    access_.scope.allow_file(target_);
  }

  bool whole() {
    // One request whose body covers the whole buffer.
    auto request = request_with({{"path", path_header()}, {"options", "{}"}}, 0, bytes_.size());
    return run(request).ok;
  }

  bool pieces(std::size_t piece, int at_once) {
    // The begin request has an empty body; its reply's value is the token that names the write in
    // later pieces.
    auto begin = request_with({{"path", path_header()}, {"options", "{}"}, {"write-piece", "begin"}}, 0, 0);
    const auto begun = run(begin);
    if (!begun.ok) return false;
    const std::string token = begun.value.get<std::string>();
    std::atomic<std::size_t> next{0};
    std::atomic<bool> ok{true};
    const auto sender = [&] {
      // fetch_add gives each thread its own offset: 16 MiB pieces of 256 MiB are offsets 0 to 240
      // MiB, and each thread stops at the first offset at or past the end.
      for (std::size_t offset; (offset = next.fetch_add(piece)) < bytes_.size();) {
        // The last piece is cut to the bytes left.
        const std::size_t size = std::min(piece, bytes_.size() - offset);
        auto request = request_with({{"write-id", token}, {"write-offset", std::to_string(offset)}}, offset, size);
        if (!run(request).ok) ok = false;
      }
    };
    std::vector<std::thread> senders;
    for (int i = 0; i < at_once; ++i) senders.emplace_back(sender);
    for (auto& thread : senders) thread.join();
    auto end = request_with(
        {{"write-id", token}, {"write-piece", "end"}, {"write-size", std::to_string(bytes_.size())}}, 0, 0);
    // The end request is sent even after a failed piece; the leg passes only if every reply
    // succeeded.
    return run(end).ok && ok;
  }

 private:
  std::string path_header() const {
    std::string encoded;
    for (const unsigned char c : target_) {
      char escape[4];
      // Every byte that is not a letter or digit becomes %XX: "/" is %2F and a space %20; escape
      // fits "%XX" and its terminator.
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      encoded += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(escape);
    }
    return encoded;
  }
  InvokeRequest request_with(std::map<std::string, std::string, std::less<>> headers, std::size_t offset,
                             std::size_t size) const {
    InvokeRequest request;
    request.command = "plugin:fs|write_file";
    request.headers = std::move(headers);
    request.body = std::make_unique<BufferSource>(bytes_, offset, size);
    return request;
  }
  drevanto::shell::InvokeReply run(InvokeRequest& request) {
    // at throws if the command table has no write_file.
    auto reply = commands_.at("write_file")(request);
    if (!reply.ok) std::fprintf(stderr, "%s\n", reply.error.c_str());
    return reply;
  }

  const std::vector<std::uint8_t>& bytes_;
  const std::string target_;
  drevanto::plugins::FsAccess access_;
  drevanto::plugins::FileWrites writes_;
  drevanto::plugins::BlockingCommands commands_ = drevanto::plugins::fs_commands(access_, writes_);
};

// True only when the command exits with status 0.
bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace

int main() {
  std::vector<std::uint8_t> bytes(kSize);
  // Fixed seed, so every run writes the same bytes; kSize is a multiple of 8, so the eight-byte
  // draws fill it exactly.
  std::mt19937_64 random(1);
  for (std::size_t i = 0; i < kSize; i += 8) {
    const auto value = random();
    std::memcpy(bytes.data() + i, &value, 8);
  }
  char pattern[] = "/var/tmp/drevanto-write-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);
  // The space in the name makes the path header go through percent-encoding.
  const std::string target = (dir / "bench body.vault").string();
  Bench bench(bytes, target);

  measure("one body, new file", [&] { return bench.whole(); });
  // The second run writes over the file the first one made.
  measure("one body, replacing", [&] { return bench.whole(); });
  for (const std::size_t piece : {4 * kMiB, 16 * kMiB}) {
    for (const int at_once : {1, kAtOnce}) {
      char leg[64];
      std::snprintf(leg, sizeof leg, "%zu MiB pieces, %s, replacing", piece / kMiB,
                    at_once == 1 ? "in sequence" : "4 at a time");
      measure(leg, [&] { return bench.pieces(piece, at_once); });
    }
  }
  // Single quotes keep the path's space from splitting the shell command.
  const std::string quoted = "'" + target + "'";
  const std::string copy = "'" + (dir / "copy.vault").string() + "'";
  const std::string peak = (dir / "cp peak").string();
  const auto cp = [&](std::string extra) {
    // `extra` is captured by value because the returned work outlives this call; peak, quoted and
    // copy live on in main.
    return [&, extra] { return shell("/usr/bin/time -f %M -o '" + peak + "' cp " + quoted + " " + copy + extra); };
  };
  measure("cp, new file", cp(""), peak);
  measure("cp, replacing", cp(""), peak);
  measure("cp + sync of the file, replacing", cp(" && sync " + copy), peak);
  std::filesystem::remove_all(dir);
  return 0;
}
