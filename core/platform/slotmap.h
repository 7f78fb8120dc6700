// Generational slot map: keys of a slot index and a version (both never 0 in a handed-out key).
// A stale key never finds an object, even after its slot is reused; a slot whose version would
// wrap is retired instead of reused. Iteration is in ascending slot order.
// kMaxVersion only exists so tests can reach the end of a slot's versions quickly.
#pragma once
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace varneth::platform {

struct SlotKey {
  uint32_t slot = 0;
  uint32_t version = 0;
  bool operator==(const SlotKey&) const = default;
  bool is_null() const { return version == 0; }
};

template <class T, uint32_t kMaxVersion = UINT32_MAX>
class SlotMap {
 public:
  SlotKey insert(T value) {
    uint32_t idx;
    if (!free_.empty()) {
      idx = free_.back();
      free_.pop_back();
    } else {
      idx = static_cast<uint32_t>(slots_.size());
      slots_.push_back(Slot{});
    }
    Slot& s = slots_[idx];
    s.version += 1;  // even -> odd: occupied
    s.value.emplace(std::move(value));
    ++count_;
    return SlotKey{idx + 1, s.version};
  }

  T* get(SlotKey key) {
    Slot* s = slot_of(key);
    return s ? &*s->value : nullptr;
  }
  const T* get(SlotKey key) const { return const_cast<SlotMap*>(this)->get(key); }
  bool contains(SlotKey key) const { return get(key) != nullptr; }

  std::optional<T> remove(SlotKey key) {
    Slot* s = slot_of(key);
    if (!s) return std::nullopt;
    std::optional<T> out = std::move(s->value);
    s->value.reset();
    --count_;
    // A slot is reused with its next odd version; once that would pass the last version the slot is
    // retired for good (it stays empty, so no key ever finds anything there again).
    if (kMaxVersion - s->version >= 2) {
      s->version += 1;  // odd -> even: free
      free_.push_back(key.slot - 1);
    }
    return out;
  }

  size_t size() const { return count_; }

  template <class F>
  void for_each(F f) {
    for (uint32_t i = 0; i < slots_.size(); ++i)
      if (slots_[i].value) f(SlotKey{i + 1, slots_[i].version}, *slots_[i].value);
  }
  template <class F>
  void for_each(F f) const {
    for (uint32_t i = 0; i < slots_.size(); ++i)
      if (slots_[i].value) f(SlotKey{i + 1, slots_[i].version}, *slots_[i].value);
  }

 private:
  struct Slot {
    uint32_t version = 0;  // odd while occupied
    std::optional<T> value;
  };
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
  size_t count_ = 0;

  Slot* slot_of(SlotKey key) {
    if (key.slot == 0 || key.slot > slots_.size()) return nullptr;
    Slot& s = slots_[key.slot - 1];
    if (s.version != key.version || !s.value) return nullptr;
    return &s;
  }
};

}  // namespace varneth::platform
