// Map and set natives, and the lookups that also work on vectors and data values. Every map key
// and set member is one key by content: every path canonicalises through the machine. Sets answer
// `get` and `contains?` by the language's `=`.
#include "natives/collections.h"
#include "natives/families.h"
#include "vm/native_words.h"
#include "vm/walk.h"

#include <array>
#include <cstddef>
#include <unordered_map>

namespace varneth::vm::natives {

namespace {

// The field position a keyword names in a data value, or nothing (also for an unknown type).
std::optional<size_t> field_of(const NativeContext& vm, const VariantInstance& inst, VMValue key) {
  if (!key.is_keyword()) return std::nullopt;
  const VariantDef* def = vm.types().variant_of_tag(inst.tag);
  if (!def) return std::nullopt;
  auto it = def->field_index.find(key.intern_id());
  if (it == def->field_index.end() || it->second >= inst.fields.size()) return std::nullopt;
  return it->second;
}

// The most pairs an assoc writes in one pass (more go one at a time, polling the host).
constexpr size_t kMaxPairs = native_words::kMaxAssocPairs;

// Whether every key of `pairs` (keys and values in turn) is made canonical without polling
// (NativeContext::quick_key): the short ways of assoc take only such keys.
bool quick_keys(const NativeContext& vm, Args pairs) {
  for (size_t i = 0; i < pairs.size(); i += 2)
    if (!vm.quick_key(pairs[i])) return false;
  return true;
}

bool index_in(VMValue key, size_t size) {
  return key.is_int() && key.int_val() >= 0 && static_cast<uint64_t>(key.int_val()) < size;
}

// keys / vals: a list of one side of every entry, in the map's order; nil for nil.
template <class Side>
Result<VMValue> entry_side(NativeContext& vm, Args args, const char* error, Side&& side) {
  NATIVE_ARITY_AT_LEAST(1);
  if (args[0].is_nil()) return VMValue::nil();
  const PersistentMap* map = map_arg(vm, args[0]);
  if (!map) return VMError::type_error(error);
  PersistentVector::Builder out;
  VM_CHECK(each_polled(vm, *map, [&](const auto& entry) { out.push_back(side(entry)); }));
  return vm.make_list(out.finish());
}

// Calls step(key, value) for each pair of `pairs` (a lone last item is left out), polling the host.
template <class Step>
Status each_pair(NativeContext& vm, Args pairs, Step&& step) {
  PollBatch poll(vm);
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    VM_CHECK(step(pairs[i], pairs[i + 1]));
    VM_CHECK(poll.step());
  }
  return {};
}

Result<VMValue> assoc_variant(NativeContext& vm, VMValue value, const VariantInstance& inst, Args pairs) {
  if (!vm.types().variant_of_tag(inst.tag)) return VMError::type_error("unknown variant type");
  FixedValues fields = inst.fields;
  bool changed = false;
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    if (auto f = field_of(vm, inst, pairs[i])) {
      fields[*f] = pairs[i + 1];
      changed = true;
    }
  }
  if (!changed) return value;
  return vm.intern_variant(VariantInstance{inst.tag, std::move(fields)});
}

// get's lookup: the value at `key` of a map, the item at index `key` of a list or vector, the
// member of a set `=` to `key`, the field a keyword names of a data value; `fallback` for anything
// else, a key not there and a value that is not a collection.
// Fails only with the host poll's error.
[[gnu::always_inline]] inline Result<VMValue> lookup(NativeContext& vm, VMValue coll, VMValue key, VMValue fallback) {
  const HeapObject* o = vm.object_of(coll);
  if (!o) return fallback;
  if (const PersistentMap* map = o->as_map()) {
    VM_TRY(found, vm.map_get(*map, key));
    return found.value_or(fallback);
  }
  if (const SeqData* seq = o->as_seq())
    return index_in(key, seq->data.size()) ? seq->data[static_cast<size_t>(key.int_val())] : fallback;
  if (const PersistentSet* set = o->as_set()) {
    VM_TRY(found, vm.set_find_equal(*set, coll.heap_key(), key));
    return found ? key : fallback;
  }
  if (const VariantInstance* inst = o->as_variant()) {
    if (auto f = field_of(vm, *inst, key)) return inst->fields[*f];
  }
  return fallback;
}

// The keys of a path as (seq path) reads them: the items of a list or vector, none for nil.
Result<const PersistentVector*> path_keys(const NativeContext& vm, VMValue path) {
  return items_arg(vm, path, "seq requires a seqable");
}

}  // namespace

VARNETH_NATIVE(native_get) {
  NATIVE_ARITY_AT_LEAST(2);
  return lookup(vm, args[0], args[1], args.size() > 2 ? args[2] : VMValue::nil());
}

