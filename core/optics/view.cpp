// Reading through optics: view (the single focus), view-all (every focus), the first-focus search
// used by _first optics, the deep traversal, and the tests and field lookups that updating and
// setting share.
#include "natives/families.h"
#include "optics/optics.h"

namespace varneth::vm::optics {

namespace {

// The field of a target under a key: a map's entry (canonicalised lookup), an instance's field
// named by a keyword; nil when absent and for every other target. Fails only with the host poll's
// error.
Result<VMValue> field_value(NativeContext& vm, VMValue target, VMValue key) {
  // A map is checked before an instance, and its lookup's error is the only way this can fail.
  if (const PersistentMap* map = map_of(vm, target)) {
    VM_TRY(found, vm.map_get(*map, key));
    return found.value_or(VMValue::nil());
  }
  // Instance fields are looked up only by keyword; any other key yields nil.
  if (const VariantInstance* inst = instance_of(vm, target); inst && key.is_keyword())
    if (auto field = variant_field_lookup(vm, *inst, key.intern_id())) return field->first;
  return VMValue::nil();
}

// Truthiness of the predicate's result; an error from the call ends the test with that error.
Result<bool> predicate_holds(NativeContext& vm, VMValue pred, VMValue target) {
  VM_TRY(r, call1(vm, pred, target));
  return r.is_truthy();
}

// Whether a step has foci to look for in the target at all: the kinds that only read certain
// shapes of data (a key optic reads maps and instances, each sequences and sets, ...) do not apply
// to others. A `First` step applies where its inner optic does; a composition inside it is a
// search, whose errors are its own.
bool step_applies(const NativeContext& vm, const OpticKind& step, VMValue target) {
  // Unwraps nested First steps down to a kind that is not First; inner lives outside the loop so
  // kind keeps pointing at valid storage.
  const OpticKind* kind = &step;
  OpticKind inner;
  while (const auto* first = std::get_if<optic::First>(kind)) {
    auto k = first_inner(vm, *first);
    // An inner optic that cannot be resolved counts as applying, so its error surfaces when the
    // step runs instead of the step being skipped.
    if (!k.ok()) return true;
    inner = std::move(k).value();
    kind = &inner;
  }
  return std::visit(
      [&](const auto& o) -> bool {
        using T = std::decay_t<decltype(o)>;
        (void)o;
        if constexpr (std::is_same_v<T, optic::Key>) {
          // Nil counts as applying for key, index, slice and each, whose views give no focus for
          // nil, while vals and keys would fail on nil and so skip it.
          return target.is_nil() || map_of(vm, target) || instance_of(vm, target);
        } else if constexpr (std::is_same_v<T, optic::Index> || std::is_same_v<T, optic::Slice>) {
          return target.is_nil() || seq_of(vm, target);
        } else if constexpr (std::is_same_v<T, optic::Each>) {
          return target.is_nil() || seq_of(vm, target) || set_of(vm, target);
        } else if constexpr (std::is_same_v<T, optic::Vals> || std::is_same_v<T, optic::Keys>) {
          return map_of(vm, target) != nullptr;
        } else {
          // Filters, deep, some, custom and compositions apply to every target.
          return true;
        }
      },
      *kind);
}

}  // namespace

// Yields the field's value and its position, or nullopt when the tag has no definition, the
// definition lacks the name, or the position is past the instance's fields.
std::optional<std::pair<VMValue, uint8_t>> variant_field_lookup(const NativeContext& vm, const VariantInstance& inst,
                                                                InternId name) {
  const VariantDef* def = vm.types().variant_of_tag(inst.tag);
  if (!def) return std::nullopt;
  auto it = def->field_index.find(name);
  if (it == def->field_index.end() || it->second >= inst.fields.size()) return std::nullopt;
  return std::make_pair(inst.fields[it->second], it->second);
}

// Copies the instance, replaces one field and interns the copy; position is the one
// variant_field_lookup returns for the field.
VMValue variant_with_field(NativeContext& vm, const VariantInstance& inst, uint8_t position, VMValue value) {
  VariantInstance copy = inst;
  copy.fields[position] = value;
  return vm.intern_variant(std::move(copy));
}

// Equality uses the VM's polled equality, which can fail; the ordering operators compare only
// numbers, ints widened to double, so 3 > 2.5 is true while any pair with a non-number, such as
// two strings, is false.
Result<bool> compare_vm_values(NativeContext& vm, VMValue a, VMValue b, CompareOp op) {
  if (op == CompareOp::Eq || op == CompareOp::Neq) {
    VM_TRY(eq, vm.values_equal_polled(a, b));
    return eq == (op == CompareOp::Eq);
  }
  auto numeric = [](VMValue v) -> std::optional<double> {
    if (v.is_int()) return static_cast<double>(v.int_val());
    if (v.is_float()) return v.float_val();
    return std::nullopt;
  };
  auto x = numeric(a), y = numeric(b);
  if (!x || !y) return false;
  switch (op) {
    case CompareOp::Gt: return *x > *y;
    case CompareOp::Lt: return *x < *y;
    case CompareOp::Gte: return *x >= *y;
    case CompareOp::Lte: return *x <= *y;
    // Eq and Neq returned above, so this is reached by no ordering operator.
    default: return false;
  }
}

// The same four kinds optic_filter_test handles; any other kind tests false there.
bool is_filter(const OpticKind& optic) {
  return std::holds_alternative<optic::Filtered>(optic) || std::holds_alternative<optic::When>(optic) ||
         std::holds_alternative<optic::FalsyKey>(optic) || std::holds_alternative<optic::Compare>(optic);
}

Result<bool> optic_filter_test(NativeContext& vm, const OpticKind& optic, VMValue target) {
  // A KeyBox target holding a keyword tests that field's truthiness, one holding a native function
  // is called, any other KeyBox fails; a heap object that is no KeyBox is called as the predicate.
  if (const auto* f = std::get_if<optic::Filtered>(&optic)) {
    if (const KeyBox* box = vm.heap_as<KeyBox>(f->target)) {
      if (box->value.is_keyword()) {
        VM_TRY(v, field_value(vm, target, box->value));
        return v.is_truthy();
      }
      if (box->value.is_native_fn()) return predicate_holds(vm, box->value, target);
      return false;
    }
    return predicate_holds(vm, VMValue::heap_ref(f->target), target);
  }
  if (const auto* w = std::get_if<optic::When>(&optic)) {
    const KeyBox* box = vm.heap_as<KeyBox>(w->target);
    // A KeyBox holding a native function uses that function; otherwise the heap object itself is
    // called, a KeyBox holding anything else included.
    VMValue pred = box && box->value.is_native_fn() ? box->value : VMValue::heap_ref(w->target);
    return predicate_holds(vm, pred, target);
  }
  if (const auto* fk = std::get_if<optic::FalsyKey>(&optic)) {
    VM_TRY(key, get_key_value(vm, fk->box));
    VM_TRY(v, field_value(vm, target, key));
    // Holds when the field is absent too, since field_value gives nil then.
    return v.is_falsy();
  }
  if (const auto* c = std::get_if<optic::Compare>(&optic)) {
    VM_TRY(key, get_key_value(vm, c->key));
    VM_TRY(v, field_value(vm, target, key));
    return compare_vm_values(vm, v, c->value, c->op);
  }
  return false;
}

// Appends every value beneath the given one in pre-order, each child before its own descendants,
// but not the value itself. Maps contribute only their values, and each collection is copied
// before its walk. For [1, [2]] it appends 1, [2], 2; a failing call stops with the values
// appended so far left in out.
Status collect_deep_vm(NativeContext& vm, VMValue value, std::vector<VMValue>& out) {
  OPTIC_ENTER();
  auto visit = [&](VMValue child) -> Status {
    out.push_back(child);
    return collect_deep_vm(vm, child, out);
  };
  if (const SeqData* seq = seq_of(vm, value)) {
    const PersistentVector items = seq->data;
    for (const VMValue& item : items) VM_CHECK(visit(item));
  } else if (const PersistentSet* set = set_of(vm, value)) {
    const PersistentSet members = *set;
    for (const VMValue& m : members) VM_CHECK(visit(m));
  } else if (const PersistentMap* map = map_of(vm, value)) {
    const PersistentMap entries = *map;
    for (const auto& e : entries) VM_CHECK(visit(e.second));
  } else if (const VariantInstance* inst = instance_of(vm, value)) {
    const FixedValues fields = inst->fields;
    for (VMValue f : fields) VM_CHECK(visit(f));
  }
  return {};
}

// Yields the single focus, or nil when there is none.
Result<VMValue> optic_view(NativeContext& vm, const OpticKind& optic, VMValue target) {
  OPTIC_ENTER();
  return std::visit(
      [&](const auto& o) -> Result<VMValue> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, optic::Key>) {
          // The key is resolved before the nil check, so a key that cannot be resolved fails even
          // on nil.
          VM_TRY(key, get_key_value(vm, o.box));
          if (target.is_nil()) return VMValue::nil();
          if (map_of(vm, target) || instance_of(vm, target)) return field_value(vm, target, key);
          return VMError::type_error("key optic requires a map or variant");
        } else if constexpr (std::is_same_v<T, optic::Index>) {
          if (target.is_nil()) return VMValue::nil();
          VM_TRY(seq, seq_of(vm, target, "index optic requires a sequence"));
          // An index outside the sequence gives no position, and so nil.
          auto pos = index_position(o.index, seq->data.size());
          return pos ? seq->data[*pos] : VMValue::nil();
        } else if constexpr (std::is_same_v<T, optic::Deep> || std::is_same_v<T, optic::Some>) {
          return target;  // a deep traversal starts with the target itself
        } else if constexpr (std::is_same_v<T, optic::Compose>) {
          if (o.parts.empty()) return target;
          VM_TRY(parts, resolve_components(vm, o.parts));
          // Each step reads the previous focus; a nil focus is fed on, and steps that accept nil
          // keep yielding nil.
          VMValue cur = target;
          for (const OpticKind& part : parts) {
            VM_TRY(next, optic_view(vm, part, cur));
            cur = next;
          }
          return cur;
        } else if constexpr (std::is_same_v<T, optic::Filtered> || std::is_same_v<T, optic::When>) {
          VM_TRY(holds, optic_filter_test(vm, optic, target));
          // A failing test yields nil rather than the target.
          return holds ? target : VMValue::nil();
        } else if constexpr (std::is_same_v<T, optic::First>) {
          VM_TRY(inner, first_inner(vm, o));
          return optic_view_first(vm, inner, target);
        } else if constexpr (std::is_same_v<T, optic::Custom>) {
          // A custom optic's view is whatever its getter returns.
          return call1(vm, VMValue::heap_ref(o.get), target);
        } else if constexpr (std::is_same_v<T, optic::Slice> || std::is_same_v<T, optic::Each> ||
                             std::is_same_v<T, optic::Vals> || std::is_same_v<T, optic::Keys>) {
          // The first of all foci, found without listing the others.
          return optic_view_first(vm, optic, target);
        } else {
          // FalsyKey, Compare: the target when the test holds.
          std::vector<VMValue> all;
          VM_CHECK(optic_view_all_into(vm, optic, target, all));
          // Nil when the test fails and nothing was collected.
          return all.empty() ? VMValue::nil() : all.front();
        }
      },
      optic);
}

