// Placeholder bodies for the collector and effect dispatch until the interpreter's own files land.
// Delete this file when they do (their definitions would collide with these).
#include "src/vm/vm.h"

namespace varneth::vm {

// No collection yet: objects live until the machine ends.
void Heap::collect(std::vector<HeapKey>) {}
void VM::collect_garbage(std::vector<HeapKey>) {}

Status VM::handle_effect(EffectId effect_id, InternId, std::vector<VMValue>) {
  return VMError::effect_not_handled(effect_id, effect_name_by_id(effect_id));
}

}  // namespace varneth::vm
