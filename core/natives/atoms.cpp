// Atoms (the language's one mutable cell), effect construction, and the two failing intrinsics
// behind `assert` and wrong argument counts.
#include "natives/families.h"
#include "natives/printing.h"

namespace varneth::vm::natives {

namespace {

// An integer argument read as a count: a non-negative Int as it is, anything else 0.
uint64_t count_arg(Args args, size_t i) {
  if (i >= args.size() || !args[i].is_int() || args[i].int_val() < 0) return 0;
  return static_cast<uint64_t>(args[i].int_val());
}

}  // namespace

VARNETH_NATIVE(native_atom) {
  VMValue initial = args.empty() ? VMValue::nil() : args[0];
  return VMValue::heap_ref(vm.make<AtomCell>(AtomCell{initial}));
}

VARNETH_NATIVE(native_deref) {
  NATIVE_ARITY_AT_LEAST(1);
  VM_TRY(cell, heap_arg<AtomCell>(vm, args[0], "deref requires an atom"));
  return vm.atom_value_out(cell->value);
}

VARNETH_NATIVE(native_reset) {
  NATIVE_ARITY_AT_LEAST(2);
  VM_CHECK(heap_arg<AtomCell>(vm, args[0], "reset! requires an atom"));
  vm.set_atom(args[0].heap_key(), args[1]);
  return args[1];
}

// Reads the value once, calls f, and writes f's result once: a change that f itself makes to the
// atom is overwritten. Nothing is stored when f fails.
VARNETH_NATIVE(native_swap) {
  NATIVE_ARITY_AT_LEAST(2);
  VM_TRY(cell, heap_arg<AtomCell>(vm, args[0], "swap! expects an atom"));
  const HeapKey key = args[0].heap_key();
  VMValue f = args[1];
  // The atom's value and the extra arguments; a few fit on the C++ stack.
  const size_t n = args.size() - 1;
  VMValue small[4];
  std::vector<VMValue> many;
  VMValue* call_args = small;
  if (n > std::size(small)) {
    many.resize(n);
    call_args = many.data();
  }
  call_args[0] = cell->value;
  if (n == 2) call_args[1] = args[2];  // the usual (swap! a f x), without a call of memcpy
  else std::copy(args.begin() + 2, args.end(), call_args + 1);
  // `args` may point into the value stack, which the call can move, and the call may collect the
  // atom: only copies and the key are used below.
  VM_TRY(result, vm.swap_call(f, {call_args, n}));
  if (!vm.set_atom(key, result)) return VMError::type_error("atom was collected during swap!");
  return result;
}

VARNETH_NATIVE(native_make_effect) {
  NATIVE_ARITY_AT_LEAST(1);
  VM_TRY(ops_seq, heap_arg<SeqData>(vm, args[0], "expected ops vector"));
  const PersistentVector& items = ops_seq->data;
  Effect effect;
  for (size_t i = 0; i + 1 < items.size(); i += 2) {
    if (!items[i].is_symbol()) return VMError::type_error("operation name must be a symbol");
    if (!items[i + 1].is_int()) return VMError::type_error("operation arity must be an integer");
    effect.ops.emplace_back(items[i].intern_id(), static_cast<uint8_t>(items[i + 1].int_val()));
  }
  effect.id = vm.fresh_effect_id();  // only once every pair is accepted
  return VMValue::heap_ref(vm.make<Effect>(std::move(effect)));
}

VARNETH_NATIVE(native_assert_failed) {
  if (args.empty()) return VMError::assertion_failed("assertion failed");
  if (auto text = vm.string_of(args[0])) return VMError::assertion_failed(std::string(*text));
  // Any other message shows its readable rendering, never internal ids.
  VM_TRY(text, render_value(vm, args[0], true));
  return VMError::assertion_failed(std::move(text));
}

VARNETH_NATIVE(intrinsic_throw_arity) { return VMError::arity_mismatch(count_arg(args, 0), count_arg(args, 1)); }

}  // namespace varneth::vm::natives
