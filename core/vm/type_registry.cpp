#include "vm/type_registry.h"

namespace varneth::vm {

Result<TypeId> TypeRegistry::register_type(InternId name, std::vector<VariantDef> variants) {
  if (types.size() >= kMaxTypes) return fail(VMError::value_error("too many data types (max 65536)"));
  TypeId id = static_cast<TypeId>(types.size());
  name_to_id[name] = id;
  for (size_t v = 0; v < variants.size(); ++v)
    constructors[variants[v].name] =
        VariantCtor{id, static_cast<uint8_t>(v), static_cast<uint8_t>(variants[v].field_names.size())};
  types.push_back(TypeDef{name, std::move(variants)});
  return id;
}

const TypeDef* TypeRegistry::get_by_name(InternId name) const {
  auto it = name_to_id.find(name);
  return it == name_to_id.end() ? nullptr : &types[it->second];
}

const VariantDef* TypeRegistry::variant_of_tag(uint32_t tag) const {
  const TypeDef* t = get(static_cast<TypeId>(tag >> 8));
  if (!t || (tag >> 24) != 0) return nullptr;
  uint8_t v = static_cast<uint8_t>(tag);
  return v < t->variants.size() ? &t->variants[v] : nullptr;
}

std::vector<HeapKey> TypeRegistry::singleton_keys() const {
  std::vector<HeapKey> out;
  for (const TypeDef& t : types)
    for (const VariantDef& v : t.variants)
      if (v.singleton_key) out.push_back(*v.singleton_key);
  return out;
}

}  // namespace varneth::vm
