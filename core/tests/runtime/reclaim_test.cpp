// A long-lived runtime gives back what finished forms compiled once nothing refers to it, while
// everything reachable from globals and live values keeps working.
#include <gtest/gtest.h>

#include <string>

#include "natives/printing.h"
#include "runtime/runtime.h"
#include "vm/vm.h"

namespace varneth::vm {
namespace {

class RuntimeReclaim : public ::testing::Test {
 protected:
  Runtime rt;

  std::string eval(const std::string& text) {
    auto r = rt.eval_str(text);
    if (!r.ok()) return "error: " + r.error().to_string();
    return natives::value_to_pr_string(rt.vm(), r.value());
  }
  uint32_t count() const { return rt.vm().prototype_count(); }
};

// Redefining a function over and over keeps the prototype table bounded; the old closures kept in a
// global vector and in an atom still run (their slots are never reused while they live), and the
// slots freed are taken again by functions of another arity.
TEST_F(RuntimeReclaim, RedefinitionsStayBoundedAndHeldClosuresRun) {
  ASSERT_EQ(eval("(def held (atom [])) (def kept [])"), "[]");
  rt.vm().collect_garbage();
  const uint32_t base = count();
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    if (i % 2 == 0)
      ASSERT_EQ(eval("(defn f [x] (+ x " + n + "))"), "<fn>") << i;
    else
      ASSERT_EQ(eval("(defn f [x y] (+ x y " + n + "))"), "<fn>") << i;
    if (i % 500 == 0) {
      eval("(swap! held conj f)");
      eval("(def kept (conj kept (let [g f] (fn [x] (g x)))))");
    }
    if (i % 100 == 99) rt.vm().collect_garbage();
  }
  rt.vm().collect_garbage();
  EXPECT_LT(count(), base + 120);
  EXPECT_EQ(eval("(reduce (fn [acc g] (conj acc (g 1))) [] @held)"), "[1 501 1001 1501 2001 2501]");
  EXPECT_EQ(eval("(reduce (fn [acc g] (conj acc (g 1))) [] kept)"), "[1 501 1001 1501 2001 2501]");
  EXPECT_EQ(eval("(f 1 2)"), "3002");
}

// Closures made in a loop, multi-clause functions with guards, macros and functions that install
// handlers survive many collections and the reuse of freed slots by later forms.
TEST_F(RuntimeReclaim, LiveClosuresSurviveChurn) {
  ASSERT_EQ(eval("(def fs (loop [i 0 acc []] (if (< i 3000) (recur (+ i 1) (conj acc (fn [x] (+ x i)))) acc)))"
                 " (count fs)"),
            "3000");
  ASSERT_EQ(eval("(def sgns (atom []))"), "<atom>");
  ASSERT_EQ(eval("(defmacro twice [x] (list 'do x x))"), "nil");
  ASSERT_EQ(eval("(def Gen (effect (yield [x])))"
                 "(defn run-gen [] (with-handler [Gen] (do (Gen/yield 1) (Gen/yield 2) :done)"
                 "  :handle (yield [x k] (conj [x] (k nil)))))"),
            "<fn>");
  for (int i = 0; i < 400; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_EQ(eval("(defn sgn ([x :when (> x " + n + ")] [:pos " + n + "]) ([x] :other))"), "<fn>");
    if (i % 100 == 0) eval("(swap! sgns conj sgn)");
    ASSERT_EQ(eval("(let [h (fn [y] (str y " + n + "))] (h (twice " + n + ")))"), "\"" + n + n + "\"");
    if (i % 50 == 49) rt.vm().collect_garbage();
  }
  rt.vm().collect_garbage();
  EXPECT_EQ(eval("[((nth fs 0) 1) ((nth fs 2999) 1)]"), "[1 3000]");
  EXPECT_EQ(eval("(reduce (fn [acc g] (conj acc [(g 1000) (g -1)])) [] @sgns)"),
            "[[[:pos 0] :other] [[:pos 100] :other] [[:pos 200] :other] [[:pos 300] :other]]");
  EXPECT_EQ(eval("(twice (+ 1 2))"), "3");
  EXPECT_EQ(eval("(run-gen)"), "[1 [2 :done]]");
}

// Forms that allocate nothing as they run still collect the literals of those before them; a
// literal a global holds stays.
TEST_F(RuntimeReclaim, LiteralsOfFinishedFormsAreCollected) {
  ASSERT_EQ(eval("(def kept [\"kept\" #\"k+\"])"), "[\"kept\" <regex>]");
  for (const char* text : {"#\"re+\"", "\"a string\"", "[1 \"two\" #\"th+ree\"]"}) {
    const size_t before = rt.vm().heap.size();
    for (int i = 0; i < 20000; ++i) eval(text);
    EXPECT_LT(rt.vm().heap.size(), before + 10000) << text;
  }
  EXPECT_EQ(eval("(re-find (nth kept 1) (str \"kk\" (nth kept 0)))"), "\"kkk\"");
}

}  // namespace
}  // namespace varneth::vm
