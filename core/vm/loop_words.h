// Steps of the interpreter loop's words kept out of run_loop's body: each takes the machine, and
// the value stack as the machine holds it (the loop hands its top over first).
#pragma once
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

// MakeMap / MakeSet: the top `count` values (pairs of a key and a value for a map, as many as
// there are) replaced by a new map or set of them. The operands stay on the stack, each replaced by
// its canonical key, until the collection is stored: canonicalising may collect, and they must
// survive it. A key that fails leaves the operands on the stack.
Status make_map_or_set(VM& vm, bool is_map, size_t count);

}  // namespace varneth::vm
