// First-match updating and setting (optics made by _first): only the first focus of the inner
// optic changes. The search walks the path once, from the outside in, in the order of the
// first-focus view (sequence elements by position, map entries in iteration order, a deep node
// before its children, sets not entered), stops at the first focus and rebuilds only the
// containers on the way back. Updating and setting share the walk; they differ in the last step
// and in how a nil focus in the middle of a path counts.
#include "optics/optics.h"

namespace varneth::vm::optics {

namespace {

struct Mode {
  bool setting = false;
  VMValue arg;  // f when updating, the new value when setting

  Result<VMValue> at(NativeContext& vm, VMValue focus) const { return setting ? Result<VMValue>(arg) : call1(vm, arg, focus); }
};

Found not_found(VMValue data) { return Found{data, false}; }

Result<Found> first_composed(NativeContext& vm, const Mode& m, PathView optics, VMValue data);
Result<Found> first_deep(NativeContext& vm, const Mode& m, PathView rest, VMValue node);

// Updating through one optic: only its first focus gets f.
Result<Found> over_first_single(NativeContext& vm, const Mode& m, const OpticKind& optic, VMValue data) {
  return std::visit(
      [&](const auto& o) -> Result<Found> {
        using T = std::decay_t<decltype(o)>;
        auto at_pos = [&](const SeqData& seq, size_t pos) -> Result<Found> {
          const SeqData snapshot = seq;
          VM_TRY(v, m.at(vm, snapshot.data[pos]));
          return Found{seq_with(vm, snapshot, pos, v), true};
        };
        if constexpr (std::is_same_v<T, optic::Each> || std::is_same_v<T, optic::Slice>) {
          const SeqData* seq = seq_of(vm, data);
          if (!seq) return not_found(data);
          Range r{0, seq->data.size()};
          if constexpr (std::is_same_v<T, optic::Slice>) r = slice_range(o, seq->data.size());
          if (r.start >= r.end) return not_found(data);
          return at_pos(*seq, r.start);
        } else if constexpr (std::is_same_v<T, optic::Vals> || std::is_same_v<T, optic::Keys>) {
          const PersistentMap* map = map_of(vm, data);
          if (!map || map->empty()) return not_found(data);
          const PersistentMap snapshot = *map;
          const auto entry = *snapshot.begin();
          if constexpr (std::is_same_v<T, optic::Vals>) {
            VM_TRY(v, m.at(vm, entry.second));
            return Found{natives::make_map(vm, snapshot.insert(entry.first, v)), true};
          } else {
            VM_TRY(k, m.at(vm, entry.first));
            VM_TRY(changed, vm.map_insert(snapshot.remove(entry.first), k, entry.second));
            return Found{natives::make_map(vm, std::move(changed)), true};
          }
        } else if constexpr (std::is_same_v<T, optic::Deep>) {
          VM_TRY(v, m.at(vm, data));
          return Found{v, true};
        } else if constexpr (std::is_same_v<T, optic::Compose>) {
          VM_TRY(parts, resolve_components(vm, o.parts));
          return first_composed(vm, m, parts, data);
        } else {
          VM_TRY(focus, optic_view_first(vm, optic, data));
          if (focus.is_nil()) return not_found(data);
          VM_TRY(v, m.at(vm, focus));
          VM_TRY(out, optic_set(vm, optic, v, data));
          return Found{out, true};
        }
      },
      optic);
}

// Setting through the last optic of a path: only its first (non-nil) focus gets the value.
Result<Found> set_first_single(NativeContext& vm, const Mode& m, const OpticKind& optic, VMValue data) {
  if (const auto* compose = std::get_if<optic::Compose>(&optic)) {
    // A nested composition is searched step by step, so that only its first focus changes.
    VM_TRY(parts, resolve_components(vm, compose->parts));
    return first_composed(vm, m, parts, data);
  }
  VM_TRY(focus, optic_view_first(vm, optic, data));
  if (focus.is_nil()) return not_found(data);
  VMValue v = m.arg;
  if (std::holds_alternative<optic::Each>(optic) || std::holds_alternative<optic::Slice>(optic)) {
    VM_TRY(seq, seq_of(vm, data, "each optic requires a sequence"));
    size_t pos = 0;
    if (const auto* s = std::get_if<optic::Slice>(&optic)) pos = slice_range(*s, seq->data.size()).start;
    return Found{seq_with(vm, *seq, pos, v), true};
  }
  if (std::holds_alternative<optic::Vals>(optic)) {
    const PersistentMap snapshot = *map_of(vm, data);  // the first-focus view succeeded on a map
    return Found{natives::make_map(vm, snapshot.insert(snapshot.begin()->first, v)), true};
  }
  if (std::holds_alternative<optic::Deep>(optic)) return Found{v, true};
  VM_TRY(out, optic_set(vm, optic, v, data));
  return Found{out, true};
}

Result<Found> first_single(NativeContext& vm, const Mode& m, const OpticKind& optic, VMValue data) {
  return m.setting ? set_first_single(vm, m, optic, data) : over_first_single(vm, m, optic, data);
}

Result<Found> first_composed(NativeContext& vm, const Mode& m, PathView optics, VMValue data) {
  OPTIC_ENTER();
  if (optics.empty()) {
    VM_TRY(v, m.at(vm, data));
    return Found{v, true};
  }
  const OpticKind& c = optics.front();
  if (optics.size() == 1) return first_single(vm, m, c, data);
  PathView rest = optics.subspan(1);
  auto search = [&](VMValue v) { return first_composed(vm, m, rest, v); };
  if (is_filter(c)) {
    VM_TRY(holds, optic_filter_test(vm, c, data));
    return holds ? search(data) : not_found(data);
  }
  return std::visit(
      [&](const auto& o) -> Result<Found> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, optic::Each> || std::is_same_v<T, optic::Slice>) {
          const SeqData* seq = seq_of(vm, data);
          if (!seq) return not_found(data);
          Range r{0, seq->data.size()};
          if constexpr (std::is_same_v<T, optic::Slice>) r = slice_range(o, seq->data.size());
          return first_in_seq(vm, data, *seq, r, search);
        } else if constexpr (std::is_same_v<T, optic::Vals>) {
          const PersistentMap* map = map_of(vm, data);
          if (!map) return not_found(data);
          return first_in_map(vm, data, *map, search);
        } else if constexpr (std::is_same_v<T, optic::Deep>) {
          return first_deep(vm, m, rest, data);
        } else if constexpr (std::is_same_v<T, optic::Compose>) {
          VM_TRY(parts, resolve_components(vm, o.parts));
          return first_composed(vm, m, prepend_path(std::move(parts), rest), data);
        } else {
          // Key and Index go on into a nil focus when updating; every other single-focus step
          // (and every step when setting) has no focus there.
          constexpr bool into_nil = std::is_same_v<T, optic::Key> || std::is_same_v<T, optic::Index>;
          VM_TRY(focus, optic_view(vm, c, data));
          if (focus.is_nil() && (m.setting || !into_nil)) return not_found(data);
          VM_TRY(hit, search(focus));
          if (!hit.found) return not_found(data);
          VM_TRY(out, optic_set(vm, c, hit.value, data));
          return Found{out, true};
        }
      },
      c);
}

