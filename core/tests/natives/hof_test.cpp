// Higher-order natives and sorting, called through the table with natives and host functions as
// the functions they call back.
#include <map>
#include <random>

#include "tests/natives/text_args.h"

namespace varneth::vm::testing {
namespace {

// Wraps a standard native as a function value, using its row index in the native table.
VMValue native_named(VM& vm, std::string_view name) { return VMValue::native_fn(static_cast<uint16_t>(row_of(vm, name))); }

// A host function from a C++ callable.
template <class F>
VMValue host_fn(VM& vm, F&& f) {
  // Each call registers a new dynamic native named "host". The test expects registration to
  // succeed, and the returned index becomes a native function value.
  auto r = vm.register_dynamic_native("host", make_dynamic_native(std::forward<F>(f)));
  EXPECT_TRUE(r.ok());
  return VMValue::native_fn(r.value());
}

// Runs cases whose first argument is a function value and the others program text.
struct FnCase {
  // Name of the native to call.
  const char* native;
  // Function value passed as the first argument.
  VMValue fn;
  // Remaining arguments as program text, each read into a value before the call.
  std::vector<const char*> args;
  // Expected description of the result or of the error.
  const char* expected;
};
// Builds the argument list as fn followed by the read args, then calls the native and compares
// descriptions; a mismatch is reported as the call form "(native f args)".
void run_fn_cases(VM& vm, const std::vector<FnCase>& cases) {
  for (const FnCase& c : cases) {
    std::vector<VMValue> values{c.fn};
    std::string shown;
    for (const char* a : c.args) {
      values.push_back(read_value(vm, a));
      shown += std::string(" ") + a;
    }
    EXPECT_EQ(describe(vm, call_values(vm, c.native, values)), c.expected) << "(" << c.native << " f" << shown << ")";
  }
}

TEST(NativesHigherOrder, ApplyMapFilterReduce) {
  VM vm(natives::standard_native_table());
  VMValue plus = native_named(vm, "+"), minus = native_named(vm, "-");
  // Maps n % 4 of 1 to 0, 3 to true, 0 to nil and 2 to false. Over [1 2 3 4 5] the answers are 0,
  // false, true, nil, 0, so 1, 3 and 5 are kept because 0 counts as true.
  VMValue keep_odd_ones = host_fn(vm, [](NativeContext&, std::span<const VMValue> a) -> Result<VMValue> {
    // 0 and "" are truthy, nil and false are not.
    int64_t n = a[0].int_val();
    if (n % 4 == 1) return VMValue::integer(0);
    if (n % 4 == 3) return VMValue::boolean(true);
    return n % 2 == 0 && n % 4 == 0 ? VMValue::nil() : VMValue::boolean(false);
  });
  // apply spreads only its last argument and treats nil there as empty. map keeps the vector or
  // list kind and gives () for nil. Keywords and sets can be called as functions but a map cannot.
  // reduce over a map walks its entries as [k v] vectors.
  run_fn_cases(vm, {
      {"apply", plus, {"1", "2", "[3 4]"}, "int 10"},
      {"apply", plus, {"1", "nil"}, "int 1"},
      {"apply", plus, {"(1 2)"}, "int 3"},
      {"apply", plus, {"1", "#{2}"}, "Type error: apply requires a sequence as last argument"},
      {"apply", plus, {}, "Wrong number of arguments: expected 2, got 1"},
      {"map", minus, {"[1 2]"}, "[-1 -2]"},
      {"map", minus, {"(1 2)"}, "(-1 -2)"},
      {"map", minus, {"nil"}, "()"},
      {"map", read_value(vm, ":a"), {"({:a 1} {:b 2} {:a 3})"}, "(1 nil 3)"},
      {"map", read_value(vm, "#{1}"), {"[1 2]"}, "[1 nil]"},
      {"map", read_value(vm, "{1 2}"), {"[1]"}, "Value is not callable"},
      {"map", minus, {"\"ab\""}, "Type error: map requires a sequence"},
      {"map", minus, {"{:a 1}"}, "Type error: map requires a sequence"},
      {"map", minus, {"[\"x\"]"}, "Type error: - requires numbers"},
      {"map", minus, {}, "Wrong number of arguments: expected 2, got 1"},
      {"filter", keep_odd_ones, {"[1 2 3 4 5]"}, "[1 3 5]"},
      {"filter", keep_odd_ones, {"(1 2)"}, "(1)"},
      {"filter", keep_odd_ones, {"#{1}"}, "Type error: filter requires a sequence"},
      {"reduce", plus, {"[]"}, "int 0"},
      {"reduce", plus, {"nil"}, "int 0"},
      {"reduce", plus, {"[1 2 3]"}, "int 6"},
      {"reduce", plus, {"7", "nil"}, "int 7"},
      {"reduce", plus, {"7", "(1 2)"}, "int 10"},
      {"reduce", plus, {"#{1 2 3}"}, "int 6"},
      {"reduce", native_named(vm, "conj"), {"[]", "{:a 1}"}, "[[:a 1]]"},
      {"reduce", plus, {"\"abc\""}, "Type error: reduce requires a sequence"},
      {"reduce", plus, {"0", "[1]", "2"}, "Wrong number of arguments: expected 2, got 4"},
  });
  // A single item comes back without a call.
  int calls = 0;
  // Counts its calls, so the test can show that reduce over a single item with no initial value
  // returns that item without calling f.
  VMValue counting = host_fn(vm, [&calls](NativeContext&, std::span<const VMValue>) -> Result<VMValue> {
    ++calls;
    return VMValue::nil();
  });
  run_fn_cases(vm, {{"reduce", counting, {"[5]"}, "int 5"}});
  EXPECT_EQ(calls, 0);
}

TEST(NativesHigherOrder, ReduceStopsOnTheReducedMarker) {
  VM vm(natives::standard_native_table());
  InternId value = vm.intern("value");
  // Defines a variant Reduced with one field, value, and registers it under the type ReduceSignal.
  VariantDef reduced{vm.intern("Reduced"), {value}, {{value, 0}}, std::nullopt};
  auto type = vm.type_registry.register_type(vm.intern("ReduceSignal"), {reduced});
  ASSERT_TRUE(type.ok());
  // Wraps v in a Reduced instance interned on the heap.
  auto wrap = [&vm, t = type.value()](VMValue v) {
    return VMValue::heap_ref(vm.heap.intern_variant(VariantInstance::make(t, 0, {v})));
  };
  // Adds items, and wraps the sum once it reaches 3; a wrapped accumulator passes through.
  int calls = 0;
  // A non-integer accumulator, meaning an already wrapped one, is passed through unchanged.
  // Otherwise the step adds and wraps once the sum reaches 3: 1+2 wraps on the first call, and the
  // three later items each pass the marker on, giving 4 calls.
  VMValue step = host_fn(vm, [&](NativeContext& m, std::span<const VMValue> a) -> Result<VMValue> {
    ++calls;
    if (!a[0].is_int()) return a[0];
    int64_t sum = a[0].int_val() + a[1].int_val();
    return sum >= 3 ? wrap(VMValue::integer(sum)) : VMValue::integer(sum);
  });
  VMValue items = read_value(vm, "[1 2 3 4 5]");
  // Without the recorded tag the marker is an ordinary accumulator.
  auto plain = call_values(vm, "reduce", {step, items});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(natives::value_to_pr_string(vm, plain.value()), "#ReduceSignal/Reduced{value: 3}");
  EXPECT_EQ(calls, 4);
  // Once reduced_tag names Reduced's tag, reduce stops at the first wrapped result and unwraps it:
  // one call and int 3.
  vm.reduced_tag = VariantInstance::make(type.value(), 0, {}).tag;
  calls = 0;
  EXPECT_EQ(describe(vm, call_values(vm, "reduce", {step, items})), "int 3");
  EXPECT_EQ(calls, 1);
  // A marker given as the initial value, or as the only item, is returned as it is.
  VMValue marker = wrap(VMValue::integer(9));
  // A marker given as the initial value with no items, or as the only item, comes back as the same
  // value without being unwrapped.
  EXPECT_EQ(call_values(vm, "reduce", {step, marker, read_value(vm, "[]")}).value(), marker);
  EXPECT_EQ(call_values(vm, "reduce", {step, vm.make_vector(PersistentVector{marker})}).value(), marker);
}

TEST(NativesHigherOrder, FailingCallbacksLeaveNothingBehind) {
  VM vm(natives::standard_native_table());
  VMValue fail_on_2 = host_fn(vm, [](NativeContext&, std::span<const VMValue> a) -> Result<VMValue> {
    if (a.back().is_int() && a.back().int_val() == 2) return VMError::value_error("no twos");
    return a.back();
  });
  // Snapshots the GC inhibit depth, frame count and stack size. Each native must restore all three
  // after its callback fails on the item 2.
  uint32_t hold = vm.heap.gc_inhibit_depth();
  size_t frames = vm.frames.size(), stack = vm.stack.size();
  for (const char* native : {"map", "filter", "reduce", "sort-by"}) {
    auto r = call_values(vm, native, {fail_on_2, read_value(vm, "[1 2 3]")});
    EXPECT_EQ(describe(vm, r), "Value error: no twos") << native;
    EXPECT_EQ(vm.heap.gc_inhibit_depth(), hold) << native;
    EXPECT_EQ(vm.frames.size(), frames) << native;
    EXPECT_EQ(vm.stack.size(), stack) << native;
  }
}

TEST(NativesSorting, NaturalOrder) {
  VM vm(natives::standard_native_table());
  run_text_cases(vm, {
      {"sort", {"[3 1 2]"}, "(1 2 3)"},
      {"sort", {"[2 1.5 1]"}, "(1 1.5 2)"},
      {"sort", {"#{3 1 2}"}, "(1 2 3)"},
      {"sort", {"(2 1)"}, "(1 2)"},
      {"sort", {"nil"}, "()"},
      {"sort", {"[]"}, "()"},
      {"sort", {"[1/2 1/3 0.4 0]"}, "(0 1/3 0.4 1/2)"},  // numbers by value across kinds
      {"sort", {"[\"b\" \"ä\" \"a\" \"B\"]"}, "(\"B\" \"a\" \"b\" \"ä\")"},  // strings by code point
      {"sort", {"[3 :a 1 2]"}, "(3 :a 1 2)"},  // unordered items stop numbers in a short input
      {"sort", {"[3 1 :a 2]"}, "(1 3 :a 2)"},
      {"sort", {"{:a 1}"}, "Type error: sort requires a collection"},
      {"sort", {"\"ba\""}, "Type error: sort requires a collection"},
      {"sort", {}, "Wrong number of arguments: expected 1, got 0"},
      {"sort", {"1", "2", "3"}, "Wrong number of arguments: expected 1, got 3"},
  });
  // NaN is ordered against nothing: in a short input nothing moves past it.
  VMValue nan = VMValue::from_float(std::nan(""));
  // The NaN sits between 3 and 1, and since neither comparison with it holds, the order stays as
  // given.
  auto r = call_values(vm, "sort", {vm.make_vector(PersistentVector{VMValue::integer(3), nan, VMValue::integer(1)})});
  EXPECT_EQ(describe(vm, r), "(3 NaN 1)");
}

TEST(NativesSorting, LongInputsAreSortedAndStable) {
  VM vm(natives::standard_native_table());
  // A fixed seed keeps the 300 random items the same on every run.
  std::mt19937 rng(7);
  PersistentVector::Builder items;
  std::vector<double> expected;
  for (int i = 0; i < 300; ++i) {
    int n = static_cast<int>(rng() % 50);
    // Equal numbers of two kinds (n and n.0) must keep their input order.
    items.push_back(i % 3 ? VMValue::integer(n) : VMValue::from_float(n));
    expected.push_back(n);
  }
  PersistentVector input = items.finish();
  auto r = call_values(vm, "sort", {vm.make_vector(input)});
  ASSERT_TRUE(r.ok());
  const PersistentVector& out = vm.heap_as<SeqData>(r.value())->data;
  ASSERT_EQ(out.size(), input.size());
  // The reference is the same values as doubles, ordered by std::stable_sort; each output item is
  // compared through as_float.
  std::stable_sort(expected.begin(), expected.end());
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(*out[i].as_float(), expected[i]) << i;
  // Stability: for every value, its Int and Float copies come out in their input order.
  auto kinds_by_value = [](const PersistentVector& v) {
    std::map<double, std::string> kinds;
    for (const VMValue& x : v) kinds[*x.as_float()] += x.is_int() ? 'i' : 'f';
    return kinds;
  };
  EXPECT_EQ(kinds_by_value(out), kinds_by_value(input));
}

TEST(NativesSorting, Comparators) {
  VM vm(natives::standard_native_table());
  VMValue minus = native_named(vm, "-"), less = native_named(vm, "<"), greater = native_named(vm, ">");
  run_fn_cases(vm, {
      {"sort", minus, {"[1 3 2]"}, "(1 2 3)"},
      {"sort", less, {"[3 1 2]"}, "(1 2 3)"},
      {"sort", greater, {"[3 1 2]"}, "(3 2 1)"},
      {"sort", minus, {"[2.5 1.5]"}, "(1.5 2.5)"},  // a float answer is read by its sign
      {"sort", minus, {"[1/2 1/3]"}, "(1/3 1/2)"},
      {"sort", read_value(vm, "5"), {"[1]"}, "(1)"},
      {"sort", read_value(vm, "5"), {"[]"}, "()"},
      {"sort", read_value(vm, "5"), {"[2 1]"}, "Value is not callable"},
      {"sort", minus, {"[1 \"a\"]"}, "Type error: - requires numbers"},
  });
  // false asks again with the arguments swapped.
  std::vector<std::pair<int64_t, int64_t>> calls;
  // Records each pair it is asked about. For [1 2] the sort first asks (2, 1), gets false, asks
  // again swapped with (1, 2), gets false again, and leaves the order unchanged.
  VMValue always_false = host_fn(vm, [&calls](NativeContext&, std::span<const VMValue> a) -> Result<VMValue> {
    calls.emplace_back(a[0].int_val(), a[1].int_val());
    return VMValue::boolean(false);
  });
  run_fn_cases(vm, {{"sort", always_false, {"[1 2]"}, "(1 2)"}});
  EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{2, 1}, {1, 2}}));
  // An error of the swapped call also ends the sort.
  VMValue fails_swapped = host_fn(vm, [](NativeContext&, std::span<const VMValue> a) -> Result<VMValue> {
    // The first call (2, 1) answers false, and the swapped call (1, 2) fails, which ends the sort
    // with that error.
    if (a[0].int_val() < a[1].int_val()) return VMError::value_error("swapped");
    return VMValue::boolean(false);
  });
  run_fn_cases(vm, {{"sort", fails_swapped, {"[1 2]"}, "Value error: swapped"}});
  // The first failure is the answer, and no call follows it.
  int failing_calls = 0;
  VMValue fails = host_fn(vm, [&failing_calls](NativeContext&, std::span<const VMValue>) -> Result<VMValue> {
    return VMError::value_error("failure " + std::to_string(++failing_calls));
  });
  // 23 items is past 20, the length at which the merge sort runs; the first failing call still
  // stops everything.
  run_fn_cases(vm, {{"sort", fails, {"[5 4 3 2 1 0 9 8 7 6 5 4 3 2 1 0 9 8 7 6 5 4 3]"}, "Value error: failure 1"}});
  EXPECT_EQ(failing_calls, 1);
}