// (__get-in m path) is (reduce get m path): a Reduced value a step finds ends the walk with its
// content. (__get-in m path not-found) walks the keys of (seq path) and ends with not-found at the
// first step that finds nil.
VARNETH_NATIVE(intrinsic_get_in) {
  NATIVE_ARITY_BETWEEN(2, 3);
  const bool stops_at_nil = args.size() == 3;
  const PersistentVector* keys = items_or_nil(vm, args[1]);
  if (!keys) {
    if (stops_at_nil) return path_keys(vm, args[1]).error();
    const VMValue folded[] = {VMValue::native_fn(native_row::kGet), args[0], args[1]};
    return native_reduce(vm, folded);  // a map's entries or a set's members as keys, or reduce's error
  }
  const std::optional<uint32_t> reduced_tag = stops_at_nil ? std::nullopt : vm.reduced_variant_tag();
  VMValue at = args[0];
  PollBatch poll(vm);
  for (VMValue key : *keys) {
    VM_TRY(found, lookup(vm, at, key, VMValue::nil()));
    at = found;
    if (stops_at_nil && at.is_nil()) return args[2];
    if (reduced_tag) {
      const VariantInstance* inst = vm.heap_as<VariantInstance>(at);
      if (inst && inst->tag == *reduced_tag) return inst->fields.empty() ? VMValue::nil() : inst->fields[0];
    }
    VM_CHECK(poll.step());
  }
  return at;
}

// (__assoc-in m path v): v in place of the value at the keys of (seq path), a level get finds
// nothing for made a new map; as the recursion of assoc at each level would, the deepest assoc
// first, each with assoc's errors.
VARNETH_NATIVE(intrinsic_assoc_in) {
  NATIVE_ARITY_EXACT(3);
  VM_TRY(keys, path_keys(vm, args[1]));
  const size_t n = keys->size();
  if (n == 0) return args[2];
  struct Level {
    VMValue coll, key;
  };
  std::array<Level, 8> near;  // the levels of a short path; a longer one's go to `far`
  std::vector<Level> far;
  if (n > near.size()) far.resize(n);
  Level* levels = n > near.size() ? far.data() : near.data();
  VMValue at = args[0];
  PollBatch poll(vm);
  size_t i = 0;
  for (VMValue key : *keys) {
    levels[i++] = {at, key};
    if (i < n) {
      VM_TRY(found, lookup(vm, at, key, VMValue::nil()));
      at = found;
    }
    VM_CHECK(poll.step());
  }
  VMValue value = args[2];
  while (i-- > 0) {
    const VMValue step[] = {levels[i].coll, levels[i].key, value};
    VM_TRY(changed, native_assoc(vm, step));
    value = changed;
  }
  return value;
}

VARNETH_NATIVE(native_assoc) {
  NATIVE_ARITY_AT_LEAST(3);
  Args pairs = args.subspan(1);
  const PersistentMap* map = map_arg(vm, args[0]);
  if (map && pairs.size() < 2 * (kMaxPairs + 1) && quick_keys(vm, pairs)) return make_map(vm, native_words::map_with_pairs(*map, pairs.data(), pairs.size() / 2, [&](VMValue k) {
      return vm.canonicalize_key(k);
    }));
  if (map || args[0].is_nil()) {
    MapBuilder out(map ? *map : PersistentMap());
    VM_CHECK(each_pair(vm, pairs, [&](VMValue k, VMValue v) { return out.insert(vm, k, v); }));
    return make_map(vm, out.finish());
  }
  const SeqData* seq = seq_arg(vm, args[0]);
  if (seq && seq->kind == SeqKind::Vector) {
    PersistentVector items = seq->data;
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
      if (!pairs[i].is_int()) return VMError::type_error("vector index must be integer");
      if (!index_in(pairs[i], items.size())) return VMError::value_error("vector index out of bounds");
      items.assign(static_cast<size_t>(pairs[i].int_val()), pairs[i + 1]);
    }
    return vm.make_vector(std::move(items));
  }
  if (const VariantInstance* inst = heap_arg<VariantInstance>(vm, args[0])) return assoc_variant(vm, args[0], *inst, pairs);
  return VMError::type_error("assoc requires a map, vector, or variant");
}

VARNETH_NATIVE(native_dissoc) {
  NATIVE_ARITY_AT_LEAST(2);
  const PersistentMap* map = map_arg(vm, args[0]);
  if (!map) return VMError::type_error("dissoc requires a map");
  PersistentMap out = *map;
  VM_CHECK(each_polled(vm, args.subspan(1), [&](VMValue key) -> Status {
    VM_TRY(removed, vm.map_remove(out, key));
    out = std::move(removed);
    return {};
  }));
  return make_map(vm, std::move(out));
}

