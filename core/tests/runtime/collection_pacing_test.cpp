// How often the collector runs while programs build large collections or call back from natives.
#include <gtest/gtest.h>

#include <string>

#include "natives/printing.h"
#include "runtime/runtime.h"
#include "tests/runtime/stdlib_test_util.h"
#include "vm/vm.h"

namespace varneth::vm {
namespace {

class CollectionPacing : public stdlib_test::StdlibTest {
 protected:
  // Runs `text` (it must succeed) and returns how many collections ran meanwhile.
  size_t collections_during(std::string_view text, std::string_view expected) {
    const size_t before = rt().vm().heap.collections();
    auto r = rt().eval_str(text);
    EXPECT_TRUE(r.ok()) << text;
    if (r.ok()) {
      EXPECT_EQ(natives::value_to_pr_string(rt().vm(), r.value()), expected) << text;
    }
    return rt().vm().heap.collections() - before;
  }
};

#if !VARNETH_GC_STRESS
// A growing collection counts by its items, so collections get rarer as it grows: ten times the
// items take about ten times the collection work, give or take where the steps fall (counted by
// objects, each thousand steps walked the whole collection again: a hundred times the work).
TEST_F(CollectionPacing, GrowingOneCollectionStaysLinear) {
  const Heap& heap = rt().vm().heap;
  auto work_of = [&](const std::string& text, const std::string& count) {
    const size_t before = heap.total_work();
    collections_during(text, count);
    return static_cast<double>(heap.total_work() - before);
  };
  for (const char* step : {"(conj c i)", "(assoc c i i)"}) {
    auto program = [&](int n) {
      return "(count (loop [i 0 c " + std::string(step[1] == 'c' ? "[]" : "{}") + "] (if (< i " + std::to_string(n) +
             ") (recur (+ i 1) " + step + ") c)))";
    };
    const double small = work_of(program(30000), "30000");
    const double large = work_of(program(300000), "300000");
    EXPECT_GT(small, 0) << step;
    EXPECT_LT(large, 25 * small) << step;
  }
}
#endif

// Garbage made in the callbacks of natives is collected while the native runs, and the values the
// native still needs survive those collections.
TEST_F(CollectionPacing, CallbacksOfNativesCollect) {
  EXPECT_GT(collections_during("(do (dotimes [i 20000] (vec (range 10))) 1)", "1"), 0u);
  rt().vm().heap.set_min_gc_threshold(4096);
  const char* cases[][2] = {
      {"(let [v (reduce (fn [acc i] (vec (range 30)) (conj acc (str \"s\" i))) [] (range 3000))] [(count v) (nth v 2999)])",
       "[3000 \"s2999\"]"},
      {"(let [v (map (fn [x] (vec (range 30)) (str \"m\" x)) (range 3000))] [(count v) (nth v 1234)])",
       "[3000 \"m1234\"]"},
      {"(count (filter (fn [s] (vec (range 30)) (= (count s) 2)) (map str (range 3000))))", "90"},
      {"(first (sort-by (fn [x] (vec (range 30)) (str \"k\" (- 5000 x))) (range 3000)))", "2999"},
      {"(reduce (fn [acc [k v]] (vec (range 30)) (+ acc (count k))) 0 (zipmap (map str (range 2000)) (range 2000)))",
       "6890"},
      {"(reduce (fn [acc m] (vec (range 30)) (+ acc (count m))) 0 (set (map str (range 2000))))", "6890"},
      // A map's entries are made one at a time: as the first accumulator, and up to an early stop.
      {"(reduce (fn [a kv] (vec (range 30)) (+ (if (vector? a) (second a) a) (second kv))) (zipmap (map str (range 2000)) (range 2000)))",
       "1999000"},
      {"(reduce (fn [acc kv] (vec (range 30)) (if (= acc 1500) (Reduced [acc (string? (first kv))]) (+ acc 1))) 0 "
       "(zipmap (map str (range 2000)) (range 2000)))",
       "[1500 true]"},
  };
  for (const auto& c : cases) EXPECT_GT(collections_during(c[0], c[1]), 0u) << c[0];
}

}  // namespace
}  // namespace varneth::vm
