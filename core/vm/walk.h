// Walks over nested runtime values with an explicit stack, so that no nesting depth can exhaust the
// native stack: the content hashes (heap.cpp), and the equality relations with their hash
// (equality.cpp).
#pragma once
#include <algorithm>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "vm/error.h"
#include "vm/heap.h"

namespace varneth::vm {

class NativeContext;

// The host's poll as a long walk takes it: steps counted in a register and handed to the machine's
// countdown kSteps at a time (NativeContext::poll_host_steps), so a walk of any size ends soon
// after the host's interrupt. A walk given a null context never polls: the collector's, merging's
// and the heap's own bookkeeping run no host code. Once the poll failed the walk gives up: its
// answer means nothing, failed() is true, and the error is taken from here.
class WalkPoll {
 public:
  explicit WalkPoll(NativeContext* cx) : cx_(cx), left_(cx ? kSteps : INT32_MAX) {}
  // `n` units of work (an item, a pair compared, kBytesPerStep bytes); false once interrupted.
  bool step(size_t n = 1) {
    left_ -= static_cast<int32_t>(n < kMostUnits ? n : kMostUnits);
    return __builtin_expect(left_ > 0, 1) || flush();
  }
  // Units for a text of `bytes` bytes read or made.
  static size_t text_units(size_t bytes) { return std::min(1 + bytes / kBytesPerStep, kMostUnits); }
  bool failed() const { return !status_.ok(); }
  VMError take() { return std::move(status_).error(); }
  static constexpr int32_t kSteps = 256;
  static constexpr size_t kBytesPerStep = 64;
  static constexpr size_t kMostUnits = size_t{1} << 24;

 private:
  bool flush();  // equality.cpp
  NativeContext* cx_;
  int32_t left_;
  Status status_;
};

// The relations one equality walk decides.
enum class Equality : uint8_t {
  // The language's `=`: numbers across kinds, a list equals a vector with equal items, regular
  // expressions by pattern text, key boxes by their values.
  Language,
  // Equal content of the same kinds, Float by IEEE (0.0 equals -0.0): keys by content.
  Content,
  // Content, but Float by its bits (0.0 differs from -0.0, a NaN equals its own bits): what may
  // stand for a constant.
  Identical,
};

// Equality of two values or two objects under `rel`, at any depth: a stale key is unequal to
// everything but itself. With a `poll`, a step of it per pair, item and member compared; the answer
// means nothing once it failed.
bool walk_equal(const Heap& heap, VMValue a, VMValue b, Equality rel, WalkPoll* poll = nullptr);
bool walk_equal_objects(const Heap& heap, const HeapObject& a, const HeapObject& b, Equality rel,
                        WalkPoll* poll = nullptr);

// A hash consistent with the language's `=` (so also with the other two relations): numbers of equal
// value hash alike whatever their kind, a list like a vector with the same items, a set or map from
// its members whatever their order or repetition by `=`. Defined for every value (objects without
// content hash by identity). With a `poll`, a step of it per nested value; the hash means nothing
// once it failed.
uint64_t equality_hash(const Heap& heap, VMValue v, WalkPoll* poll = nullptr);

// `=` of two numbers of different kinds; nothing when either is not a number or the kinds agree.
std::optional<bool> numbers_equal_across_kinds(VMValue a, VMValue b);

namespace walk {

// A walk over values without shared structure opens each object once, so a walk that has opened
// more objects than the heap holds (past a floor) is meeting shared objects again and again (a
// vector holding one vector twice, nested sixty deep, has 2^60 paths): from there on it remembers
// what it found for the objects or pairs it opens.
inline bool meets_sharing(size_t opened, const Heap& heap) { return opened > 4096 && opened > heap.size(); }

// The nested values of one object, in a fixed order: the items of a sequence, the members of a set,
// the key then the value of each map entry, the fields of a data value, the value in a key box.
// Every other kind has none.
class Children {
 public:
  explicit Children(const HeapObject& obj) : obj_(&obj) {
    if (const PersistentSet* s = obj.as_set()) it_ = s->begin();
    else if (const PersistentMap* m = obj.as_map()) it_ = m->begin();
  }
  // The next nested value, or null at the end.
  const VMValue* next() {
    switch (obj_->kind()) {
      case HeapKind::Seq: {
        const PersistentVector& d = obj_->as_seq()->data;
        return n_ < d.size() ? &d[n_++] : nullptr;
      }
      case HeapKind::Variant: {
        const FixedValues& f = obj_->as_variant()->fields;
        return n_ < f.size() ? &f[n_++] : nullptr;
      }
      case HeapKind::KeyBox: return n_++ == 0 ? &obj_->as<KeyBox>()->value : nullptr;
      case HeapKind::Set: {
        auto& it = std::get<SetIt>(it_);
        if (it == obj_->as_set()->end()) return nullptr;
        const VMValue* v = &*it;
        ++it, ++n_;
        return v;
      }
      case HeapKind::Map: {
        auto& it = std::get<MapIt>(it_);
        if (it == obj_->as_map()->end()) return nullptr;
        if (n_++ % 2 == 0) return &it->first;
        const VMValue* v = &it->second;
        ++it;
        return v;
      }
      default: return nullptr;
    }
  }

 private:
  using SetIt = PersistentSet::const_iterator;
  using MapIt = PersistentMap::const_iterator;
  const HeapObject* obj_;
  size_t n_ = 0;
  std::variant<std::monostate, SetIt, MapIt> it_;
};

// What a hash policy says about one value: its hash, "no hash" (the whole fold has none), or "open
// this object and fold its nested values".
struct Leaf {
  uint64_t hash = 0;
  const HeapObject* open = nullptr;
  bool none = false;
};

// Folds the hash of `root` bottom-up over its nested values, a step of `poll` per value (nothing
// once it failed). The policy supplies
//   Leaf leaf(const VMValue&)                      a nested value: hashed, unhashable, or to open
//   State start(const HeapObject&)                 an opened object's accumulator
//   void add(State&, const HeapObject&, uint64_t h, size_t i)   its i-th nested value's hash
//   uint64_t finish(State&, const HeapObject&)     its hash once every nested value is in
template <class Policy>
std::optional<uint64_t> fold_hash(Policy& policy, const HeapObject& root, WalkPoll* poll = nullptr) {
  struct Frame {
    const HeapObject* obj;
    Children kids;
    typename Policy::State state;
    size_t added;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{&root, Children(root), policy.start(root), 0});
  for (;;) {
    Frame& top = stack.back();
    if (const VMValue* v = top.kids.next()) {
      if (poll && !poll->step()) return std::nullopt;
      Leaf leaf = policy.leaf(*v);
      if (leaf.none) return std::nullopt;
      if (leaf.open) {
        stack.push_back(Frame{leaf.open, Children(*leaf.open), policy.start(*leaf.open), 0});
      } else {
        policy.add(top.state, *top.obj, leaf.hash, top.added++);
      }
      continue;
    }
    uint64_t h = policy.finish(top.state, *top.obj);
    stack.pop_back();
    if (stack.empty()) return h;
    Frame& parent = stack.back();
    policy.add(parent.state, *parent.obj, h, parent.added++);
  }
}

}  // namespace walk
}  // namespace varneth::vm