// In place, on a map or vector its caller holds alone (see InPlaceFunc): the keys are made
// canonical and the indexes checked first, so nothing runs and nothing fails while it is half
// changed.
bool assoc_in_place(NativeContext& vm, HeapObject& target, Args args) {
  const Args pairs = args.subspan(std::min<size_t>(args.size(), 1));
  if (pairs.empty() || pairs.size() % 2 != 0 || pairs.size() > 2 * kMaxPairs || !quick_keys(vm, pairs)) return false;
  if (PersistentMap* map = target.as<PersistentMap>()) {
    static_assert(std::is_trivially_destructible_v<VMValue>);
    alignas(VMValue) std::byte room[kMaxPairs * sizeof(VMValue)];  // only the keys given are made
    VMValue* keys = reinterpret_cast<VMValue*>(room);
    for (size_t i = 0; i < pairs.size(); i += 2) new (keys + i / 2) VMValue(vm.canonicalize_key(pairs[i]));
    for (size_t i = 0; i < pairs.size(); i += 2) map->insert_in_place(keys[i / 2], pairs[i + 1]);
    return true;
  }
  SeqData* seq = target.as<SeqData>();
  bool refs = false;
  return seq && seq->kind == SeqKind::Vector && set_items(seq->data, pairs, refs);
}
bool dissoc_in_place(NativeContext& vm, HeapObject& target, Args args) {
  PersistentMap* map = target.as<PersistentMap>();
  if (!map || args.size() != 2 || !vm.quick_key(args[1])) return false;
  const Result<VMValue> key = vm.lookup_key(args[1]);  // a quick key: no poll, no error
  if (!key.ok()) return false;
  map->remove_in_place(*key);
  return true;
}

VARNETH_NATIVE(native_keys) {
  return entry_side(vm, args, "keys requires a map", [](const auto& entry) { return entry.first; });
}
VARNETH_NATIVE(native_vals) {
  return entry_side(vm, args, "vals requires a map", [](const auto& entry) { return entry.second; });
}

VARNETH_NATIVE(native_contains) {
  NATIVE_ARITY_AT_LEAST(2);
  VMValue coll = args[0], key = args[1];
  if (coll.is_nil()) return VMValue::boolean(false);
  if (const HeapObject* o = vm.object_of(coll)) {
    if (const PersistentMap* map = o->as_map()) {
      VM_TRY(found, vm.map_get(*map, key));
      return VMValue::boolean(found.has_value());
    }
    if (const PersistentSet* set = o->as_set()) {
      VM_TRY(found, vm.set_find_equal(*set, coll.heap_key(), key));
      return VMValue::boolean(found.has_value());
    }
    if (const SeqData* seq = o->as_seq()) return VMValue::boolean(index_in(key, seq->data.size()));
  }
  return VMError::type_error("contains? requires a map, set, or vector");
}

VARNETH_NATIVE(native_hash_map) {
  if (args.size() % 2 != 0) return VMError::type_error("hash-map requires even number of arguments");
  MapBuilder out;
  VM_CHECK(each_pair(vm, args, [&](VMValue k, VMValue v) { return out.insert(vm, k, v); }));
  return make_map(vm, out.finish());
}

VARNETH_NATIVE(native_hash_set) {
  SetBuilder out;
  VM_CHECK(each_polled(vm, args, [&](VMValue v) { return out.insert(vm, v); }));
  return make_set(vm, out.finish());
}

VARNETH_NATIVE(native_set_constructor) {
  NATIVE_ARITY_EXACT(1);
  VM_TRY(items, seqable_items(vm, args[0], true));
  if (!items) return VMError::type_error("seqable required");
  SetBuilder out;
  VM_CHECK(each_polled(vm, *items, [&](VMValue v) { return out.insert(vm, v); }));
  return make_set(vm, out.finish());
}

// The items of a vector without those `=` to an earlier one (1.0 after 1, '(1) after [1]), first
// occurrences in order: each item is looked up once by its hash consistent with `=`.
VARNETH_NATIVE(intrinsic_distinct) {
  NATIVE_ARITY_EXACT(1);
  const SeqData* seq = seq_arg(vm, args[0]);
  if (!seq) return VMError::type_error("seqable required");
  std::unordered_multimap<uint64_t, VMValue> seen;
  PersistentVector::Builder out;
  PollBatch poll(vm);
  for (VMValue x : seq->data) {
    VM_CHECK(poll.step());
    VM_TRY(h, vm.equality_hash_of(x));
    auto [lo, hi] = seen.equal_range(h);
    bool repeated = false;
    for (auto it = lo; it != hi && !repeated; ++it) {
      VM_TRY(eq, vm.values_equal_polled(it->second, x));
      repeated = eq;
    }
    if (repeated) continue;
    seen.emplace(h, x);
    out.push_back(x);
  }
  return vm.make_vector(out.finish());
}

}  // namespace varneth::vm::natives
