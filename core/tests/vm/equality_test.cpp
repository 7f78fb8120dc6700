// The language's `=`, set membership by `=`, `distinct`, and the identity of quoted constants,
// through the whole pipeline; and the three equality relations of the heap side by side.
#include <cmath>
#include <limits>

#include "tests/runtime/stdlib_test_util.h"
#include "vm/walk.h"

namespace varneth::vm::stdlib_test {
namespace {

class LanguageEquality : public StdlibTest {};

// Two separately built values nested `depth` levels: vectors, or maps with an entry beside the
// nesting one ({:a {:a ... 0 :b 1} :b 1}).
constexpr const char* kDeepDefs = R"(
  (defn nest-vec [n leaf] (reduce (fn [acc _] [acc]) leaf (range n)))
  (defn nest-list [n leaf] (reduce (fn [acc _] (list acc)) leaf (range n)))
  (defn nest-map [n leaf] (reduce (fn [acc i] {:a acc :b i}) leaf (range n)))
  (defn nest-set [n leaf] (reduce (fn [acc _] #{acc}) leaf (range n))))";

TEST_F(LanguageEquality, DeepValuesCompareAndHashByContent) {
  ASSERT_EQ(eval(kDeepDefs), "<fn>");
  expect_all({
      {"(= (nest-vec 3000 0) (nest-vec 3000 0))", "true"},
      {"(not= (nest-vec 3000 0) (nest-vec 3000 0))", "false"},
      {"(= (nest-vec 3000 0) (nest-vec 3000 1))", "false"},
      {"(not= (nest-vec 3000 0) (nest-vec 3000 1))", "true"},
      {"(= (nest-vec 3000 1) (nest-list 3000 1.0))", "true"},
      {"(= (nest-map 3000 0) (nest-map 3000 0))", "true"},
      {"(= (nest-map 3000 0) (nest-map 3000 :x))", "false"},
      {"(= (nest-set 3000 0) (nest-set 3000 0))", "true"},
      {"(= (nest-set 3000 0) (nest-set 3000 0.0))", "true"},
      {"(= (nest-set 3000 0) (nest-set 3000 1))", "false"},
      // Equal maps a thousand levels deep, each level looked up once (no time exponential in depth).
      {"(= (nest-map 1000 0) (nest-map 1000 0))", "true"},
      // Deep keys hash by content: found from another object of equal content.
      {"(get {(nest-vec 3000 0) :found} (nest-vec 3000 0))", ":found"},
      {"(contains? (hash-set (nest-map 3000 0)) (nest-map 3000 0))", "true"},
      {"(contains? #{(nest-vec 3000 0)} (nest-list 3000 0.0))", "true"},
      {"(count (hash-set (nest-vec 3000 0) (nest-vec 3000 0)))", "1"},
      {"(count (distinct [(nest-vec 3000 0) (nest-list 3000 0) (nest-vec 3000 1)]))", "2"},
  });
}

TEST_F(LanguageEquality, MapsAndSetsByEqualityBothWays) {
  expect_all({
      {"(= {1 :a} {1.0 :a})", "true"},
      {"(= {:a 1} {:a 1.0})", "true"},
      {"(= {[1 2] :v} {'(1 2) :v})", "true"},
      {"(= {1 :a 1.0 :b} {1.0 :b 1 :a})", "true"},
      {"(= {1 :a 1.0 :b} {1 :b 1.0 :a})", "false"},
      {"(= {1 :a 2 :b} {1.0 :a 2.0 :c})", "false"},
      {"(= #{1} #{1.0})", "true"},
      {"(= #{1 1.0} #{1 2})", "false"},
      {"(= #{1 2} #{1 1.0})", "false"},
      {"(= #{1 1.0} #{1.0 1})", "true"},
      {"(= #{[1] '(1)} #{[1.0] [1]})", "true"},
      {"(= #{[1] '(2)} #{[1.0] [1]})", "false"},
      {"(= #{#{1 2} #{3}} #{#{3.0} #{2 1}})", "true"},
      {"(= #{} #{})", "true"},
      {"(= {} #{})", "false"},
      {"(= {:a 1} {:a 1 :b 2})", "false"},
      {"(= #{(NaN)} #{(NaN)})", "false"},
      {"(= [1 [2 {:k #{3}}]] '(1.0 (2 {:k #{3.0}})))", "true"},
  });
}

TEST_F(LanguageEquality, SetMembershipByEquality) {
  expect_all({
      {"(contains? #{1} 1.0)", "true"},
      {"(contains? #{1.0} 1)", "true"},
      {"(contains? #{1} 1.5)", "false"},
      {"(contains? #{1/2} 0.5)", "true"},
      {"(contains? #{0.5} 1/2)", "true"},
      {"(contains? #{2/1} 2)", "true"},
      {"(contains? #{2} 2/1)", "true"},
      {"(contains? #{0.0} -0.0)", "true"},
      {"(contains? #{(NaN)} (NaN))", "false"},
      {"(contains? #{9007199254740993} 9007199254740992.0)", "true"},
      {"(contains? #{9007199254740992.0} 9007199254740993)", "true"},
      {"(contains? #{9007199254740993} 9007199254740992)", "false"},
      {"(contains? #{[1 2]} '(1 2))", "true"},
      {"(contains? #{'(1 2)} [1 2])", "true"},
      {"(contains? #{[1 2]} [1 2 3])", "false"},
      {"(contains? #{[1]} [1.0])", "true"},
      {"(contains? #{{:a 1}} {:a 1.0})", "true"},
      {"(contains? #{#{1 2}} #{2.0 1})", "true"},
      {"(contains? #{\"a\" :a 'a} \"a\")", "true"},
      {"(contains? #{\"a\"} :a)", "false"},
      {"(contains? #{nil} nil)", "true"},
      {"(contains? #{false} false)", "true"},
      {"(contains? #{false} nil)", "false"},
      {"(float? (get #{1} 1.0))", "true"},
      {"(get #{[1 2]} '(1 2))", "(1 2)"},
      {"(get #{[1 2]} [2 1] :none)", ":none"},
      {"(get {1 :a} 1.0)", "nil"},
      // The same set searched for many keys, floats and collections among them.
      {"(do (def s (set (concat (range 1000) (map (fn [i] [i]) (range 1000)) [1/3]))) nil)", "nil"},
      {"(count (filter (fn [i] (contains? s (+ i 0.0))) (range 2000)))", "1000"},
      {"(count (filter (fn [i] (contains? s (list i))) (range 2000)))", "1000"},
      {"(contains? s (/ 1.0 3))", "true"},
      // Searches skip kinds a set never held: every way of making a set says what it holds.
      {"(contains? (conj #{2} 1.0) 1)", "true"},
      {"(contains? (into #{:k} [2 1/2]) 0.5)", "true"},
      {"(contains? (set (map (fn [i] (* i 0.5)) (range 4))) 3/2)", "true"},
      {"(contains? (loop [s #{} i 0] (if (< i 3) (recur (conj s [(+ i 0.5)]) (inc i)) s)) '(1.5))", "true"},
      {"(contains? (loop [s #{} i 0] (if (< i 3) (recur (conj s (/ i 3)) (inc i)) s)) 0)", "true"},
  });
}

// Short lists and vectors of plain values as set members and map keys, built in different ways:
// kind, numbers of other kinds, signs of zero, NaN and length each decide as for longer ones.
TEST_F(LanguageEquality, ShortSequencesAsKeysAndMembers) {
  ASSERT_EQ(eval("(defn tally [ks] (reduce (fn [m k] (assoc m k (inc (get m k 0)))) {} ks))"), "<fn>");
  expect_all({
      {"(count (into #{} [[1 2] (vec (list 1 2)) [1.0 2] (list 1 2) [0.0] [-0.0] [(NaN)] [(NaN)] [1/2 :k] [0.5 :k] "
       "[nil] [false] ['a \"s\"]]))",
       "11"},
      {"(count (tally [[1 2] [1 2] [1.0 2] (list 1 2) [0.0] [-0.0] [1 2 3 4 5 6 7 8] (vec (range 1 9)) "
       "[1 2 3 4 5 6 7 8 9] (vec (range 1 10))]))",
       "6"},
      {"(let [m (tally [[1 2] (conj [1] 2) [1.0 2] (list 1 2) [0.0] [-0.0]])] "
       "[(get m [1 2]) (get m [1.0 2]) (get m (list 1 2)) (get m [0.0]) (get m [-0.0]) (get m [(NaN)] :none)])",
       "[2 1 1 2 2 :none]"},
      {"[(= [1 2] (list 1 2)) (= [1 2] [1.0 2]) (= [(NaN)] [(NaN)]) (= [0.0] [-0.0]) (= [1/2] [0.5]) (= [1 2] [1 2 3])]",
       "[true true false true true false]"},
      {"(let [a [1 2] b (conj [1] 2)] [(contains? #{a} b) (get {a 1} b) (get {(list 1 2) :l [1 2] :v} [1 2])])",
       "[true 1 :v]"},
      {"(count (set (for [x (range 400)] [(rem x 7) (rem (quot x 7) 5)])))", "35"},
      // A short vector hashed on its own (filed in a set) and within another by the walk.
      {"(let [a [1.5 :k nil 'a -0.0] b (conj [1.5 :k nil 'a] 0.0) s #{a}] "
       "[(contains? #{[a]} [b]) (contains? #{[b]} [a]) (contains? s b)])",
       "[true true true]"},
  });
}

TEST_F(LanguageEquality, DistinctByEquality) {
  expect_all({
      {"(distinct [1 1.0])", "[1]"},
      {"(map float? (distinct [1.0 1]))", "[true]"},
      {"(distinct [[1] '(1)])", "[[1]]"},
      {"(distinct ['(1) [1.0] [2]])", "[(1) [2]]"},
      {"(distinct [1/2 0.5 2/4])", "[1/2]"},
      {"(count (distinct [(NaN) (NaN)]))", "2"},
      {"(distinct [-0.0 0.0])", "[-0]"},
      {"(distinct [{:a 1} {:a 1.0} #{1} #{1.0}])", "[{:a 1} #{1}]"},
      {"(distinct '(:a \"a\" a :a))", "[:a \"a\" a]"},
      {"(distinct nil)", "[]"},
      {"(distinct 5)", "error: Type error: vec requires a sequence"},
  });
}

// Constants keep the sign of their zeros however equal constants came before them.
TEST_F(LanguageEquality, ConstantsKeepTheirSignOfZero) {
  expect_all({
      {"(pr-str '[-0.0])", "\"[-0]\""},
      {"(pr-str '[0.0])", "\"[0]\""},
      {"(pr-str '[[0.0] [-0.0] [0.0]])", "\"[[0] [-0] [0]]\""},
      {"(pr-str '(-0.0))", "\"(-0)\""},
      {"(pr-str '(0.0))", "\"(0)\""},
      {"(pr-str '{:k [-0.0]})", "\"{:k [-0]}\""},
      {"(pr-str '{:k [0.0]})", "\"{:k [0]}\""},
      // As map keys they stay one key by content.
      {"(get '{[0.0] :a} [-0.0])", ":a"},
      {"(get {[-0.0] :a} '[0.0])", ":a"},
      {"(count (hash-set '[0.0] '[-0.0]))", "1"},
  });
}

}  // namespace

// The three relations of the heap: the language's `=`, keys by content, identical constants.
TEST(VmEquality, RelationsSideBySide) {
  Heap heap;
  auto vec = [&](std::vector<VMValue> items, SeqKind kind = SeqKind::Vector) {
    return VMValue::heap_ref(heap.alloc_no_gc(HeapObject(SeqData{PersistentVector::from_range(items.begin(), items.end()), kind})));
  };
  auto F = [](double d) { return VMValue::from_float(d); };
  double nan = std::numeric_limits<double>::quiet_NaN();
  VMValue other_nan = VMValue::from_float(std::bit_cast<double>(std::bit_cast<uint64_t>(nan) | 1));
  struct Case {
    VMValue a, b;
    bool language, content, identical;
  };
  const Case cases[] = {
      {vec({VMValue::integer(1)}), vec({F(1.0)}), true, false, false},
      {vec({VMValue::integer(1)}), vec({VMValue::integer(1)}, SeqKind::List), true, false, false},
      {vec({F(0.0)}), vec({F(-0.0)}), true, true, false},
      {vec({F(nan)}), vec({F(nan)}), false, false, true},
      {vec({F(nan)}), vec({other_nan}), false, false, false},
      {vec({F(2.5)}), vec({F(2.5)}), true, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(walk_equal(heap, c.a, c.b, vm::Equality::Language), c.language) << c.a.debug_text();
    EXPECT_EQ(walk_equal(heap, c.a, c.b, vm::Equality::Content), c.content) << c.a.debug_text();
    EXPECT_EQ(walk_equal(heap, c.a, c.b, vm::Equality::Identical), c.identical) << c.a.debug_text();
    if (c.language) {
      EXPECT_EQ(equality_hash(heap, c.a), equality_hash(heap, c.b));
    }
  }
}

}  // namespace varneth::vm::stdlib_test