TEST(NativesSorting, InconsistentComparatorsGiveAPermutation) {
  VM vm(natives::standard_native_table());
  std::mt19937 rng(11);
  // Answers at random with booleans or with -1, 0 and 1, so no order is consistent. The check only
  // asks that the output holds each of 0..n-1 once.
  VMValue coin = host_fn(vm, [&rng](NativeContext&, std::span<const VMValue>) -> Result<VMValue> {
    return rng() % 3 ? VMValue::boolean(rng() % 2) : VMValue::integer(static_cast<int64_t>(rng() % 3) - 1);
  });
  // The lengths cover inputs both below and above the 20-item threshold.
  for (size_t n : {5u, 64u, 1000u}) {
    PersistentVector::Builder items;
    for (size_t i = 0; i < n; ++i) items.push_back(VMValue::integer(static_cast<int64_t>(i)));
    auto r = call_values(vm, "sort", {coin, vm.make_vector(items.finish())});
    ASSERT_TRUE(r.ok());
    const PersistentVector& out = vm.heap_as<SeqData>(r.value())->data;
    std::vector<int64_t> seen;
    for (const VMValue& v : out) seen.push_back(v.int_val());
    std::sort(seen.begin(), seen.end());
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i], static_cast<int64_t>(i));
  }
}

