// Fused words give what the plain words give: loops whose recur computes simple sums, returns of a
// local through a jump, and every case the fused form leaves to the plain words (floats, overflow,
// a value read after the other was computed); native words give what their natives give; and each
// fused form is made for the code it stands for.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/runtime/eval_test_util.h"
#include "tests/vm/interp_test_util.h"
#include "vm/quicken.h"

using varneth::vm::testing::EvalCase;
using varneth::vm::testing::EvalFixture;

TEST(InterpFused, RecurOfSimpleSums) {
  EvalFixture f;
  f.run_table({
      {"(loop [i 0 acc 0] (if (< i 10) (recur (+ i 1) (+ acc i)) acc))", "45"},
      {"(loop [i 10 acc 0] (if (> i 0) (recur (- i 1) (- acc i)) acc))", "-55"},
      {"(loop [a 1 b 3] (if (< a 1000) (recur (+ a b) (- a b)) [a b]))", "[1024 -512]"},
      {"(loop [i 0 j 5] (if (< i 30) (recur (+ i j) (- j i)) [i j]))", "[80 80]"},
      // The loop's test runs with the recur, for each comparison, on either local; and where the
      // test's true branch does more than recur, or its false branch is the recur.
      {"(loop [i 0 acc 0] (if (<= i 10) (recur (+ i 1) (+ acc i)) acc))", "55"},
      {"(loop [i 10 acc 0] (if (>= i 1) (recur (- i 1) (+ acc i)) acc))", "55"},
      {"(loop [i 0 acc 0] (if (not= i 10) (recur (+ i 1) (+ acc i)) acc))", "45"},
      {"(loop [i 0 acc 0] (if (= i 0) (recur (+ i 1) (+ acc 5)) [i acc]))", "[1 5]"},
      {"(loop [i 0 acc 0] (if (< acc 100) (recur (+ i 1) (+ acc i)) [i acc]))", "[15 105]"},
      {"(loop [i 0 acc 0] (if (> 1 i) (recur (+ i 1) (+ acc i)) acc))", "0"},
      {"(loop [i 0 acc 0] (if (= i 7) [i acc] (recur (+ i 1) (+ acc i))))", "[7 21]"},
      {"(loop [i 0 acc 0] (if (< i 5) (do (def last-i i) (recur (+ i 1) (+ acc i))) [acc last-i]))", "[10 4]"},
      {"(loop [i 0 acc 0] (if (< i 3) (recur (+ i 1) (+ acc 0.5)) acc))", "1.5"},
      // Not integers: the plain words add.
      {"(loop [i 0 acc 0.5] (if (< i 4) (recur (+ i 1) (+ acc i)) acc))", "6.5"},
      {"(loop [i 0 acc 1/2] (if (< i 2) (recur (+ i 1) (+ acc i)) acc))", "3/2"},
      // Overflow in either value is the plain words' error.
      {"(loop [i 9223372036854775800 acc 0] (if (< i 0) acc (recur (+ i 1) (+ acc 1))))",
       "error: Type error: ratio overflow"},
      {"(loop [i 0 acc 9223372036854775800] (if (< i 100) (recur (+ i 1) (+ acc i)) acc))",
       "error: Type error: ratio overflow"},
      {"(loop [i 0 acc \"s\"] (if (< i 3) (recur (+ i 1) (+ acc i)) acc))", "error: Type error: expected numbers"},
      // A test of two locals: a bound outside the loop, either order, one the recur changes, and a
      // bound that is no integer (the plain words compare, or fail).
      {"(let [n 10] (loop [i 0 acc 0] (if (< i n) (recur (+ i 1) (+ acc i)) acc)))", "45"},
      {"(let [n 10] (loop [i 0 acc 0] (if (>= n i) (recur (+ i 1) (+ acc i)) acc)))", "55"},
      {"(let [n 10] (loop [i 0 acc 0] (if (<= i n) (recur (+ i 1) (+ acc i)) acc)))", "55"},
      {"(let [n 10] (loop [i 10 acc 0] (if (> i n) (recur (- i 1) (+ acc i)) [i acc])))", "[10 0]"},
      {"(loop [i 0 j 20] (if (< i j) (recur (+ i 2) (- j 1)) [i j]))", "[14 13]"},
      {"(loop [i 1 acc 100] (if (< i acc) (recur (+ i i) (- acc i)) [i acc]))", "[64 37]"},
      {"(let [n 2.5] (loop [i 0 acc 0] (if (< i n) (recur (+ i 1) (+ acc i)) acc)))", "3"},
      {"(let [n :k] (loop [i 0 acc 0] (if (< i n) (recur (+ i 1) (+ acc i)) acc)))", "error: Type error: expected numbers"},
  });
}

// A recur of three values or more stores them as the plain words do, each from its place on the
// stack; a value that fails fails before any store.
TEST(InterpFused, RecurOfThreeOrMore) {
  EvalFixture f;
  ASSERT_EQ(f.eval("(defn fib3 [a b n] (if (< n 3) (recur b (+ a b) (+ n 1)) [a b n]))"), "<fn>");
  f.run_steps({
      {"(loop [a 1 b 2 c 3 i 0] (if (< i 5) (recur b c a (+ i 1)) [a b c i]))", "[3 1 2 5]"},
      {"(loop [a 0 b 1 c 2 d 3 e 4 i 0] (if (< i 4) (recur b c d e a (+ i 1)) [a b c d e i]))", "[4 0 1 2 3 4]"},
      {"(fib3 0 1 0)", "[2 3 3]"},
      {"(let [v [0 1 2 3 4] r (loop [i 0 j 4 p v] (if (< i j) (recur (+ i 1) (- j 1) (assoc p i (nth p j) j (nth p i))) p))]"
       " [v r])",
       "[[0 1 2 3 4] [4 3 2 1 0]]"},
      {"(loop [a 0 b 0 c 0] (if (< a 2) (recur (+ a 1) (+ b 1) (+ c nil)) a))", "error: Type error: expected numbers"},
  });
}

