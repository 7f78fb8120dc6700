// Setting through optics (sett): every focus receives one value. Unlike over, nothing is called on
// the old focus (a lens's getter included), Keys refuses, Each takes sequences only and Deep
// replaces one level.
#include "natives/families.h"
#include "optics/optics.h"

namespace varneth::vm::optics {

namespace {

// A new sequence of the same length and kind holding `v` everywhere.
VMValue seq_filled(NativeContext& vm, const SeqData& seq, VMValue v) {
  // The old elements are never compared with `v`, so a new sequence is built even when every
  // element already is `v`.
  PersistentVector::Builder out;
  out.reserve(seq.data.size());
  for (size_t i = 0; i < seq.data.size(); ++i) out.push_back(v);
  return natives::make_seq(vm, seq.kind, out.finish());
}

}  // namespace

// As the whole optic, Deep replaces one level: each sequence element or map value (keys kept)
// becomes `new_val`, and a value that is neither sequence nor map is replaced outright.
VMValue optic_set_deep(NativeContext& vm, VMValue new_val, VMValue data) {
  if (const SeqData* seq = seq_of(vm, data)) return seq_filled(vm, *seq, new_val);
  if (const PersistentMap* map = map_of(vm, data)) {
    // map_map_vals hands back `data` itself when every value is already the same as `new_val`, so
    // setting {:a 1} to 1 keeps the original map.
    auto r = map_map_vals(vm, data, *map, [&](VMValue) -> Result<VMValue> { return new_val; });
    return r.value();  // the producer never fails
  }
  return new_val;
}

Result<VMValue> optic_set(NativeContext& vm, const OpticKind& optic, VMValue new_val, VMValue data) {
  OPTIC_ENTER();
  // The producer ignores the old focus, so setting through one step runs no callback except a
  // Custom setter or a filter's predicate.
  auto constant = [&](VMValue) -> Result<VMValue> { return new_val; };
  return std::visit(
      [&](const auto& o) -> Result<VMValue> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, optic::Key>) {
          // Passing true lets nil become a one-entry map: setting key :a to 5 on nil gives {:a 5}.
          return key_update(vm, o.box, data, true, "key optic requires a map or variant", constant);
        } else if constexpr (std::is_same_v<T, optic::Index>) {
          // An out-of-range index leaves the sequence untouched: index 5 on a three-element vector
          // returns `data` unchanged.
          return index_update(vm, o.index, data, "index optic requires a sequence", constant);
        } else if constexpr (std::is_same_v<T, optic::Slice>) {
          VM_TRY(seq, seq_of(vm, data, "slice optic requires a sequence"));
          // seq_map_range only visits existing positions, so a range end past the length, which
          // slice bounds can give, replaces nothing extra.
          return seq_map_range(vm, data, *seq, slice_range(o, seq->data.size()), constant);
        } else if constexpr (std::is_same_v<T, optic::Each>) {
          VM_TRY(seq, seq_of(vm, data, "each optic requires a sequence"));
          return seq_filled(vm, *seq, new_val);
        } else if constexpr (std::is_same_v<T, optic::Vals>) {
          VM_TRY(map, map_of(vm, data, "vals optic requires a map"));
          return map_map_vals(vm, data, *map, constant);
        } else if constexpr (std::is_same_v<T, optic::Keys>) {
          return VMError::type_error("set not supported for keys optic");
        } else if constexpr (std::is_same_v<T, optic::Deep>) {
          return optic_set_deep(vm, new_val, data);
        } else if constexpr (std::is_same_v<T, optic::Some>) {
          // Nil stays nil; any other target is replaced whole.
          return data.is_nil() ? data : new_val;
        } else if constexpr (std::is_same_v<T, optic::Compose>) {
          // An empty composition focuses the target itself, so the target becomes `new_val`.
          if (o.parts.empty()) return new_val;
          VM_TRY(parts, resolve_components(vm, o.parts));
          return optic_set_composed(vm, parts, new_val, data);
        } else if constexpr (std::is_same_v<T, optic::First>) {
          VM_TRY(path, first_path(vm, o));
          // Only the first match is set; with no match the result is the data itself, not an
          // error.
          VM_TRY(r, optic_set_first_composed(vm, path, new_val, data));
          return r.value;
        } else if constexpr (std::is_same_v<T, optic::Custom>) {
          // The setter receives the target first and the new value second; whatever it returns
          // becomes the result.
          const VMValue set_args[2] = {data, new_val};
          return vm.apply(VMValue::heap_ref(o.set), set_args);
        } else {
          // The remaining kinds are filters: the target is replaced only when the test holds, and
          // a predicate's error is returned.
          VM_TRY(holds, optic_filter_test(vm, optic, data));
          return holds ? new_val : data;
        }
      },
      optic);
}

