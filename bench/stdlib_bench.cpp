// Engine start time: building a runtime and loading the stdlib, which every engine does first.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "runtime/runtime.h"

using Clock = std::chrono::steady_clock;

int main() {
  constexpr int kRuns = 200;
  // Times are in ms; best starts far above any expected start time.
  double total = 0, best = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    // The timing covers building the runtime and loading the stdlib; rt is destroyed only after
    // the clock is read.
    auto rt = varneth::vm::Runtime::with_stdlib();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!rt.ok()) {
      std::printf("stdlib failed to load: %s\n", rt.error().to_string().c_str());
      return 1;
    }
    total += ms;
    best = std::min(best, ms);
  }
  auto t0 = Clock::now();
  // Each bare runtime is built and destroyed inside the timed loop, so its figure also covers
  // destruction, unlike the stdlib figures.
  for (int i = 0; i < kRuns; ++i) varneth::vm::Runtime bare;
  // Dividing the loop's total by kRuns gives a mean per runtime.
  double bare_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / kRuns;
  std::printf("engine start with stdlib: mean %.3f ms, best %.3f ms (bare runtime %.3f ms; %d runs, %zu bytes of stdlib)\n",
              total / kRuns, best, bare_ms, kRuns, varneth::vm::stdlib_source().size());
  return 0;
}