TEST(InterpFused, ReturnOfLocalThroughJump) {
  EvalFixture f;
  ASSERT_EQ(f.eval("(defn f [n] (if (< n 2) n (+ n 1)))"), "<fn>");
  EXPECT_EQ(f.eval("[(f 1) (f -7) (f 5) (f 1.5) (f 2.5)]"), "[1 -7 6 1.5 3.5]");
}

// A keyword called on one value, fused or not, on each kind of target.
TEST(InterpFused, KeywordCalls) {
  EvalFixture f;
  f.run_table({
      {"(let [m {:a 1 :b nil}] [(:a m) (:b m) (:c m) (:a (first [m])) (:c (first [m]))])", "[1 nil nil 1 nil]"},
      {"(do (defdata Pt (Pt [x y])) (let [p (Pt 3 4)] [(:y p) (:z p) (:x (first [p]))]))", "[4 nil 3]"},
      // Not a map or data value: nil, as for the call without fusing.
      {"(let [xs [nil 5 \"s\" [1] #{:a} :a 1.5]] (map (fn [x] (:a x)) xs))", "[nil nil nil nil nil nil nil]"},
      {"(let [x #{:a}] [(:a x) (:a x :d) (:a {} :d)])", "[nil :d :d]"},
      // Keys of other kinds are other keys.
      {"(let [m {\"a\" 1 'a 2}] (:a m))", "nil"},
      {"(let [m {:a 1}] (:a m 1 2))", "error: Wrong number of arguments: expected 1, got 3"},
      // With a default: the default only for a key the map or data value lacks.
      {"(let [m {:a 1 :b nil}] [(:a m :d) (:b m :d) (:c m :d) (:a (first [m]) :d)])", "[1 nil :d 1]"},
      {"(do (defdata Pt (Pt [x y])) (let [p (Pt 3 nil)] [(:x p :d) (:y p :d) (:z p :d)]))", "[3 nil :d]"},
      {"(let [xs [nil 5 \"s\" [1] :a]] (map (fn [x] (:a x :d)) xs))", "[:d :d :d :d :d]"},
  });
}

// A call of a global function remembers the closure it called; whatever the global holds next is
// what the call runs, with the plain call's errors.
TEST(InterpFused, CallOfAGlobalFollowsItsRebinding) {
  EvalFixture f;
  f.run_steps({
      {"(defn g [x] (+ x 1))", "<fn>"},
      {"(defn h [x] (+ 0 (g x)))", "<fn>"},
      {"[(h 1) (h 2)]", "[2 3]"},
      {"(defn g [x] (* x 10))", "<fn>"},
      {"[(h 1) (h 2)]", "[10 20]"},
      {"(def g (let [k 7] (fn [x] (+ x k))))", "<fn>"},
      {"(h 1)", "8"},
      {"(defn g [x y] x)", "<fn>"},
      {"(h 1)", "error: Value error: Wrong number of arguments (1), function expects [2]"},
      {"(defn g ([x] 11) ([x y] 22))", "<fn>"},
      {"(h 1)", "11"},
      {"(def g 5)", "5"},
      {"(h 1)", "error: Value is not callable"},
      {"(defn g [x] (if (< x 1) 0 (+ 1 (g (- x 1)))))", "<fn>"},
      {"(h 1000)", "1000"},
      // Rebound while the same code runs.
      {"(defn g1 [x] (+ x 1)) (defn g2 [x] (- x 1)) (defn g3 [x y] x)", "<fn>"},
      {"(loop [i 0 acc []] (if (< i 4) (do (def g (if (even? i) g1 g2)) (recur (+ i 1) (conj acc (h 10)))) acc))",
       "[11 9 11 9]"},
      {"(loop [i 0 acc []] (if (< i 4) (do (def g (if (< i 2) g1 g3)) (recur (+ i 1) (conj acc (h 10)))) acc))",
       "error: Value error: Wrong number of arguments (1), function expects [2]"},
  });
}