// Collects into a fresh vector; see optic_view_all_into.
Result<std::vector<VMValue>> optic_view_all(NativeContext& vm, const OpticKind& optic, VMValue target) {
  std::vector<VMValue> out;
  VM_CHECK(optic_view_all_into(vm, optic, target, out));
  return out;
}

namespace {

// Appends the items of [first, last) to `out`, a step of the host's poll per item.
template <class It>
Status append_polled(NativeContext& vm, It first, It last, std::vector<VMValue>& out) {
  // Polls once per item; a poll error stops the copy with the items before it already appended.
  natives::PollBatch poll(vm);
  for (; first != last; ++first) {
    out.push_back(*first);
    VM_CHECK(poll.step());
  }
  return {};
}

}  // namespace

// Appends every focus to out without clearing it; on error out keeps what was appended before the
// failure.
Status optic_view_all_into(NativeContext& vm, const OpticKind& optic, VMValue target, std::vector<VMValue>& out) {
  OPTIC_ENTER();
  // A nil single focus counts as no focus, so a key whose value is nil contributes nothing.
  auto keep = [&](VMValue v) -> Status {
    if (!v.is_nil()) out.push_back(v);
    return {};
  };
  return std::visit(
      [&](const auto& o) -> Status {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, optic::Key> || std::is_same_v<T, optic::Index> ||
                      std::is_same_v<T, optic::Custom>) {
          VM_TRY(v, optic_view(vm, optic, target));
          return keep(v);
        } else if constexpr (std::is_same_v<T, optic::Slice>) {
          // Nil gives no foci; any other non-sequence fails with this type error.
          if (target.is_nil()) return {};
          VM_TRY(seq, seq_of(vm, target, "slice requires a sequence"));
          Range r = slice_range(o, seq->data.size());
          natives::PollBatch poll(vm);
          for (size_t i = r.start; i < r.end; ++i) {
            out.push_back(seq->data[i]);
            VM_CHECK(poll.step());
          }
          return {};
        } else if constexpr (std::is_same_v<T, optic::Each>) {
          if (target.is_nil()) return {};
          // Sequences are tried before sets; anything else but nil is a type error.
          if (const SeqData* seq = seq_of(vm, target)) return append_polled(vm, seq->data.begin(), seq->data.end(), out);
          if (const PersistentSet* set = set_of(vm, target)) return append_polled(vm, set->begin(), set->end(), out);
          return VMError::type_error("each requires a sequence or set");
        } else if constexpr (std::is_same_v<T, optic::Vals> || std::is_same_v<T, optic::Keys>) {
          // One loop serves both kinds, choosing value or key at compile time.
          constexpr bool vals = std::is_same_v<T, optic::Vals>;
          const PersistentMap* map = map_of(vm, target);
          if (!map) return VMError::type_error(vals ? "vals requires a map" : "keys requires a map");
          natives::PollBatch poll(vm);
          for (const auto& e : *map) {
            out.push_back(vals ? e.second : e.first);
            VM_CHECK(poll.step());
          }
          return {};
        } else if constexpr (std::is_same_v<T, optic::Deep>) {
          // The target comes first, then its descendants in pre-order.
          out.push_back(target);
          return collect_deep_vm(vm, target, out);
        } else if constexpr (std::is_same_v<T, optic::Some>) {
          return keep(target);
        } else if constexpr (std::is_same_v<T, optic::Compose>) {
          // Each step maps the current foci to theirs; a focus the step does not apply to
          // contributes nothing. Every error of a step that applies (a predicate's, a getter's)
          // ends the view.
          VM_TRY(parts, resolve_components(vm, o.parts));
          // For [Each, Key :a] over [{a: 1}, {b: 2}, 3], each gives three foci; the key step skips
          // 3, {b: 2} gives nil, which keep drops, and only 1 remains.
          std::vector<VMValue> cur{target}, next;
          for (const OpticKind& part : parts) {
            next.clear();
            for (VMValue v : cur)
              if (step_applies(vm, part, v)) VM_CHECK(optic_view_all_into(vm, part, v, next));
            std::swap(cur, next);
          }
          // With no parts the target itself is the only focus.
          return append_polled(vm, cur.begin(), cur.end(), out);
        } else if constexpr (std::is_same_v<T, optic::First>) {
          VM_TRY(inner, first_inner(vm, o));
          // A First step contributes at most one focus.
          VM_TRY(v, optic_view_first(vm, inner, target));
          return keep(v);
        } else {
          // Filtered, When, FalsyKey, Compare: the target when the test holds.
          VM_TRY(holds, optic_filter_test(vm, optic, target));
          if (holds) out.push_back(target);
          return {};
        }
      },
      optic);
}

