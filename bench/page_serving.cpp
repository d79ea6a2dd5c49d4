// Benchmark: time and peak heap of serving one request of the page scheme
// from the compiled-in asset table. Heap use is counted by wrapping malloc.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "lib/drevanto.hpp"
#include "shell/page_scheme.hpp"

extern "C" {
// glibc's own allocator entry points, so the wrappers below reach the real allocator without
// calling themselves.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {

// Counted in usable sizes, which can exceed the requested sizes.
std::atomic<long> live_bytes{0};
std::atomic<long> peak_bytes{0};

void grew(void* memory) {
  if (!memory) return;
  // Atomic += yields the new total. On failure compare_exchange_weak reloads `peak`, so the loop
  // stops once the peak is at least `now`.
  const long now = live_bytes += static_cast<long>(malloc_usable_size(memory));
  long peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

void shrinks(void* memory) {
  if (memory) live_bytes -= static_cast<long>(malloc_usable_size(memory));
}

}  // namespace

extern "C" {
void* malloc(size_t size) {
  void* memory = __libc_malloc(size);
  grew(memory);
  return memory;
}
void* calloc(size_t count, size_t size) {
  void* memory = __libc_calloc(count, size);
  grew(memory);
  return memory;
}
void* realloc(void* old, size_t size) {
  // The old block leaves the count first; if realloc returns null the old block stays live, so its
  // size is counted back.
  shrinks(old);
  void* memory = __libc_realloc(old, size);
  grew(memory ? memory : old);
  return memory;
}
void free(void* memory) {
  shrinks(memory);
  __libc_free(memory);
}
}

namespace {

using Clock = std::chrono::steady_clock;

void measure(const drevanto::shell::AssetTable& table, const char* path, int requests) {
  const std::string address = std::string(drevanto::shell::page_origin) + path;
  std::vector<double> micros;
  micros.reserve(requests);
  long peak = 0;
  std::size_t body = 0;
  for (int i = 0; i < requests; ++i) {
    const long before = live_bytes.load();
    // Starts the peak at the live count, so peak minus before is this request's growth.
    peak_bytes = before;
    const auto start = Clock::now();
    const auto response = drevanto::shell::serve_asset(table, drevanto::shell::page_origin, address);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    peak = std::max(peak, peak_bytes.load() - before);
    body = response.body.size();
  }
  std::ranges::sort(micros);
  double total = 0;
  for (double m : micros) total += m;
  // Median at index requests/2 and p95 at requests*95/100: 1900 of 2000 requests, 285 of 300.
  std::printf("| %s | %zu | %d | %.0f | %.0f | %.0f | %.1f |\n", path, body, requests, total / requests,
              micros[requests / 2], micros[requests * 95 / 100], peak / 1024.0);
}

}  // namespace

int main() {
  const drevanto::shell::AssetTable table = drevanto::generated::page_assets();
  std::printf("| request | body bytes | requests | mean us | median us | p95 us | peak heap KiB |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  measure(table, "/index.html", 2000);
  // The same file addressed with a query string.
  measure(table, "/index.html?v=0123456789abcdef", 2000);
  measure(table, "/vendor/jspdf.umd.min.js", 300);
}
