// Steps of the interpreter loop's words kept out of run_loop's body (vm/loop_words.h).
#include "vm/loop_words.h"

#include <algorithm>

namespace varneth::vm {

Result<EffectId> find_performed_effect(VM& vm, InternId name) {
  InterpState& in = vm.interp;
  // A new name drops the cached effect, so the value check below reads the new slot afresh.
  if (name != in.perform_name || !in.perform_name_set) {
    auto g = vm.global_index.find(name);
    // On an unknown name the cache is left as it was and an error is returned.
    if (g == vm.global_index.end()) return VMError::undefined_global(std::string(vm.resolve(name)));
    in.perform_name = name;
    in.perform_slot = g->second;
    in.perform_name_set = true;
    in.perform_effect_set = false;
  }
  const VMValue e = vm.globals[in.perform_slot];
  // The global's raw bits are compared with the cached effect, so a global rebound to another
  // effect is looked up again.
  if (!in.perform_effect_set || e.raw_payload() != in.perform_effect.raw_payload() ||
      e.raw_meta() != in.perform_effect.raw_meta()) {
    // These errors leave `perform_effect_set` false, so the next perform looks again.
    if (VM::is_unbound(e)) return VMError::undefined_global(std::string(vm.resolve(name)));
    const Effect* eff = vm.heap_as<Effect>(e);
    if (!eff) return VMError::type_error("expected effect");
    in.perform_effect = e;
    in.perform_effect_id = eff->id;
    in.perform_effect_set = true;
  }
  return in.perform_effect_id;
}

Status make_map_or_set(VM& vm, bool is_map, size_t count) {
  ValueStack& stack = vm.stack;
  // Clamps to the stack's size: a map of count 3 over only four values starts at 0.
  const size_t from = stack.size() - std::min(is_map ? 2 * count : count, stack.size());
  if (is_map) {
    PersistentMap::Builder b;
    // `i + 1 < size` leaves out a trailing key without a value.
    for (size_t i = from; i + 1 < stack.size(); i += 2) {
      Result<VMValue> k = vm.canonical_key(stack[i]);
      if (!k.ok()) return std::move(k).error();
      stack[i] = *k;
      b.insert(stack[i], stack[i + 1]);
    }
    PersistentMap m = b.finish();
    // The operands are dropped only after the builder has finished, so a failing key returns
    // before this point.
    stack.resize(from);
    stack.push_back(VMValue::heap_ref(vm.heap.emplace_no_gc<PersistentMap>(std::move(m))));
  } else {
    PersistentSet::Builder b;
    for (size_t i = from; i < stack.size(); ++i) {
      Result<VMValue> k = vm.canonical_key(stack[i]);
      if (!k.ok()) return std::move(k).error();
      stack[i] = *k;
      b.insert(stack[i]);
    }
    PersistentSet s = b.finish();
    stack.resize(from);
    stack.push_back(VMValue::heap_ref(vm.heap.emplace_no_gc<PersistentSet>(std::move(s))));
  }
  return {};
}

}  // namespace varneth::vm