// Finds the first focus without listing the others; kinds with one focus fall back to optic_view.
Result<VMValue> optic_view_first(NativeContext& vm, const OpticKind& optic, VMValue target) {
  OPTIC_ENTER();
  return std::visit(
      [&](const auto& o) -> Result<VMValue> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, optic::Slice>) {
          if (target.is_nil()) return VMValue::nil();
          VM_TRY(seq, seq_of(vm, target, "slice requires a sequence"));
          Range r = slice_range(o, seq->data.size());
          // An empty range gives nil.
          return r.start < r.end ? seq->data[r.start] : VMValue::nil();
        } else if constexpr (std::is_same_v<T, optic::Each>) {
          if (target.is_nil()) return VMValue::nil();
          if (const SeqData* seq = seq_of(vm, target)) return seq->data.empty() ? VMValue::nil() : seq->data.front();
          // A set's first focus is the first in its iteration order, as is a map's first entry
          // below.
          if (const PersistentSet* set = set_of(vm, target)) return set->empty() ? VMValue::nil() : *set->begin();
          return VMError::type_error("each requires a sequence or set");
        } else if constexpr (std::is_same_v<T, optic::Vals> || std::is_same_v<T, optic::Keys>) {
          constexpr bool vals = std::is_same_v<T, optic::Vals>;
          const PersistentMap* map = map_of(vm, target);
          if (!map) return VMError::type_error(vals ? "vals requires a map" : "keys requires a map");
          if (map->empty()) return VMValue::nil();
          const auto& e = *map->begin();
          return vals ? e.second : e.first;
        } else if constexpr (std::is_same_v<T, optic::Deep>) {
          // The first node of a deep traversal is the target itself.
          return target;
        } else if constexpr (std::is_same_v<T, optic::First>) {
          VM_TRY(inner, first_inner(vm, o));
          return optic_view_first(vm, inner, target);
        } else if constexpr (std::is_same_v<T, optic::Compose>) {
          if (o.parts.empty()) return target;
          VM_TRY(parts, resolve_components(vm, o.parts));
          return optic_view_first_composed(vm, parts, target);
        } else {
          return optic_view(vm, optic, target);
        }
      },
      optic);
}

