// Merging a compiled unit into the machine: objects moved into the machine's heap (keys remapped,
// interned content shared with what is already there), prototype indexes rebased.
#include <algorithm>
#include <memory>
#include <unordered_set>

#include "vm/vm.h"

namespace varneth::vm {

namespace {

template <class F>
VMValue remap_value(VMValue v, F& f) {
  if (!v.is_heap_ref()) return v;
  return VMValue::heap_ref(f(v.heap_key()));
}

// Rewrites every heap key stored in `obj` through f (old key -> new key), map keys and set members
// through fk. Sets and maps are rebuilt because their members hash by key.
template <class F, class FK>
void remap_object_keys(HeapObject& obj, F&& f, FK&& fk) {
  std::visit(
      [&](auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, SeqData>) {
          PersistentVector::Builder b;
          b.reserve(o.data.size());
          for (const VMValue& e : o.data) b.push_back(remap_value(e, f));
          o.data = b.finish();
        } else if constexpr (std::is_same_v<T, PersistentSet>) {
          PersistentSet::Builder b(o.hash_keys());
          for (const VMValue& e : o) b.insert(remap_value(e, fk));
          o = b.finish();
        } else if constexpr (std::is_same_v<T, PersistentMap>) {
          PersistentMap::Builder b(o.hash_keys());
          for (const auto& [k, v] : o) b.insert(remap_value(k, fk), remap_value(v, f));
          o = b.finish();
        } else if constexpr (std::is_same_v<T, Closure>) {
          for (VMValue& u : o.upvalues) u = remap_value(u, f);
        } else if constexpr (std::is_same_v<T, AtomCell> || std::is_same_v<T, KeyBox>) {
          o.value = remap_value(o.value, f);
        } else if constexpr (std::is_same_v<T, OpticKind>) {
          for_each_optic_key_mut(o, [&](HeapKey& k) { k = f(k); });
        } else if constexpr (std::is_same_v<T, VariantInstance>) {
          for (VMValue& u : o.fields) u = remap_value(u, f);
        }
      },
      obj.data);
}

// Appends the data types that `top` and the patterns inside it name.
void note_pattern_types(const CompiledPattern& top, std::vector<TypeId>& out) {
  std::vector<const CompiledPattern*> work{&top};
  while (!work.empty()) {
    const CompiledPattern* p = work.back();
    work.pop_back();
    std::visit(
        [&](const auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, pattern::Variant>) {
            out.push_back(n.type_id);
            for (const CompiledPattern& f : n.field_patterns) work.push_back(&f);
          } else if constexpr (std::is_same_v<T, pattern::Sequential>) {
            for (const CompiledPattern& r : n.required) work.push_back(&r);
            if (n.rest) work.push_back(n.rest.get());
          } else if constexpr (std::is_same_v<T, pattern::Associative>) {
            for (const pattern::KeyPattern& k : n.keys) work.push_back(&k.pattern);
          }
        },
        p->node);
  }
}

// Appends the data types that the prototype's code makes and its `match` patterns name.
void note_own_types(const Prototype& p, std::vector<TypeId>& out) {
  for (uint32_t w : p.code)
    if (word_opcode(w) == static_cast<uint8_t>(OpCode::MakeVariant)) out.push_back(arg_u16(w));
  for (const CompiledPattern& pat : p.patterns) note_pattern_types(pat, out);
}

void sort_unique(std::vector<TypeId>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  ids.shrink_to_fit();
}

// A key through `m`, or itself when `m` does not name it.
auto through_map(const KeyMap& m) {
  return [&m](HeapKey k) {
    auto it = m.find(k);
    return it == m.end() ? k : it->second;
  };
}

}  // namespace