// A native word gives what its native gives, for the cases it does itself and the ones it leaves to
// the native: each call below runs once as a direct call (the word) and once through `apply` (the
// native), and both must give the expected text.
TEST(InterpFused, NativeWordsGiveTheNativesResults) {
  EvalFixture f;
  ASSERT_EQ(f.eval("(def v [10 20 30]) (def l '(10 20 30)) (def m {:a 1 2 :two 2.5 :f nil :n \"k\" :s}) (count m)"), "5");
  const EvalCase cases[] = {
      {"nth v 0", "10"},
      {"nth v 2", "30"},
      {"nth l 1", "20"},
      {"nth v 3", "nil"},
      {"nth v -1", "nil"},
      {"nth v 9223372036854775807", "nil"},
      {"nth v 1.0", "error: Type error: index must be integer"},
      {"nth v nil", "error: Type error: index must be integer"},
      {"nth nil 0", "nil"},
      {"nth \"abc\" 1", "\"b\""},
      {"nth m 0", "error: Type error: nth requires a sequence"},
      {"nth 5 0", "error: Type error: nth requires a sequence"},
      {"get v 1", "20"},
      {"get l 2", "30"},
      {"get v 3", "nil"},
      {"get v :a", "nil"},
      {"get m :a", "1"},
      {"get m 2", ":two"},
      {"get m 2.5", ":f"},
      {"get m :zz", "nil"},
      {"get m nil", ":n"},
      {"get m \"k\"", ":s"},
      {"get m (str \"k\")", ":s"},
      {"get m (str \"kk\")", "nil"},
      {"get {[1 2] :v} [1 2]", ":v"},
      {"get {[1 2] :v} '(1 2)", "nil"},
      {"get {{:a 1} :m} {:a 1}", ":m"},
      {"get {#{1} :s} #{1}", ":s"},
      {"get {(str \"a\" \"b\") 7} \"ab\"", "7"},
      {"get #{1 2} 2", "2"},
      {"get nil :a", "nil"},
      {"get 5 :a", "nil"},
      {"get v 1 :d", "20"},
      {"get l 2 :d", "30"},
      {"get v 3 :d", ":d"},
      {"get v -1 :d", ":d"},
      {"get v :a :d", ":d"},
      {"get m :a :d", "1"},
      {"get {:a nil} :a :d", "nil"},
      {"get m nil :d", ":n"},
      {"get m :zz :d", ":d"},
      {"get m 2.5 :d", ":f"},
      {"get m \"k\" :d", ":s"},
      {"get m \"zz\" :d", ":d"},
      {"get #{1 2} 2 :d", "2"},
      {"get #{1 2} 3 :d", ":d"},
      {"get nil :a :d", ":d"},
      {"get 5 :a :d", ":d"},
      {"assoc {} :a 1", "{:a 1}"},
      {"assoc {:a 1} :a 2", "{:a 2}"},
      {"assoc {:a 1} :a 1 :b", "{:a 1}"},
      {"assoc {} \"k\" [1]", "{\"k\" [1]}"},
      {"assoc {} [1 2] 3", "{[1 2] 3}"},
      {"assoc nil :a 1", "{:a 1}"},
      {"assoc v 0 :x", "[:x 20 30]"},
      {"assoc v 3 :x", "error: Value error: vector index out of bounds"},
      {"assoc v 0 :x 2 [v]", "[:x 20 [[10 20 30]]]"},
      {"assoc v 1 :x 1 :y", "[10 :y 30]"},
      {"assoc v 0 :x 1", "[:x 20 30]"},
      {"assoc v 0 :x 3 :y", "error: Value error: vector index out of bounds"},
      {"assoc v -1 :x", "error: Value error: vector index out of bounds"},
      {"assoc [] 0 :x", "error: Value error: vector index out of bounds"},
      {"assoc v 1.0 :x", "error: Type error: vector index must be integer"},
      {"assoc v 0 :x :a 1", "error: Type error: vector index must be integer"},
      {"assoc {} :a", "error: Wrong number of arguments: expected 3, got 2"},
      {"assoc 5 :a 1", "error: Type error: assoc requires a map, vector, or variant"},
      {"first v", "10"},
      {"first l", "10"},
      {"rest v", "[20 30]"},
      {"rest l", "(20 30)"},
      {"rest []", "[]"},
      {"rest ()", "()"},
      {"rest nil", "()"},
      {"rest \"ab\"", "error: Type error: rest requires a sequence"},
      {"rest 5", "error: Type error: rest requires a sequence"},
      {"cons 0 v", "(0 10 20 30)"},
      {"cons 0 l", "(0 10 20 30)"},
      {"cons v nil", "([10 20 30])"},
      {"cons 0 []", "(0)"},
      {"cons 0 \"ab\"", "(0 \"a\" \"b\")"},
      {"cons 0 5", "error: Type error: cons requires a sequence"},
      {"first []", "nil"},
      {"first nil", "nil"},
      {"first \"ab\"", "error: Type error: first requires a sequence"},
      {"first 5", "error: Type error: first requires a sequence"},
      {"empty? []", "true"},
      {"empty? l", "false"},
      {"empty? {}", "true"},
      {"empty? #{1}", "false"},
      {"empty? nil", "true"},
      {"empty? \"\"", "true"},
      {"empty? 5", "error: Type error: empty? requires a collection"},
      {"even? 4", "true"},
      {"even? -3", "false"},
      {"even? 4.0", "error: Type error: even? requires an integer"},
      {"odd? -3", "true"},
      {"odd? 0", "false"},
      {"odd? nil", "error: Type error: odd? requires an integer"},
      {"count v", "3"},
      {"count l", "3"},
      {"count m", "5"},
      {"count #{1 2}", "2"},
      {"count []", "0"},
      {"count nil", "0"},
      {"count \"h\u00e9\"", "2"},
      {"count 5", "error: Type error: count requires a collection"},
      {"contains? m :a", "true"},
      {"contains? m :zz", "false"},
      {"contains? m \"k\"", "true"},
      {"contains? #{1 2} 1", "true"},
      {"contains? #{1.0} 1", "true"},
      {"contains? #{1 2.0} 2", "true"},
      {"contains? #{1 3/2} 3/2", "true"},
      {"contains? #{1.0} 1.0", "true"},
      {"contains? #{1 2} 3", "false"},
      {"contains? #{:a} :a", "true"},
      {"contains? #{:a} :b", "false"},
      {"contains? #{[1]} [1]", "true"},
      {"contains? #{} 1", "false"},
      {"contains? v 2", "true"},
      {"contains? nil 1", "false"},
      {"contains? 5 1", "error: Type error: contains? requires a map, set, or vector"},
      {"quot 7 2", "3"},
      {"quot -7 2", "-3"},
      {"quot 7 -2", "-3"},
      {"quot 7 -1", "-7"},
      {"quot -9223372036854775808 -1", "error: Type error: ratio overflow"},
      {"quot 7 0", "error: Value error: division by zero"},
      {"quot 7.0 2", "error: Type error: quot requires integers"},
      {"quot 7 nil", "error: Type error: quot requires integers"},
      {"mod 7 3", "1"},
      {"mod -7 3", "2"},
      {"mod 7 -3", "-2"},
      {"mod -7 -3", "-1"},
      {"mod -9223372036854775808 -1", "0"},
      {"mod 9223372036854775807 -9223372036854775808", "-1"},
      {"mod 7 0", "error: Value error: division by zero"},
      {"mod 7 1/2", "error: Type error: mod requires integers"},
      {"sqrt 4.0", "2"},
      {"sqrt 2", "1.4142135623730951"},
      {"sqrt 0", "0"},
      {"sqrt -1.0", "NaN"},
      {"sqrt 1/4", "0.5"},
      {"sqrt nil", "error: Type error: sqrt requires a number"},
      {"sqrt \"4\"", "error: Type error: sqrt requires a number"},
  };
  for (const EvalCase& c : cases) {
    const std::string name = std::string(c.text).substr(0, std::string(c.text).find(' '));
    const std::string args = std::string(c.text).substr(name.size() + 1);
    EXPECT_EQ(f.eval("(" + std::string(c.text) + ")"), c.expected) << c.text;
    EXPECT_EQ(f.eval("(apply " + name + " [" + args + "])"), c.expected) << c.text << " through apply";
  }
  // assoc on maps of every size, flat and grown, with up to eight pairs and more; the map it is
  // given unchanged.
  ASSERT_EQ(f.eval("(defn upto [n] (reduce (fn [m i] (assoc m i i)) {} (range n)))"), "<fn>");
  f.run_steps({
      {"(let [m (upto 16) m2 (assoc m 3 :x 16 :y)] [(= m (upto 16)) (count m2) (get m2 3) (get m2 16) (get m2 4)])",
       "[true 17 :x :y 4]"},
      {"(let [m (upto 40) m2 (assoc m 0 :a 1 :b 2 :c 3 :d 4 :e 5 :f 6 :g 7 :h 40 :i)] [(count m) (count m2) (map (fn [k] (get m2 k)) [0 7 8 40])])",
       "[40 41 [:a :h 8 :i]]"},
      {"(let [m {:a 1} m2 (assoc m :b 2 :c 3 :d 4 :e 5 :f 6 :g 7 :h 8 :i 9 :a 0)] [m (count m2) (:a m2) (:i m2)])",
       "[{:a 1} 9 0 9]"},
      {"(let [m {\"k\" 1 1.5 2}] [(= (assoc m (str \"k\") 3 1.5 4) {\"k\" 3 1.5 4}) (= m {\"k\" 1 1.5 2})])", "[true true]"},
      // Updates of keys all present: a key given twice takes its last value; -0.0 is the key 0.0;
      // a key that is a heap object, the map's own or an equal one.
      {"(let [m {:a 1 :b 2 :c 3} m2 (assoc m :b [1] :a 5 :b :last)] [(:a m2) (:b m2) (:c m2) (count m2) (= m {:a 1 :b 2 :c 3})])",
       "[5 :last 3 3 true]"},
      {"(let [m {0.0 :z :k 1} m2 (assoc m -0.0 :neg :k 2)] [(count m2) (get m2 0.0) (:k m2)])", "[2 :neg 2]"},
      {"(let [k [1] m {k 1 :b 2} m2 (assoc m k 3 [1] 4 :b 5)] [(count m2) (get m2 [1]) (:b m2) (get m k)])", "[2 4 5 1]"},
  });
  // In a loop, where the word runs many times on changing kinds.
  EXPECT_EQ(f.eval("(loop [i 0 acc []] (if (< i 5) (recur (+ i 1) (conj acc (nth [1 2 3] i))) acc))"),
            "[1 2 3 nil nil]");
  EXPECT_EQ(f.eval("(loop [xs [[1] '(2 3) {:a 1} #{} nil \"ab\"] acc []] (if (seq xs) (recur (rest xs) (conj acc (count (first xs)))) acc))"),
            "[1 2 1 0 0 2]");
}

