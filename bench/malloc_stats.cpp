// Preloaded into the host by the soak (LD_PRELOAD) to log what the C allocator
// holds: every DREVANTO_MALLOC_STATS_SECONDS (30 by default) a line of
// "seconds rss_kb arenas heap_kb mmapped_kb in_use_kb free_kb" is appended to the
// file DREVANTO_MALLOC_STATS names. DREVANTO_MALLOC_TRIM_AFTER=SECONDS gives the
// allocator's free pages back once at that time (malloc_trim) and logs
// "trim rss_before_kb rss_after_kb". Bench only: never linked
// into the host.
#include <errno.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

long rss_kb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The number of arenas, from malloc_info's XML (one <heap nr=...> each).
int arena_count() {
  char* text = nullptr;
  std::size_t length = 0;
  FILE* out = open_memstream(&text, &length);
  if (!out) return -1;
  malloc_info(0, out);
  std::fclose(out);
  int count = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")); ++at) ++count;
  std::free(text);
  return count;
}

void sample(const std::string& log, long trim_after, int seconds) {
  const auto started = std::chrono::steady_clock::now();
  bool trimmed = false;
  for (;;) {
    const struct mallinfo2 info = mallinfo2();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    {
      std::ofstream out(log, std::ios::app);
      out << elapsed << ' ' << rss_kb() << ' ' << arena_count() << ' ' << info.arena / 1024 << ' ' << info.hblkhd / 1024
          << ' ' << info.uordblks / 1024 << ' ' << info.fordblks / 1024 << '\n';
    }
    for (int i = 0; i < seconds * 10; ++i) {
      const auto now =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
      if (!trimmed && trim_after > 0 && now >= trim_after) {
        trimmed = true;
        const long before = rss_kb();
        malloc_trim(0);
        std::ofstream(log, std::ios::app) << "trim " << before << ' ' << rss_kb() << '\n';
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

[[gnu::constructor]] void start() {
  const char* log = std::getenv("DREVANTO_MALLOC_STATS");
  // Only the host: not the shell, the display, the driver or the engine's processes.
  if (!log || !std::strstr(program_invocation_short_name, "drevanto")) return;
  const char* seconds = std::getenv("DREVANTO_MALLOC_STATS_SECONDS");
  const char* trim_after = std::getenv("DREVANTO_MALLOC_TRIM_AFTER");
  unsetenv("LD_PRELOAD");
  unsetenv("DREVANTO_MALLOC_STATS");
  std::thread(sample, std::string(log), trim_after ? std::atol(trim_after) : 0L, seconds ? std::atoi(seconds) : 30)
      .detach();
}

}  // namespace
