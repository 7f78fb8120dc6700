// Values that programs still hold survive every collection: those an atom was given, those a loop
// or a fold added to the map, set or vector it updates in place, at every age of the holder. Each
// program runs with young collections frequent and the collector checking its invariants at each
// (Heap::verify), so a holder that turns old without being walked is reported where it happens.
#include <gtest/gtest.h>

#include <string>

#include "natives/printing.h"
#include "runtime/runtime.h"
#include "vm/vm.h"

namespace varneth::vm {
namespace {

struct HeldCase {
  const char* text;
  const char* expected;
};

// Runs each case in a fresh runtime whose collections come every `floor` units of work.
void run_held(std::initializer_list<HeldCase> cases, size_t floor) {
  for (const HeldCase& c : cases) {
    auto made = Runtime::with_stdlib();
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    Runtime rt = std::move(made).value();
    rt.vm().heap.set_verification(Heap::Verify::Every);
    rt.vm().heap.set_min_gc_threshold(floor);
    auto r = rt.eval_str(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(natives::value_to_pr_string(rt.vm(), r.value()), c.expected) << c.text;
  }
}

// Churn between the steps: enough allocation for several young collections.
#define CHURN(n) "(dotimes [j " #n "] (set (range 50)))"

const std::initializer_list<HeldCase> kHeld = {
    // An atom set after it survived one collection, then held through several more.
    {"(def a (atom nil)) " CHURN(20) " (reset! a [[1]]) " CHURN(40) " (pr-str @a)", "\"[[1]]\""},
    {"(def a (atom [])) (dotimes [i 30] (swap! a conj [i]) " CHURN(3) ") (= @a (mapv vector (range 30)))", "true"},
    {"(def a (atom {})) (dotimes [i 30] (swap! a assoc i #{[i]}) " CHURN(3) ")"
     " (count (filter (fn [k] (not= (get @a k) #{[k]})) (range 30)))",
     "0"},
    // An atom's map and vector of numbers, changed in place as they age, later given objects.
    {"(def a (atom {})) (def v (atom (vec (repeat 8 0)))) (dotimes [i 40] (swap! a assoc i i) (swap! v assoc (rem i 8) i) "
     CHURN(3) ") (dotimes [i 40] (swap! a assoc i [i]) (swap! v assoc (rem i 8) (str i)) " CHURN(3) ")"
     " [(count (filter (fn [k] (not= (get @a k) [k])) (range 40))) @v]",
     "[0 [\"32\" \"33\" \"34\" \"35\" \"36\" \"37\" \"38\" \"39\"]]"},
    // Atoms holding atoms, and a set of atoms grown in a loop.
    {"(def s (loop [s #{} i 0] (if (< i 40) (recur (conj s (atom [i])) (inc i)) s))) " CHURN(100)
     " (reduce (fn [acc a] (+ acc (first @a))) 0 s)",
     "780"},
    {"(def a (atom (atom nil))) " CHURN(10) " (reset! @a [:x]) " CHURN(40) " @@a", "[:x]"},
    // A map built by a loop, updated in place.
    {"(def m (loop [m {} i 0] (if (< i 200) (recur (assoc m i [[i]]) (inc i)) m))) " CHURN(300)
     " (count (filter (fn [k] (not= (get m k) [[k]])) (range 200)))",
     "0"},
    // A vector and a set built by folds.
    {"(def v (reduce (fn [v i] (conj v [i (str i)])) [] (range 300))) " CHURN(300)
     " (count (filter (fn [k] (not= (nth v k) [k (str k)])) (range 300)))",
     "0"},
    {"(def s (reduce (fn [s i] (conj s [i])) #{} (range 300))) " CHURN(300)
     " (count (filter (fn [k] (not (contains? s [k]))) (range 300)))",
     "0"},
    // Nested vectors grown by loops inside loops, a map of numbers that later holds strings.
    {"(def v (loop [v [] i 0] (if (< i 50) (recur (conj v (loop [w [] j 0] (if (< j 5) (recur (conj w [i j]) (inc j)) w)))"
     " (inc i)) v))) " CHURN(200) " (= v (mapv (fn [i] (mapv (fn [j] [i j]) (range 5))) (range 50)))",
     "true"},
    {"(def m (loop [m {} i 0] (if (< i 100) (recur (assoc m i i) (inc i)) m))) " CHURN(50)
     " (def m2 (loop [m m i 0] (if (< i 100) (recur (assoc m i (str \"s\" i)) (inc i)) m))) " CHURN(200)
     " (count (filter (fn [k] (not= (get m2 k) (str \"s\" k))) (range 100)))",
     "0"},
    // Equal short pieces of one split or re-seq share one string (the canonical one, when there
    // is one): pieces that died are made anew, pieces held stay the keys later pieces find.
    {"(defn words [n k] (join \" \" (map (fn [i] (str \"w\" (mod i k))) (range n)))) "
     "(dotimes [i 30] (split (words 400 (+ 3 i)) \" \") " CHURN(2) ") "
     "(def ws (split (words 600 5) \" \")) " CHURN(100)
     " (def f (reduce (fn [m w] (assoc m w (inc (get m w 0)))) {} (concat ws (re-seq #\"\\w+\" (words 500 7))))) "
     CHURN(100) " [(count ws) (nth ws 598) (get f \"w1\") (get f \"w6\") (count f)]",
     "[600 \"w3\" 192 71 7]"},
};

// Continuations that turned old before their clause gave them young values: the frames and
// values a resume takes off the stacks, and a continuation queued on a handler that waits inside
// another continuation's clause.
#define EFFECTS "(def A (effect (a [v]))) (def B (effect (b [v]))) "
const std::initializer_list<HeldCase> kHeldByContinuations = {
    {EFFECTS "(with-handler [A] (do (A/a 1) " CHURN(60) " [:body])"
             " :handle (a [v k] " CHURN(20) " (let [x [[v] (str \"x\" v)]] (let [r (k nil)] [x r]))))",
     "[[[1] \"x1\"] [:body]]"},
    // A generator whose clause makes its value after the continuation aged, many clauses queued.
    {EFFECTS "(defn produce [n] (loop [i 0] (when (< i n) (A/a i) " CHURN(2) " (recur (inc i)))) [])"
             " (def r (with-handler [A] (produce 30) :handle (a [v k] " CHURN(3) " (let [w [v (str v)]] (conj (k nil) w)))))"
             " (= r (mapv (fn [i] [i (str i)]) (reverse (range 30))))",
     "true"},
    // The clause of A installs B around its resume; B's clause then resumes from inside that
    // waiting clause, queuing a new continuation on the handler held there.
    {EFFECTS "(with-handler [A] (do (A/a 1) " CHURN(30) " (B/b 2) " CHURN(60) " [:end])"
             " :handle (a [v k] " CHURN(20) " (let [x [v]] (with-handler [B] (let [r (k nil)] [x r])"
             " :handle (b [w k2] (let [y [w (str w)]] [y (k2 nil)]))))))",
     "[[2 \"2\"] [[1] [:end]]]"},
};

TEST(HeldValues, SurviveFrequentYoungCollections) {
  run_held(kHeld, 4096);
  run_held(kHeldByContinuations, 4096);
}

TEST(HeldValues, SurviveCollectionsAtEveryAllocationPoint) {
  run_held(kHeld, 0);
  run_held(kHeldByContinuations, 0);
}

}  // namespace
}  // namespace varneth::vm
