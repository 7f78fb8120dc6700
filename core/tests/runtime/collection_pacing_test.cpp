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
  // identity reads the collection, so each step makes a new version (one held by nobody else would
  // be changed in place, leaving nothing to collect).
  for (const char* step : {"(conj (identity c) i)", "(assoc (identity c) i i)"}) {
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

// Clauses waiting on their continuations are roots a full collection walks, however few objects
// they hold: the next full collection waits for an allocation of their size, so a program that
// makes garbage under thousands of them does not walk them all every few young collections.
TEST_F(CollectionPacing, WaitingClausesSpaceTheFullCollections) {
  ASSERT_TRUE(rt().define_fn("full-threshold", make_dynamic_native([this](NativeContext&, std::span<const VMValue>) {
                    return Result<VMValue>(VMValue::integer(static_cast<int64_t>(rt().vm().heap.full_threshold())));
                  })).ok());
  const int waiting = 50000;
  const std::string text = "(do (def G (effect (yield [x]))) (with-handler [G] (do (dotimes [i " + std::to_string(waiting) +
                           "] (G/yield 0)) (dotimes [i 3000] (vec (range 100))) (full-threshold))"
                           " :handle (yield [x k] (+ x (k nil)))))";
  auto r = rt().eval_str(text);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.value().is_int());
  EXPECT_GE(static_cast<size_t>(r.value().int_val()), waiting * sizeof(VMValue));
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
      // reduce-kv hands each key and value over straight from the map, and its accumulator may change in place.
      {"(reduce-kv (fn [acc k v] (vec (range 30)) (+ acc (count k) v)) 0 (zipmap (map str (range 2000)) (range 2000)))",
       "2005890"},
      {"(count (reduce-kv (fn [acc k v] (vec (range 30)) (assoc acc v k)) {} (zipmap (map str (range 2000)) (range 2000))))",
       "2000"},
  };
  for (const auto& c : cases) EXPECT_GT(collections_during(c[0], c[1]), 0u) << c[0];
}

// Young collections walk what was made lately; what old objects come to hold survives them: new
// keys and values in the old parts of a map or set grown by persistent edits, what an atom is
// given, and the values of computations suspended in continuations.
TEST_F(CollectionPacing, YoungCollectionsKeepWhatOldObjectsHold) {
  rt().vm().heap.set_min_gc_threshold(4096);
  const char* churn = "(dotimes [i 20000] (vec (range 10)))";
  const char* steps[][2] = {
      {"(do (def big (reduce (fn [m i] (assoc m (str \"k\" i) (str \"v\" i))) {} (range 20000))) nil)", "nil"},
      {"(dotimes [i 20000] (vec (range 10)))", "nil"},
      {"(do (def big2 (reduce (fn [m i] (assoc m (str \"k\" i) (str \"w\" i))) big (range 0 30000 7))) nil)", "nil"},
      {"(dotimes [i 20000] (vec (range 10)))", "nil"},
      {"[(get big2 \"k7\") (get big2 \"k8\") (get big2 \"k29995\") (get big \"k7\") (count big2) (count big)]",
       "[\"w7\" \"v8\" \"w29995\" \"v7\" 21428 20000]"},
      {"(do (def nested (reduce (fn [m i] (assoc-in m [(str \"a\" (mod i 50)) (str \"b\" i)] (str \"c\" i))) {} "
       "(range 10000))) nil)", "nil"},
      {"(dotimes [i 20000] (vec (range 10)))", "nil"},
      {"[(count nested) (count (get nested \"a7\")) (get-in nested [\"a7\" \"b1007\"])]", "[50 200 \"c1007\"]"},
      {"(do (def s (set (map str (range 10000)))) nil)", "nil"},
      {"(dotimes [i 20000] (vec (range 10)))", "nil"},
      {"(do (def s2 (reduce conj s (map (fn [i] (str \"n\" i)) (range 5000)))) nil)", "nil"},
      {"(dotimes [i 20000] (vec (range 10)))", "nil"},
      {"[(count s2) (contains? s2 \"n4999\") (contains? s2 \"9999\") (contains? s \"n1\")]", "[15000 true true false]"},
      {"(do (def a (atom {})) nil)", "nil"},
      {"(dotimes [i 20000] (vec (range 10)))", "nil"},
      {"(dotimes [i 5000] (swap! a assoc (str \"a\" i) [(str \"b\" i)]) (vec (range 20)))", "nil"},
      {"[(count @a) (get @a \"a4321\")]", "[5000 [\"b4321\"]]"},
      {"(do (reset! a [(str \"z\" 1)]) (dotimes [i 20000] (vec (range 10))) @a)", "[\"z1\"]"},
      {"(do (def Gen (effect (yield [x]))) nil)", "nil"},
      {"(with-handler [Gen] (do (dotimes [i 300] (Gen/yield (str \"y\" i)) (vec (range 200))) 0) "
       ":handle (yield [x k] (vec (range 3000)) (vec (range 3000)) (let [y (str x \"!\") r (k nil)] (+ r (count y)))))",
       "1390"},
  };
  for (const auto& s : steps) collections_during(s[0], s[1]);
  EXPECT_GT(collections_during(churn, "nil"), 0u);
}

}  // namespace
}  // namespace varneth::vm
