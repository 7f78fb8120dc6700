// Updating and setting through optics: over, sett and the first-match forms made by _first.
#include "tests/optics/test_util.h"

namespace varneth::vm::testing {
namespace {

TEST(OpticsOver, OneOpticOfEachKind) {
  // A fresh runtime per test, so definitions a row makes (such as Pt further down) never reach
  // another test; inc and always come from the prelude it loads.
  Runtime rt = optic_runtime();
  // Worked cases: index -1 on (1 2) focuses the last element, giving (1 3); index 5 on [1 2] is
  // out of range and the vector comes back as it was; a key over nil builds {:a 1}; over each with
  // (always 0) on #{1 2} yields #{0}, both members becoming equal, and _keys with (always :x)
  // likewise leaves a single entry.
  const Row rows[] = {
      {"(over :a inc {:a 1})", "{:a 2}"},
      {"(= (over :b (always 7) {:a 1}) {:a 1 :b 7})", "true"},
      {"(over :a (always 1) nil)", "{:a 1}"},
      {"(over :a inc 5)", "Type error: key optic requires a map or variant"},
      {"(over \"k\" inc {(str \"k\") 1})", "{\"k\" 2}"},
      {"(over -1 inc '(1 2))", "(1 3)"},
      {"(over 5 inc [1 2])", "[1 2]"},
      {"(over 0 (fn [x] (assert-failed \"never\")) [])", "[]"},
      {"(over 42 inc nil)", "Type error: index optic requires a sequence"},
      {"(over (_slice 1 nil) inc [1 2 3])", "[1 3 4]"},
      {"(over (_slice -2 nil) inc '(1 2 3))", "(1 3 4)"},
      {"(over (_slice 5 nil) inc [1 2])", "[1 2]"},
      {"(over (_slice 0 1) inc nil)", "Type error: slice optic requires a sequence"},
      {"(over each inc [1 2 3])", "[2 3 4]"},
      {"(= (over each inc #{1 2}) #{2 3})", "true"},
      {"(over each (always 0) #{1 2})", "#{0}"},
      {"(over each inc {:a 1})", "Type error: each optic requires a sequence or set"},
      {"(over each inc nil)", "Type error: each optic requires a sequence or set"},
      {"(= (over _vals inc {:a 1 :b 2}) {:a 2 :b 3})", "true"},
      {"(over _vals inc [1])", "Type error: vals optic requires a map"},
      {"(over _keys name {:a 1})", "{\"a\" 1}"},
      {"(count (over _keys (always :x) {:a 1 :b 2}))", "1"},
      {"(over _keys inc nil)", "Type error: keys optic requires a map"},
      // New keys and members are found by content like any other.
      {"[(get (over _keys name {:a 1}) \"a\") (contains? (over each str #{1}) \"1\")"
       " (get (over (_first _keys) (fn [k] [k]) {:a 1}) [:a])]",
       "[1 true 1]"},
      {"[(over _some inc nil) (over _some inc 1)]", "[nil 2]"},
      {"(over (filtered :on) inc {:on false})", "{:on false}"},
      {"(over (_when even?) inc 4)", "5"},
      {"(over (_when even?) inc 3)", "3"},
      {"(over [] inc 1)", "2"},
      {"(over (lens (fn [s] (:x s)) (fn [s v] (assoc s :x v))) inc {:x 1})", "{:x 2}"},
      {"(over :a 5 {:a 1})", "Value is not callable"},
      {"(over :a)", "Wrong number of arguments: expected 3, got 1"},
      {"(over 1.5 inc [1])", "Type error: expected an optic"},
  };
  // Rows run in order in the one runtime and are compared as text; a failing row reports its
  // source.
  expect_rows(rt, rows);
}

// Vectors chain steps left to right. Failures inside a path use other wordings than single optics
// (key requires map or variant against key optic requires a map or variant), and the rows pin
// both.
TEST(OpticsOver, PathsAndTheirMiddleSteps) {
  Runtime rt = optic_runtime();
  // Unlike single optics, each takes a set alone but not as a path step, and an out-of-range index
  // ([9 :a] on a one-element vector) leaves the data unchanged. In the #x row only the user aged
  // 18 passes the age filter, so only that age becomes 19.
  const Row rows[] = {
      {"(over [:a :b] (always 1) {})", "{:a {:b 1}}"},
      {"(over [:a :b :c] (always 1) {})", "Type error: key requires map or variant"},
      {"(over [0 :a] inc [{:a 1} {:a 5}])", "[{:a 2} {:a 5}]"},
      {"(over [9 :a] inc [{:a 1}])", "[{:a 1}]"},
      {"(over [0 0] inc {})", "Type error: index requires sequence"},
      {"(= (over [each :a] inc [{:a 1} {:a 2 :b 0}]) [{:a 2} {:a 3 :b 0}])", "true"},
      {"(over [each :a] inc #{{:a 1}})", "Type error: each requires sequence"},
      {"(over [_vals 0] inc [1])", "Type error: vals requires map"},
      {"(= (over [_vals 0] inc {:p [1 2] :q [3]}) {:p [2 2] :q [4]})", "true"},
      {"(over [_keys (_when keyword?)] name {:a 1})", "{\"a\" 1}"},
      {"(over [(_slice 1 nil) :n] inc [{:n 0} {:n 0} {:n 0}])", "[{:n 0} {:n 1} {:n 1}]"},
      {"(over [_some :a] inc nil)", "nil"},
      {"(over [_some :a] inc {:a 1})", "{:a 2}"},
      {"(= (over [(filtered :on) :n] inc {:on true :n 1}) {:on true :n 2})", "true"},
      {"(= (over [(filtered :on) :n] inc {:on false :n 1}) {:on false :n 1})", "true"},
      {"(over [:xs each (_when odd?)] inc {:xs [1 2 3]})", "{:xs [2 2 4]}"},
      {"(over [(*> :a) [:b]] inc {:a {:b 1}})", "{:a {:b 2}}"},
      {"(over [(lens (fn [s] (:x s)) (fn [s v] (assoc s :x v))) 0] inc {:x [1 2]})", "{:x [2 2]}"},
      {"(over #x\"/users/*[.age >= 18]/age\" inc {:users [{:age 18} {:age 3}]})",
       "{:users [{:age 19} {:age 3}]}"},
  };
  expect_rows(rt, rows);
}

// deep visits the target itself as well as every node under it, so (over deep inc [1]) calls inc
// on the vector [1] and fails.
TEST(OpticsOver, DeepWalk) {
  Runtime rt = optic_runtime();
  // In the second row f turns 0 into [1 1] and the walk then reaches both 1s, each becoming 10.
  // With [deep :n] the rows expect strings, bare numbers and a map whose :n is a string to come
  // back unchanged, while maps with a numeric :n, nested ones included, are updated.
  const Row rows[] = {
      {"(over deep (fn [x] (if (number? x) (+ x 1) x)) [1 [2 \"s\"] #{3}])", "[2 [3 \"s\"] #{3}]"},
      // The children of the transformed node are walked.
      {"(over deep (fn [x] (if (= x 0) [1 1] (if (number? x) (* x 10) x))) [0])", "[[10 10]]"},
      {"(over deep inc [1])", "Type error: expected numbers"},
      {"(over [deep :n] inc [{:n 1} \"s\" 3 {:m {:n 2}} {:n \"x\"}])", "[{:n 2} \"s\" 3 {:m {:n 3}} {:n \"x\"}]"},
      {"(over [deep (_when number?)] inc {:a [1 {:b 2}]})", "{:a [2 {:b 3}]}"},
      // Only type errors of the steps after the deep step are absorbed.
      {"(over [deep (_when (fn [x] (assert-failed \"boom\")))] inc [1])", "Assertion failed: boom"},
  };
  expect_rows(rt, rows);
}

// A rebuild takes the parts before its first change as they are and stops sharing from there on;
// one that changes nothing is the target itself.
TEST(OpticsOver, RebuildsFromTheFirstChange) {
  // Example: in [2 4 5 6] only 5 is odd, so 2 and 4 are kept and 5 becomes 6. The 40-element row
  // places the lone change at index 35 and compares with assoc on a fresh copy.
  Runtime rt = optic_runtime();
  const Row rows[] = {
      {"(over [each (_when odd?)] inc [2 4 5 6])", "[2 4 6 6]"},
      {"(over [each (_when odd?)] inc [1 2])", "[2 2]"},
      {"(over [each (_when odd?)] inc '(2 3))", "(2 4)"},
      {"(over (_slice 1 3) (fn [x] (if (= x 3) 9 x)) '(1 2 3 4))", "(1 2 9 4)"},
      {"(= (over [each (_when (fn [x] (= x 35)))] inc (vec (range 40))) (assoc (vec (range 40)) 35 36))", "true"},
      {"(= (over _vals (fn [v] (if (= v 2) 5 v)) {:a 1 :b 2 :c 3}) {:a 1 :b 5 :c 3})", "true"},
      {"(over [:a :b] (always nil) {:a {}})", "{:a {:b nil}}"},
      {"(sett [each :s] \"x\" [{:s \"x\"} {:s \"y\"}])", "[{:s \"x\"} {:s \"x\"}]"},
      {"(defdata Pt (P [x y])) (over deep (fn [v] (if (= v 2) 3 v)) (P 1 2))", "#Pt/P{x: 1, y: 3}"},
  };
  // The last row defines the variant Pt/P, which the definition of d below uses, so these rows
  // must run before it.
  expect_rows(rt, rows);
  // Each update below gives every focus the value it holds: the result is the very target.
  ASSERT_TRUE(rt.eval_str("(def k \"k\") (def d {:a 1 :s k :xs [1 2 {:n k}] :m {:p [k]} :v (P 1 2)})"
                          "(def same (fn [x] x))")
                  .ok());
  // same returns its argument and k is the very string stored in d, so each update and set writes
  // back what each focus already held.
  const char* unchanged[] = {
      "(over :a same d)",
      "(over [:xs each] same d)",
      "(over [:xs 2 :n] same d)",
      "(over [:xs (_slice 0 2)] same d)",
      "(over [:m _vals each] same d)",
      "(over [:v :y] same d)",
      "(over deep same d)",
      "(sett :s k d)",
      "(sett [:m :p 0] k d)",
  };
  // d is read once and every result is checked against that one value with same_as.
  const VMValue d = rt.eval_str("d").value();
  for (const char* src : unchanged) {
    auto r = rt.eval_str(src);
    // gtest evaluates the streamed message only when the assertion fails, so r.error() is read
    // only for a failed result.
    ASSERT_TRUE(r.ok()) << src << ": " << r.error().to_string();
    EXPECT_TRUE(r.value().same_as(d)) << src;
  }
}

// Unlike over, sett each refuses a set, and sett _keys refuses a map and the number 5 alike with
// one message. Index 7 and the empty slice (_slice 3 1) leave the vector as it is.
TEST(OpticsSet, OneOpticOfEachKind) {
  Runtime rt = optic_runtime();
  // sett deep replaces the leaves it reaches: [[1 2] 3] gives [0 0], a number or a set is replaced
  // whole by 0, and a list keeps its shape as (0). The lens row shows that sett calls only the
  // setter, since the getter would fail its assertion.
  const Row rows[] = {
      {"(sett :a 1 nil)", "{:a 1}"},
      {"(= (sett :a 1 {:a 0 :b 2}) {:a 1 :b 2})", "true"},
      {"(sett :a 1 5)", "Type error: key optic requires a map or variant"},
      {"(sett -1 9 '(1 2))", "(1 9)"},
      {"(sett 7 9 [1 2])", "[1 2]"},
      {"(sett 0 9 nil)", "Type error: index optic requires a sequence"},
      {"(sett (_slice 1 nil) 0 [1 2 3])", "[1 0 0]"},
      {"(sett (_slice 3 1) 0 [1 2 3])", "[1 2 3]"},
      {"(sett (_slice 0 1) 0 \"ab\")", "Type error: slice optic requires a sequence"},
      {"[(sett each 0 [1 2 3]) (sett each 0 '())]", "[[0 0 0] ()]"},
      {"(sett each 0 #{1})", "Type error: each optic requires a sequence"},
      {"(= (sett _vals 0 {:a 1 :b 2}) {:a 0 :b 0})", "true"},
      {"(sett _vals 0 nil)", "Type error: vals optic requires a map"},
      {"(sett _keys :x {:a 1})", "Type error: set not supported for keys optic"},
      {"(sett _keys :x 5)", "Type error: set not supported for keys optic"},
      {"[(sett deep 0 [[1 2] 3]) (sett deep 0 {:a {:b 1}}) (sett deep 0 5) (sett deep 0 #{1}) (sett deep 0 '(1))]",
       "[[0 0] {:a 0} 0 0 (0)]"},
      {"[(sett _some 1 nil) (sett _some 1 2)]", "[nil 1]"},
      {"[(sett (filtered :on) 1 {:on true}) (sett (filtered :on) 1 {:on false})]", "[1 {:on false}]"},
      {"(sett [] 5 {:a 1})", "5"},
      {"(sett (lens (fn [s] (assert-failed \"getter\")) (fn [s v] [s v])) 2 1)", "[1 2]"},
      {"(sett :a 1)", "Wrong number of arguments: expected 3, got 2"},
  };
  expect_rows(rt, rows);
}

// The rows expect [:a 0] on {} and [5 0] on [[1]] to fail with the index step's error, while [:a
// :b :c] on {} or nil builds nested maps.
TEST(OpticsSet, Paths) {
  Runtime rt = optic_runtime();
  // (filtered :on) lets the rest of the path run only when :on holds, and then :n is added to the
  // map; the slice row sets :a only in the first of the two maps.
  const Row rows[] = {
      {"[(sett [:a :b :c] 1 {}) (sett [:a :b :c] 1 nil)]", "[{:a {:b {:c 1}}} {:a {:b {:c 1}}}]"},
      {"(sett [:a 0] 1 {})", "Type error: index optic requires a sequence"},
      {"(sett [5 0] 1 [[1]])", "Type error: index optic requires a sequence"},
      {"(= (sett [each :a] 0 [{:a 1 :b 1} {:a 2 :b 2}]) [{:a 0 :b 1} {:a 0 :b 2}])", "true"},
      {"(= (sett [_vals 0] :x {:p [1 2] :q [3]}) {:p [:x 2] :q [:x]})", "true"},
      {"(sett [deep (_when number?)] 0 [1 [2 \"s\"]])", "[0 [0 \"s\"]]"},
      {"(sett [each :a] 0 #{1})", "Type error: each optic requires a sequence"},
      {"(sett [_keys :a] 0 {})", "Type error: set not supported for keys optic"},
      {"(sett [(_slice 0 1) :a] 0 [{} {}])", "[{:a 0} {}]"},
      {"(= (sett [(filtered :on) :n] 5 {:on true}) {:on true :n 5})", "true"},
      {"(sett [(filtered :on) :n] 5 {:on false})", "{:on false}"},
      // A filter that does not hold (or nil under _some) leaves the data as it is: the rest of the
      // path, which would refuse it, is not run, as `over` does not run it.
      // A filter that does not hold (or nil under _some) leaves the data as it is; the rest of the
      // path, which would refuse it, does not run (as with `over`).
      {"(let [d {:a false :xs [1]}] [(= d (sett [(_when #(:a %)) :xs 0] 9 d)) (= d (over [(_when #(:a %)) :xs 0] inc d))])",
       "[true true]"},
      {"(= (sett [(_when #(:a %)) :xs 0] 9 {:a true :xs [1]}) {:a true :xs [9]})", "true"},
      {"[(sett [(_when map?) each] 0 5) (sett [each (_when map?) :n] 0 [1 {:n 2} \"s\"])]", "[5 [1 {:n 0} \"s\"]]"},
      {"[(sett [_some 0] 1 nil) (sett [_some :a 0] 1 {:a [5]})]", "[nil {:a [1]}]"},
      {"(sett [(lens (fn [s] (:x s)) (fn [s v] (assoc s :x v))) 1] 0 {:x [1 2]})", "{:x [1 0]}"},
      {"(= (sett #x\"/a/*[:on]/v\" 0 {:a [{:on true :v 1} {:v 2}]}) {:a [{:on true :v 0} {:v 2}]})", "true"},
  };
  expect_rows(rt, rows);
}

// _first narrows an optic to its first focus: (_first (_slice 1 nil)) on [1 2 3] touches only
// index 1, giving [1 3 3] under inc and [1 0 3] under set. On #{1}, over leaves the set as it is
// while sett refuses it, as plain each does.
TEST(OpticsFirst, UpdateAndSetOnlyTheFirstFocus) {
  Runtime rt = optic_runtime();
  // The count rows show that a single value becomes 0, whichever map entry comes first. In the
  // #id=2 row the match nested under :kids of the first element precedes the top-level {:id 2} in
  // pre-order, so only the nested map gets :hit.
  const Row rows[] = {
      {"[(over (_first each) inc [1 2 3]) (over (_first each) inc []) (over (_first each) inc #{1})]",
       "[[2 2 3] [] #{1}]"},
      {"[(sett (_first each) 0 [1 2 3]) (sett (_first each) 0 [nil 2])]", "[[0 2 3] [nil 2]]"},
      {"(over (_first each) (fn [x] 5) [nil 2])", "[5 2]"},
      {"(sett (_first each) 0 #{1})", "Type error: each optic requires a sequence"},
      {"[(over (_first (_slice 1 nil)) inc [1 2 3]) (sett (_first (_slice 1 nil)) 0 [1 2 3])]", "[[1 3 3] [1 0 3]]"},
      {"[(over (_first :a) inc {}) (over (_first :a) inc {:a nil}) (over :a (fn [x] x) {})]", "[{} {:a nil} {:a nil}]"},
      {"(over (_first [each :a]) inc [{:b 1} {:a 1} {:a 5}])", "[{:b 1} {:a 2} {:a 5}]"},
      {"(over (_first [deep :name]) str [{:name \"a\"} {:name \"b\"}])", "[{:name \"a\"} {:name \"b\"}]"},
      {"(over (_first [deep :name]) (fn [s] (str s \"!\")) [{:name \"a\"} {:name \"b\"}])",
       "[{:name \"a!\"} {:name \"b\"}]"},
      {"[(sett (_first deep) 0 [1 2]) (over (_first deep) inc 1)]", "[0 2]"},
      {"(over (_first _keys) name {:a 1})", "{\"a\" 1}"},
      {"(sett (_first _keys) :x {:a 1})", "Type error: set not supported for keys optic"},
      {"(sett (_first _keys) :x {})", "{}"},
      {"(over (_first _vals) inc {:a 1})", "{:a 2}"},
      {"(sett (_first _vals) 0 {:a 1})", "{:a 0}"},
      {"(count (filter (fn [v] (= v 0)) (vals (sett (_first _vals) 0 {:a 1 :b 2 :c 3}))))", "1"},
      {"(count (filter (fn [v] (= (:a v) 0)) (vals (sett (_first [_vals :a]) 0 {:p {:a 1} :q {:a 2} :r {:a 3}}))))",
       "1"},
      // Key and Index in the middle go on into nil when updating, stop there when setting.
      {"[(over (_first [:a deep]) (always 1) {}) (sett (_first [:a deep]) 1 {})]", "[{:a 1} {}]"},
      {"[(over (_first [:a :b]) (always 1) {}) (sett (_first [:a :b]) 1 {})]", "[{} {}]"},
      {"(sett (_first [:a :b]) 1 {:a {:b 0}})", "{:a {:b 1}}"},
      {"(= (over (_first [each (filtered :on) :n]) inc [{:n 1} {:on true :n 1} {:on true :n 1}])"
       "   [{:n 1} {:on true :n 2} {:on true :n 1}])",
       "true"},
      {"(sett (_first [(_slice 1 nil) :n]) 0 [{:n 1} {:n 2} {:n 3}])", "[{:n 1} {:n 0} {:n 3}]"},
      {"(sett (_first [[each :a]]) 0 [{:a 1} {:a 2}])", "[{:a 0} {:a 2}]"},
      {"(over [:xs (_first each)] inc {:xs [1 2]})", "{:xs [2 2]}"},
      {"(sett [:xs (_first each) :a] 0 {:xs [{:a 1} {:a 2}]})", "{:xs [{:a 0} {:a 2}]}"},
      {"(= (over #x\"/#id=2\" (fn [m] (assoc m :hit true)) [{:id 1 :kids [{:id 2}]} {:id 2}])"
       "   [{:id 1 :kids [{:id 2 :hit true}]} {:id 2}])",
       "true"},
      {"(over #x\"/#id=9\" (fn [m] (assert-failed \"never\")) [{:id 1}])", "[{:id 1}]"},
  };
  expect_rows(rt, rows);
}

// Both the outer map and its :k child carry :id 2; calls ends at 1 and only the outer map gains
// :x, so f runs once, on the first match in pre-order.
TEST(OpticsFirst, CallsFOnceOnTheFirstPreOrderMatch) {
  Runtime rt = optic_runtime();
  const Row rows[] = {
      {"(do (def calls (atom 0))"
       "    (def by-id (fn [v] (_first (*> DEEP (_when (fn [m] (= (:id m) v)))))))"
       "    (def r (over (by-id 2) (fn [m] (swap! calls inc) (assoc m :x 1))"
       "                 {:a {:id 2 :k {:id 2}} }))"
       "    [(= r {:a {:id 2 :k {:id 2} :x 1}}) @calls])",
       "[true 1]"},
  };
  expect_rows(rt, rows);
}

}  // namespace
}  // namespace varneth::vm::testing
