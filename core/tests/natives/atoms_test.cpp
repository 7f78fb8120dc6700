// Atoms, effect construction and the failing intrinsics.
#include "tests/natives/test_util.h"

namespace varneth::vm::testing {
namespace {

// Creates an atom through the native table holding initial, unwrapping the result on the
// assumption that the call succeeds.
VMValue make_atom(VM& vm, VMValue initial) { return call_values(vm, "atom", {initial}).value(); }
// Returns the description of deref's result, so a value reads as "int 5" and a failure reads as
// its error message.
std::string deref(VM& vm, VMValue atom) { return describe(vm, call_values(vm, "deref", {atom})); }

TEST(NativesAtoms, AtomDerefReset) {
  VM vm(natives::standard_native_table());
  // With no argument the atom holds nil. With two arguments (the next line) the call is accepted
  // and the atom holds the first one.
  EXPECT_EQ(deref(vm, call_values(vm, "atom", {}).value()), "nil");
  EXPECT_EQ(deref(vm, call(vm, "atom", {I(1), I(2)}).value()), "int 1");
  VMValue a = make_atom(vm, VMValue::integer(5));
  EXPECT_EQ(deref(vm, a), "int 5");
  // reset! answers with the value it has just stored.
  EXPECT_EQ(describe(vm, call_values(vm, "reset!", {a, VMValue::integer(7)})), "int 7");
  EXPECT_EQ(deref(vm, a), "int 7");
  // Two atoms made from the same value compare unequal, so atoms are told apart by identity and
  // not by contents.
  EXPECT_NE(make_atom(vm, VMValue::nil()), make_atom(vm, VMValue::nil()));
  // The readable form prints only a marker and never shows the contents.
  EXPECT_EQ(natives::value_to_pr_string(vm, a), "<atom>");
  run_cases(vm, {
      {"deref", {I(5)}, "Type error: deref requires an atom"},
      {"deref", {}, "Wrong number of arguments: expected 1, got 0"},
      {"reset!", {I(5), I(1)}, "Type error: reset! requires an atom"},
      {"reset!", {I(5)}, "Wrong number of arguments: expected 2, got 1"},
  });
  // A reset! with the wrong arity fails before it stores anything, and the next line shows the
  // atom still holding 7.
  EXPECT_EQ(describe(vm, call_values(vm, "reset!", {a})), "Wrong number of arguments: expected 2, got 1");
  EXPECT_EQ(deref(vm, a), "int 7");
}

TEST(NativesAtoms, SwapCallsBackAndStoresOnlyOnSuccess) {
  VM vm(natives::standard_native_table());
  // Turns the + native into a callable value by its row in the native table.
  VMValue plus = VMValue::native_fn(static_cast<uint16_t>(row_of(vm, "+")));
  VMValue a = make_atom(vm, VMValue::integer(5));
  run_cases(vm, {
      {"swap!", {S("a"), I(1)}, "Type error: swap! expects an atom"},
      {"swap!", {I(1)}, "Wrong number of arguments: expected 2, got 1"},
  });
  // swap! calls f with the current value followed by the extra arguments: (+ 5 10) gives 15, which
  // is stored and returned.
  EXPECT_EQ(describe(vm, call_values(vm, "swap!", {a, plus, VMValue::integer(10)})), "int 15");
  EXPECT_EQ(deref(vm, a), "int 15");
  // Several extra arguments are passed on in order: (+ 15 1 2) gives 18.
  EXPECT_EQ(describe(vm, call_values(vm, "swap!", {a, plus, VMValue::integer(1), VMValue::integer(2)})), "int 18");
  // A failing f leaves the atom as it was and its error comes back unchanged.
  EXPECT_EQ(describe(vm, call_values(vm, "swap!", {a, plus, vm.alloc_string("x")})), "Type error: + requires numbers");
  EXPECT_EQ(deref(vm, a), "int 18");
  // A non-callable f fails with an error whose text starts with "Value", and the atom keeps 18.
  EXPECT_EQ(describe(vm, call_values(vm, "swap!", {a, VMValue::integer(3)})).substr(0, 5), "Value");
  EXPECT_EQ(deref(vm, a), "int 18");
}

TEST(NativesAtoms, SwapOverwritesAChangeMadeByTheFunction) {
  VM vm(natives::standard_native_table());
  VMValue a = make_atom(vm, VMValue::integer(1));
  // A host function that resets the atom to 100 and returns its argument plus one.
  auto f = vm.register_dynamic_native("bump", make_dynamic_native([a, &vm](NativeContext&, std::span<const VMValue> args) {
    auto r = call_values(vm, "reset!", {a, VMValue::integer(100)});
    if (!r.ok()) return r;
    return Result<VMValue>(VMValue::integer(args[0].int_val() + 1));
  }));
  ASSERT_TRUE(f.ok());
  // swap! stores f's result, 2, over the 100 that f wrote, without retrying or comparing against
  // the old value.
  EXPECT_EQ(describe(vm, call_values(vm, "swap!", {a, VMValue::native_fn(f.value())})), "int 2");
  EXPECT_EQ(deref(vm, a), "int 2");
}

TEST(NativesAtoms, MakeEffect) {
  VM vm(natives::standard_native_table());
  auto sym = [&](const char* s) { return VMValue::symbol(vm.intern(s)); };
  auto vec = [&](std::vector<VMValue> items) {
    return vm.make_vector(PersistentVector::from_range(items.begin(), items.end()));
  };
  auto make = [&](VMValue ops) { return call_values(vm, "__make_effect__", {ops}); };
  // Records the id the next effect will take, so that later ids can be checked relative to it.
  EffectId first = vm.next_effect_id;

  // The ops vector alternates a symbol name with an integer arity, so four items give two
  // operations.
  auto e = make(vec({sym("op1"), VMValue::integer(1), sym("op2"), VMValue::integer(2)}));
  ASSERT_TRUE(e.ok());
  const Effect* effect = vm.heap_as<Effect>(e.value());
  ASSERT_NE(effect, nullptr);
  EXPECT_EQ(effect->id, first);
  EXPECT_FALSE(effect->name.has_value());
  ASSERT_EQ(effect->ops.size(), 2u);
  EXPECT_EQ(vm.resolve(effect->ops[1].first), "op2");
  EXPECT_EQ(effect->ops[0].second, 1);
  EXPECT_EQ(effect->ops[1].second, 2);
  EXPECT_EQ(natives::value_to_string(vm, e.value()), "<effect #" + std::to_string(first) + ">");

  // An unpaired final element is ignored; arities keep their low 8 bits.
  auto unpaired = make(vec({sym("op1"), VMValue::integer(256), sym("op2")}));
  ASSERT_TRUE(unpaired.ok());
  ASSERT_EQ(vm.heap_as<Effect>(unpaired.value())->ops.size(), 1u);
  EXPECT_EQ(vm.heap_as<Effect>(unpaired.value())->ops[0].second, 0);

  // Failures consume no id.
  run_cases(vm, {
      {"__make_effect__", {}, "Wrong number of arguments: expected 1, got 0"},
      {"__make_effect__", {S("op")}, "Type error: expected ops vector"},
  });
  EXPECT_EQ(describe(vm, make(vec({vm.alloc_string("op1"), VMValue::integer(1)}))),
            "Type error: operation name must be a symbol");
  EXPECT_EQ(describe(vm, make(vec({sym("op1"), VMValue::from_float(1.0)}))),
            "Type error: operation arity must be an integer");
  // A map built straight on the heap is refused in the same way as a string.
  auto map = vm.heap.alloc_no_gc(HeapObject(PersistentMap()));
  EXPECT_EQ(describe(vm, make(VMValue::heap_ref(map))), "Type error: expected ops vector");
  // A list is accepted as ops. Its id is first + 2 because only the two earlier successful calls
  // took ids and none of the failures did.
  auto list = make(vm.make_list(std::vector<VMValue>{sym("op1"), VMValue::integer(1)}));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(vm.heap_as<Effect>(list.value())->id, first + 2);
}

TEST(NativesAtoms, AssertionAndArityIntrinsics) {
  VM vm(natives::standard_native_table());
  // assert-failed falls back to a default message when given none and shows 1.0 as "1".
  // __throw-arity reads expected and got from its two arguments, reads a non-integer expected as
  // 0, does not truncate 300, and uses 0 when both are missing.
  run_cases(vm, {
      {"assert-failed", {}, "Assertion failed: assertion failed"},
      {"assert-failed", {S("x \"quoted\" y"), I(1)}, "Assertion failed: x \"quoted\" y"},
      {"assert-failed", {I(42)}, "Assertion failed: 42"},
      {"assert-failed", {F(1.0)}, "Assertion failed: 1"},
      {"__throw-arity", {I(2), I(3)}, "Wrong number of arguments: expected 2, got 3"},
      {"__throw-arity", {}, "Wrong number of arguments: expected 0, got 0"},
      {"__throw-arity", {S("2"), I(3)}, "Wrong number of arguments: expected 0, got 3"},
      {"__throw-arity", {I(300), I(1)}, "Wrong number of arguments: expected 300, got 1"},
  });
  // A message that is not a string shows its readable rendering, not interner ids.
  auto kw = call(vm, "assert-failed", {K("k")});
  // The error has kind AssertionFailed and its text holds only the rendered message, without the
  // "Assertion failed" prefix.
  ASSERT_FALSE(kw.ok());
  EXPECT_EQ(kw.error().kind(), ErrorKind::AssertionFailed);
  EXPECT_EQ(kw.error().text(), ":k");
  // A vector message is rendered readably: the symbol is bare and the string keeps its quotes.
  VMValue vec = vm.make_vector(PersistentVector{VMValue::symbol(vm.intern("a")), vm.alloc_string("s")});
  EXPECT_EQ(describe(vm, call_values(vm, "assert-failed", {vec})), "Assertion failed: [a \"s\"]");
}

}  // namespace
}  // namespace varneth::vm::testing