// A depth-first search for the first non-nil focus at the end of the path; a nil at any step
// prunes that branch and the search goes on with the next.
Result<VMValue> optic_view_first_composed(NativeContext& vm, PathView optics, VMValue target) {
  OPTIC_ENTER();
  if (optics.empty()) return target;
  if (optics.size() == 1) return optic_view_first(vm, optics.front(), target);
  const OpticKind& c = optics.front();
  PathView rest = optics.subspan(1);
  // Each searches the elements in order; a target that is not a sequence, a set included, yields
  // nil rather than an error.
  if (std::holds_alternative<optic::Each>(c)) {
    const SeqData* seq = seq_of(vm, target);
    if (!seq) return VMValue::nil();
    const PersistentVector items = seq->data;
    for (const VMValue& item : items) {
      // An element whose search gives nil is passed over, while an error ends the whole search.
      VM_TRY(v, optic_view_first_composed(vm, rest, item));
      if (!v.is_nil()) return v;
    }
    return VMValue::nil();
  }
  if (std::holds_alternative<optic::Deep>(c)) return optic_view_first_deep_composed(vm, rest, target);
  // Every other step has one focus; nil stops the branch.
  VM_TRY(focus, optic_view(vm, c, target));
  if (focus.is_nil()) return VMValue::nil();
  return optic_view_first_composed(vm, rest, focus);
}