// Words on two locals or on the value on top give what the plain words give, on every kind: nth of
// a local by a local, a comparison of two locals and its jump, a constant added, taken, multiplied
// or divided by for the remainder, a sum, difference or product of two locals, and of more
// operands, each next one a local taken on the right of the value on top.
TEST(InterpFused, WordsOnTwoLocalsAndOnTheTop) {
  EvalFixture f;
  ASSERT_EQ(f.eval("(defn nl [v i] (nth v i))"), "<fn>");
  ASSERT_EQ(f.eval("(defn ll [a b] [(+ a b) (- a b) (* a b)])"), "<fn>");
  ASSERT_EQ(f.eval("(defn cmp [a b] [(if (< a b) 1 0) (if (<= a b) 1 0) (if (> a b) 1 0) (if (>= a b) 1 0)])"), "<fn>");
  ASSERT_EQ(f.eval("(defn k [a b] [(+ (* a b) 1) (- (* a b) 2)])"), "<fn>");
  ASSERT_EQ(f.eval("(defn mk [a] [(* a 3) (* a -2) (rem a 7) (rem a -7) (rem a -1)])"), "<fn>");
  ASSERT_EQ(f.eval("(defn rz [a] (rem a 0))"), "<fn>");
  ASSERT_EQ(f.eval("(defn big [a] (* a 4611686018427387904))"), "<fn>");
  ASSERT_EQ(f.eval("(defn tl [a b c] [(+ a b c) (- a b c) (* a b c)])"), "<fn>");
  f.run_steps({
      {"[(nl [10 20 30] 2) (nl '(1 2) 1) (nl [1] 1) (nl [1] -1) (nl \"abc\" 1) (nl nil 0)]", "[30 2 nil nil \"b\" nil]"},
      {"(nl [1] 1.0)", "error: Type error: index must be integer"},
      {"(nl {:a 1} 0)", "error: Type error: nth requires a sequence"},
      {"[(cmp 1 2) (cmp 2 2) (cmp 3 2) (cmp 1.5 2) (cmp 2 1.5) (cmp 1/2 1)]",
       "[[1 1 0 0] [0 1 0 1] [0 0 1 1] [1 1 0 0] [0 0 1 1] [1 1 0 0]]"},
      {"(cmp \"a\" 1)", "error: Type error: expected numbers"},
      {"[(k 3 4) (k -3 4) (k 1.5 2)]", "[[13 10] [-11 -14] [4 1]]"},
      {"(k 9223372036854775807 1)", "error: Type error: ratio overflow"},
      {"(k -9223372036854775807 1)", "error: Type error: ratio overflow"},
      {"(k nil 1)", "error: Type error: expected numbers"},
      {"[(mk 10) (mk -10) (mk 1.5) (mk -0.0)]", "[[30 -20 3 3 0] [-30 20 -3 -3 0] [4.5 -3 1.5 1.5 0.5] [-0 0 -0 -0 -0]]"},
      {"[(big -2) (big 1) (big -1) (big 1.0)]",
       "[-9223372036854775808 4611686018427387904 -4611686018427387904 4611686018427388000]"},
      {"(big 2)", "error: Type error: ratio overflow"},
      {"(mk 3074457345618258603)", "error: Type error: ratio overflow"},
      {"(mk 7/2)", "error: Type error: expected numbers"},
      {"(mk nil)", "error: Type error: expected numbers"},
      {"[(rem -9223372036854775808 -1) (rz 2.5)]", "[0 NaN]"},
      {"(rz 5)", "error: Division by zero"},
      {"[(ll 6 4) (ll -3 4) (ll 1.5 0.25) (ll 1.5 2) (ll 2 0.5) (ll 1/2 1/3) (ll 1/2 0.5)]",
       "[[10 2 24] [1 -7 -12] [1.75 1.25 0.375] [3.5 -0.5 3] [2.5 1.5 1] [5/6 1/6 1/6] [1 0 0.25]]"},
      {"(let [[s d p] (ll -0.0 0.0)] [(/ 1 s) (/ 1 d) (/ 1 p)])", "[inf -inf -inf]"},
      {"(ll 4611686018427387904 2)", "error: Type error: ratio overflow"},
      {"(ll 1.5 nil)", "error: Type error: expected numbers"},
      // Three operands, taken from the left.
      {"[(tl 2 3 4) (tl 0.1 0.2 0.3) (tl 0.5 0.25 3) (tl 3 0.5 0.25) (tl 1 2.5 1/2)]",
       "[[9 -5 24] [0.6000000000000001 -0.4 0.006000000000000001] [3.75 -2.75 0.375] [3.75 2.25 0.375] [4 -2 1.25]]"},
      {"(let [[s d p] (tl 1e308 1e308 -1e308)] [s (= p (- s))])", "[inf true]"},
      {"(let [[s d p] (tl -0.0 0.0 -0.0)] [(/ 1 s) (/ 1 d) (/ 1 p)])", "[inf inf inf]"},
      {"(tl 4611686018427387904 1 2)", "error: Type error: ratio overflow"},
      {"(tl 1 2 nil)", "error: Type error: expected numbers"},
  });
}

