// Steps of the interpreter loop's words kept out of run_loop's body: each takes the machine, and
// the value stack as the machine holds it (the loop hands its top over first).
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "vm/vm.h"

namespace varneth::vm {

// Whether global call site `cs` still holds for `callee` as of code epoch `epoch`, its callee
// entered with `arity` (a leaf's with kLeafSite added): the callee is the value it remembers, bit
// for bit, and no code was made since.
VARNETH_INLINE bool site_holds(const CallSite& cs, VMValue callee, uint64_t epoch, size_t arity) {
  return cs.callee_payload == callee.raw_payload() && cs.callee_meta == callee.raw_meta() && cs.epoch == epoch &&
         cs.arity == arity;
}

// The id of the effect global `name` holds, for a perform: looked up (find_performed_effect), or
// the one found last while the name and its global's value are those of the last perform (a
// name's slot never changes; a key names one object for good).
Result<EffectId> find_performed_effect(VM& vm, InternId name);
VARNETH_INLINE Result<EffectId> performed_effect(VM& vm, InternId name) {
  const InterpState& in = vm.interp;
  if (__builtin_expect(in.perform_name_set && in.perform_effect_set && name == in.perform_name, 1)) {
    const VMValue v = vm.globals[in.perform_slot];
    if (v.raw_payload() == in.perform_effect.raw_payload() && v.raw_meta() == in.perform_effect.raw_meta())
      return in.perform_effect_id;
  }
  return find_performed_effect(vm, name);
}

// Perform / PerformOp `word` of code `rc`: its effect and operation looked up and checked, then
// the perform of the operation with the top argc values (VM::perform_in_place).
VARNETH_INLINE Status perform_word(VM& vm, uint32_t word, const RunningCode& rc) {
  const bool plain = word_opcode(word) == static_cast<uint8_t>(OpCode::Perform);
  const size_t ei = plain ? arg_u16(word) : word_a(word);
  if (ei >= rc.nconstants) return VMError::value_error("constant index out of range");
  const VMValue e_sym = rc.constants[ei];
  if (!e_sym.is_symbol()) return VMError::type_error("expected symbol for effect");
  VMValue op_sym = e_sym;
  if (!plain) {
    if (word_b(word) >= rc.nconstants) return VMError::value_error("constant index out of range");
    op_sym = rc.constants[word_b(word)];
    if (!op_sym.is_symbol()) return VMError::type_error("expected symbol for operation");
  }
  Result<EffectId> id = performed_effect(vm, e_sym.intern_id());
  if (!id.ok()) return std::move(id).error();
  const size_t argc = std::min<size_t>(word_c(word), vm.stack.size());
  return vm.perform_in_place(vm.interp.perform_effect_id, op_sym.intern_id(), argc);
}

// MakeMap / MakeSet: the top `count` values (pairs of a key and a value for a map, as many as
// there are) replaced by a new map or set of them. The operands stay on the stack, each replaced by
// its canonical key, until the collection is stored: canonicalising may collect, and they must
// survive it. A key that fails leaves the operands on the stack.
Status make_map_or_set(VM& vm, bool is_map, size_t count);

}  // namespace varneth::vm
