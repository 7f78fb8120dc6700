// Updating through optics (over): every focus is replaced by f(focus), containers on the way are
// rebuilt and the rest is shared.
#include "natives/families.h"
#include "optics/optics.h"

namespace varneth::vm::optics {

// Dispatches on the optic's kind: container kinds rebuild the container around the replaced foci
// through the shared helpers, and the rest apply f to the data itself. Any error from func or from
// a type check ends the update and is returned unchanged.
Result<VMValue> optic_over(NativeContext& vm, const OpticKind& optic, VMValue func, VMValue data) {
  OPTIC_ENTER();
  // Wraps the call so the helpers take a plain callable; an error from func comes back through
  // their VM_TRY.
  auto f = [&](VMValue v) { return call1(vm, func, v); };
  return std::visit(
      [&](const auto& o) -> Result<VMValue> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, optic::Key>) {
          // Passes true here, where the composed form passes false for the same kind.
          return key_update(vm, o.box, data, true, "key optic requires a map or variant", f);
        } else if constexpr (std::is_same_v<T, optic::Index>) {
          return index_update(vm, o.index, data, "index optic requires a sequence", f);
        } else if constexpr (std::is_same_v<T, optic::Slice>) {
          VM_TRY(seq, seq_of(vm, data, "slice optic requires a sequence"));
          // Only positions inside slice_range are replaced; the original data is passed too, for
          // the elements outside the range.
          return seq_map_range(vm, data, *seq, slice_range(o, seq->data.size()), f);
        } else if constexpr (std::is_same_v<T, optic::Each>) {
          // A sequence is tried first, so a value that is a sequence never takes the set branch.
          if (const SeqData* seq = seq_of(vm, data)) return seq_map_range(vm, data, *seq, Range{0, seq->data.size()}, f);
          if (const PersistentSet* set = set_of(vm, data)) {
            // Iterates a copy taken before any call to f, so the loop never reads through the
            // pointer set_of returned while f runs.
            const PersistentSet members = *set;
            natives::SetBuilder out;
            for (const VMValue& m : members) {
              VM_TRY(v, f(m));
              // A failing insert ends the update with its error, as does a failing f.
              VM_CHECK(out.insert(vm, v));
            }
            return natives::make_set(vm, out.finish());
          }
          return VMError::type_error("each optic requires a sequence or set");
        } else if constexpr (std::is_same_v<T, optic::Vals>) {
          VM_TRY(map, map_of(vm, data, "vals optic requires a map"));
          return map_map_vals(vm, data, *map, f);
        } else if constexpr (std::is_same_v<T, optic::Keys>) {
          VM_TRY(map, map_of(vm, data, "keys optic requires a map"));
          // Unlike the vals case, map_map_keys is not given the original data.
          return map_map_keys(vm, *map, f);
        } else if constexpr (std::is_same_v<T, optic::Deep>) {
          // An empty rest makes deep_rebuild apply func itself at every node.
          return optic_over_deep_composed(vm, {}, func, data);
        } else if constexpr (std::is_same_v<T, optic::Some>) {
          // Nil passes through untouched; func is never called with nil.
          if (data.is_nil()) return data;
          return f(data);
        } else if constexpr (std::is_same_v<T, optic::Compose>) {
          // An empty composition acts as the identity optic: f sees the whole data.
          if (o.parts.empty()) return f(data);
          VM_TRY(parts, resolve_components(vm, o.parts));
          return optic_over_composed(vm, parts, func, data);
        } else if constexpr (std::is_same_v<T, optic::First>) {
          VM_TRY(inner, first_inner(vm, o));
          return optic_over_first(vm, inner, func, data);
        } else if constexpr (std::is_same_v<T, optic::Custom>) {
          // A custom optic reads through its getter, applies f, and the setter gets (data, new
          // value); its result is the result of the update.
          VM_TRY(cur, call1(vm, VMValue::heap_ref(o.get), data));
          VM_TRY(v, f(cur));
          const VMValue set_args[2] = {data, v};
          return vm.apply(VMValue::heap_ref(o.set), set_args);
        } else {
          // Filtered, When, FalsyKey, Compare: the target itself when the test holds.
          VM_TRY(holds, optic_filter_test(vm, optic, data));
          if (!holds) return data;
          return f(data);
        }
      },
      optic);
}

