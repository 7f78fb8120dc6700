// Optics over data-type instances, nesting bounds, callback failures and collection.
#include "tests/optics/test_util.h"

namespace varneth::vm::testing {
namespace {

// Registers `Point` with the fields x and y and binds p = Point(1, 2) and q = Point(2, 2).
void define_points(Runtime& rt) {
  VM& vm = rt.vm();
  VariantDef point;
  point.name = vm.intern("Point");
  // Both fields are listed so that x is position 0 and y is position 1, matching the order of the
  // values passed to make below.
  point.field_names = {vm.intern("x"), vm.intern("y")};
  point.field_index = {{vm.intern("x"), 0}, {vm.intern("y"), 1}};
  auto type = vm.type_registry.register_type(vm.intern("Point"), {point});
  // ASSERT_TRUE returns from this void helper on failure, so the caller then runs without p and q
  // defined.
  ASSERT_TRUE(type.ok());
  // Instances go through the heap's intern_variant; p and q differ only in x, so (over :x inc p)
  // should equal q.
  auto make = [&](int64_t x, int64_t y) {
    return VMValue::heap_ref(
        vm.heap.intern_variant(VariantInstance::make(*type, 0, {VMValue::integer(x), VMValue::integer(y)})));
  };
  rt.define("p", make(1, 2));
  rt.define("q", make(2, 2));
}

TEST(OpticsInstances, FieldsByKeywordThroughEveryOperation) {
  Runtime rt = optic_runtime();
  define_points(rt);
  // Only keyword keys reach a field: :z, 'x and "x" view nil, and over or sett through them
  // returns p unchanged. deep visits the instance itself before its fields, which is why (count
  // (view-all deep p)) is 3 and (sett deep 0 p) replaces the whole value with 0.
  const Row rows[] = {
      {"[(view :x p) (view :y p) (view :z p) (view 'x p) (view \"x\" p)]", "[1 2 nil nil nil]"},
      {"[(= (over :x inc p) q) (= (over :z inc p) p) (= (over 'x inc p) p) (view :x (sett :x 9 p))]",
       "[true true true 9]"},
      {"(= (sett :z 9 p) p)", "true"},
      {"(view-all [deep :x] (over [deep :x] inc [p {:x 1} 3]))", "[2 2]"},
      {"(view :y (over [deep (_when number?)] inc p))", "3"},
      {"[(sett deep 0 p) (view-all [each :x] (sett [deep :x] 0 [p]))]", "[0 [0]]"},
      {"[(count (view-all #x\"/*[.x > 0]\" [p])) (count (view-all #x\"/*[!:x]\" [p]))"
       " (count (view-all #x\"/*[!:z]\" [p])) (count (view-all (filtered :y) p))]",
       "[1 0 1 1]"},
      {"(= (over [:x (_when odd?)] inc p) q)", "true"},
      {"(count (view-all deep p))", "3"},
      {"(view :x (view 0 (over (_first [deep (_when number?)]) inc [p])))", "2"},
      {"(view :x (view 0 (sett (_first [each :x]) 7 [p q])))", "7"},
      {"(view (_first [deep :y]) [1 p])", "2"},
  };
  expect_rows(rt, rows);
}

// [[[... v ...]]] nested `depth` times.
VMValue nested_vectors(VM& vm, size_t depth, VMValue v) {
  // Each pass wraps v in a one-element vector, so depth 0 returns v unchanged and depth n puts n
  // vectors around it.
  for (size_t i = 0; i < depth; ++i) v = vm.make_vector(PersistentVector{v});
  return v;
}

TEST(OpticsBounds, DeepDataAndDeepOpticsGiveAnErrorNotACrash) {
  Runtime rt = optic_runtime();
  // Collection is inhibited while building, since until define binds them the new vectors are
  // referenced only from C++ locals.
  rt.vm().heap.inhibit_gc();
  rt.define("deep-data", nested_vectors(rt.vm(), 20000, VMValue::integer(1)));
  // ok-data sits exactly at kMaxNesting; the fine rows count 1025 foci under deep, that is
  // kMaxNesting vectors plus the integer, which holds with a kMaxNesting of 1024.
  rt.define("ok-data", nested_vectors(rt.vm(), kMaxNesting, VMValue::integer(1)));
  rt.vm().heap.allow_gc();
  const std::string too_deep = "Value error: value or optic nested too deeply";
  // Each source must end with the nesting error rather than a crash: 20000-level data through
  // every operation, a callback that wraps each focus in a new vector, and optics composed 20000
  // times through *>, a vector or _first.
  const char* failing[] = {
      "(view-all deep deep-data)",
      "(over deep (fn [x] x) deep-data)",
      "(over [deep (_when number?)] inc deep-data)",
      "(sett [deep (_when number?)] 0 deep-data)",
      "(view (_first [deep (_when number?)]) deep-data)",
      "(over (_first [deep (_when number?)]) inc deep-data)",
      "(sett (_first [deep (_when number?)]) 0 deep-data)",
      "(over deep (fn [x] [x]) 1)",
      "(view-all [deep (_when number?)] deep-data)",
      "(view (loop [o :a n 0] (if (< n 20000) (recur (*> o) (+ n 1)) o)) {:a 1})",
      "(view (loop [o :a n 0] (if (< n 20000) (recur [o] (+ n 1)) o)) {:a 1})",
      "(over (loop [o :a n 0] (if (< n 20000) (recur (_first o) (+ n 1)) o)) inc {:a 1})",
  };
  for (const char* src : failing) EXPECT_EQ(eval_text(rt, src), too_deep) << src;
  // The same shapes within the bound still succeed, including an optic composed 500 times.
  const Row fine[] = {
      {"(count (view-all deep ok-data))", "1025"},
      {"(view (_first [deep (_when number?)]) ok-data)", "1"},
      {"(view-all [deep (_when number?)] (over [deep (_when number?)] inc ok-data))", "[2]"},
      {"(view-all [deep (_when number?)] (sett (_first [deep (_when number?)]) 5 ok-data))", "[5]"},
      {"(view (loop [o :a n 0] (if (< n 500) (recur (*> o) (+ n 1)) o)) {:a 1})", "1"},
  };
  expect_rows(rt, fine);
}

TEST(OpticsCallbacks, AFailingCallbackEndsTheCallWithItsError) {
  Runtime rt = optic_runtime();
  // A callback's own error replaces the result, and arity errors come back as they are: the lens
  // setter takes one parameter but is called with the state and the new value.
  const Row rows[] = {
      {"(over each (fn [x] (if (= x 2) (assert-failed \"at 2\") x)) [1 2 3])", "Assertion failed: at 2"},
      {"(over each (fn [x y] x) [1])", "Wrong number of arguments: expected 2, got 1"},
      {"(over (lens (fn [s] s) (fn [s] s)) inc 1)", "Wrong number of arguments: expected 1, got 2"},
      {"(view-all (_when (fn [x] (assert-failed \"p\"))) 1)", "Assertion failed: p"},
      // view-all through a composition skips the foci a step does not apply to, but every error
      // of a predicate or getter ends it.
      {"(view-all [each :a] [{:a 1} 5 nil {:a 2}])", "[1 2]"},
      {"(view-all [_vals (_idx 0) (_first each)] {:a [[7]] :b 1 :c {:x 1} :d [#{}] :e [3]})", "[7]"},
      {"(view-all [each (_when odd?)] [1 \"s\" 3])", "Type error: odd? requires an integer"},
      {"(view-all [each (_when (fn [x] (assert-failed \"p\")))] [1])", "Assertion failed: p"},
      {"(view-all [each (_when (fn [x] (/ 1 x)))] [1 0])", "Division by zero"},
      {"(view-all [each (filtered (fn [x] (view :a x)))] [{:a 1} 5])", "Type error: key optic requires a map or variant"},
      {"(view-all [each (lens (fn [s] (/ 1 s)) (fn [s v] v))] [1 0])", "Division by zero"},
      {"(view-all [each (_first [:a :b])] [{:a {:b 1}} {:a 5}])", "Type error: key optic requires a map or variant"},
      // ... but a failure of the machine, such as an effect nobody handles, is never dropped.
      {"(do (def Ask (effect (ask [x]))) (view-all [each (_when (fn [x] (Ask/ask x)))] [1]))",
       "Unhandled effect: Ask"},
      {"(sett [deep (_when (fn [x] (assert-failed \"d\")))] 0 [1])", "Assertion failed: d"},
      // Optics called again from inside a callback.
      {"(over each (fn [m] (over :a inc m)) [{:a 1} {:a 2}])", "[{:a 2} {:a 3}]"},
  };
  expect_rows(rt, rows);
}

// An abort whose handler lies outside the native call comes back from VM::apply as an error while
// the machine unwinds: the optic native must end at once, whatever step was running.
TEST(OpticsCallbacks, AnAbortTravellingOutEndsTheNativeAtOnce) {
  Runtime rt = optic_runtime();
  int calls = 0;
  // The native counts its calls and starts an unwind whose handler lies outside the call; its
  // result is what the optic native receives back from the callback.
  auto st = rt.define_fn("abort!", make_dynamic_native([&](NativeContext&, std::span<const VMValue>) -> Result<VMValue> {
    ++calls;
    return rt.vm().start_unwind(0, 1, VMValue::nil());
  }));
  ASSERT_TRUE(st.ok());
  // With no handler catching the unwind, each evaluation is expected to end with the
  // invalid-continuation error text.
  const std::string aborted = VMError::invalid_continuation().display();
  const char* srcs[] = {
      "(view-all [each (_when abort!)] [1 2 3])",
      "(over [deep (_when abort!)] inc [1 [2 3]])",
      "(sett [deep (_when abort!)] 0 [1 [2 3]])",
      "(view (_first [deep (_when abort!)]) [1 [2 3]])",
      "(over (_first [deep (_when abort!)]) inc [1 [2 3]])",
      "(over each abort! [1 2 3])",
  };
  for (const char* src : srcs) {
    // The counter is reset per source so that each one is checked on its own.
    calls = 0;
    EXPECT_EQ(eval_text(rt, src), aborted) << src;
    // A single call shows that the optic stopped at the first callback instead of going on to the
    // remaining elements.
    EXPECT_EQ(calls, 1) << src;
    // After each source the machine must have finished unwinding, and the last evaluation checks
    // that it still runs ordinary code.
    EXPECT_FALSE(rt.vm().interp.unwind.under_way());
  }
  EXPECT_EQ(eval_text(rt, "(over each inc [1])"), "[2]");
}

TEST(OpticsCollection, OpticsKeepTheirPartsAlive) {
  Runtime rt = optic_runtime();
  // o composes a string key, a closure predicate, _first over each, a lens of two closures and a
  // path literal; the expression yields nil, so only the global o refers to those parts.
  ASSERT_EQ(eval_text(rt, "(do (def o (*> \"k\" (_when (fn [x] (> (count x) 1))) (_first each) (lens (fn [s] s) (fn [s v] v))"
                          "                #x\"/*[.n = \\\"x\\\"]\")) nil)"),
            "nil");
  for (int i = 0; i < 3; ++i) {
    // Each round makes a 3000-element vector that is garbage at once and then forces a collection,
    // so any part of o not reachable through it would be gone before the views below.
    ASSERT_EQ(eval_text(rt, "(do (vec (range 3000)) nil)"), "nil");
    rt.vm().collect_garbage();
  }
  EXPECT_EQ(eval_text(rt, "(view o {\"k\" [[{:n \"x\"} {:n \"y\"}] 0]})"), "{:n \"x\"}");
  // Here the key is built at run time with str, so the string key of o has to match by value.
  EXPECT_EQ(eval_text(rt, "(view-all o {(str \"k\") [[{:n \"y\"} {:n \"x\"}] 0]})"), "[{:n \"x\"}]");
  EXPECT_EQ(eval_text(rt, "(over [\"k\" (_when (fn [x] (> x 1)))] inc {\"k\" 2})"), "{\"k\" 3}");
  // Single-focus views: each and _vals give their first element, deep gives the whole value 1,
  // _some passes 2 through, and _keys lists the keys.
  EXPECT_EQ(eval_text(rt, "[(view each [7]) (view _vals {:a 1}) (view deep 1) (view _some 2) (view-all _keys {:k 1})]"),
            "[7 1 1 2 [:k]]");
}

}  // namespace
}  // namespace varneth::vm::testing