KeyMap Heap::import_from(Heap&& unit) {
  KeyMap map;
  if (unit.size() == 0) return map;
  std::vector<HeapKey> moved;
  // The moved objects count as allocated here: the constants of a finished form are garbage soon.
  unit.objects_.for_each([&](HeapKey old, GcCell& c) {
    charge_cell();
    c.set_canonical(false);  // filed here below, when no object here has its content
    c.set_remembered(false);  // listed by the unit's collector, if at all
    HeapKey nk = emplace_young(holds_no_refs(c.obj.kind()), std::move(c));
    map[old] = nk;
    moved.push_back(nk);
  });
  auto through = through_map(map);
  for (HeapKey k : moved) remap_object_keys(cell(k)->obj, through, through);

  // The canonical object here of a moved interned object's content, if any (itself once filed).
  auto canonical = [&](HeapKey k) -> std::optional<HeapKey> {
    GcCell* c = cell(k);
    auto table = table_for(c->obj.kind());
    if (!c->content_hash() || !table) return std::nullopt;
    return find_in_table(c->obj, *c->content_hash(), *table);
  };
  // Moved interned objects identical to a canonical object here (floats bit for bit) map to it; an
  // equal but not identical constant ('[0.0] after [-0.0]) stays an object of its own.
  KeyMap dup;
  for (HeapKey k : moved) {
    auto canon = canonical(k);
    if (canon && structurally_identical(cell(*canon)->obj, cell(k)->obj)) dup[k] = *canon;
  }
  if (!dup.empty()) {
    auto to_canon = through_map(dup);
    for (HeapKey k : moved)
      if (!dup.count(k)) remap_object_keys(cell(k)->obj, to_canon, to_canon);
    for (auto& [old, nk] : map) {
      auto it = dup.find(nk);
      if (it != dup.end()) {
        objects_.erase(nk);
        nk = it->second;
      }
    }
  }
  // File the remaining moved interned objects whose content has no canonical object yet.
  std::vector<HeapKey> kept;
  for (HeapKey k : moved) {
    if (dup.count(k)) continue;
    kept.push_back(k);
    GcCell* c = cell(k);
    bool self_equal = c->obj.kind() == HeapKind::String || structurally_equal(c->obj, c->obj);
    if (c->content_hash() && !canonical(k) && self_equal)
      if (auto table = table_for(c->obj.kind())) {
        file(*table, *c->content_hash(), k);
        c->set_canonical(true);
      }
  }
  // Map keys and set members are keys by content: each becomes the canonical object of its content,
  // as every lookup canonicalises its key.
  KeyMap as_key;
  for (HeapKey k : kept)
    if (auto canon = canonical(k); canon && *canon != k) as_key[k] = *canon;
  if (!as_key.empty()) {
    auto same = [](HeapKey k) { return k; };
    auto to_key = through_map(as_key);
    for (HeapKey k : kept) {
      HeapObject& obj = cell(k)->obj;
      if (obj.kind() == HeapKind::Set || obj.kind() == HeapKind::Map) remap_object_keys(obj, same, to_key);
    }
  }
  return map;
}

void Heap::place_proto_refs(const std::vector<uint32_t>& slots, std::vector<HeapKey> keys) {
  std::unordered_set<const void*> done;  // clause lists are shared: rewrite each once
  auto slot = [&](uint32_t local) { return local < slots.size() ? slots[local] : local; };
  for (HeapKey k : keys) {
    HeapObject* o = get(k);
    if (!o) continue;
    ClauseList* list = nullptr;
    if (auto* t = o->as<ClosureTemplate>()) list = &t->clauses;
    if (auto* c = o->as<Closure>()) list = &c->clauses;
    if (!list || !*list || !done.insert(list->get()).second) continue;
    for (ClauseInfo& ci : **list) {
      ci.proto_idx = slot(ci.proto_idx);
      if (ci.guard_proto_idx) *ci.guard_proto_idx = slot(*ci.guard_proto_idx);
    }
    list->forms().clear();  // made again, from the new indexes, on the next call
    list->entries().fill(ClauseList::kNoEntry);
  }
}

void Prototype::remap_heap_keys(const KeyMap& map) {
  for (VMValue& c : constants) {
    if (!c.is_heap_ref()) continue;
    auto it = map.find(c.heap_key());
    if (it != map.end()) c = VMValue::heap_ref(it->second);
  }
}