// Tries the path at this node first, then searches the children in order: instance fields, map
// values or sequence elements. A type error that absorbable_type_error accepts counts as no match
// here, any other error is returned.
Result<VMValue> optic_view_first_deep_composed(NativeContext& vm, PathView rest, VMValue node) {
  OPTIC_ENTER();
  auto here = optic_view_first_composed(vm, rest, node);
  if (here.ok()) {
    if (!here.value().is_nil()) return here;
  } else if (!absorbable_type_error(vm, here.error())) {
    return here;
  }
  auto search = [&](const auto& children) -> Result<VMValue> {
    for (const VMValue& child : children) {
      VM_TRY(v, optic_view_first_deep_composed(vm, rest, child));
      if (!v.is_nil()) return v;
    }
    return VMValue::nil();
  };
  // The fields are copied into a vector before the search.
  if (const VariantInstance* inst = instance_of(vm, node)) return search(std::vector<VMValue>(inst->fields.begin(), inst->fields.end()));
  if (const PersistentMap* map = map_of(vm, node)) {
    std::vector<VMValue> vals;
    vals.reserve(map->size());
    for (const auto& e : *map) vals.push_back(e.second);
    return search(vals);
  }
  if (const SeqData* seq = seq_of(vm, node)) return search(PersistentVector(seq->data));
  // Sets and scalar values have no children to search, unlike in collect_deep_vm, where sets are
  // walked.
  return VMValue::nil();
}

}  // namespace varneth::vm::optics

namespace varneth::vm::natives {

using namespace optics;

// Takes the optic first, then the target.
VARNETH_NATIVE(native_view) {
  NATIVE_ARITY_EXACT(2);
  VM_TRY(optic, get_optic(vm, args[0]));
  return optic_view(vm, optic, args[1]);
}

VARNETH_NATIVE(native_view_all) {
  NATIVE_ARITY_EXACT(2);
  VM_TRY(optic, get_optic(vm, args[0]));
  std::vector<VMValue> foci;
  VM_CHECK(optic_view_all_into(vm, optic, args[1], foci));
  // The foci are copied into a new vector value before it is made.
  VM_TRY(items, copy_items(vm, foci.begin(), foci.end()));
  return vm.make_vector(std::move(items));
}

}  // namespace varneth::vm::natives
