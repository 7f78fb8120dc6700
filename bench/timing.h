// Timing shared by the benchmark programs.
#pragma once
#include <algorithm>
#include <chrono>

namespace bench {

// Best of five timings of f(), in seconds.
template <class F>
double best_seconds(F&& f) {
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace bench