// A vector pattern takes its value apart in one word: the items of a vector or list by their
// places, nil past its end or for nil; any other value runs the plain words, with their values and
// errors. With `_`, nested patterns, :as, a rest, and a pattern that rebinds the names it reads.
TEST(InterpFused, VectorPatternsTakeTheirValuesApart) {
  EvalFixture f;
  ASSERT_EQ(f.eval("(defn f3 [v] (let [[a b c] v] [c b a]))"), "<fn>");
  f.run_steps({
      {"[(f3 [1 2 3]) (f3 '(1 2 3)) (f3 [1 2 3 4]) (f3 [1]) (f3 []) (f3 nil)]",
       "[[3 2 1] [3 2 1] [3 2 1] [nil nil 1] [nil nil nil] [nil nil nil]]"},
      {"(f3 \"xyz\")", "[\"z\" \"y\" \"x\"]"},
      {"(f3 {:a 1})", "error: Type error: nth requires a sequence"},
      {"(f3 7)", "error: Type error: nth requires a sequence"},
      {"(let [[x _ _ w] [1 2 3 4] [p [q r] & more :as all] [5 [6 7] 8 9]] [x w p q r more all])",
       "[1 4 5 6 7 [8 9] [5 [6 7] 8 9]]"},
      {"(let [[a b] [1 2] [a b] [b a]] [a b])", "[2 1]"},
      {"(map (fn [p] (let [[k v] p] [v k])) [[1 2] '(3 4) [5]])", "[[2 1] [4 3] [nil 5]]"},
      {"(map (fn [p] (let [[k v] p] (+ k v))) [[1 2] [5]])", "error: Type error: expected numbers"},
      {"(let [[x _ _ w] \"abcd\"] [x w])", "[\"a\" \"d\"]"},
      {"(let [[x _ w] #{1}] [x w])", "error: Type error: nth requires a sequence"},
  });
}

