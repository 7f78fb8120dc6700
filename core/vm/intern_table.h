// The table of interned objects of one kind: (content hash, key) pairs in one flat array, open
// addressing with linear probing. Different contents may share a hash, so a lookup asks the caller
// whether each entry with the hash is the one it wants. An entry may keep a little of its object's
// content beside the key (`Extra`), which a lookup compares first: the string table keeps a short
// text whole, so a lookup of one never reads the string's cell. Removing an entry moves the later
// entries of its run back, so there are no tombstones and the table never needs rebuilding.
#pragma once
#include <bit>
#include <cstdint>
#include <new>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/huge_pages.h"
#include "vm/value.h"

namespace varneth::vm {

// Nothing kept beside the key.
struct NoExtra {
  bool operator==(const NoExtra&) const = default;
};

// The first 15 bytes of a text, zero-padded, and its length in the last byte, or kLong for a longer
// text: two texts of up to 15 bytes are equal exactly when their TextHeads are.
struct TextHead {
  static constexpr uint8_t kShort = 15, kLong = 0xFF;
  uint64_t words[2] = {0, 0};

  // Built in registers by whole-word loads that stay inside the text (a lookup makes one for every
  // string it looks for).
  static TextHead of(std::string_view text) {
    const char* p = text.data();
    const size_t n = text.size();
    TextHead t;
    if (n > kShort) {
      t.words[0] = load(p, 8);
      t.words[1] = (load(p + 8, 8) & ~(uint64_t{0xFF} << 56)) | (uint64_t{kLong} << 56);
      return t;
    }
    if (n >= 8) {
      t.words[0] = load(p, 8);
      if (n > 8) t.words[1] = load(p + n - 8, 8) >> (8 * (16 - n));  // bytes 8 to n-1, from the last eight
    } else if (n >= 4) {
      t.words[0] = load(p, 4) | (load(p + n - 4, 4) << (8 * (n - 4)));  // the two may overlap
    } else if (n > 0) {
      const auto* u = reinterpret_cast<const unsigned char*>(p);
      t.words[0] = uint64_t{u[0]} | (uint64_t{u[n / 2]} << (8 * (n / 2))) | (uint64_t{u[n - 1]} << (8 * (n - 1)));
    }
    t.words[1] |= uint64_t{n} << 56;
    return t;
  }
  // The whole text is here.
  bool whole() const { return (words[1] >> 56) != kLong; }
  bool operator==(const TextHead&) const = default;

 private:
  // `width` (4 or 8) bytes at p, the first in the lowest byte.
  static uint64_t load(const char* p, size_t width) {
    if (width == 4) {
      uint32_t w;
      std::memcpy(&w, p, 4);
      if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
      return w;
    }
    uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
  }
};

// Where a lookup ended: the entry found, or the empty slot where that content would go.
struct InternProbe {
  std::optional<HeapKey> found;
  size_t slot = 0;
};

template <class Extra>
class BasicInternTable {
 public:
  struct Entry {
    uint64_t hash = 0;
    HeapKey key;  // null key: an empty slot
    [[no_unique_address]] Extra extra{};
  };
  using Probe = InternProbe;

  // The entry with hash `h` and extra `x` whose key `is_it` accepts.
  template <class F>
  Probe find(uint64_t h, const Extra& x, F&& is_it) const {
    if (slots_.empty()) return Probe{std::nullopt, SIZE_MAX};
    size_t i = h & mask_;
    for (;; i = (i + 1) & mask_) {
      const Entry& e = slots_[i];
      if (e.key.is_null()) return Probe{std::nullopt, i};
      if (e.hash == h && e.extra == x && is_it(e.key)) return Probe{e.key, i};
    }
  }
  template <class F>
  Probe find(uint64_t h, F&& is_it) const {
    return find(h, Extra{}, std::forward<F>(is_it));
  }
  // Files `key` under `h` at the slot a find for `h` ended on (or anywhere, when that slot is stale).
  void insert(uint64_t h, HeapKey key, size_t slot = SIZE_MAX, const Extra& x = {}) {
    if ((count_ + 1) * 4 > slots_.size() * 3) {
      grow();
      slot = SIZE_MAX;
    }
    if (slot == SIZE_MAX || !slots_[slot].key.is_null()) {
      slot = h & mask_;
      while (!slots_[slot].key.is_null()) slot = (slot + 1) & mask_;
    }
    slots_[slot] = Entry{h, key, x};
    ++count_;
  }
  // Removes the entry of `key` filed under `h`; false when there is none.
  bool erase(uint64_t h, HeapKey key) {
    if (slots_.empty()) return false;
    size_t i = h & mask_;
    for (;; i = (i + 1) & mask_) {
      if (slots_[i].key.is_null()) return false;
      if (slots_[i].key == key) break;
    }
    remove_at(i);
    return true;
  }
  // Removes every entry whose key `dead` accepts, in one pass over the table in slot order (when
  // many die at once, far cheaper than a scattered erase each), then halves the table while it is
  // less than an eighth full.
  template <class F>
  void erase_if(F&& dead) {
    for (size_t i = 0; i < slots_.size();) {
      // An entry moved back into the hole is looked at again; entries only move back, towards
      // slots already passed, when they wrapped around the end, and those were found alive.
      if (!slots_[i].key.is_null() && dead(slots_[i].key))
        remove_at(i);
      else
        ++i;
    }
    if (slots_.size() > 64 && count_ * 8 < slots_.size()) {
      size_t n = slots_.size();
      while (n > 64 && count_ * 8 < n) n /= 2;
      try {
        rehash(n);
      } catch (const std::bad_alloc&) {
        // The larger table still serves.
      }
    }
  }
  size_t capacity() const { return slots_.size(); }
  size_t size() const { return count_; }
  void clear() {
    slots_.clear();
    count_ = 0;
    mask_ = 0;
  }
  template <class F>
  void for_each(F&& f) const {
    for (const Entry& e : slots_)
      if (!e.key.is_null()) f(e.hash, e.key);
  }

 private:
  // Empties slot i: later entries of the run whose home slot is not between the hole and
  // themselves move back.
  void remove_at(size_t i) {
    for (size_t j = (i + 1) & mask_; !slots_[j].key.is_null(); j = (j + 1) & mask_) {
      size_t home = slots_[j].hash & mask_;
      bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = Entry{};
    --count_;
  }
  void grow() { rehash(slots_.empty() ? 64 : 2 * slots_.size()); }
  void rehash(size_t n) {
    Slots fresh(n, Entry{});
    Slots old = std::move(slots_);
    slots_ = std::move(fresh);
    mask_ = slots_.size() - 1;
    for (const Entry& e : old) {
      if (e.key.is_null()) continue;
      size_t i = e.hash & mask_;
      while (!slots_[i].key.is_null()) i = (i + 1) & mask_;
      slots_[i] = e;
    }
  }

  using Slots = std::vector<Entry, platform::HugePageAllocator<Entry>>;
  Slots slots_;
  size_t count_ = 0;
  size_t mask_ = 0;
};

using InternTable = BasicInternTable<NoExtra>;
using StringTable = BasicInternTable<TextHead>;
static_assert(sizeof(InternTable::Entry) == 16 && sizeof(StringTable::Entry) == 32);

}  // namespace varneth::vm
