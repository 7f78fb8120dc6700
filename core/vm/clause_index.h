// Choosing among the clauses of a function or a `match` form by what their first patterns test
// first, so that a call goes straight to the clauses that can take its first value.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "vm/value.h"

namespace varneth::vm {

struct HeapObject;

// What a clause's first pattern tests before anything else, when that alone turns values away
// without an error: Literal, a literal `key` of a kind that is `=` only to itself bit for bit (nil,
// a boolean, an integer, a symbol, a keyword); SeqHead, a sequence pattern whose first item is such
// a literal; Tag, a constructor pattern (`key` the Int of the variant's tag). None for any other.
struct ClauseKey {
  enum class Kind : uint8_t { None, Literal, SeqHead, Tag };
  Kind kind = Kind::None;
  VMValue key;
};

// A value as a clause index looks at it (VM::clause_probe): a value of a kind `=` only to itself
// (Plain, `key` the value), a list or vector whose first item is one (Head, `key` that item), a
// variant instance (Tag, `key` the Int of its tag), an empty list or vector, one whose first item is
// of another kind, or any other value.
// `obj` is the value's live object (null for a value that is none).
struct ClauseProbe {
  enum class Class : uint8_t { Plain, Head, Tag, EmptySeq, OtherSeq, Other };
  static constexpr size_t kClasses = 6;
  Class cls = Class::Other;
  VMValue key;
  const HeapObject* obj = nullptr;
};

// Whether values of this kind are `=` only to values of the same bits.
inline bool equal_only_to_itself(VMValue v) {
  return v.is_nil() || v.is_bool() || v.is_int() || v.is_symbol() || v.is_keyword();
}

// For each value, the clauses in order that can take it: those whose key does not turn it away.
// A clause of key None is a candidate for every value. A Literal clause turns away every value but
// its literal and the numbers of other kinds (a float or ratio may be `=` to an integer); a SeqHead
// clause every list or vector that is empty or starts with another value (an item of another kind
// only when the key is not an integer); a Tag clause every value but an instance of its tag. What
// the other clauses would do with the value (fail or raise) is left to trying them in order.
class ClauseIndex {
 public:
  ClauseIndex() = default;
  // The index of clauses with these keys, in clause order; none is made (not usable) for more
  // clauses and keys than its lists may hold together.
  explicit ClauseIndex(std::span<const ClauseKey> keys);

  bool usable() const { return usable_; }
  // Whether any clause has a key (else every clause is a candidate for every value).
  bool keyed() const { return keyed_; }
  // The clause numbers, ascending, that can take a value of probe `p` (the index is usable).
  std::span<const uint16_t> candidates(const ClauseProbe& p) const {
    const List* l = list_for(p);
    return {order_.data() + l->offset, l->count};
  }
  // The same, with bit k of `keyed` set when the k-th of them (k below 64) has a key that equals the
  // probe's key: a clause whose first pattern's first test is then known to hold.
  std::span<const uint16_t> candidates(const ClauseProbe& p, uint64_t& keyed) const {
    const List* l = list_for(p);
    keyed = l->keyed;
    return {order_.data() + l->offset, l->count};
  }

 private:
  struct List {
    uint32_t offset = 0;
    uint32_t count = 0;
    uint64_t keyed = 0;  // bit k: the k-th clause's key is the one this list is for
  };
  static constexpr uint8_t kEmpty = 0xFF;
  struct Slot {
    uint64_t payload = 0;
    uint64_t meta = 0;
    uint8_t cls = kEmpty;
    List list;
  };
  const List* list_for(const ClauseProbe& p) const {
    if (p.cls <= ClauseProbe::Class::Tag && !slots_.empty()) {
      for (size_t i = slot_of(p.cls, p.key);; i = (i + 1) & (slots_.size() - 1)) {
        const Slot& s = slots_[i];
        if (s.cls == kEmpty) break;
        if (s.cls == static_cast<uint8_t>(p.cls) && s.payload == p.key.raw_payload() && s.meta == p.key.raw_meta())
          return &s.list;
      }
    }
    return &fallback_[static_cast<size_t>(p.cls)];
  }
  size_t slot_of(ClauseProbe::Class cls, VMValue key) const {
    const uint64_t h = (key.raw_payload() ^ (key.raw_meta() * 0x9E3779B97F4A7C15ULL) ^ static_cast<uint64_t>(cls)) *
                       0xD6E8FEB86659FD93ULL;
    return static_cast<size_t>(h >> 32) & (slots_.size() - 1);
  }

  std::vector<Slot> slots_;                       // open addressing, a power of two long
  List fallback_[ClauseProbe::kClasses];          // by class, for a key the slots do not hold
  std::vector<uint16_t> order_;                   // the lists, one after another
  bool usable_ = false;
  bool keyed_ = false;
};

}  // namespace varneth::vm
