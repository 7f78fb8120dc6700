// Optics: reading and updating nested data through paths, per focus, through the Runtime.
#include <chrono>
#include <cstdio>
#include <string>

#include "runtime/runtime.h"
#include "natives/printing.h"
#include "vm/vm.h"

using namespace varneth;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Prints the failing source with its error and reports whether evaluation succeeded.
bool eval(vm::Runtime& rt, const std::string& src) {
  auto r = rt.eval_str(src);
  if (!r.ok()) std::printf("  failed: %s: %s\n", src.c_str(), r.error().to_string().c_str());
  return r.ok();
}

// Runs `src` `rounds` times and prints the time per focus (`foci` foci per run).
void run(vm::Runtime& rt, const char* label, const std::string& src, int rounds, double foci) {
  // The first evaluation is outside the timing, so a case whose source fails prints its error once
  // and is skipped before anything is timed.
  if (!eval(rt, src)) return;
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i)
    if (!eval(rt, src)) return;
  double s = seconds_since(t0);
  // With 10 rounds over 100000 foci, for example, the total seconds are scaled by 1e9 and divided
  // by 1e6.
  std::printf("%-44s %8.1f ns/focus  (%.3f s for %d runs)\n", label, s * 1e9 / (rounds * foci), s, rounds);
}

}  // namespace

int main() {
  vm::Runtime rt;
  // Unbuffered output lets each case's line appear as soon as that case ends.
  setvbuf(stdout, nullptr, _IONBF, 0);
  const int n = 100000;
  if (!eval(rt, "(def inc (fn [x] (+ x 1)))")) return 1;
  // Builds n maps in a vector, map i being {:id i :tags [i] :n {:v i}}.
  if (!eval(rt, "(def data (loop [i 0 acc []] (if (< i " + std::to_string(n) +
                    ") (recur (+ i 1) (conj acc {:id i :tags [i] :n {:v i}})) acc)))"))
    return 1;
  std::printf("optics over %d maps of {:id :tags :n {:v}}\n", n);
  // The (do ... nil) makes the evaluation's value nil instead of the collection the optic
  // produced.
  run(rt, "view-all [each :n :v]", "(do (view-all [each :n :v] data) nil)", 10, n);
  run(rt, "view-all path /*/n/v", "(do (view-all #x\"/*/n/v\" data) nil)", 10, n);
  run(rt, "over [each :n :v] inc (callback)", "(do (over [each :n :v] inc data) nil)", 10, n);
  run(rt, "sett [each :id] 0", "(do (sett [each :id] 0 data) nil)", 10, n);
  // The deep cases divide by 6.0 * n foci, six per map, instead of n.
  run(rt, "over [deep (_when number?)] inc", "(do (over [deep (_when number?)] inc data) nil)", 3, 6.0 * n);
  run(rt, "over [deep :v] inc (type errors passed over)", "(do (over [deep :v] inc data) nil)", 3, 6.0 * n);
  run(rt, "view-all deep", "(do (view-all deep data) nil)", 3, 6.0 * n);
  run(rt, "view first [deep :id] match near the end", "(do (view (_first [deep (_when (fn [m] (= (:id m) 99999)))]) data) nil)",
      3, 6.0 * n);
  // Many rounds over one focus time a single path into element 500.
  run(rt, "view [500 :n :v] (one focus)", "(view [500 :n :v] data)", 100000, 1);
  run(rt, "over [500 :n :v] inc (one focus)", "(do (over [500 :n :v] inc data) nil)", 100000, 1);
  return 0;
}