TEST(NativesSorting, SortBy) {
  VM vm(natives::standard_native_table());
  VMValue minus = native_named(vm, "-"), count = native_named(vm, "count");
  // Negation as the key sorts descending, and count as the key orders collections and strings by
  // length.
  run_fn_cases(vm, {
      {"sort-by", minus, {"[1 3 2]"}, "(3 2 1)"},
      {"sort-by", count, {"[[1 2] [1] []]"}, "([] [1] [1 2])"},
      {"sort-by", count, {"[\"bb\" \"a\"]"}, "(\"a\" \"bb\")"},
      {"sort-by", native_named(vm, "str"), {"[3 1 2]"}, "(1 2 3)"},
      {"sort-by", read_value(vm, "5"), {"[1]"}, "Value is not callable"},
      {"sort-by", read_value(vm, "5"), {"[]"}, "()"},
      {"sort-by", minus, {"\"abc\""}, "Type error: sort-by requires a collection"},
      {"sort-by", minus, {}, "Wrong number of arguments: expected 2, got 1"},
  });
  // Keys all integers, all floats, or mixed: the same natural order, items of equal keys in their
  // order (past 20 items the merge sort runs).
  VMValue first = native_named(vm, "first");
  // Int64 extremes are ordered without overflow. -0.0 and 0.0 count as equal and keep their input
  // order, and an unorderable keyword key leaves the items as given.
  run_fn_cases(vm, {
      {"sort-by", first,
       {"[[3 :a] [1 :b] [3 :c] [2 :d] [1 :e] [3 :f] [2 :g] [1 :h] [3 :i] [2 :j] [1 :k] [3 :l] [2 :m] [1 :n] [3 :o]"
        " [2 :p] [1 :q] [3 :r] [2 :s] [1 :t] [3 :u] [2 :v]]"},
       "([1 :b] [1 :e] [1 :h] [1 :k] [1 :n] [1 :q] [1 :t] [2 :d] [2 :g] [2 :j] [2 :m] [2 :p] [2 :s] [2 :v] [3 :a] [3 :c]"
       " [3 :f] [3 :i] [3 :l] [3 :o] [3 :r] [3 :u])"},
      {"sort-by", first, {"[[9223372036854775807 :a] [-9223372036854775808 :b] [0 :c]]"},
       "([-9223372036854775808 :b] [0 :c] [9223372036854775807 :a])"},
      {"sort-by", first, {"[[1.5 :a] [1 :b] [0.5 :c] [-2.5 :d]]"}, "([-2.5 :d] [0.5 :c] [1 :b] [1.5 :a])"},
      {"sort-by", first, {"[[2.5 :a] [-0.0 :b] [0.0 :c] [-1.5 :d]]"}, "([-1.5 :d] [-0 :b] [0 :c] [2.5 :a])"},
      {"sort-by", first, {"[[1 :a] [:k :b] [0 :c]]"}, "([1 :a] [:k :b] [0 :c])"},
  });
  // Keys are computed once per item.
  int calls = 0;
  // The identity key counts its calls: 25 items give exactly 25 calls, one per item, whatever the
  // number of comparisons.
  VMValue key = host_fn(vm, [&calls](NativeContext&, std::span<const VMValue> a) -> Result<VMValue> {
    ++calls;
    return a[0];
  });
  run_fn_cases(vm, {{"sort-by", key, {"[5 4 3 2 1 0 9 8 7 6 5 4 3 2 1 0 9 8 7 6 5 4 3 2 1]"},
                     "(0 0 1 1 1 2 2 2 3 3 3 4 4 4 5 5 5 6 6 7 7 8 8 9 9)"}});
  EXPECT_EQ(calls, 25);
}

}  // namespace
}  // namespace varneth::vm::testing
