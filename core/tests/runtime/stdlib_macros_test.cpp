// The stdlib's macros, its early-stopping data type, and the stdlib as a whole.
#include "tests/runtime/stdlib_test_util.h"

namespace varneth::vm::stdlib_test {
namespace {

using StdlibMacros = StdlibTest;

// Truthiness here treats only false and nil as false: (when-not 0 1) gives nil because 0 counts as
// true. A trailing unpaired form in case and condp is the default, but the same trailing test in
// cond gives nil. Case keys are evaluated, so the local k bound to 3 matches 3. String and vector
// keys match by value.
TEST_F(StdlibMacros, Conditionals) {
  expect_all({
      {"(when true 1 2)", "2"},
      {"(when false 1)", "nil"},
      {"(when-not false 1 2)", "2"},
      {"(when-not 0 1)", "nil"},
      {"(if-not true 1 2)", "2"},
      {"(if-not nil 1 2)", "1"},
      {"(cond false 1 :else 2)", "2"},
      {"(cond nil 1 false 2)", "nil"},
      {"(cond)", "nil"},
      {"(cond false 1 true)", "nil"},
      {"(case 2 1 :a 2 :b :c)", ":b"},
      {"(case 9 1 :a :c)", ":c"},
      {"(case 9 1 :a)", "nil"},
      {"(case 5)", "nil"},
      {"(case \"x\" \"x\" 1 [1] 2)", "1"},
      {"(case [1] \"x\" 1 [1] 2)", "2"},
      {"(let [k 3] (case 3 k :sym-is-evaluated :no))", ":sym-is-evaluated"},
      {"(condp = 2 1 :a 2 :b :c)", ":b"},
      {"(condp < 5 9 :nine 3 :three :none)", ":three"},
      {"(condp = 7 1 :a)", "nil"},
      {"(if-let [x nil] 1 2)", "2"},
      {"(if-let [x 5] (* x 2) 0)", "10"},
      {"(if-let [[a b] [1 2]] (+ a b) 0)", "3"},
      {"(when-let [x 5] x)", "5"},
      {"(when-let [x false] x)", "nil"},
      {"(when-let [x 1] (def wl-seen x) (+ x 1))", "2"},
      // Fixed parameter counts are checked when the macro expands.
      {"(if-not 1 2)", "error: compile error: macro expansion error: Wrong number of arguments: expected 3, got 2"},
  });
}

// -> puts the value first in each form and ->> puts it last. For example, (->> 10 (- 1) (list 2))
// is (- 1 10) = -9, then (list 2 -9). That list prints as "(2 -9)", which tells it apart from a
// vector.
TEST_F(StdlibMacros, ThreadingAndIteration) {
  // The +>> rows expect maps, so expect_all compares them by equality rather than by text. For {:a
  // 3}, the focus at :a becomes (3 + 1) * 2 = 8.
  expect_all({
      {"(-> 1 (+ 2) (* 3))", "9"},
      {"(-> [1 2] first inc)", "2"},
      {"(-> 5)", "5"},
      {"(->> [1 2] (map inc))", "[2 3]"},
      {"(->> 10 (- 1) (list 2))", "(2 -9)"},
      {"(->> 3 inc str)", "\"4\""},
      {"(as-> 1 x (+ x 1) (* x 3))", "6"},
      {"(as-> 4 x)", "4"},
      {"(as-> [1 2] v (conj v 3) (count v))", "3"},
      {"(doseq [x [1 2]] x)", "nil"},
      {"(let [a (atom 0)] (doseq [[k v] {:a 1 :b 2}] (swap! a + v)) @a)", "3"},
      {"(dotimes [i 3] i)", "nil"},
      {"(let [a (atom [])] (dotimes [i 3] (swap! a conj i)) @a)", "[0 1 2]"},
      {"(for [x [1 2]] (* x 10))", "[10 20]"},
      {"(for [[a b] [[1 2] [3 4]]] (+ a b))", "[3 7]"},
      {"(+>> :a (+ 1) (* 2) {:a 3})", "{:a 8}"},
      {"(+>> [:a each] (* 2) {:a [1 2]})", "{:a [2 4]}"},
      // The focus is bound to a name of the macro's own: a local x of the caller stays visible.
      {"(let [x 10] (+>> :a (+ x) {:a 1}))", "{:a 11}"},
      // A macro's generated names never meet those of the macros it expands into.
      {"(do (defmacro m [e] `(let [temp# ~e] (when-let [y :other] temp#))) nil) (m 5)", "5"},
  });
}

// is gives nil when its test holds and an assertion error when it fails. deflens with a bare path
// evaluates to that path, while :get/:set gives a value that optic? accepts.
TEST_F(StdlibMacros, AssertionTimingAndLenses) {
  expect_all({
      {"(is true)", "nil"},
      {"(is (= 1 1))", "nil"},
      {"(is false)", "error: Assertion failed: assertion failed"},
      {"(time (+ 1 2))", "3"},
      {"(deflens l [:a :b]) l", "[:a :b]"},
      {"(deflens l [:a :b]) (view l {:a {:b 7}})", "7"},
      {"(deflens g :get (fn [s] (:a s)) :set (fn [s v] (assoc s :a v))) [(optic? g) (view g {:a 7}) (sett g 1 {:a 7})]",
       "[true 7 {:a 1}]"},
      {"(deflens k :b) (view k {:b 2})", "2"},
  });
  // The timing line goes through the printing native, not the console effect.
  record_effect("console");
  // record_effect installs a recording handler for console. Any console operation would add a line
  // to performed.
  EXPECT_EQ(eval("(time :x)"), ":x");
  // time still returns the value of its expression, and performed stays empty, so no console
  // operation was performed.
  EXPECT_TRUE(performed.empty());
}

// A step that returns (Reduced acc) ends reduce with acc. Over [1 2 3 4] the accumulator goes 0 →
// 1 → 3, and at x = 3 the step returns (Reduced 3). On the million-element range, the first step
// already stops.
TEST_F(StdlibMacros, ReducedStopsReduceEarly) {
  expect_all({
      {"(reduce (fn [acc x] (if (> x 2) (Reduced acc) (+ acc x))) 0 [1 2 3 4])", "3"},
      {"(reduce (fn [acc x] (Reduced :first)) 0 (range 1000000))", ":first"},
      {"(unreduced (Reduced 5))", "5"},
      {"[(reduced? (Reduced 5)) (reduced? 5) (reduced? nil)]", "[true false false]"},
      {"(Reduced? (Reduced 1))", "true"},
  });
  // Loading the stdlib records the tag of its Reduced type on the VM, and the bare runtime below
  // has none.
  EXPECT_TRUE(rt().vm().reduced_tag.has_value());
}

// Every name the stdlib defines is bound once it has loaded; a bare runtime has none of them.
TEST_F(StdlibMacros, EveryDefinitionLoads) {
  // Each new stdlib definition needs an entry here, plus matching changes to the count below and
  // to the documented total.
  const char* names[] = {
      "reduced?", "unreduced", "is", "print", "println", "prn", "time", "when", "when-not", "if-not", "not",
      "not=", "some?", "true?", "false?", "inc", "dec", "pos?", "neg?", "zero?", "abs", "min", "max", "second",
      "identity", "constantly", "comp", "partial", "->", "->>", "cond", "case", "get-in", "update", "update-in",
      "merge", "some", "every?", "frequencies", "partition", "partition-all", "interpose", "interleave", "flatten",
      "distinct", "group-by", "op-curry", "+=", "-=", "*=", "set=", "++=", "conj=", "+>>", "deflens", "butlast",
      "assoc-in", "select-keys", "zipmap", "update-keys", "update-vals", "mapcat", "complement", "remove", "keep",
      "take-while", "drop-while", "partition-by", "includes?", "not-any?", "clamp", "degrees", "radians", "juxt",
      "blank?", "as->", "if-let", "when-let", "condp", "doseq", "dotimes", "for", "nthnext", "nthrest",
      "take-last", "split-at", "split-with", "iterate", "repeatedly", "cycle", "mapv", "filterv", "reduce-kv",
      "map-indexed", "map-indexed-helper", "keep-indexed", "find", "not-empty", "bounded-count", "rand-nth",
      "by-all", "by-all-id", "by", "by-id", "shuffle"};
  // Fails the build if the list and the stated count drift apart.
  static_assert(std::size(names) == 105);  // and the data type ReduceSignal
  const auto& docs = rt().vm().docs;
  size_t documented = 0;
  for (const char* name : names) {
    // Macros are checked only by their presence in the macro table, since naming one as a value is
    // not expected to evaluate. Every other name must evaluate without an error.
    bool is_macro = rt().macros().count(rt().intern(name)) > 0;
    EXPECT_TRUE(is_macro || !eval(name).starts_with("error")) << name;
    // docs.count yields 0 or 1 per name, so this sums how many listed names carry documentation.
    documented += docs.count(rt().intern(name));
  }
  // Two of the 105 listed names have no docs entry.
  EXPECT_EQ(documented, 103u);
  // Docs for a macro record its kind and keep the signature line followed by the indented
  // description, verbatim.
  EXPECT_EQ(docs.at(rt().intern("when-let")).kind, DefKind::Defmacro);
  EXPECT_EQ(docs.at(rt().intern("when-let")).docstring,
            "[Symbol × a] × b ... -> b | Nil\n  Binds test result; evaluates body if truthy.");

  // A default-constructed Runtime has no stdlib loaded, so even inc is undefined and no Reduced
  // tag is set.
  Runtime bare;
  auto r = bare.eval_str("(inc 1)");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Undefined variable: inc");
  EXPECT_FALSE(bare.vm().reduced_tag.has_value());
}

}  // namespace
}  // namespace varneth::vm::stdlib_test
