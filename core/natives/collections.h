// Shared helpers of the collection natives (sequences, maps and sets, higher-order, sorting).
#pragma once
#include <algorithm>

#include "natives/natives.h"

namespace varneth::vm::natives {

// The live list or vector a value names, or null.
inline const SeqData* seq_arg(const NativeContext& vm, VMValue v) { return heap_arg<SeqData>(vm, v); }
inline const PersistentMap* map_arg(const NativeContext& vm, VMValue v) { return heap_arg<PersistentMap>(vm, v); }
inline const PersistentSet* set_arg(const NativeContext& vm, VMValue v) { return heap_arg<PersistentSet>(vm, v); }

// The items of nil (none) or of a list or vector; null for anything else.
inline const PersistentVector* items_or_nil(const NativeContext& vm, VMValue v) {
  static const PersistentVector* const none = new PersistentVector();  // kept through the process's exit
  if (v.is_nil()) return none;
  const SeqData* seq = seq_arg(vm, v);
  return seq ? &seq->data : nullptr;
}
// The same, or TypeError `text` for anything else.
[[gnu::always_inline]] inline Result<const PersistentVector*> items_arg(const NativeContext& vm, VMValue v,
                                                                       const char* text) {
  if (const PersistentVector* items = items_or_nil(vm, v)) [[likely]] return items;
  return kind_error(text);
}

// The kind a result keeps: that of a list or vector argument, a list for nil.
inline SeqKind kind_of(const NativeContext& vm, VMValue v) {
  const SeqData* seq = seq_arg(vm, v);
  return seq ? seq->kind : SeqKind::List;
}

// A new list or vector.
inline VMValue make_seq(NativeContext& vm, SeqKind kind, PersistentVector items) {
  return kind == SeqKind::List ? vm.make_list(std::move(items)) : vm.make_vector(std::move(items));
}
inline VMValue make_map(NativeContext& vm, PersistentMap map) { return VMValue::heap_ref(vm.make<PersistentMap>(std::move(map))); }
inline VMValue make_set(NativeContext& vm, PersistentSet set) { return VMValue::heap_ref(vm.make<PersistentSet>(std::move(set))); }

// Appends one new one-character string per Unicode scalar value of the text (polling the host).
Status push_chars(NativeContext& vm, std::string_view text, PersistentVector::Builder& out);
// One new two-item vector [key value] per entry, in the map's order (polling the host).
Status push_entry_pairs(NativeContext& vm, const PersistentMap& map, PersistentVector::Builder& out);

// The items of [first, last) as a new vector (polling the host).
template <class It>
Result<PersistentVector> copy_items(NativeContext& vm, It first, It last) {
  PersistentVector::Builder out;
  PollBatch poll(vm);
  for (; first != last; ++first) {
    out.push_back(*first);
    VM_CHECK(poll.step());
  }
  return out.finish();
}
// The items of nil, a list or vector, a set, a map (one [key value] vector per entry) or, with
// `chars`, a string (one-character strings); nothing for another value (polling the host).
Result<std::optional<PersistentVector>> seqable_items(NativeContext& vm, VMValue coll, bool chars);

// What conj adds to a map: a list or vector of at least two items (key, value); null for another
// shape, which adds nothing.
inline const SeqData* entry_pair(const NativeContext& vm, VMValue pair) {
  const SeqData* seq = seq_arg(vm, pair);
  return seq && seq->data.size() >= 2 ? seq : nullptr;
}

// Builds maps and sets whose keys and members are one key by content (canonicalised).
class MapBuilder {
 public:
  explicit MapBuilder(PersistentMap start = {}) : b_(std::move(start)) {}
  // Each fails only with the host poll's error (NativeContext::canonical_key).
  Status insert(NativeContext& vm, VMValue key, VMValue value) {
    VM_TRY(k, vm.canonical_key(key));
    b_.insert(k, value);
    return {};
  }
  // An entry from a list or vector of at least two items; other shapes are skipped.
  Status insert_pair(NativeContext& vm, VMValue pair) {
    if (const SeqData* seq = entry_pair(vm, pair)) return insert(vm, seq->data[0], seq->data[1]);
    return {};
  }
  PersistentMap finish() { return b_.finish(); }

 private:
  PersistentMap::Builder b_;
};

class SetBuilder {
 public:
  explicit SetBuilder(PersistentSet start = {}) : b_(std::move(start)) {}
  // Fails only with the host poll's error (NativeContext::canonical_key).
  Status insert(NativeContext& vm, VMValue member) {
    VM_TRY(k, vm.canonical_key(member));
    b_.insert(k);
    return {};
  }
  PersistentSet finish() { return b_.finish(); }

 private:
  PersistentSet::Builder b_;
};

}  // namespace varneth::vm::natives
