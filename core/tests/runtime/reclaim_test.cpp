// A long-lived runtime gives back what finished forms compiled once nothing refers to it, while
// everything reachable from globals and live values keeps working.
#include <gtest/gtest.h>

#include <iterator>
#include <span>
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

// A host that defines its function again before each run goes on for good: the numbers of host
// functions no value names any more are given out again, and each value that alone holds an old
// one (a global, a captured value, an atom, a vector, maps and sets however built, an instance's
// field) still calls it.
TEST_F(RuntimeReclaim, HostFunctionNumbersAreGivenOutAgain) {
  auto giving = [](int64_t n) {
    return make_dynamic_native(
        [n](NativeContext&, std::span<const VMValue>) -> Result<VMValue> { return VMValue::integer(n); });
  };
  struct Holder {
    const char* keep;  // run once f gives the holder's number
    const char* call;
  };
  const Holder holders[] = {
      {"(def old f)", "(old)"},
      {"(def in-fn (let [g f] (fn [] (g))))", "(in-fn)"},
      {"(def in-atom (atom f))", "(@in-atom)"},
      {"(def in-vec [f f])", "((first in-vec))"},
      {"(def in-map (assoc {} :g f))", "((:g in-map))"},
      {"(def in-literal {:g f})", "((:g in-literal))"},
      {"(def in-set (conj #{} f))", "(reduce (fn [_ g] (g)) 0 in-set)"},
      {"(def in-big (loop [i 0 m {}] (if (< i 100) (recur (+ i 1) (assoc m i f)) m)))", "((get in-big 50))"},
      {"(def in-box (Box f))", "((:v in-box))"},
  };
  const int first = 10, count = static_cast<int>(std::size(holders));
  ASSERT_EQ(eval("(defdata Box (Box [v]))"), "nil");
  std::string calls = "[", expected = "[";
  for (int i = 0; i < 100000; ++i) {
    ASSERT_TRUE(rt.define_fn("f", giving(i)).ok()) << i;
    if (i >= first && i < first + count) {
      const Holder& h = holders[i - first];
      ASSERT_EQ(eval(std::string(h.keep) + " :held"), ":held") << h.keep;
      calls += std::string(h.call) + " ";
      expected += std::to_string(i) + " ";
    }
    if (i % 997 == 0) {
      ASSERT_EQ(eval("(f)"), std::to_string(i));
    }
    if (i % 20000 == 0) rt.vm().collect_garbage();
  }
  EXPECT_EQ(eval(calls + "(f)]"), expected + "99999]");
  EXPECT_LT(rt.vm().dynamic_natives.size(), 65536u);
}

// Evaluating the same defdata again and again goes on for good: the ids of types nothing names any
// more are given out again. An old instance acts as before while it lives; it matches the patterns
// of its own type (held by a live function) and never those of a later type, whatever id that has.
TEST_F(RuntimeReclaim, TypeIdsAreGivenOutAgain) {
  const std::string def = "(defdata T (A [x]) (B))";
  ASSERT_EQ(eval(def), "nil");
  ASSERT_EQ(eval("(def old (A 1)) (def old-b (B)) (def make-old A)"
                 " (def old-match (fn [v] (match v (A x) [:a x] (B) :b _ :other))) :held"),
            ":held");
  for (int i = 0; i < 100000; ++i) {
    ASSERT_EQ(eval(def), "nil") << i;
    if (i % 25000 == 0) rt.vm().collect_garbage();
  }
  EXPECT_EQ(eval("[old old-b (:x old) (A? old) (T? old) (B? old-b) (= old-b (B)) (A? (A 2))]"),
            "[#T/A{x: 1} #T/B 1 false false false false true]");
  EXPECT_EQ(eval("[(old-match old) (old-match old-b) (old-match (make-old 2)) (old-match (A 3)) (old-match (B))]"),
            "[[:a 1] :b [:a 2] :other :other]");
  EXPECT_EQ(eval("[(match old (A x) x _ :other) (match (A 4) (A x) x _ :other)]"), "[:other 4]");
  EXPECT_LT(rt.vm().type_registry.size(), 65536u);
}

// A pattern compiled earlier in a form holds its type until the form's code is loaded: a defdata
// later in the form that finds every id in use does not take that type's id, also when no name
// leads to the type any more (65,536 types are in use then).
TEST_F(RuntimeReclaim, TypesOfAFormBeingCompiledStayInUse) {
  TypeRegistry& types = rt.vm().type_registry;
  while (types.size() < TypeRegistry::kMaxTypes - 3)
    ASSERT_TRUE(types.register_type(rt.vm().intern("Filler" + std::to_string(types.size())), {}).ok());
  // Only T's and A's names lead to T's first type.
  ASSERT_EQ(eval("(defdata T (A [x])) (def A nil) (def A? nil) (def T? nil)"), "nil");
  ASSERT_TRUE(types.register_type(rt.vm().intern("Spare"), {}).ok());
  ASSERT_TRUE(types.register_type(rt.vm().intern("Spare"), {}).ok());  // the first Spare is named no more
  ASSERT_TRUE(types.full());
  // The first defdata takes the first Spare's id; the second finds none free, T's first type being
  // held by the pattern of `m`.
  EXPECT_EQ(eval("(do (def m (fn [v] (match v (A x) [:old x] _ :other))) (defdata T (A [x])) (defdata T (A [x]))"
                 " (m (A 5)))"),
            "error: compile error: invalid syntax: too many data types (max 65536)");
}

}  // namespace
}  // namespace varneth::vm
