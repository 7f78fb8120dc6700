#include "vm/clause_index.h"

#include <algorithm>
#include <bit>

namespace varneth::vm {

namespace {

using Kind = ClauseKey::Kind;
using Class = ClauseProbe::Class;

// The lists of one index hold at most this many clause numbers together (a list per key, each up
// to the clause count); a larger index is not made.
constexpr size_t kMaxListed = size_t{1} << 16;

// The probe class whose key a clause key is compared with.
Class class_of(Kind k) { return k == Kind::Literal ? Class::Plain : k == Kind::SeqHead ? Class::Head : Class::Tag; }

// Whether a clause of key `k` can take a value of class `cls` whose key is `v` (null: a key no
// clause has).
bool takes(const ClauseKey& k, Class cls, const VMValue* v) {
  switch (k.kind) {
    case Kind::None: return true;
    case Kind::Literal: return cls == Class::Plain ? v && k.key == *v : cls == Class::Other && k.key.is_int();
    case Kind::SeqHead:
      switch (cls) {
        case Class::Head: return v && k.key == *v;
        case Class::EmptySeq: return false;
        case Class::OtherSeq: return k.key.is_int();
        default: return true;  // the sequence pattern decides (no match, or its error)
      }
    case Kind::Tag: return cls == Class::Tag && v && k.key == *v;
  }
  return true;
}

}  // namespace

ClauseIndex::ClauseIndex(std::span<const ClauseKey> keys) {
  if (keys.size() > UINT16_MAX) return;
  const size_t nkeyed = static_cast<size_t>(
      std::count_if(keys.begin(), keys.end(), [](const ClauseKey& k) { return k.kind != Kind::None; }));
  if ((nkeyed + ClauseProbe::kClasses) * keys.size() > kMaxListed) return;
  usable_ = true;
  keyed_ = nkeyed > 0;
  auto list_of = [&](Class cls, const VMValue* v) {
    List l{static_cast<uint32_t>(order_.size()), 0};
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!takes(keys[i], cls, v)) continue;
      if (v && l.count < 64 && keys[i].kind != Kind::None && class_of(keys[i].kind) == cls)
        l.keyed |= uint64_t{1} << l.count;
      order_.push_back(static_cast<uint16_t>(i));
      ++l.count;
    }
    return l;
  };
  for (size_t c = 0; c < ClauseProbe::kClasses; ++c) fallback_[c] = list_of(static_cast<Class>(c), nullptr);
  if (!keyed_) return;
  slots_.resize(std::bit_ceil(std::max<size_t>(4, 2 * nkeyed)));
  for (const ClauseKey& k : keys) {
    if (k.kind == Kind::None) continue;
    const Class cls = class_of(k.kind);
    size_t i = slot_of(cls, k.key);
    for (; slots_[i].cls != kEmpty; i = (i + 1) & (slots_.size() - 1))
      if (slots_[i].cls == static_cast<uint8_t>(cls) && slots_[i].payload == k.key.raw_payload() &&
          slots_[i].meta == k.key.raw_meta())
        break;
    if (slots_[i].cls != kEmpty) continue;  // a key of an earlier clause
    slots_[i] = Slot{k.key.raw_payload(), k.key.raw_meta(), static_cast<uint8_t>(cls), list_of(cls, &k.key)};
  }
}

}  // namespace varneth::vm
