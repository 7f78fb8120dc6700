// The data types that `defdata` defines.
#pragma once
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "vm/error.h"
#include "vm/value.h"

namespace varneth::vm {

struct VariantDef {
  InternId name = 0;
  std::vector<InternId> field_names;                           // in order
  std::unordered_map<InternId, uint8_t, FastIdHash> field_index;  // field name -> position
  std::optional<HeapKey> singleton_key;                        // the shared instance of a field-less variant
};

// Where a variant's constructor name leads: (type id, variant index, field count).
struct VariantCtor {
  TypeId type_id = 0;
  uint8_t variant_idx = 0;
  uint8_t field_count = 0;
};

struct TypeDef {
  InternId name = 0;
  std::vector<VariantDef> variants;  // definition order
};

class TypeRegistry {
 public:
  static constexpr size_t kMaxTypes = 65536;

  std::vector<TypeDef> types;                                  // indexed by TypeId
  std::unordered_map<InternId, TypeId, FastIdHash> name_to_id;
  // Variant name -> its constructor, kept up to date by registration (the latest type wins), so a
  // compile reads it instead of walking every type.
  std::unordered_map<InternId, VariantCtor, FastIdHash> constructors;

  // Appends the type; its id is the number of types before. A second registration of a name
  // rebinds the name (the old type stays and keeps serving its instances). Past 65,536 types the
  // registration is refused with a ValueError instead of wrapping the 16-bit id.
  Result<TypeId> register_type(InternId name, std::vector<VariantDef> variants);
  const TypeDef* get(TypeId id) const { return id < types.size() ? &types[id] : nullptr; }
  TypeDef* get_mut(TypeId id) { return id < types.size() ? &types[id] : nullptr; }
  const TypeDef* get_by_name(InternId name) const;
  // The variant of a tag ((type id << 8) | variant index), or null.
  const VariantDef* variant_of_tag(uint32_t tag) const;
  size_t size() const { return types.size(); }

  // Every singleton key, type by type in id order (collector roots).
  std::vector<HeapKey> singleton_keys() const;
};

}  // namespace varneth::vm
