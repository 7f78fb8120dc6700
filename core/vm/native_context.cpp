// NativeContext's members that are the machine's operations: each hands its call on to VM's
// member of the same name (a base at offset 0: one direct jump).
#include "vm/native_context.h"

#include "vm/vm.h"
#include "vm/walk.h"

namespace varneth::vm {

VM& NativeContext::machine() { return static_cast<VM&>(*this); }
const VM& NativeContext::machine() const { return static_cast<const VM&>(*this); }

bool NativeContext::values_equal(VMValue a, VMValue b) const { return machine().values_equal(a, b); }
Result<bool> NativeContext::compare_lt(VMValue a, VMValue b) const { return machine().compare_lt(a, b); }
uint64_t NativeContext::equality_hash_of(VMValue v) const { return vm::equality_hash(heap, v); }
Result<VMValue> NativeContext::ratio_from_i128(__int128 n, __int128 d) { return VM::ratio_from_i128(n, d); }
std::optional<uint32_t> NativeContext::reduced_variant_tag() const { return machine().reduced_tag; }
const Prototype& NativeContext::prototype(uint32_t idx) const { return machine().prototypes[idx]; }

HeapKey NativeContext::alloc(HeapObject obj, std::vector<HeapKey> extra_roots) {
  return machine().alloc(std::move(obj), std::move(extra_roots));
}
VMValue NativeContext::alloc_string(std::string_view text) { return machine().alloc_string(text); }
VMValue NativeContext::alloc_string(platform::SharedString text) { return machine().alloc_string(std::move(text)); }
VMValue NativeContext::alloc_key_string(std::string_view text) { return machine().alloc_key_string(text); }
VMValue NativeContext::intern_string(std::string_view text) { return machine().intern_string(text); }
VMValue NativeContext::intern_seq(SeqKind kind, PersistentVector items) {
  return machine().intern_seq(kind, std::move(items));
}
VMValue NativeContext::intern_set(PersistentSet set) { return machine().intern_set(std::move(set)); }
VMValue NativeContext::intern_map(PersistentMap map) { return machine().intern_map(std::move(map)); }
VMValue NativeContext::make_list(std::vector<VMValue> items) { return machine().make_list(std::move(items)); }
VMValue NativeContext::make_list(PersistentVector items) { return machine().make_list(std::move(items)); }
VMValue NativeContext::make_vector(PersistentVector items) { return machine().make_vector(std::move(items)); }
EffectId NativeContext::fresh_effect_id() { return machine().fresh_effect_id(); }

VMValue NativeContext::canonicalize_key(VMValue key, std::span<const HeapKey> keep_alive) {
  return machine().canonicalize_key(key, keep_alive);
}
std::optional<VMValue> NativeContext::map_get(const PersistentMap& map, VMValue key) {
  return machine().map_get(map, key);
}
PersistentMap NativeContext::map_insert(const PersistentMap& map, VMValue key, VMValue value) {
  return machine().map_insert(map, key, value);
}
PersistentMap NativeContext::map_remove(const PersistentMap& map, VMValue key) {
  return machine().map_remove(map, key);
}
bool NativeContext::set_contains(const PersistentSet& set, VMValue member) {
  return machine().set_contains(set, member);
}
PersistentSet NativeContext::set_insert(const PersistentSet& set, VMValue member) {
  return machine().set_insert(set, member);
}
PersistentSet NativeContext::set_remove(const PersistentSet& set, VMValue member) {
  return machine().set_remove(set, member);
}
std::optional<VMValue> NativeContext::set_find(const PersistentSet& set, VMValue member) {
  return machine().set_find(set, member);
}
std::optional<VMValue> NativeContext::set_find_equal(VMValue set, VMValue key) {
  return machine().set_find_equal(set, key);
}

Result<VMValue> NativeContext::apply(VMValue callee, std::span<const VMValue> args) {
  return machine().apply(callee, args);
}
bool NativeContext::hands_back_first(std::optional<uint32_t> proto) const { return machine().hands_back_first(proto); }
void NativeContext::share(VMValue v) { machine().share(v); }
Status NativeContext::poll_host() { return machine().poll_host(); }

}  // namespace varneth::vm
