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
  bool in_use = true;                // false: the id is free, to be given to a later registration
};

class TypeRegistry {
 public:
  static constexpr size_t kMaxTypes = 65536;

  std::vector<TypeDef> types;                                  // indexed by TypeId
  std::unordered_map<InternId, TypeId, FastIdHash> name_to_id;
  // Variant name -> its constructor, kept up to date by registration (the latest type wins), so a
  // compile reads it instead of walking every type.
  std::unordered_map<InternId, VariantCtor, FastIdHash> constructors;
  // The types the form being compiled registered or names in its patterns: its code is not loaded
  // yet, so nothing else may keep them (the compiler empties it when a form begins).
  std::vector<TypeId> held;

  // Registers the type under a free id (the one freed last) or, with none free, a new id: the
  // number of ids given out before. A second registration of a name rebinds the name (the old type
  // stays and keeps serving its instances). With 65,536 types in use the registration is refused
  // with a ValueError instead of wrapping the 16-bit id.
  Result<TypeId> register_type(InternId name, std::vector<VariantDef> variants);
  // Whether no id is left to register a type under.
  bool full() const { return free_ids_.empty() && types.size() >= kMaxTypes; }
  // Frees a type in use, to give its id out again. Only the collector frees a type, and only one
  // that nothing names: no instance, no code or pattern, neither the type's name nor a constructor
  // name, no form being compiled (for_each_root).
  void free_type(TypeId id);
  const TypeDef* get(TypeId id) const { return id < types.size() && types[id].in_use ? &types[id] : nullptr; }
  TypeDef* get_mut(TypeId id) { return id < types.size() && types[id].in_use ? &types[id] : nullptr; }
  const TypeDef* get_by_name(InternId name) const;
  // The variant of a tag ((type id << 8) | variant index), or null.
  const VariantDef* variant_of_tag(uint32_t tag) const;
  // The number of ids given out (types in use and free ids).
  size_t size() const { return types.size(); }

  // Calls f(id) on each type the registry itself names: by a type name, a constructor name, or as
  // held for the form being compiled.
  template <class F>
  void for_each_root(F&& f) const {
    for (const auto& [name, id] : name_to_id) f(id);
    for (const auto& [name, ctor] : constructors) f(ctor.type_id);
    for (TypeId id : held) f(id);
  }

  // Every singleton key, type by type in id order (young collections take them as roots).
  std::vector<HeapKey> singleton_keys() const;

 private:
  std::vector<TypeId> free_ids_;
};

}  // namespace varneth::vm
