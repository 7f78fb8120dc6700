// Shared helpers of the collection natives (sequences, maps and sets, higher-order, sorting).
#pragma once
#include "natives/natives.h"

namespace varneth::vm::natives {

// The live list or vector a value names, or null.
inline const SeqData* seq_arg(const VM& vm, VMValue v) { return heap_arg<SeqData>(vm, v); }
inline const PersistentMap* map_arg(const VM& vm, VMValue v) { return heap_arg<PersistentMap>(vm, v); }
inline const PersistentSet* set_arg(const VM& vm, VMValue v) { return heap_arg<PersistentSet>(vm, v); }

// The items of nil (none) or of a list or vector; null for anything else.
inline const PersistentVector* items_or_nil(const VM& vm, VMValue v) {
  static const PersistentVector none;
  if (v.is_nil()) return &none;
  const SeqData* seq = seq_arg(vm, v);
  return seq ? &seq->data : nullptr;
}

// The kind a result keeps: that of a list or vector argument, a list for nil.
inline SeqKind kind_of(const VM& vm, VMValue v) {
  const SeqData* seq = seq_arg(vm, v);
  return seq ? seq->kind : SeqKind::List;
}

// A new list or vector.
inline VMValue make_seq(VM& vm, SeqKind kind, PersistentVector items) {
  return kind == SeqKind::List ? vm.make_list(std::move(items)) : vm.make_vector(std::move(items));
}
inline VMValue make_map(VM& vm, PersistentMap map) { return VMValue::heap_ref(vm.alloc(HeapObject(std::move(map)))); }
inline VMValue make_set(VM& vm, PersistentSet set) { return VMValue::heap_ref(vm.alloc(HeapObject(std::move(set)))); }

// Appends one new one-character string per Unicode scalar value of the text.
void push_chars(VM& vm, std::string_view text, PersistentVector::Builder& out);
// One new two-item vector [key value] per entry, in the map's order.
void push_entry_pairs(VM& vm, const PersistentMap& map, PersistentVector::Builder& out);

// Builds maps and sets whose keys and members are one key by content (canonicalised).
class MapBuilder {
 public:
  explicit MapBuilder(PersistentMap start = {}) : b_(std::move(start)) {}
  void insert(VM& vm, VMValue key, VMValue value) { b_.insert(vm.canonicalize_key(key), value); }
  // An entry from a list or vector of at least two items; other shapes are skipped.
  void insert_pair(VM& vm, VMValue pair) {
    const SeqData* seq = seq_arg(vm, pair);
    if (seq && seq->data.size() >= 2) insert(vm, seq->data[0], seq->data[1]);
  }
  PersistentMap finish() { return b_.finish(); }

 private:
  PersistentMap::Builder b_;
};

class SetBuilder {
 public:
  explicit SetBuilder(PersistentSet start = {}) : b_(std::move(start)) {}
  void insert(VM& vm, VMValue member) { b_.insert(vm.canonicalize_key(member)); }
  PersistentSet finish() { return b_.finish(); }

 private:
  PersistentSet::Builder b_;
};

// Raises the collection hold for a scope (nested inside the hold of the native call).
class GcHold {
 public:
  explicit GcHold(VM& vm) : heap_(vm.heap) { heap_.inhibit_gc(); }
  ~GcHold() { heap_.allow_gc(); }
  GcHold(const GcHold&) = delete;
  GcHold& operator=(const GcHold&) = delete;

 private:
  Heap& heap_;
};

}  // namespace varneth::vm::natives
