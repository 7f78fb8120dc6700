// The words of vm/native_words.h compiled apart from the interpreter loop (see there).
#include <optional>

#include "vm/native_words.h"

namespace varneth::vm {

bool native_words::assoc_map(Heap& heap, NativeContext& vm, const VMValue* args, size_t argc, VMValue& out) {
  const PersistentMap* map = argc % 2 == 1 && argc >= 3 && argc <= 2 * kMaxAssocPairs + 1 ? object_as<PersistentMap>(heap, args[0]) : nullptr;
  if (!map) return false;
  // A record's update: every key already in the small map (a key that is a heap object is found
  // only as the very one the map holds, which is then its canonical one; any other goes the long way).
  if (std::optional<PersistentMap> m = map->replace_present(args + 1, argc / 2)) {
    out = VMValue::heap_ref(heap.emplace_no_gc<PersistentMap>(std::move(*m)));
    return true;
  }
  for (size_t i = 1; i < argc; i += 2)
    if (!quick_key(heap, args[i])) return false;
  auto canonical = [&](VMValue k) { return vm.canonicalize_key(k); };
  out = VMValue::heap_ref(heap.emplace_no_gc<PersistentMap>(map_with_pairs(*map, args + 1, argc / 2, canonical)));
  return true;
}

bool native_words::assoc_vector(Heap& heap, const VMValue* args, size_t argc, VMValue& out) {
  const SeqData* seq = argc >= 3 ? object_as<SeqData>(heap, args[0]) : nullptr;
  if (!seq || seq->kind != SeqKind::Vector) return false;
  PersistentVector items = seq->data;
  bool refs = false;
  if (!set_items(items, {args + 1, argc - 1}, refs)) return false;
  out = VMValue::heap_ref(heap.emplace_no_gc<SeqData>(std::move(items), SeqKind::Vector));
  return true;
}

bool native_words::contains_text(const Heap& heap, const VMValue& a, const VMValue& b, VMValue& out) {
  const HeapObject* o = a.is_heap_ref() && b.is_heap_ref() ? heap.get(a.heap_key()) : nullptr;
  if (!o || !heap.canonical_string(b.heap_key())) return false;
  if (const PersistentMap* map = o->as_map()) {
    out = VMValue::boolean(map->find(b) != nullptr);
    return true;
  }
  const PersistentSet* set = o->as_set();
  if (!set) return false;
  out = VMValue::boolean(set->find(b) != nullptr);
  return true;
}

}  // namespace varneth::vm
