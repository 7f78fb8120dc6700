// Figures for the collection natives over a million items, through the whole pipeline (read,
// compile, run with the stdlib). Prints ns per item (best of a few rounds); each case must stay
// linear in the number of items.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "runtime/runtime.h"

using namespace varneth::vm;

namespace {

constexpr size_t kItems = 1000000;

void row(Runtime& rt, const char* what, const std::string& text) {
  using clock = std::chrono::steady_clock;
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    auto t0 = clock::now();
    auto r = rt.eval_str(text);
    double ns = std::chrono::duration<double, std::nano>(clock::now() - t0).count();
    if (!r.ok()) {
      std::printf("%-44s failed: %s\n", what, r.error().to_string().c_str());
      return;
    }
    best = std::min(best, ns / static_cast<double>(kItems));
  }
  std::printf("%-44s %10.2f ns/item\n", what, best);
}

}  // namespace

int main() {
  auto made = Runtime::with_stdlib();
  if (!made.ok()) {
    std::printf("stdlib failed: %s\n", made.error().to_string().c_str());
    return 1;
  }
  Runtime rt = std::move(made).value();
  const std::string n = std::to_string(kItems);
  auto check = rt.eval_str("(def v (vec (range " + n + ")))");
  if (!check.ok()) {
    std::printf("setup failed: %s\n", check.error().to_string().c_str());
    return 1;
  }
  row(rt, "(into [] (range 1e6))", "(count (into [] (range " + n + ")))");
  row(rt, "(reduce + (range 1e6))", "(reduce + (range " + n + "))");
  row(rt, "(vec (map (fn [x] (+ x 1)) v))", "(count (vec (map (fn [x] (+ x 1)) v)))");
  row(rt, "(filter even? v)", "(count (filter even? v))");
  row(rt, "(sort (reverse v))", "(count (sort (reverse v)))");
  row(rt, "(into #{} v)", "(count (into #{} v))");
  row(rt, "(reduce conj [] v)", "(count (reduce conj [] v))");
  return 0;
}