Result<VMValue> optic_set_composed(NativeContext& vm, PathView optics, VMValue new_val, VMValue data) {
  OPTIC_ENTER();
  if (optics.empty()) return new_val;
  const OpticKind& c = optics.front();
  // The last step goes through optic_set so its own rules apply, such as Each filling the whole
  // sequence.
  if (optics.size() == 1) return optic_set(vm, c, new_val, data);
  PathView rest = optics.subspan(1);
  auto inner = [&](VMValue v) { return optic_set_composed(vm, rest, new_val, v); };
  return std::visit(
      [&](const auto& o) -> Result<VMValue> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, optic::Each>) {
          VM_TRY(seq, seq_of(vm, data, "each optic requires a sequence"));
          return seq_map_range(vm, data, *seq, Range{0, seq->data.size()}, inner);
        } else if constexpr (std::is_same_v<T, optic::Slice>) {
          VM_TRY(seq, seq_of(vm, data, "slice optic requires a sequence"));
          return seq_map_range(vm, data, *seq, slice_range(o, seq->data.size()), inner);
        } else if constexpr (std::is_same_v<T, optic::Vals>) {
          VM_TRY(map, map_of(vm, data, "vals optic requires a map"));
          return map_map_vals(vm, data, *map, inner);
        } else if constexpr (std::is_same_v<T, optic::Deep>) {
          // Runs the rest of the path on every node top-down; a node where it raises a TypeError
          // (a key step on a number) stays as it was while its children are still walked.
          return deep_rebuild(vm, data, true, inner);
        } else if constexpr (std::is_same_v<T, optic::Keys>) {
          return VMError::type_error("set not supported for keys optic");
        } else if constexpr (std::is_same_v<T, optic::Compose>) {
          VM_TRY(parts, resolve_components(vm, o.parts));
          // A nested composition is spliced into the path, so its steps are handled like the outer
          // ones.
          return optic_set_composed(vm, prepend_path(std::move(parts), rest), new_val, data);
        } else {
          // Steps with at most one focus (Key, Index, Some, Custom, First and the filters): read
          // the focus, set the rest within it, store it back. Without a focus (nil under `some`, a
          // filter that does not hold) the data stays as it is and the rest is not run.
          if constexpr (std::is_same_v<T, optic::Some>) {
            if (data.is_nil()) return data;
          }
          if (is_filter(c)) {
            VM_TRY(holds, optic_filter_test(vm, c, data));
            if (!holds) return data;
            return inner(data);
          }
          // Unlike the single-step case, a Custom optic's getter is called here to read the focus
          // before its setter stores the updated focus.
          VM_TRY(focus, optic_view(vm, c, data));
          VM_TRY(v, inner(focus));
          return optic_set(vm, c, v, data);
        }
      },
      c);
}

}  // namespace varneth::vm::optics

namespace varneth::vm::natives {

VARNETH_NATIVE(native_set_optic) {
  NATIVE_ARITY_EXACT(3);
  VM_TRY(optic, optics::get_optic(vm, args[0]));
  // Arguments are the optic (anything get_optic coerces), the new value, then the target.
  return optics::optic_set(vm, optic, args[1], args[2]);
}

}  // namespace varneth::vm::natives
