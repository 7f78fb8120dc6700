// Shared helpers of the collection natives (sequences, maps and sets, higher-order, sorting).
#pragma once
#include <algorithm>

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

// Appends one new one-character string per Unicode scalar value of the text (polling the host).
Status push_chars(VM& vm, std::string_view text, PersistentVector::Builder& out);
// One new two-item vector [key value] per entry, in the map's order (polling the host).
Status push_entry_pairs(VM& vm, const PersistentMap& map, PersistentVector::Builder& out);

// The items of [first, last) as a new vector (polling the host).
template <class It>
Result<PersistentVector> copy_items(VM& vm, It first, It last) {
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
Result<std::optional<PersistentVector>> seqable_items(VM& vm, VMValue coll, bool chars);

// What conj adds to a map: a list or vector of at least two items (key, value); null for another
// shape, which adds nothing.
inline const SeqData* entry_pair(const VM& vm, VMValue pair) {
  const SeqData* seq = seq_arg(vm, pair);
  return seq && seq->data.size() >= 2 ? seq : nullptr;
}

// Builds maps and sets whose keys and members are one key by content (canonicalised).
class MapBuilder {
 public:
  explicit MapBuilder(PersistentMap start = {}) : b_(std::move(start)) {}
  void insert(VM& vm, VMValue key, VMValue value) { b_.insert(vm.canonicalize_key(key), value); }
  // An entry from a list or vector of at least two items; other shapes are skipped.
  void insert_pair(VM& vm, VMValue pair) {
    if (const SeqData* seq = entry_pair(vm, pair)) insert(vm, seq->data[0], seq->data[1]);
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

// Lets the collector run while a native calls back into code, so garbage made by the callbacks goes
// as it is made. For the scope, the hold on collection the native's call raised is lifted, and the
// values the native keeps are roots; they are addressed by index, as the root list may grow. A native
// ends the scope before it allocates its result.
class CallbackScope {
 public:
  explicit CallbackScope(VM& vm) : vm_(vm), base_(vm.native_roots.size()), lifted_(vm.heap.lift_hold()) {}
  ~CallbackScope() {
    vm_.native_roots.resize(base_);
    vm_.heap.restore_hold(lifted_);
  }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

  // Keeps `v` alive for the scope; returns its index.
  size_t keep(VMValue v) {
    vm_.native_roots.push_back(v);
    return size() - 1;
  }
  void keep_all(std::span<const VMValue> vs) { vm_.native_roots.insert(vm_.native_roots.end(), vs.begin(), vs.end()); }
  VMValue& operator[](size_t i) { return vm_.native_roots[base_ + i]; }
  size_t size() const { return vm_.native_roots.size() - base_; }
  // The kept values from index `from` on, as a vector.
  PersistentVector from(size_t i) const {
    return PersistentVector::from_range(vm_.native_roots.begin() + static_cast<std::ptrdiff_t>(base_ + i),
                                        vm_.native_roots.end());
  }

 private:
  VM& vm_;
  size_t base_;
  uint32_t lifted_;
};

// A vector a native builds while it calls back: the items pushed so far are collector roots until
// the builder goes.
class RootedVectorBuilder {
 public:
  explicit RootedVectorBuilder(VM& vm) : vm_(vm) { vm_.native_builders.push_back(&b_); }
  ~RootedVectorBuilder() {
    auto& all = vm_.native_builders;
    if (!all.empty() && all.back() == &b_) all.pop_back();
    else all.erase(std::find(all.begin(), all.end(), &b_));
  }
  RootedVectorBuilder(const RootedVectorBuilder&) = delete;
  RootedVectorBuilder& operator=(const RootedVectorBuilder&) = delete;
  void push_back(VMValue v) { b_.push_back(v); }
  PersistentVector finish() { return b_.finish(); }

 private:
  VM& vm_;
  PersistentVector::Builder b_;
};

}  // namespace varneth::vm::natives