// Runs the first step of a path with the rest of the path as its function, so containers are
// rebuilt from the innermost focus outwards. For [Key :a, Each] over {a: [1, 2]}, key_update on :a
// calls inner on [1, 2], which maps func over both elements.
Result<VMValue> optic_over_composed(NativeContext& vm, PathView optics, VMValue func, VMValue data) {
  OPTIC_ENTER();
  // Empty paths apply func to the data, and one-step paths reuse optic_over.
  if (optics.empty()) return call1(vm, func, data);
  if (optics.size() == 1) return optic_over(vm, optics.front(), func, data);
  PathView rest = optics.subspan(1);
  // Captures rest by reference; the lambda is only used within this call.
  auto inner = [&](VMValue v) { return optic_over_composed(vm, rest, func, v); };
  return std::visit(
      [&](const auto& o) -> Result<VMValue> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, optic::Some>) {
          if (data.is_nil()) return data;
          return inner(data);
        } else if constexpr (std::is_same_v<T, optic::Key>) {
          return key_update(vm, o.box, data, false, "key requires map or variant", inner);
        } else if constexpr (std::is_same_v<T, optic::Index>) {
          return index_update(vm, o.index, data, "index requires sequence", inner);
        } else if constexpr (std::is_same_v<T, optic::Slice>) {
          VM_TRY(seq, seq_of(vm, data, "slice optic requires a sequence"));
          return seq_map_range(vm, data, *seq, slice_range(o, seq->data.size()), inner);
        } else if constexpr (std::is_same_v<T, optic::Each>) {
          // Unlike the single-step form, each accepts only sequences here; a set fails with this
          // type error.
          VM_TRY(seq, seq_of(vm, data, "each requires sequence"));
          return seq_map_range(vm, data, *seq, Range{0, seq->data.size()}, inner);
        } else if constexpr (std::is_same_v<T, optic::Vals>) {
          VM_TRY(map, map_of(vm, data, "vals requires map"));
          return map_map_vals(vm, data, *map, inner);
        } else if constexpr (std::is_same_v<T, optic::Keys>) {
          VM_TRY(map, map_of(vm, data, "keys optic requires a map"));
          return map_map_keys(vm, *map, inner);
        } else if constexpr (std::is_same_v<T, optic::Deep>) {
          // The remaining path goes to deep_rebuild, which applies it at each node instead of func
          // alone.
          return optic_over_deep_composed(vm, rest, func, data);
        } else if constexpr (std::is_same_v<T, optic::Compose>) {
          VM_TRY(parts, resolve_components(vm, o.parts));
          // A nested composition is flattened: its parts are placed before rest and the longer
          // path is walked from the start.
          return optic_over_composed(vm, prepend_path(std::move(parts), rest), func, data);
        } else if constexpr (std::is_same_v<T, optic::Custom>) {
          VM_TRY(cur, call1(vm, VMValue::heap_ref(o.get), data));
          VM_TRY(v, inner(cur));
          const VMValue set_args[2] = {data, v};
          return vm.apply(VMValue::heap_ref(o.set), set_args);
        } else if constexpr (std::is_same_v<T, optic::First>) {
          VM_TRY(path, first_path(vm, o, rest));
          // The first-search result carries more than the value; only the value is the update's
          // result.
          VM_TRY(r, optic_over_first_composed(vm, path, func, data));
          return r.value;
        } else {
          VM_TRY(holds, optic_filter_test(vm, optics.front(), data));
          if (!holds) return data;
          return inner(data);
        }
      },
      optics.front());
}

// Rebuilds every node of a deep traversal, applying func directly when no path follows and the
// rest of the path otherwise; the flag tells deep_rebuild whether a path follows.
Result<VMValue> optic_over_deep_composed(NativeContext& vm, PathView rest, VMValue func, VMValue node) {
  auto transform = [&](VMValue v) -> Result<VMValue> {
    if (rest.empty()) return call1(vm, func, v);
    return optic_over_composed(vm, rest, func, v);
  };
  return deep_rebuild(vm, node, !rest.empty(), transform);
}

}  // namespace varneth::vm::optics

namespace varneth::vm::natives {

// Takes the optic, the function and the data, in that order.
VARNETH_NATIVE(native_over) {
  NATIVE_ARITY_EXACT(3);
  VM_TRY(optic, optics::get_optic(vm, args[0]));
  return optics::optic_over(vm, optic, args[1], args[2]);
}

}  // namespace varneth::vm::natives