// Items taken apart by hand-built code: a run ends after a store into the local it reads, and the
// next run reads the new value; a slot out of range fails as the plain store does.
TEST(InterpFused, ItemsTakenApartByHandBuiltCode) {
  using namespace varneth::vm;
  using varneth::vm::testing::Asm;
  using varneth::vm::testing::I;
  varneth::vm::testing::Machine m;
  auto group = [](Asm& a, uint8_t from, int64_t k, uint8_t to) {
    a.local(from).i(k).native(native_row::kNth, 2).set_local(to);
  };
  {
    Asm a(m.vm, 0, 3);
    a.i(7).i(8).u16(OpCode::MakeVector, 2).i(5).u16(OpCode::MakeVector, 2).set_local(0);  // [[7 8] 5]
    const size_t first = a.here();
    group(a, 0, 1, 1);
    group(a, 0, 0, 0);
    group(a, 0, 1, 2);
    a.local(1).local(2).local(0).u16(OpCode::MakeVector, 3).ret();
    Prototype made = a.proto();
    quicken(made);
    EXPECT_EQ(made.exec[first], encode(static_cast<OpCode>(kQUnpack), 0, 2));
    EXPECT_EQ(made.exec[first + 2 * fused::Unpack::kGroup], encode(static_cast<OpCode>(kQUnpack), 0, 1));
    const std::vector<VMValue> got = m.items(m.run(a.done()));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], I(5));
    EXPECT_EQ(got[1], I(8));
    EXPECT_EQ(m.items(got[2]), (std::vector<VMValue>{I(7), I(8)}));
  }
  {
    Asm a(m.vm, 0, 2);
    a.i(7).i(8).u16(OpCode::MakeVector, 2).set_local(0);
    group(a, 0, 0, 1);
    group(a, 0, 1, 5);
    a.local(1).ret();
    EXPECT_EQ(m.run_err(a.done()), "Index 5 out of bounds for length 2");
  }
}

// A direct call of a native's name runs the native whatever the global of that name holds; a local
// of that name is called instead.
TEST(InterpFused, NativeWordsFollowTheCallsRules) {
  EvalFixture f;
  f.run_steps({
      {"(defn nth [c i] :mine)", "<fn>"},
      {"(defn quot [a b] :mine)", "<fn>"},
      {"(defn f [v i] [(nth v i) (quot 7 i)])", "<fn>"},
      {"(f [5 6] 1)", "[6 7]"},
      {"[(apply nth [[5 6] 1]) (apply quot [7 2])]", "[:mine :mine]"},
      {"(let [nth (fn [c i] :local) quot vector] [(nth [5 6] 1) (quot 7 2)])", "[:local [7 2]]"},
      {"(defn g [count] (count [1 2 3]))", "<fn>"},
      {"(g (fn [c] :arg))", ":arg"},
      {"(g count)", "3"},
  });
}

