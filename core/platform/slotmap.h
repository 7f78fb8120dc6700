// Generational slot map: keys of a slot index and a version (both never 0 in a handed-out key).
// A stale key never finds an object, even after its slot is reused; a slot whose version would
// wrap is retired instead of reused. Iteration is in ascending slot order.
// Values live in chunks of slots that never move, so a value stays where it is until removed.
// kMaxVersion only exists so tests can reach the end of a slot's versions quickly.
#pragma once
#include <cstdint>
#include <memory>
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
  SlotKey insert(T value) { return emplace(std::move(value)); }
  // Inserts a value built in its slot from `a`.
  // Out of memory (a new chunk, or building the value) leaves the map as it was.
  template <class... A>
  SlotKey emplace(A&&... a) {
    const bool reuse = !free_.empty();
    const uint32_t idx = reuse ? free_.back() : slot_count_;
    if (!reuse && (idx >> kChunkBits) == chunks_.size()) chunks_.push_back(std::make_unique<Slot[]>(kChunk));
    Slot& s = at(idx);
    s.value.emplace(std::forward<A>(a)...);
    if (reuse)
      free_.pop_back();
    else
      ++slot_count_;
    s.version += 1;  // even -> odd: occupied
    ++count_;
    return SlotKey{idx + 1, s.version};
  }

  T* get(SlotKey key) {
    Slot* s = slot_of(key);
    return s ? &*s->value : nullptr;
  }
  const T* get(SlotKey key) const { return const_cast<SlotMap*>(this)->get(key); }
  bool contains(SlotKey key) const { return get(key) != nullptr; }
  // Starts fetching the slot of `key` into the cache (both ends of it), for a get soon after.
  // Always inlined: GCC takes a call of it for one without effects and drops it otherwise.
  [[gnu::always_inline]] void prefetch(SlotKey key) const {
    if (key.slot == 0 || key.slot > slot_count_) return;
    const Slot& s = at(key.slot - 1);
    __builtin_prefetch(&s.value);
    __builtin_prefetch(&s.version);
  }

  std::optional<T> remove(SlotKey key) {
    Slot* s = slot_of(key);
    if (!s) return std::nullopt;
    std::optional<T> out = std::move(s->value);
    release(*s, key.slot - 1);
    return out;
  }
  // Removes the value of `key` in place; false for a stale key.
  bool erase(SlotKey key) {
    Slot* s = slot_of(key);
    if (!s) return false;
    release(*s, key.slot - 1);
    return true;
  }
  // Removes, in one pass in slot order, every value for which f(key, value) says so.
  template <class F>
  void erase_if(F f) {
    for (uint32_t i = 0; i < slot_count_; ++i) {
      Slot& s = at(i);
      if (s.value && f(SlotKey{i + 1, s.version}, *s.value)) release(s, i);
    }
  }

  size_t size() const { return count_; }

  template <class F>
  void for_each(F f) {
    for (uint32_t i = 0; i < slot_count_; ++i) {
      Slot& s = at(i);
      if (s.value) f(SlotKey{i + 1, s.version}, *s.value);
    }
  }
  template <class F>
  void for_each(F f) const {
    for (uint32_t i = 0; i < slot_count_; ++i) {
      const Slot& s = at(i);
      if (s.value) f(SlotKey{i + 1, s.version}, *s.value);
    }
  }

 private:
  // The version sits after the value, beside the optional's flag: a lookup reads both from the same
  // cache line (and with them the end of the value).
  struct Slot {
    std::optional<T> value;
    uint32_t version = 0;  // odd while occupied
  };
  static constexpr uint32_t kChunkBits = 10;
  static constexpr uint32_t kChunk = uint32_t{1} << kChunkBits;
  std::vector<std::unique_ptr<Slot[]>> chunks_;
  uint32_t slot_count_ = 0;
  std::vector<uint32_t> free_;
  size_t count_ = 0;

  Slot& at(uint32_t idx) { return chunks_[idx >> kChunkBits][idx & (kChunk - 1)]; }
  const Slot& at(uint32_t idx) const { return chunks_[idx >> kChunkBits][idx & (kChunk - 1)]; }

  // Empties slot `idx`. A slot is reused with its next odd version; once that would pass the last
  // version the slot is retired for good (it stays empty, so no key ever finds anything there again).
  void release(Slot& s, uint32_t idx) {
    s.value.reset();
    --count_;
    if (kMaxVersion - s.version >= 2) {
      s.version += 1;  // odd -> even: free
      free_.push_back(idx);
    }
  }

  Slot* slot_of(SlotKey key) {
    if (key.slot == 0 || key.slot > slot_count_) return nullptr;
    Slot& s = at(key.slot - 1);
    if (s.version != key.version || !s.value) return nullptr;
    return &s;
  }
};

}  // namespace varneth::platform
