// Map and set natives, called through the table with arguments written as program text.
#include "tests/natives/text_args.h"

namespace varneth::vm::testing {
namespace {

// Per the rows below, `get` returns nil or the given third argument whenever the lookup misses.
// Misses include a non-collection, a string, a negative index, and a float index into a vector.
// Vector and list lookups match only integer indexes, so 1.0 misses in [10 20]. Set membership
// matches 1 with 1.0, but map keys do not: `{1 :a}` looked up with 1.0 gives nil.
TEST(NativesMaps, Lookups) {
  VM vm(natives::standard_native_table());
  // `contains?` asks about indexes for vectors, so 1 is in [5 6] but 2 is not. It is true for a
  // key whose value is nil, false for nil, and an error for strings. `keys` and `vals` give a
  // list, an empty list for an empty map and nil for nil.
  run_text_cases(vm, {
      {"get", {"{:a 1}", ":a"}, "int 1"},
      {"get", {"{:a 1}", ":b", "0"}, "int 0"},
      {"get", {"nil", ":a"}, "nil"},
      {"get", {"5", ":a", ":d"}, ":d"},
      {"get", {"\"abc\"", "0"}, "nil"},
      {"get", {"[10 20]", "1"}, "int 20"},
      {"get", {"(10 20)", "0"}, "int 10"},
      {"get", {"[10 20]", "-1"}, "nil"},
      {"get", {"[10 20]", "1.0"}, "nil"},
      {"get", {"#{1}", "1.0"}, "float 1"},  // found by `=`, the key argument comes back
      {"get", {"#{[1 2]}", "(1 2)"}, "(1 2)"},
      {"get", {"{1 :a}", "1.0"}, "nil"},
      {"get", {"{[1 2] :v}", "[1 2]"}, ":v"},  // keys by content
      {"get", {"{:a 1}"}, "Wrong number of arguments: expected 2, got 1"},
      {"contains?", {"[5 6]", "1"}, "bool true"},
      {"contains?", {"[5 6]", "2"}, "bool false"},
      {"contains?", {"[5 6]", ":a"}, "bool false"},
      {"contains?", {"nil", "1"}, "bool false"},
      {"contains?", {"#{1}", "1.0"}, "bool true"},
      {"contains?", {"{\"k\" 1}", "\"k\""}, "bool true"},
      {"contains?", {"{:a nil}", ":a"}, "bool true"},
      {"contains?", {"\"abc\"", "0"}, "Type error: contains? requires a map, set, or vector"},
      {"keys", {"{:a 1}"}, "(:a)"},
      {"vals", {"{:a 1}"}, "(1)"},
      {"keys", {"{}"}, "()"},
      {"vals", {"{}"}, "()"},
      {"keys", {"nil"}, "nil"},
      {"keys", {"[1]"}, "Type error: keys requires a map"},
      {"vals", {"#{}"}, "Type error: vals requires a map"},
      {"vals", {}, "Wrong number of arguments: expected 1, got 0"},
  });
}

// The map's order is not fixed by the test, so it checks only that keys and vals walk it in the
// same order: the i-th key, looked up with get, yields the i-th value.
TEST(NativesMaps, KeysAndValsCorrespond) {
  VM vm(natives::standard_native_table());
  VMValue m = read_value(vm, "{:a 1 :b 2 :c 3 :d 4}");
  auto ks = call_values(vm, "keys", {m});
  auto vs = call_values(vm, "vals", {m});
  ASSERT_TRUE(ks.ok() && vs.ok());
  // Both results are read as sequence data directly; the assertion on ok above keeps value() from
  // being taken on a failed call.
  const SeqData* k = vm.heap_as<SeqData>(ks.value());
  const SeqData* v = vm.heap_as<SeqData>(vs.value());
  // Four distinct keywords give four entries, and this size check also guards the fixed bound of
  // the loop that indexes both arrays.
  ASSERT_EQ(k->data.size(), 4u);
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(describe(vm, call_values(vm, "get", {m, k->data[i]})), describe(vm, v->data[i]));
}

// An odd trailing key after the pairs is dropped, not an error: the second row gives {:a 2}. Fewer
// than three arguments is an arity error. A vector index must already exist, so index 2 of [1 2]
// is out of bounds rather than an append.
TEST(NativesMaps, Updates) {
  VM vm(natives::standard_native_table());
  // `set` takes one seqable: nil gives #{}, a map gives its entries as [key value] vectors, and
  // "aa" splits into characters that collapse to one member. `hash-map` keeps the last value of a
  // repeated key.
  run_text_cases(vm, {
      {"assoc", {"nil", ":a", "1"}, "{:a 1}"},
      {"assoc", {"{:a 1}", ":a", "2", ":b"}, "{:a 2}"},
      {"assoc", {"{:a 1}", ":a", "2", ":a", "3", ":a", "4"}, "{:a 4}"},  // the last value of a key wins
      {"assoc", {"{}", ":a", "2", ":a", "3"}, "{:a 3}"},
      {"assoc", {"[1 2]", "1", "3"}, "[1 3]"},
      {"assoc", {"[1 2]", "0", "5", "1", "6"}, "[5 6]"},
      {"assoc", {"[1 2]", "2", "3"}, "Value error: vector index out of bounds"},
      {"assoc", {"[1 2]", "-1", "3"}, "Value error: vector index out of bounds"},
      {"assoc", {"[1 2]", ":x", "3"}, "Type error: vector index must be integer"},
      {"assoc", {"(1 2)", "0", "3"}, "Type error: assoc requires a map, vector, or variant"},
      {"assoc", {"{:a 1}", ":b"}, "Wrong number of arguments: expected 3, got 2"},
      {"dissoc", {"{:a 1 :b 2}", ":b", ":c"}, "{:a 1}"},
      {"dissoc", {"{\"k\" 1}", "\"k\""}, "{}"},  // a string key is removed by content
      {"dissoc", {"{[1 2] :a}", "[1 2]"}, "{}"},
      {"dissoc", {"nil", ":a"}, "Type error: dissoc requires a map"},
      {"dissoc", {"{}"}, "Wrong number of arguments: expected 2, got 1"},
      {"hash-map", {":a", "1", ":a", "2"}, "{:a 2}"},
      {"hash-map", {}, "{}"},
      {"hash-map", {":a"}, "Type error: hash-map requires even number of arguments"},
      {"hash-set", {}, "#{}"},
      {"hash-set", {"1", "1"}, "#{1}"},
      {"set", {"nil"}, "#{}"},
      {"set", {"{:a 1}"}, "#{[:a 1]}"},
      {"set", {"\"aa\""}, "#{\"a\"}"},
      {"set", {"5"}, "Type error: seqable required"},
      {"set", {}, "Wrong number of arguments: expected 1, got 0"},
      {"set", {"[1]", "[2]"}, "Wrong number of arguments: expected 1, got 2"},
  });
}

// Equal strings and collections built separately are one key or one member on every path.
TEST(NativesMaps, KeysAndMembersAreOneByContent) {
  VM vm(natives::standard_native_table());
  // A failed call is recorded as a test failure and rendered as "failed" instead of reaching
  // value(), so one bad case leaves the remaining checks running. Otherwise the result is measured
  // with the count native.
  auto count_of = [&](Result<VMValue> r) {
    EXPECT_TRUE(r.ok());
    return r.ok() ? describe(vm, call_values(vm, "count", {r.value()})) : std::string("failed");
  };
  // Two separate allocations of the same text and two separately read vectors; the assertion below
  // proves the strings are distinct handles, so any merging that follows must come from content
  // equality.
  VMValue s1 = vm.alloc_string("k"), s2 = vm.alloc_string("k");
  VMValue v1 = read_value(vm, "[1 2]"), v2 = read_value(vm, "[1 2]");
  ASSERT_NE(s1, s2);
  // Two equal string keys make one entry, so the count is 1, not 2.
  EXPECT_EQ(count_of(call_values(vm, "hash-map", {s1, VMValue::integer(1), s2, VMValue::integer(2)})), "int 1");
  // Four arguments with two contents, a string twice and a vector twice, give two members.
  EXPECT_EQ(count_of(call_values(vm, "hash-set", {s1, s2, v1, v2})), "int 2");
  EXPECT_EQ(count_of(call_values(vm, "set", {read_value(vm, "[\"k\" \"k\" [1] [1]]")})), "int 2");
  // The set already holds "k", so conj of both equal strings adds nothing and the count stays 1.
  EXPECT_EQ(count_of(call_values(vm, "conj", {read_value(vm, "#{\"k\"}"), s1, s2})), "int 1");
  // The starting map already has the string and vector keys; all four pairs replace values by
  // content, so the count stays 2 instead of reaching 4.
  EXPECT_EQ(count_of(call_values(vm, "assoc", {read_value(vm, "{\"k\" 0 [1 2] 0}"), s1, VMValue::integer(1), v1,
                                               VMValue::integer(2), s2, VMValue::integer(3), v2, VMValue::integer(4)})),
            "int 2");
  // Both [key value] pairs carry the key "k", so into leaves a single entry.
  EXPECT_EQ(count_of(call_values(vm, "into", {read_value(vm, "{\"k\" 0}"), read_value(vm, "[[\"k\" 1] [\"k\" 2]]")})),
            "int 1");
  // A map built by hash-map finds a key built elsewhere; dissoc removes it.
  auto m = call_values(vm, "hash-map", {v1, read_value(vm, ":a")});
  // The key v1 was stored by hash-map and the lookups below use v2, a different allocation with
  // equal content.
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(describe(vm, call_values(vm, "get", {m.value(), v2})), ":a");
  EXPECT_EQ(count_of(call_values(vm, "dissoc", {m.value(), v2})), "int 0");
}

// A variant value acts as a keyed record. get reads a field by keyword and falls back to the
// default for a field the variant lacks. assoc of a known field returns a new variant and leaves
// the original as it was.
TEST(NativesMaps, DataValues) {
  VM vm(natives::standard_native_table());
  InternId x = vm.intern("x"), y = vm.intern("y");
  // Variant P has fields x and y at positions 0 and 1; the instance below supplies 1 and 2 in that
  // order, as its printed form shows.
  VariantDef point{vm.intern("P"), {x, y}, {{x, 0}, {y, 1}}, std::nullopt};
  auto type = vm.type_registry.register_type(vm.intern("Point"), {point});
  ASSERT_TRUE(type.ok());
  // Variant index 0 selects P, the only variant registered for Point.
  VMValue p = VMValue::heap_ref(
      vm.heap.intern_variant(VariantInstance::make(type.value(), 0, {VMValue::integer(1), VMValue::integer(2)})));
  VMValue kx = VMValue::keyword(x), ky = VMValue::keyword(y), kz = VMValue::keyword(vm.intern("z"));
  EXPECT_EQ(describe(vm, call_values(vm, "get", {p, ky})), "int 2");
  EXPECT_EQ(describe(vm, call_values(vm, "get", {p, kz, VMValue::integer(9)})), "int 9");
  // Setting x to 5 yields a value that prints with x 5; the next check shows p still prints with x
  // 1.
  auto moved = call_values(vm, "assoc", {p, kx, VMValue::integer(5)});
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(natives::value_to_pr_string(vm, moved.value()), "#Point/P{x: 5, y: 2}");
  EXPECT_EQ(natives::value_to_pr_string(vm, p), "#Point/P{x: 1, y: 2}");
  // A field the variant lacks is not an error for assoc: the result compares equal to p itself as
  // a raw value.
  auto same = call_values(vm, "assoc", {p, kz, VMValue::integer(5)});
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same.value(), p);
  // Type id 77 was never registered here, so assoc reports an unknown variant type while get on
  // the same value still returns its default.
  VMValue unknown = VMValue::heap_ref(vm.heap.intern_variant(VariantInstance::make(77, 0, {VMValue::integer(1)})));
  EXPECT_EQ(describe(vm, call_values(vm, "assoc", {unknown, kx, VMValue::integer(5)})), "Type error: unknown variant type");
  EXPECT_EQ(describe(vm, call_values(vm, "get", {unknown, kx, VMValue::integer(0)})), "int 0");
}

}  // namespace
}  // namespace varneth::vm::testing