// Each fused form is made for the code it stands for: the running form of the function `f` the text
// defines holds that fused word.
// A chain of equality tests of one local chooses the branch its tests choose: the first equal
// constant of each kind, a later equal one skipped, the default or nil when none is equal, and the
// plain tests for values `=` may find equal across kinds (floats, ratios, heap objects).
TEST(InterpFused, EqualityChainsChooseAsTheirTestsDo) {
  EvalFixture f;
  ASSERT_EQ(f.eval("(defn f [x] (if (= x :a) 1 (if (= x :b) 2 (if (= x :a) 3 (if (= x 4) 5 (if (= x nil) 6"
                   " (if (= x true) 7 (if (= x false) 8 (if (= x -1) 10 9)))))))))"),
            "<fn>");
  ASSERT_EQ(f.eval("(defn g [x] (if (= x 1) :one (if (= x 2) :two)))"), "<fn>");
  ASSERT_EQ(f.eval("(defn h [x y] (if (= x :a) 1 (if (= y :a) 2 (if (= x :b) 3 4))))"), "<fn>");
  f.run_steps({
      {"[(f :a) (f :b) (f 4) (f nil) (f true) (f false) (f -1)]", "[1 2 5 6 7 8 10]"},
      {"[(f :c) (f 3) (f 1) (f 'a) (f \"a\") (f [4]) (f :b/a) (f (fn [] 4))]", "[9 9 9 9 9 9 9 9]"},
      {"[(f 4.0) (f -1.0) (f 4.5) (f 1/2) (f 0)]", "[5 10 9 9 9]"},
      {"[(g 1) (g 2) (g 3) (g 1.0) (g 2.0) (g :one) (g nil)]", "[:one :two nil :one :two nil nil]"},
      {"[(h :a :a) (h :b :a) (h :c :a) (h :b :c) (h 1 2)]", "[1 2 2 3 4]"},
      {"(let [x :b] (if (= x :a) 1 (if (= x :b) (let [y 7] (if (= y 7) :seven (if (= y 8) :eight))) 0)))", ":seven"},
      {"(loop [i 0 acc []] (if (< i 5) (recur (+ i 1) (conj acc (let [r (rem i 3)] (if (= r 0) :z (if (= r 1) :o :t)))))"
       " acc))",
       "[:z :o :t :z :o]"},
  });
  // A long chain (filed by hash): every key finds its own branch, and no other value finds one.
  std::string cases = "(defn k [x]", keys = "[", want = "[";
  auto test = [&](const std::string& key, const std::string& value) {
    cases += " (if (= x " + key + ") " + value;
    keys += "(k " + key + ") ";
    want += value + " ";
  };
  for (int i = -24; i < 24; ++i) test(std::to_string(i * 37), std::to_string(i));
  for (int i = 0; i < 12; ++i) test(":w" + std::to_string(i), std::to_string(100 + i));
  test("nil", ":nil");
  test("true", ":t");
  cases += " :none" + std::string(62, ')') + ")";
  ASSERT_EQ(f.eval(cases), "<fn>");
  f.run_steps({
      {keys + "(k false) (k 1) (k -36) (k :w12) (k :v0) (k \"w0\") (k 37.0) (k [0])]",
       want + ":none :none :none :none :none :none 1 :none]"},
  });
}

