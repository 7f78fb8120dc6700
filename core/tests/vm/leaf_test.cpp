// Calls of leaf functions (one arithmetic or comparison word over parameters and constants) from
// call sites of globals and from natives give what entering the function gives, for every value;
// which functions are leaves.
#include <gtest/gtest.h>

#include <string>

#include "tests/compiler/test_util.h"
#include "tests/runtime/stdlib_test_util.h"
#include "vm/leaf.h"

namespace {

using varneth::vm::is_leaf_code;
using varneth::vm::stdlib_test::Case;
using varneth::vm::stdlib_test::StdlibTest;
using varneth::vm::testing::CompileFixture;

// The function's prototype is a leaf: the last prototype but one of a unit of (fn ...).
bool leaf_of(CompileFixture& f, std::string_view text) {
  auto u = f.unit(text);
  EXPECT_TRUE(u.ok()) << text;
  if (!u.ok()) return false;
  const auto& protos = u.value().prototypes;
  const auto& p = protos[protos.size() - 2];
  return p.upvalues == 0 && !p.is_variadic && is_leaf_code(p.code, p.constants, p.arity);
}

TEST(Leaf, WhichFunctionsAreLeaves) {
  CompileFixture f;
  struct Shape {
    const char* text;
    bool leaf;
  };
  for (const Shape& s : std::initializer_list<Shape>{
           {"(fn [n] (+ n 1))", true},
           {"(fn [n] (- 1 n))", true},
           {"(fn [x] (* x x))", true},
           {"(fn [a b] (< a b))", true},
           {"(fn [a b] (not= a b))", true},
           {"(fn [x] (- x))", true},
           {"(fn [x] (not x))", true},
           {"(fn [] (* 5 5))", true},
           {"(fn [x] (/ x 2.0))", true},
           {"(fn [x] x)", false},                     // no word
           {"(fn [x] (+ x 1 2))", false},             // two words
           {"(fn [x] (+ x \"s\"))", false},           // a heap constant
           {"(fn [x] (if (< x 0) (- x) x))", false},  // a branch
           {"(fn [x] (count x))", false},             // a native
           {"(fn [x] (let [y x] (+ y 1)))", false},   // a local of its own
           {"(fn [x & r] (+ x 1))", false},           // a rest parameter
       }) {
    EXPECT_EQ(leaf_of(f, s.text), s.leaf) << s.text;
  }
  // A capture: the function reads an upvalue.
  auto u = f.unit("(fn [k] (fn [x] (+ x k)))");
  ASSERT_TRUE(u.ok());
  bool any_leaf = false;
  for (const auto& p : u.value().prototypes)
    any_leaf |= p.upvalues == 0 && !p.is_variadic && is_leaf_code(p.code, p.constants, p.arity);
  EXPECT_FALSE(any_leaf);
}

// Each function is called from one call site on the values in turn: the first calls warm the
// site with integers, then every kind of value; where the word's fast case does not hold the
// function runs and gives its own value or error. (Expected values are what entering each
// function gives.)
class LeafCalls : public StdlibTest {
 protected:
  void SetUp() override {
    StdlibTest::SetUp();
    ASSERT_EQ(eval("(defn half [x] (/ x 2)) (defn r [a b] (rem a b)) (defn nt [x] (not x)) (defn z [x] (= x 0)) "
                   "(defn lt [a b] (< a b)) (defn ng [x] (- x)) (defn sq [x] (* x x)) (defn ne [a b] (not= a b)) "
                   "(defn k5 [] (* 5 5))"),
              "<fn>");
  }
  // (F x) from one call site of a global, for each x after two warming calls.
  std::string calls(const std::string& f, const std::string& xs) {
    eval("(defn at-site [xs] (loop [i 0 acc []] (if (< i (count xs)) (recur (+ i 1) (conj acc (" + f +
         " (nth xs i)))) acc)))");
    return eval("(at-site (into [2 3] " + xs + "))");
  }
};

TEST_F(LeafCalls, GiveWhatTheFunctionGives) {
  struct Row {
    const char* f;
    const char* xs;
    const char* want;
  };
  for (const Row& c : std::initializer_list<Row>{
           {"inc", "[1.5 1/2 -1]", "[3 4 2.5 3/2 0]"},
           {"inc", "[9223372036854775807]", "error: Type error: ratio overflow"},
           {"inc", "[:a]", "error: Type error: expected numbers"},
           {"inc", "[nil]", "error: Type error: expected numbers"},
           {"dec", "[-9223372036854775808]", "error: Type error: ratio overflow"},
           {"zero?", "[0 0.0 1/2 -0.0]", "[false false true true false true]"},
           {"pos?", "[1/2 -0.0 0.5]", "[true true true false true]"},
           {"neg?", "[-1 -1.5 (/ 0.0 0.0)]", "[false false true true false]"},
           {"half", "[4 3.0 1.0]", "[1 3/2 2 1.5 0.5]"},
           {"z", "[0 0.0 :a]", "[false false true true false]"},
           {"ng", "[-9223372036854775807 2.5 0.0]", "[-2 -3 9223372036854775807 -2.5 -0]"},
           {"ng", "[-9223372036854775808]", "error: Type error: ratio overflow"},
           {"ng", "[\"s\"]", "error: Type error: expected number"},
           {"sq", "[3037000499 1.5]", "[4 9 9223372030926249001 2.25]"},
           {"sq", "[3037000500]", "error: Type error: ratio overflow"},
           {"sq", "[\"x\"]", "error: Type error: expected numbers"},
           {"nt", "[nil false 0 [1]]", "[false false true true false false]"},
       }) {
    EXPECT_EQ(calls(c.f, c.xs), c.want) << c.f << " " << c.xs;
  }
  // Two arguments, and none.
  expect_all({
      {"(loop [i 0 acc []] (if (< i 6) (recur (+ i 1) (conj acc (r (nth [7 -7 -9223372036854775808 9 7 7.5] i) "
       "(nth [2 2 -1 -4 3 2] i)))) acc))",
       "[1 -1 0 1 1 1.5]"},
      {"(loop [i 0 acc []] (if (< i 3) (recur (+ i 1) (conj acc (r 7 (nth [2 3 0] i)))) acc))",
       "error: Division by zero"},
      {"(let [n (/ 0.0 0.0)] (loop [i 0 acc []] (if (< i 5) (recur (+ i 1) (conj acc (lt (nth [1 2 n 1.0 1] i) "
       "(nth [2 1 1.0 n 2.0] i)))) acc)))",
       "[true false false false true]"},
      {"(loop [i 0 acc []] (if (< i 4) (recur (+ i 1) (conj acc (ne (nth [1 1 1 :a] i) (nth [1 2 1.0 :a] i)))) acc))",
       "[false true false false]"},
      {"(loop [i 0 acc []] (if (< i 3) (recur (+ i 1) (conj acc (lt 1 (nth [2 0 :b] i)))) acc))",
       "error: Type error: expected numbers"},
      {"(loop [i 0 acc []] (if (< i 3) (recur (+ i 1) (conj acc (k5))) acc))", "[25 25 25]"},
      {"(loop [i 0 acc []] (if (< i 3) (recur (+ i 1) (conj acc (sq 1 2))) acc))",
       "error: Value error: Wrong number of arguments (2), function expects [1]"},
  });
}

// A call site that has run a leaf follows the global when it is redefined, to a leaf or not.
TEST_F(LeafCalls, RedefinedGlobalsAreFollowed) {
  expect_all({
      {"(defn g [n] (loop [i 0 s 0] (if (< i 3) (recur (+ i 1) (+ s (sq n))) s)))", "<fn>"},
      {"(g 3)", "27"},
      {"(def sq (fn [x] (+ x 100)))", "<fn>"},
      {"(g 3)", "309"},
      {"(defn sq [x] (str x))", "<fn>"},
      {"(g 3)", "error: Type error: expected numbers"},
      {"(defn sq [x] (* x x x))", "<fn>"},
      {"(g 2)", "24"},
  });
}

// Natives calling a leaf back (map's function, filter's test, reduce's step, sort-by's key) give
// what they give calling the function, also where an item leaves the word's fast case midway.
TEST_F(LeafCalls, CalledBackByNatives) {
  expect_all({
      {"(mapv (fn [x] (* x x)) [1 2 3037000500 4])", "error: Type error: ratio overflow"},
      {"(mapv inc [1 2.5 1/2])", "[2 3.5 3/2]"},
      {"(mapv inc [1 2 :a])", "error: Type error: expected numbers"},
      {"(vec (filter pos? [1 -1 0.5 1/2 0 -0.0]))", "[1 0.5 1/2]"},
      {"(vec (remove zero? [0 1 0.0 2]))", "[1 2]"},
      {"(reduce (fn [a x] (+ a x)) 0 [1 2 3.5 4])", "10.5"},
      {"(reduce (fn [a x] (- x a)) 0 [1 2 3])", "2"},
      {"(mapv (fn [x] (- 10 x)) [1 2.5 -9223372036854775800])", "error: Type error: ratio overflow"},
      {"(mapv (fn [x] (- 10 x)) [1 2.5])", "[9 7.5]"},
      {"(reduce (fn [a x] (* a x)) 1 [4611686018427387904 2 3])", "error: Type error: ratio overflow"},
      {"(vec (sort-by (fn [x] (- x)) [3 1 2 2.5]))", "[3 2.5 2 1]"},
      {"(vec (map (fn [x] (not x)) [nil 1 false [1]]))", "[true false true false]"},
      {"(vec (keep (fn [x] (- x)) [1 2 nil]))", "error: Type error: expected number"},
  });
}

// A native of the table called back by a native (reduce's `+`, filter's `odd?`, sort's `<`) gives
// what it gives called by name with those arguments: where the word the native stands for has a
// fast case, outside it (overflow, ratios, NaN in a comparison, a zero divisor) and in its errors.
TEST_F(LeafCalls, NativesCalledBackByNatives) {
  expect_all({
      {"(reduce + 0 [1 2.5 1/2])", "4"},
      {"(reduce + [9223372036854775807 1])", "error: Type error: ratio overflow"},
      {"(reduce * 1 [3037000500 3037000500])", "error: Type error: ratio overflow"},
      {"(reduce - 10 [1 2 3])", "4"},
      {"(reduce - 0 [-0.0])", "0"},
      {"(reduce + 0 [1 nil])", "error: Type error: + requires numbers"},
      {"(reduce / 1 [2 4])", "1/8"},
      {"(reduce / 1.0 [0])", "error: Division by zero"},
      {"(reduce rem 100 [7 3])", "2"},
      {"(reduce rem 100 [0])", "error: Value error: division by zero"},
      {"(reduce rem -9223372036854775808 [-1])", "0"},
      {"(reduce rem 100.0 [7])", "error: Type error: rem requires integers"},
      {"(reduce = [1 1 1])", "false"},
      {"(reduce = [[1] [1]])", "true"},
      {"(vec (sort < [3 1.5 2 1]))", "[1 1.5 2 3]"},
      {"(vec (sort < [1 \"a\"]))", "error: Type error: comparison requires numbers"},
      {"(let [n (/ 0.0 0.0)] (reduce < [n 1.0]))", "error: Type error: invalid float"},
      {"(let [n (/ 0.0 0.0)] (reduce >= [1.0 n]))", "error: Type error: invalid float"},
      {"(let [n (/ 1.0 0.0)] (mapv (fn [f] (reduce f [n n])) [= + - * < >=]))", "[true inf NaN inf false true]"},
      {"(vec (filter odd? [1 2 3]))", "[1 3]"},
      {"(vec (filter odd? [1 nil]))", "error: Type error: odd? requires an integer"},
      {"(reduce max 0 [3 9 2])", "9"},
      {"(reduce str [1 2 3])", "\"123\""},
  });
}

}  // namespace