Result<Found> first_deep(NativeContext& vm, const Mode& m, PathView rest, VMValue node) {
  OPTIC_ENTER();
  auto here = first_composed(vm, m, rest, node);
  if (here.ok()) {
    if (here.value().found) return here;
  } else if (!absorbable_type_error(vm, here.error())) {
    return here;
  }
  return first_in_children(vm, node, [&](VMValue child) { return first_deep(vm, m, rest, child); });
}

Mode updating(VMValue func) { return Mode{false, func}; }
Mode setting(VMValue new_val) { return Mode{true, new_val}; }

}  // namespace

Result<VMValue> optic_over_first(NativeContext& vm, const OpticKind& inner, VMValue func, VMValue data) {
  VM_TRY(r, optic_over_first_inner(vm, inner, func, data));
  return r.value;
}

Result<Found> optic_over_first_inner(NativeContext& vm, const OpticKind& optic, VMValue func, VMValue data) {
  OPTIC_ENTER();
  return over_first_single(vm, updating(func), optic, data);
}

Result<Found> optic_over_first_composed(NativeContext& vm, PathView optics, VMValue func, VMValue data) {
  return first_composed(vm, updating(func), optics, data);
}

Result<Found> optic_over_first_deep(NativeContext& vm, PathView rest, VMValue func, VMValue node) {
  return first_deep(vm, updating(func), rest, node);
}

Result<Found> optic_set_first_single(NativeContext& vm, const OpticKind& optic, VMValue new_val, VMValue data) {
  OPTIC_ENTER();
  return set_first_single(vm, setting(new_val), optic, data);
}

Result<Found> optic_set_first_composed(NativeContext& vm, PathView optics, VMValue new_val, VMValue data) {
  return first_composed(vm, setting(new_val), optics, data);
}

Result<Found> optic_set_first_deep(NativeContext& vm, PathView rest, VMValue new_val, VMValue node) {
  return first_deep(vm, setting(new_val), rest, node);
}

}  // namespace varneth::vm::optics