TEST(InterpFused, EachFormIsMadeForItsCode) {
  using namespace varneth::vm;
  struct Case {
    const char* text;
    QOp op;
  };
  const Case cases[] = {
      {"(defn f [n] (+ n 1))", kQLocalAddK},
      {"(defn f [n] (- n 1))", kQLocalSubK},
      {"(defn f [n] (if (< n 2) 0 1))", kQJfLocalLtK},
      {"(defn f [n] (if (<= n 2) 0 1))", kQJfLocalLeK},
      {"(defn f [n] (if (> n 2) 0 1))", kQJfLocalGtK},
      {"(defn f [n] (if (>= n 2) 0 1))", kQJfLocalGeK},
      {"(defn f [n] (if (= n 2) 0 1))", kQJfLocalEqK},
      {"(defn f [n] (if (not= n 2) 0 1))", kQJfLocalNeK},
      {"(defn f [a b] (if (< a b) 0 1))", kQJfLt},
      {"(defn f [a b] (if (<= a b) 0 1))", kQJfLe},
      {"(defn f [a b] (if (> a b) 0 1))", kQJfGt},
      {"(defn f [a b] (if (>= a b) 0 1))", kQJfGe},
      {"(defn f [a b] (+ a b))", kQAddLL},
      {"(defn f [a b] (- a b))", kQSubLL},
      {"(defn f [a b] (* a b))", kQMulLL},
      {"(defn f [] (loop [i 0 acc 1] (if (< i 9) (recur (+ i 1) (* acc 2)) acc)))", kQSetLocal2Jump},
      {"(defn f [] (loop [i 0] (if (< i 9) (recur (+ i 1)) i)))", kQSetLocalJump},
      {"(defn g [x] x) (defn f [x] (+ 1 (g x)))", kQCallGlobal},
      {"(defn f [a b] b)", kQReturnLocal},
      {"(defn f [n] (if (< n 2) n (+ n 1)))", kQReturnLocalJump},
      {"(defn f [] (loop [i 0 acc 0] (if (< i 9) (recur (+ i 1) (+ acc i)) acc)))", kQRecur2AddK},
      {"(defn f [] (loop [i 9 acc 0] (if (> i 0) (recur (- i 1) (+ acc i)) acc)))", kQRecur2SubK},
      {"(defn f [j] (loop [i 0 acc 0] (if (< i 9) (recur (+ i j) (+ acc i)) acc)))", kQRecur2AddLL},
      {"(defn f [j] (loop [i 9 acc 0] (if (> i 0) (recur (- i j) (+ acc i)) acc)))", kQRecur2SubLL},
      {"(defn f [] (loop [m {} i 0] (if (< i 3) (recur (assoc m i i) (+ i 1)) m)))", kQOwnedAssoc},
      {"(defn f [] (loop [v [] i 0] (if (< i 3) (recur (conj v i) (+ i 1)) v)))", kQOwnedCall},
      {"(defn f [] (loop [m {} i 0 seen []] (if (< i 3) (let [s (conj seen m)] (recur (assoc m i i) (+ i 1) s)) seen)))",
       kQGetLocalShare},
      {"(defn f [acc x] (assoc acc x x))", kQOwnedReturnCall},
      {"(defn f [m] (:a m))", kQKeywordLocal},
      {"(defn f [v] (:a (nth v 0)))", kQKeywordTop},
      {"(defn f [p k] (loop [i 0 j k p p] (if (< i j) (recur (+ i 1) (- j 1) (assoc p i (nth p j) j (nth p i))) p)))",
       kQOwnedAssoc},
      {"(defn g [v] v) (defn f [] (loop [v [] i 0] (if (< i 3) (recur (g v) (+ i 1)) v)))", kQHandCallGlobal},
      {"(defn f [g] (loop [v [] i 0] (if (< i 3) (recur (g v) (+ i 1)) v)))", kQHandCall},
      {"(defn f [p k] (loop [i 0 j k p p] (if (< i j) (recur (+ i 1) (- j 1) (assoc p i (nth p j) j (nth p i))) p)))",
       kQGetLocalReturned},
      {"(defn f [v i] (nth v i))", kQNativeNth},
      {"(defn f [p] (let [[a b] p] b))", kQNativeNth},
      {"(defn f [v] (count v))", kQNativeCount},
      {"(defn f [v] (first v))", kQNativeFirst},
      {"(defn f [v] (empty? v))", kQNativeEmpty},
      {"(defn f [n] (even? n))", kQNativeEven},
      {"(defn f [n] (odd? n))", kQNativeOdd},
      {"(defn f [m k] (get m k))", kQNativeGet},
      {"(defn f [p] (let [{:keys [a]} p] a))", kQNativeGet},
      {"(defn f [m k] (contains? m k))", kQNativeContains},
      {"(defn f [a b] (mod a b))", kQNativeMod},
      {"(defn f [a b] (quot a b))", kQNativeQuot},
      {"(defn f [x] (match x [:a y] y [b] b _ 0))", kQMatchForm},
      {"(defn f [v i] (+ 1 (nth v i)))", kQNthLL},
      {"(defn f [a b] (+ (* a b) 1))", kQAddK},
      {"(defn f [a b] (- (* a b) 1))", kQSubK},
      {"(defn f [a] (* a 3))", kQMulK},
      {"(defn f [a] (rem a 7))", kQRemK},
      {"(defn f [a b] (if (< a b) 0 1))", kQJfLtLL},
      {"(defn f [a b] (if (<= a b) 0 1))", kQJfLeLL},
      {"(defn f [a b] (if (> a b) 0 1))", kQJfGtLL},
      {"(defn f [a b] (if (>= a b) 0 1))", kQJfGeLL},
      {"(defn f [m k] (get m k 0))", kQNativeGetOr},
      {"(defn f [m v] [(assoc m :a v :b v) m])", kQNativeAssoc},
      {"(defn f [m] (:a m 0))", kQKeywordTopOr},
      {"(defn f [a b] (+ (* a a) b))", kQAddTL},
      {"(defn f [a b] (- (* a a) b))", kQSubTL},
      {"(defn f [a b c] (* a b c))", kQMulTL},
      {"(defn f [x] (sqrt x))", kQNativeSqrt},
      {"(defn f [] (loop [a 0 b 1 c 2] (if (< a 9) (recur (+ a 1) (* b 2) (* c c)) [a b c])))", kQSetLocalsJump},
      {"(defn f [a b] (str a b))", kQGetLocal2},
      {"(defn f [p] (let [[a b] p] b))", kQUnpack},
      {"(defn f [x] (if (= x :a) 1 (if (= x 2) 2 3)))", kQEqChain},
      {"(defn f [v] (rest v))", kQNativeRest},
      {"(defn f [x v] (cons x v))", kQNativeCons},
  };
  for (const Case& c : cases) {
    EvalFixture fx;
    ASSERT_EQ(fx.eval(c.text), "<fn>") << c.text;
    VM& vm = fx.rt.vm();
    const Prototype* f = nullptr;
    for (const Prototype& p : vm.prototypes)
      if (p.name == vm.intern("f")) f = &p;
    ASSERT_NE(f, nullptr) << c.text;
    Prototype made = *f;
    quicken(made);
    const bool found = std::any_of(made.exec.begin(), made.exec.end(),
                                   [&](uint32_t w) { return word_opcode(w) == c.op; });
    EXPECT_TRUE(found) << c.text << ": no fused word " << int(c.op);
    EXPECT_EQ(made.exec.back(), uint32_t{kQPastEnd}) << c.text;
  }
  // The rows the native words stand for.
  EvalFixture fx;
  const auto& natives = fx.rt.vm().native_table();
  const std::pair<uint16_t, const char*> rows[] = {{fused::Nth::kRow, "nth"},           {fused::Count::kRow, "count"},
                                                   {fused::First::kRow, "first"},       {fused::Empty::kRow, "empty?"},
                                                   {fused::Even::kRow, "even?"},        {fused::Odd::kRow, "odd?"},
                                                   {fused::Get::kRow, "get"},           {fused::Contains::kRow, "contains?"},
                                                   {fused::Mod::kRow, "mod"},           {fused::Quot::kRow, "quot"},
                                                   {native_row::kDrop, "drop"},         {native_row::kAssoc, "assoc"},
                                                   {fused::Sqrt::kRow, "sqrt"},         {fused::Rest::kRow, "rest"},
                                                   {fused::Cons::kRow, "cons"}};
  for (const auto& [row, name] : rows) EXPECT_EQ(natives.at(row).name, name);
  // A word whose byte is no opcode.
  Prototype bad;
  bad.code = {0x30};
  quicken(bad);
  EXPECT_EQ(bad.exec[0], uint32_t{kQInvalid} | (0x30u << 8));
}