Result<uint32_t> VM::load_unit(CompilationUnit&& unit) {
  if (unit.prototypes.empty()) return fail(VMError::value_error("empty compilation unit"));
  // Each prototype of the unit takes a freed slot (most recently freed first) or a new one at the
  // end; the free list is only consumed once nothing can fail. The slots are listed in the next
  // record of held_units, which counts as held once the unit is in.
  const size_t n = unit.prototypes.size();
  const size_t reused = std::min(n, free_prototypes.size());
  if (held_live == held_units.size()) held_units.emplace_back();
  std::vector<uint32_t>& slots = held_units[held_live].slots;
  slots.resize(n);
  for (size_t i = 0; i < n; ++i)
    slots[i] = i < reused ? free_prototypes[free_prototypes.size() - 1 - i]
                          : static_cast<uint32_t>(prototypes.size() + (i - reused));
  for (const Prototype& p : unit.prototypes)
    for (uint32_t w : p.code)
      if (word_opcode(w) == static_cast<uint8_t>(OpCode::MakeClosure) && arg_u16(w) >= n)
        return fail(VMError::value_error("too many prototypes for a closure operand"));
  merge_docs(std::move(unit.docs));
  KeyMap map = heap.import_from(std::move(unit.heap));
  std::vector<HeapKey> new_keys;
  new_keys.reserve(map.size());
  for (const auto& [old, nk] : map) new_keys.push_back(nk);
  for (Prototype& p : unit.prototypes) {
    p.remap_heap_keys(map);
    // A slot past the 16-bit operand cannot be written into MakeClosure; such a closure is made
    // from a one-clause template constant instead (the same closure).
    for (uint32_t& w : p.code) {
      if (word_opcode(w) != static_cast<uint8_t>(OpCode::MakeClosure)) continue;
      const uint32_t local = arg_u16(w);
      const uint32_t idx = slots[local];
      if (idx <= 0xFFFF) {
        w = encode_u16(OpCode::MakeClosure, static_cast<uint16_t>(idx), word_c(w));
        continue;
      }
      if (p.constants.size() >= 0x10000) return fail(VMError::value_error("too many prototypes for a closure operand"));
      const Prototype& target = unit.prototypes[local];
      auto clauses = ClauseList::make();
      clauses->push_back(ClauseInfo{idx, target.arity, target.is_variadic, {}, std::nullopt});
      HeapKey t = heap.emplace_no_gc<ClosureTemplate>(ClosureTemplate{std::move(clauses)});
      p.constants.push_back(VMValue::heap_ref(t));
      w = encode_u16(OpCode::MakeMultiClosure, static_cast<uint16_t>(p.constants.size() - 1), word_c(w));
    }
  }
  // The types each prototype names, written into its slot's list: its own, and those of the
  // patterns of the clauses it is the body of (a clause list keeps its bodies alive, so they keep
  // its patterns' types).
  if (const size_t end = prototypes.size() + (n - reused); prototype_types.size() < end) prototype_types.resize(end);
  for (size_t i = 0; i < n; ++i) {
    prototype_types[slots[i]].clear();
    note_own_types(unit.prototypes[i], prototype_types[slots[i]]);
  }
  for (HeapKey k : new_keys) {
    const HeapObject* o = heap.get(k);
    const ClauseList* list = nullptr;
    if (const auto* t = o ? o->as<ClosureTemplate>() : nullptr) list = &t->clauses;
    if (const auto* c = o ? o->as<Closure>() : nullptr) list = &c->clauses;
    if (!list || !*list) continue;
    for (const ClauseInfo& ci : **list)
      if (ci.proto_idx < n)
        for (const CompiledPattern& pat : ci.patterns) note_pattern_types(pat, prototype_types[slots[ci.proto_idx]]);
  }
  for (size_t i = 0; i < n; ++i) sort_unique(prototype_types[slots[i]]);
  heap.place_proto_refs(slots, std::move(new_keys));
  free_prototypes.resize(free_prototypes.size() - reused);
  // Prototypes added directly (not through a unit) are kept for good.
  if (prototype_pins.size() < prototypes.size()) prototype_pins.resize(prototypes.size(), kProtoKept);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t s = slots[i];
    if (s < prototypes.size()) {
      std::destroy_at(&prototypes[s]);  // a freed slot's prototype: empty
      std::construct_at(&prototypes[s], std::move(unit.prototypes[i]));
      prototype_pins[s] = 1;
      if (s < interp.simple_clauses.size()) interp.simple_clauses[s].reset();
    } else {
      prototypes.push_back(std::move(unit.prototypes[i]));
      prototype_pins.push_back(1);
    }
  }
  ++interp.code_epoch;  // caches of code (call sites, the last return) hold no more: slots may be taken again
  const uint32_t entry = slots.back();
  held_units[held_live++].entry = entry;
  return entry;
}

uint32_t VM::add_prototype(Prototype p) {
  std::vector<TypeId> types;
  note_own_types(p, types);
  sort_unique(types);
  prototypes.push_back(std::move(p));
  prototype_types.resize(prototypes.size());
  prototype_types.back() = std::move(types);
  return prototype_count() - 1;
}

void VM::unpin_unit(uint32_t entry) {
  size_t i = held_live;
  while (i > 0 && held_units[i - 1].entry != entry) --i;
  if (i == 0) return;
  HeldUnit& unit = held_units[i - 1];
  for (uint32_t s : unit.slots)
    if (s < prototype_pins.size() && prototype_pins[s] != kProtoFree && prototype_pins[s] != kProtoKept &&
        prototype_pins[s] > 0)
      --prototype_pins[s];
  // The record goes to the spare end, its room kept unless a large unit left it large.
  unit.slots.clear();
  if (unit.slots.capacity() > kSpareUnitSlots) unit.slots = {};
  std::swap(unit, held_units[--held_live]);
}

void VM::release_entry(uint32_t entry) {
  unpin_unit(entry);
  // With frames left (a form evaluated from inside a running one) a continuation may hold a frame
  // of the entry: the collector decides then.
  if (frames.empty() && prototype_reclaimable(entry)) free_prototype(entry);
}

void VM::free_prototype(uint32_t idx) {
  if (!prototype_reclaimable(idx)) return;
  Prototype& p = prototypes[idx];
  if (p.code.capacity() <= kSpareCodeRoom && p.constants.capacity() <= kSpareCodeRoom &&
      p.spans.capacity() <= kSpareCodeRoom) {
    Prototype& room = spare_code_room_;
    room.code = std::move(p.code);
    room.code.clear();
    room.constants = std::move(p.constants);
    room.constants.clear();
    room.spans = std::move(p.spans);
    room.spans.clear();
  }
  std::destroy_at(&p);  // the rest of its code, constants and records freed
  std::construct_at(&p);
  if (idx < prototype_types.size()) prototype_types[idx] = {};
  ++interp.code_epoch;  // as in load_unit
  prototype_pins[idx] = kProtoFree;
  if (idx < interp.simple_clauses.size()) interp.simple_clauses[idx].reset();
  free_prototypes.push_back(idx);
}

}  // namespace varneth::vm
