// Optics: first-class places inside nested values, and the operations through them.
//
// Files by concern:
//   construct.cpp  coercion of values to optics (get_optic), key boxes, components, the constructor
//                  natives (_idx _slice _when filtered _first lens *> <*) and optic?
//   view.cpp       view and view-all: single focus, all foci, first focus, the deep traversal,
//                  filter tests, field lookup in data-type instances, comparisons
//   paths.cpp      xpath: the path-string parser
//   update.cpp     over: update through one optic, a path and the deep walk
//   set.cpp        sett: setting through one optic and a path
//   first.cpp      first-match update and set (the optics made by _first)
//
// Nothing here mutates a value: updates rebuild the containers on the way to a changed focus and
// share the rest. Every operation runs inside a native call, so collection is held off and the
// values built along the way need no rooting. A walk over nested data or nested optics is bounded
// (OPTIC_ENTER): past the bound the operation fails with an error instead of exhausting the stack,
// and the host is polled as it goes.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/limits.h"
#include "natives/collections.h"
#include "platform/stack_guard.h"
#include "vm/optic.h"

namespace varneth::vm::optics {

using natives::Args;
using Path = std::vector<OpticKind>;
using PathView = std::span<const OpticKind>;

// ---- Nesting bound ----------------------------------------------------------------------------

// Recursive optic walks entered at once on this thread, across re-entrant native calls (a callback
// may call an optic native again). A walk takes one entry per level of data (or of nested optics),
// so data nested as deeply as the reader accepts fits, with room for the steps of a path. An entry
// costs about 1 KB of stack.
inline constexpr size_t kMaxOpticDepth = kMaxNesting + 128;
inline constexpr const char* kNestingText = "value or optic nested too deeply";

class DepthGuard {
 public:
  DepthGuard() { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool too_deep() const { return depth_ > kMaxOpticDepth || stack_nearly_exhausted(); }

 private:
  static inline thread_local size_t depth_ = 0;
};

inline VMError nesting_error() { return VMError::value_error(kNestingText); }

// First statement of every recursive walk. Each entry is also a step of the host's poll: a walk
// over a value that shares its structure many times over (a vector holding one vector twice,
// nested sixty deep, has 2^60 paths) ends with the poll's error instead of running on.
#define OPTIC_ENTER()                                                                \
  ::varneth::vm::optics::DepthGuard optic_depth_guard_;                              \
  if (optic_depth_guard_.too_deep()) return ::varneth::vm::optics::nesting_error(); \
  VM_CHECK(vm.poll_host_step())

// An error that a walk may treat as "no focus here": a TypeError, unless an abort is travelling
// out through this native (then every error must reach the caller).
inline bool absorbable_type_error(const NativeContext& vm, const VMError& e) {
  return e.kind() == ErrorKind::TypeError && !vm.unwinding();
}

// ---- Targets --------------------------------------------------------------------------------------

inline const SeqData* seq_of(const NativeContext& vm, VMValue v) { return natives::seq_arg(vm, v); }
inline const PersistentMap* map_of(const NativeContext& vm, VMValue v) { return natives::map_arg(vm, v); }
inline const PersistentSet* set_of(const NativeContext& vm, VMValue v) { return natives::set_arg(vm, v); }
// The same, or TypeError `text`.
[[gnu::always_inline]] inline Result<const SeqData*> seq_of(const NativeContext& vm, VMValue v, const char* text) {
  return natives::heap_arg<SeqData>(vm, v, text);
}
[[gnu::always_inline]] inline Result<const PersistentMap*> map_of(const NativeContext& vm, VMValue v,
                                                                  const char* text) {
  return natives::heap_arg<PersistentMap>(vm, v, text);
}
inline const VariantInstance* instance_of(const NativeContext& vm, VMValue v) { return vm.heap_as<VariantInstance>(v); }

// ---- Construction and shared pieces (construct.cpp) ---------------------------------------------

// Coerces a value to an optic: keyword, symbol or string -> Key, integer -> Index, vector ->
// Compose of its coerced elements, optic -> a copy of its kind; else "expected an optic".
Result<OpticKind> get_optic(NativeContext& vm, VMValue value);
// Stores a new (not interned) optic object.
HeapKey alloc_optic(NativeContext& vm, OpticKind kind);
// A new key box holding the value.
HeapKey alloc_key_box(NativeContext& vm, VMValue value);
// The value in the key box at `key` ("expected a key box").
Result<VMValue> get_key_value(const NativeContext& vm, HeapKey key);
// The kinds of a composition's components, in order ("compose requires optics").
Result<Path> resolve_components(const NativeContext& vm, const std::vector<HeapKey>& parts);
// The kind of the inner optic of a First ("first requires an optic").
Result<OpticKind> first_inner(const NativeContext& vm, const optic::First& first);
// The inner optic of a First as a path: its components when it is a composition, else itself;
// followed by `rest`.
Result<Path> first_path(const NativeContext& vm, const optic::First& first, PathView rest = {});
// `components` followed by `rest`.
Path prepend_path(Path components, PathView rest);

// An absent bound gives `def`; a negative bound counts from the end; below 0 becomes 0. No upper
// clamp.
size_t normalize_slice_bound(std::optional<int64_t> bound, size_t len, size_t def);
struct Range {
  size_t start = 0, end = 0;  // empty when start >= end
};
Range slice_range(const optic::Slice& s, size_t len);
// The position of an index (negative counts from the end), when it is within the length.
std::optional<size_t> index_position(int64_t index, size_t len);

// ---- Viewing (view.cpp) -------------------------------------------------------------------------

Result<VMValue> optic_view(NativeContext& vm, const OpticKind& optic, VMValue target);
Result<std::vector<VMValue>> optic_view_all(NativeContext& vm, const OpticKind& optic, VMValue target);
// The same foci appended to `out` (on an error, `out` may hold some of them).
Status optic_view_all_into(NativeContext& vm, const OpticKind& optic, VMValue target, std::vector<VMValue>& out);
Result<VMValue> optic_view_first(NativeContext& vm, const OpticKind& optic, VMValue target);
Result<VMValue> optic_view_first_composed(NativeContext& vm, PathView optics, VMValue target);
Result<VMValue> optic_view_first_deep_composed(NativeContext& vm, PathView rest, VMValue node);
// Appends every value nested in `value`, node before children (sets entered, map keys not).
Status collect_deep_vm(NativeContext& vm, VMValue value, std::vector<VMValue>& out);

// The field of that name of an instance and its position, when its variant has one.
std::optional<std::pair<VMValue, uint8_t>> variant_field_lookup(const NativeContext& vm, const VariantInstance& inst,
                                                                InternId name);
// A copy of the instance with one field replaced, interned.
VMValue variant_with_field(NativeContext& vm, const VariantInstance& inst, uint8_t position, VMValue value);
Result<bool> compare_vm_values(NativeContext& vm, VMValue a, VMValue b, CompareOp op);

// True for the kinds that focus the target itself when a test holds (Filtered, When, FalsyKey,
// Compare).
bool is_filter(const OpticKind& optic);
// The test of a filter kind on a target; errors of predicates are returned.
Result<bool> optic_filter_test(NativeContext& vm, const OpticKind& optic, VMValue target);

// ---- Updating (update.cpp), setting (set.cpp), first match (first.cpp) ---------------------------

Result<VMValue> optic_over(NativeContext& vm, const OpticKind& optic, VMValue func, VMValue data);
Result<VMValue> optic_over_composed(NativeContext& vm, PathView optics, VMValue func, VMValue data);
Result<VMValue> optic_over_deep_composed(NativeContext& vm, PathView rest, VMValue func, VMValue node);

Result<VMValue> optic_set(NativeContext& vm, const OpticKind& optic, VMValue new_val, VMValue data);
Result<VMValue> optic_set_composed(NativeContext& vm, PathView optics, VMValue new_val, VMValue data);
VMValue optic_set_deep(NativeContext& vm, VMValue new_val, VMValue data);

// A first-match result: the new value and whether a focus was found (when not, the value is the
// target itself).
struct Found {
  VMValue value;
  bool found = false;
};

Result<VMValue> optic_over_first(NativeContext& vm, const OpticKind& inner, VMValue func, VMValue data);
Result<Found> optic_over_first_inner(NativeContext& vm, const OpticKind& optic, VMValue func, VMValue data);
Result<Found> optic_over_first_composed(NativeContext& vm, PathView optics, VMValue func, VMValue data);
Result<Found> optic_over_first_deep(NativeContext& vm, PathView rest, VMValue func, VMValue node);
Result<Found> optic_set_first_single(NativeContext& vm, const OpticKind& optic, VMValue new_val, VMValue data);
Result<Found> optic_set_first_composed(NativeContext& vm, PathView optics, VMValue new_val, VMValue data);
Result<Found> optic_set_first_deep(NativeContext& vm, PathView rest, VMValue new_val, VMValue node);

// ---- Rebuilding containers (shared by update, set and first match) ------------------------------

// Calls `f` with one argument.
inline Result<VMValue> call1(NativeContext& vm, VMValue f, VMValue arg) { return vm.apply(f, std::span<const VMValue>(&arg, 1)); }

// A new sequence of the same kind with the element at `pos` replaced.
inline VMValue seq_with(NativeContext& vm, const SeqData& seq, size_t pos, VMValue v) {
  return natives::make_seq(vm, seq.kind, seq.data.set(pos, v));
}

// The sequence `data` (`seq`) with every element in [start, end) replaced by f(element), called in
// ascending order: a new one of the same kind, or `data` itself when every result is the element
// it replaces.
template <class F>
Result<VMValue> seq_map_range(NativeContext& vm, VMValue data, const SeqData& seq, Range r, F&& f) {
  const PersistentVector items = seq.data;
  const SeqKind kind = seq.kind;
  PersistentVector::Builder out;
  size_t i = 0;
  bool changed = false;
  for (const VMValue& item : items) {
    if (i >= r.start && i < r.end) {
      VM_TRY(v, f(item));
      if (!changed && !v.same_as(item)) {
        // The first change: the elements before it are taken as they are.
        changed = true;
        out.reserve(items.size());
        for (auto it = items.begin(); out.size() < i; ++it) out.push_back(*it);
      }
      if (changed) out.push_back(v);
    } else if (changed) {
      out.push_back(item);
    }
    ++i;
  }
  if (!changed) return data;
  return natives::make_seq(vm, kind, out.finish());
}

// The map `data` (`map`) with every value replaced by f(value), keys kept, in iteration order: a
// new map, or `data` itself when every result is the value it replaces.
template <class F>
Result<VMValue> map_map_vals(NativeContext& vm, VMValue data, const PersistentMap& map, F&& f) {
  const PersistentMap snapshot = map;
  std::optional<PersistentMap::Builder> out;
  for (const auto& entry : snapshot) {
    VM_TRY(v, f(entry.second));
    if (v.same_as(entry.second)) continue;
    if (!out) out.emplace(snapshot);
    out->insert(entry.first, v);
  }
  if (!out) return data;
  return natives::make_map(vm, out->finish());
}

// The instance `data` (`inst`) with every field replaced by f(field), in order: a new interned
// instance, or `data` itself when every result is the field it replaces.
template <class F>
Result<VMValue> instance_map_fields(NativeContext& vm, VMValue data, const VariantInstance& inst, F&& f) {
  VariantInstance copy = inst;
  bool changed = false;
  for (VMValue& field : copy.fields) {
    VM_TRY(v, f(field));
    changed |= !v.same_as(field);
    field = v;
  }
  if (!changed) return data;
  return vm.intern_variant(std::move(copy));
}

// The children of a node rebuilt through f: sequence elements, map values, instance fields; any
// other node (sets included) is returned as it is.
template <class F>
Result<VMValue> rebuild_children(NativeContext& vm, VMValue node, F&& f) {
  if (const SeqData* seq = seq_of(vm, node)) return seq_map_range(vm, node, *seq, Range{0, seq->data.size()}, f);
  if (const PersistentMap* map = map_of(vm, node)) return map_map_vals(vm, node, *map, f);
  if (const VariantInstance* inst = instance_of(vm, node)) return instance_map_fields(vm, node, *inst, f);
  return node;
}

// The deep walk: each node is first transformed, then the children of the transformed node are
// walked the same way and the node rebuilt around them. With `absorb`, a TypeError of the
// transform leaves that node as it was (its children are still walked).
template <class F>
Result<VMValue> deep_rebuild(NativeContext& vm, VMValue node, bool absorb, F& transform) {
  OPTIC_ENTER();
  auto t = transform(node);
  VMValue changed = node;
  if (t.ok()) changed = t.value();
  else if (!absorb || !absorbable_type_error(vm, t.error())) return fail(std::move(t).error());
  return rebuild_children(vm, changed, [&](VMValue child) { return deep_rebuild(vm, child, absorb, transform); });
}

// The Key step of an update: the entry or field the key names gets produce(current value). A map
// gains a missing entry; nil becomes a new map when `nil_makes_map`; an instance without that
// keyword field, and a target whose entry or field gets the value it holds, stays as it was; any
// other target fails with `error`.
template <class F>
Result<VMValue> key_update(NativeContext& vm, HeapKey box, VMValue data, bool nil_makes_map, const char* error, F&& produce) {
  VM_TRY(key, get_key_value(vm, box));
  if (data.is_nil() && nil_makes_map) {
    VM_TRY(v, produce(VMValue::nil()));
    VM_TRY(made, vm.map_insert(PersistentMap(), key, v));
    return natives::make_map(vm, std::move(made));
  }
  if (const PersistentMap* map = map_of(vm, data)) {
    const PersistentMap snapshot = *map;
    VM_TRY(current, vm.map_get(snapshot, key));
    VM_TRY(v, produce(current.value_or(VMValue::nil())));
    if (current && v.same_as(*current)) return data;
    VM_TRY(changed, vm.map_insert(snapshot, key, v));
    return natives::make_map(vm, std::move(changed));
  }
  if (const VariantInstance* inst = instance_of(vm, data)) {
    if (!key.is_keyword()) return data;
    auto field = variant_field_lookup(vm, *inst, key.intern_id());
    if (!field) return data;
    const VariantInstance copy = *inst;
    VM_TRY(v, produce(field->first));
    if (v.same_as(field->first)) return data;
    return variant_with_field(vm, copy, field->second, v);
  }
  return VMError::type_error(error);
}

// The Index step of an update: the element at the index gets produce(element); out of range, or
// given the element it holds, the sequence stays as it was; a target that is not a sequence fails
// with `error`.
template <class F>
Result<VMValue> index_update(NativeContext& vm, int64_t index, VMValue data, const char* error, F&& produce) {
  const SeqData* seq = seq_of(vm, data);
  if (!seq) return VMError::type_error(error);
  auto pos = index_position(index, seq->data.size());
  if (!pos) return data;
  const SeqData snapshot = *seq;
  const VMValue current = snapshot.data[*pos];
  VM_TRY(v, produce(current));
  if (v.same_as(current)) return data;
  return seq_with(vm, snapshot, *pos, v);
}

// A new map whose keys are produce(key), values kept; a later equal key replaces an earlier one.
template <class F>
Result<VMValue> map_map_keys(NativeContext& vm, const PersistentMap& map, F&& produce) {
  const PersistentMap snapshot = map;
  natives::MapBuilder out;
  for (const auto& e : snapshot) {
    VM_TRY(k, produce(e.first));
    VM_CHECK(out.insert(vm, k, e.second));
  }
  return natives::make_map(vm, out.finish());
}

// First-match search over candidates: `search(child)` gives a Found; at the first child found, the
// container is rebuilt with that child replaced.
template <class F>
Result<Found> first_in_seq(NativeContext& vm, VMValue data, const SeqData& seq, Range r, F&& search) {
  const PersistentVector items = seq.data;
  const SeqKind kind = seq.kind;
  for (size_t i = r.start; i < r.end && i < items.size(); ++i) {
    VM_TRY(hit, search(items[i]));
    if (hit.found) return Found{natives::make_seq(vm, kind, items.set(i, hit.value)), true};
  }
  return Found{data, false};
}

template <class F>
Result<Found> first_in_map(NativeContext& vm, VMValue data, const PersistentMap& map, F&& search) {
  const PersistentMap snapshot = map;
  for (const auto& entry : snapshot) {
    VM_TRY(hit, search(entry.second));
    if (hit.found) return Found{natives::make_map(vm, snapshot.insert(entry.first, hit.value)), true};
  }
  return Found{data, false};
}

template <class F>
Result<Found> first_in_instance(NativeContext& vm, VMValue data, const VariantInstance& inst, F&& search) {
  const VariantInstance copy = inst;
  for (size_t i = 0; i < copy.fields.size(); ++i) {
    VM_TRY(hit, search(copy.fields[i]));
    if (hit.found) return Found{variant_with_field(vm, copy, static_cast<uint8_t>(i), hit.value), true};
  }
  return Found{data, false};
}

// The first child of a node (sequence elements, map values, instance fields) for which the search
// finds a focus; sets and other values have no children.
template <class F>
Result<Found> first_in_children(NativeContext& vm, VMValue node, F&& search) {
  if (const SeqData* seq = seq_of(vm, node)) return first_in_seq(vm, node, *seq, Range{0, seq->data.size()}, search);
  if (const PersistentMap* map = map_of(vm, node)) return first_in_map(vm, node, *map, search);
  if (const VariantInstance* inst = instance_of(vm, node)) return first_in_instance(vm, node, *inst, search);
  return Found{node, false};
}

}  // namespace varneth::vm::optics
