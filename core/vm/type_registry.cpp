/*
 * Keeps types in a vector indexed by id, handing out freed ids again last-in-first-out before
 * growing the vector, and keeps the name and constructor maps pointing at the latest registration.
 * A freed slot is reset and marked not in use, so get, get_by_name and variant_of_tag treat it as
 * absent.
 */
#include "vm/type_registry.h"

namespace varneth::vm {

Result<TypeId> TypeRegistry::register_type(InternId name, std::vector<VariantDef> variants) {
  if (full()) return fail(VMError::value_error("too many data types (max 65536)"));
  TypeId id;
  if (!free_ids_.empty()) {
    id = free_ids_.back();
    // A reused slot's TypeDef{} defaults in_use to true, so the overwrite makes the id live again.
    types[id] = TypeDef{name, std::move(variants)};
    free_ids_.pop_back();
  } else {
    id = static_cast<TypeId>(types.size());
    types.push_back(TypeDef{name, std::move(variants)});
  }
  // Overwrites any earlier binding of the name; the earlier type keeps its id and slot.
  name_to_id[name] = id;
  const std::vector<VariantDef>& defs = types[id].variants;
  for (size_t v = 0; v < defs.size(); ++v)
    constructors[defs[v].name] = VariantCtor{id, static_cast<uint8_t>(v), static_cast<uint8_t>(defs[v].field_names.size())};
  return id;
}

void TypeRegistry::free_type(TypeId id) {
  // Out-of-range or already free ids are ignored, so a second free never pushes the same id twice.
  if (id >= types.size() || !types[id].in_use) return;
  types[id] = TypeDef{};
  // Needed because TypeDef{} defaults in_use to true.
  types[id].in_use = false;
  free_ids_.push_back(id);
}

const TypeDef* TypeRegistry::get_by_name(InternId name) const {
  auto it = name_to_id.find(name);
  return it == name_to_id.end() ? nullptr : get(it->second);
}

const VariantDef* TypeRegistry::variant_of_tag(uint32_t tag) const {
  // The cast keeps only bits 8 to 23, so the top byte is checked apart: tag 0x0305 is type 3,
  // variant 5, while 0x01000305 would truncate to the same type and is refused.
  const TypeDef* t = get(static_cast<TypeId>(tag >> 8));
  if (!t || (tag >> 24) != 0) return nullptr;
  uint8_t v = static_cast<uint8_t>(tag);
  return v < t->variants.size() ? &t->variants[v] : nullptr;
}

std::vector<HeapKey> TypeRegistry::singleton_keys() const {
  std::vector<HeapKey> out;
  // Freed slots have no variants and add nothing.
  for (const TypeDef& t : types)
    for (const VariantDef& v : t.variants)
      if (v.singleton_key) out.push_back(*v.singleton_key);
  return out;
}

}  // namespace varneth::vm
