// Measures building the permission context (catalogue, grants, authority) and the cost
// of one command check. Prints one line per figure.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "shell/acl/authority.hpp"

namespace {

using namespace drevanto::acl;
using Clock = std::chrono::steady_clock;

// Answers every plugin as present except "tray", and every command of every plugin as present, so
// a check fails only on the grants in the authority.
class Registered : public PluginDirectory {
 public:
  bool has_plugin(std::string_view plugin) const override { return plugin != "tray"; }
  bool has_command(std::string_view, std::string_view) const override { return true; }
};

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void bench_build() {
  // uordblks is the heap bytes in use; the difference taken while `kept` is still alive is what
  // one built authority holds.
  const auto before = mallinfo2().uordblks;
  auto kept = build_permission_authority();
  const auto held = mallinfo2().uordblks - before;

  std::vector<double> runs;
  for (int i = 0; i < 200; ++i) {
    const auto start = Clock::now();
    // Each authority is destroyed at the end of its iteration, after its time is recorded, so only
    // construction is timed.
    auto authority = build_permission_authority();
    runs.push_back(micros_since(start));
  }
  std::sort(runs.begin(), runs.end());
  // With 200 sorted runs the median is runs[100], the upper of the two middle values.
  std::printf("context build: median %.3f ms, fastest %.3f ms, slowest %.3f ms (200 runs)\n",
              runs[runs.size() / 2] / 1000, runs.front() / 1000, runs.back() / 1000);
  std::printf("context memory: %.1f KiB held on the heap\n", static_cast<double>(held) / 1024);
}

void bench_check(const PermissionAuthority& authority, const char* label, std::string_view text) {
  const Registered plugins;
  const Caller caller{"main", "main", true, "drevanto://localhost/"};
  constexpr int kCalls = 1'000'000;
  std::size_t refused = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    // A call counts as refused when its result carries an error.
    refused += check_command(authority, text, caller, plugins).error.has_value();
  }
  const auto total = micros_since(start);
  // Total microseconds times 1000 over the call count gives nanoseconds: 50000 us over 1,000,000
  // calls is 50.0 ns per call.
  std::printf("check %-28s %.1f ns per call (%d calls, %zu refused)\n", label, total * 1000 / kCalls, kCalls, refused);
}

}  // namespace

int main() {
  bench_build();
  // One authority shared by the three checks, separate from the ones built and dropped in
  // bench_build.
  const auto authority = build_permission_authority();
  bench_check(*authority, "granted (dialog save):", "plugin:dialog|save");
  bench_check(*authority, "not granted (fs remove):", "plugin:fs|remove");
  bench_check(*authority, "own command (greet):", "greet");
  return 0;
}
