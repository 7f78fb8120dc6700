// Generational slot map: keys of a slot index and a version (both never 0 in a handed-out key).
// A stale key never finds an object, even after its slot is reused; a slot whose version would
// wrap is retired instead of reused. Iteration is in ascending slot order.
// Values live in chunks of slots that never move, so a value stays where it is until removed.
// A bit per slot says which hold a value, so walks skip free slots by the word; a second bit per slot
// is a mark for a collector: `sweep` removes what is unmarked without touching what is marked. New
// values take the lowest free slot, so the values stay packed at the low end and wholly free chunks
// at the top can be given back (`shrink`); a chunk made again later starts its slots past every
// version its slots had, so old keys still find nothing. A chunk's slots are made 64 at a time as they
// are first needed, so a small map costs little to make and drop.
// kMaxVersion only exists so tests can reach the end of a slot's versions quickly.
#pragma once
#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "platform/node_pool.h"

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
  SlotMap() = default;
  SlotMap(SlotMap&& o) noexcept { swap(o); }
  SlotMap& operator=(SlotMap&& o) noexcept {
    SlotMap(std::move(o)).swap(*this);
    return *this;
  }
  SlotMap(const SlotMap&) = delete;
  SlotMap& operator=(const SlotMap&) = delete;
  ~SlotMap() {
    each_index([&](uint32_t i) { std::destroy_at(&at(i).value); });
    for (size_t c = 0; c < chunks_.size(); ++c) free_chunk(c);
  }

  SlotKey insert(T value) { return emplace(std::move(value)); }
  // Inserts a value built in its slot from `a`.
  // Out of memory (a new chunk, or building the value) leaves the map as it was, but for the room
  // of a new chunk.
  template <class... A>
  SlotKey emplace(A&&... a) {
    return emplace_tagged(false, std::forward<A>(a)...);
  }
  // The same, with the value tagged (see tag) when `tagged`.
  template <class... A>
  SlotKey emplace_tagged(bool tagged, A&&... a) {
    const uint32_t idx = take_free();
    Slot& s = at(idx);
    std::construct_at(&s.value, std::forward<A>(a)...);
    Bits& b = bits_[idx >> 6];
    b.occupied |= bit_of(idx);
    b.young |= bit_of(idx);
    if (tagged) b.tags |= bit_of(idx);
    s.version += 1;  // even -> odd: occupied
    ++count_;
    return SlotKey{idx + 1, s.version};
  }

  T* get(SlotKey key) {
    Slot* s = slot_of(key);
    return s ? &s->value : nullptr;
  }
  const T* get(SlotKey key) const { return const_cast<SlotMap*>(this)->get(key); }
  bool contains(SlotKey key) const { return get(key) != nullptr; }
  // Starts fetching the slot of `key` into the cache (both ends of it), for a get soon after.
  // Always inlined: GCC takes a call of it for one without effects and drops it otherwise.
  [[gnu::always_inline]] void prefetch(SlotKey key) const {
    const uint32_t i = key.slot - 1;  // slot 0 wraps past every index
    if (i >= capacity()) return;
    const Slot& s = at(i);
    __builtin_prefetch(&s.value);
    __builtin_prefetch(&s.version);
  }

  // The same, unless the slot is tagged or marked (a mark would not read it).
  [[gnu::always_inline]] void prefetch_unmarked(SlotKey key) const {
    const uint32_t i = key.slot - 1;
    if (i >= capacity() || ((bits_[i >> 6].tags | bits_[i >> 6].marks) & bit_of(i))) return;
    const Slot& s = at(i);
    __builtin_prefetch(&s.value);
    __builtin_prefetch(&s.version);
  }

  std::optional<T> remove(SlotKey key) {
    Slot* s = slot_of(key);
    if (!s) return std::nullopt;
    std::optional<T> out(std::move(s->value));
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
    each_index([&](uint32_t i) {
      Slot& s = at(i);
      if (f(SlotKey{i + 1, s.version}, s.value)) release(s, i);
    });
  }

  size_t size() const { return count_; }
  // Slots made, free or not.
  uint32_t capacity() const { return built_; }
  // Past the highest slot taken since the last `restart_taken_end` (in whole words of 64 slots).
  uint32_t taken_end() const { return static_cast<uint32_t>(taken_words_ * 64); }
  // From now on taken_end counts from the slots holding values now.
  void restart_taken_end() {
    taken_words_ = bits_.size();
    while (taken_words_ > 0 && !bits_[taken_words_ - 1].occupied) --taken_words_;
  }

  template <class F>
  void for_each(F f) {
    each_index([&](uint32_t i) {
      Slot& s = at(i);
      f(SlotKey{i + 1, s.version}, s.value);
    });
  }
  template <class F>
  void for_each(F f) const {
    const_cast<SlotMap*>(this)->each_index([&](uint32_t i) {
      const Slot& s = at(i);
      f(SlotKey{i + 1, s.version}, s.value);
    });
  }

  // ---- Marks ----
  // Marks the value of `key`: true when it was unmarked (a stale key is never marked). A marked
  // slot is found by its bit alone, without reading the slot.
  bool mark(SlotKey key) {
    if (key.slot == 0 || key.slot > capacity()) return false;
    const uint32_t i = key.slot - 1;
    uint64_t& w = bits_[i >> 6].marks;
    if (w & bit_of(i)) return false;
    if (at(i).version != key.version) return false;
    w |= bit_of(i);
    return true;
  }
  // A third bit per slot the owner may set on a value (for a collector: "holds no references"),
  // cleared when the value goes or by untag.
  void tag(SlotKey key) {
    if (slot_of(key)) bits_[(key.slot - 1) >> 6].tags |= bit_of(key.slot - 1);
  }
  void untag(SlotKey key) {
    if (slot_of(key)) bits_[(key.slot - 1) >> 6].tags &= ~bit_of(key.slot - 1);
  }
  // Marks a tagged value by its bits alone (its slot is not read): kUntagged when the slot is not
  // tagged (nothing is marked then). A stale key whose slot now holds another tagged value marks
  // that value, which is only kept until the next sweep.
  enum TaggedMark { kUntagged, kMarkedNow, kMarkedBefore };
  [[gnu::always_inline]] TaggedMark mark_tagged(SlotKey key) {
    const uint32_t i = key.slot - 1;
    if (i >= capacity() || !(bits_[i >> 6].tags & bit_of(i))) return kUntagged;
    uint64_t& w = bits_[i >> 6].marks;
    if (w & bit_of(i)) return kMarkedBefore;
    w |= bit_of(i);
    return kMarkedNow;
  }
  // The mark bit of a key known to be live (its slot is not read).
  bool marked(SlotKey key) const { return bits_[(key.slot - 1) >> 6].marks & bit_of(key.slot - 1); }
  // Whether the slot of a key that was live still holds a value (its slot is not read): false, after
  // a sweep, for the values it removed.
  bool occupied(SlotKey key) const { return bits_[(key.slot - 1) >> 6].occupied & bit_of(key.slot - 1); }
  // How many values the next sweep removes.
  size_t unmarked() const {
    size_t n = 0;
    for (const Bits& b : bits_) n += static_cast<size_t>(std::popcount(b.occupied & ~b.marks));
    return n;
  }
  void clear_marks() {
    for (Bits& b : bits_) b.marks = 0;
  }
  // Removes every unmarked value, calling on_dead(key, value) first, in slot order, and clears the
  // marks. Marked values are not touched: the cost is a word per 64 slots plus the values removed.
  template <class F>
  void sweep(F on_dead) {
    sweep_keeping_marks(on_dead);
    clear_marks();
  }

  // ---- Generations ----
  // A value is young from its insertion until it is marked at two sweeps_young in a row, or at one
  // when it is tagged (a value that refers to nothing holds nothing else back) or at one sweep_all;
  // it is old after that. Between sweeps the old are marked and the young are not.
  // Whether `key` (live) is young: not yet found old by a sweep.
  bool young(SlotKey key) const { return bits_[(key.slot - 1) >> 6].young & bit_of(key.slot - 1); }
  // Whether `key` (live) is tagged.
  bool tagged(SlotKey key) const { return bits_[(key.slot - 1) >> 6].tags & bit_of(key.slot - 1); }
  // Whether `key` (live) is young and stays young if marked at the next sweep_young.
  bool newborn(SlotKey key) const {
    const Bits& b = bits_[(key.slot - 1) >> 6];
    return (b.young & ~b.aged & ~b.tags) & bit_of(key.slot - 1);
  }
  // Removes every unmarked value as sweep does. Every value left is old and stays marked.
  template <class F>
  void sweep_all(F on_dead) {
    sweep_keeping_marks(on_dead);
    for (Bits& b : bits_) b.young = b.aged = 0;
  }
  // Sweeps the young values, listed in `young` (every value inserted since the last sweep_all and
  // not yet old, each once; values removed meanwhile may stay listed): an unmarked one is removed as
  // sweep does, a marked one that survived a sweep before (or is tagged) is old now and stays
  // marked, one that did not loses its mark and stays young and listed. The old are not looked at.
  template <class F>
  void sweep_young(std::vector<SlotKey>& young, F on_dead) {
    size_t kept = 0;
    for (const SlotKey k : young) {
      const uint32_t i = k.slot - 1;
      Bits& b = bits_[i >> 6];
      const uint64_t bit = bit_of(i);
      if (!(b.young & bit)) continue;  // removed, or its slot's value is old
      Slot& s = at(i);
      if (s.version != k.version) continue;  // removed; the slot's newer value is listed later
      if (!(b.marks & bit)) {
        on_dead(k, s.value);
        release(s, i);
      } else if ((b.aged | b.tags) & bit) {
        b.young &= ~bit;
        b.aged &= ~bit;
      } else {
        b.aged |= bit;
        b.marks &= ~bit;
        young[kept++] = k;
      }
    }
    young.resize(kept);
  }

  // Gives back the wholly free chunks at the top, past the first `keep` slots, while those left
  // keep at least twice the values held plus some slack free.
  void shrink(uint32_t keep = 0) {
    while (!chunks_.empty()) {
      const size_t c = chunks_.size() - 1;
      if (c * kChunk < 2 * count_ + kSlackChunks * kChunk || c * kChunk < keep) return;
      const size_t w0 = c * kChunk / 64;
      for (size_t w = w0; w < bits_.size(); ++w)
        if (bits_[w].occupied | bits_[w].retired) return;
      uint32_t floor = 0;
      for (uint32_t i = 0; i < built_in(c); ++i) floor = std::max(floor, chunks_[c][i].version);
      if (floors_.size() <= c) {
        try {
          floors_.resize(c + 1, 0);
        } catch (const std::bad_alloc&) {
          return;  // the chunk stays: nothing is lost but its memory
        }
      }
      floors_[c] = floor;  // even: every slot is free and none retired
      free_chunk(c);
      chunks_.pop_back();
      built_ = static_cast<uint32_t>(c * kChunk);
      bits_.resize(w0);
      cursor_ = std::min(cursor_, w0);
    }
  }

 private:
  // The version sits after the value: a lookup reads both from the same cache line (and with them
  // the end of the value). The value is there while the version is odd (a retired slot's is 0).
  struct Slot {
    union {
      T value;
    };
    uint32_t version = 0;
    Slot() {}
    ~Slot() {}
  };
  static constexpr uint32_t kChunkBits = 10;
  static constexpr uint32_t kChunk = uint32_t{1} << kChunkBits;
  static constexpr size_t kSlackChunks = 16;
  static_assert(kChunk % 64 == 0);

  static constexpr size_t kChunkBytes = kChunk * sizeof(Slot);

  // The bits of 64 slots, bit i of each word for slot i of them (read together: a mark looks at the
  // tag and the mark, a sweep at occupied and the mark).
  struct Bits {
    uint64_t occupied = 0;  // holds a value
    uint64_t marks = 0;     // marked
    uint64_t retired = 0;   // ran out of versions, never used again
    uint64_t tags = 0;      // tagged by the owner
    uint64_t young = 0;     // inserted since it was last found old (see sweep_young)
    uint64_t aged = 0;      // young and marked at one sweep_young
  };

  std::vector<Slot*> chunks_;     // room for kChunk slots each; the first built_ slots are made
  uint32_t built_ = 0;            // a multiple of 64: bits_ covers exactly these
  std::vector<Bits> bits_;
  std::vector<uint32_t> floors_;  // chunk c given back: the highest version its slots had
  size_t cursor_ = 0;               // every word below it is full
  size_t taken_words_ = 0;          // words up to the highest slot taken since restart_taken_end
  size_t count_ = 0;

  static uint64_t bit_of(uint32_t idx) { return uint64_t{1} << (idx & 63); }
  Slot& at(uint32_t idx) { return chunks_[idx >> kChunkBits][idx & (kChunk - 1)]; }
  const Slot& at(uint32_t idx) const { return chunks_[idx >> kChunkBits][idx & (kChunk - 1)]; }

  void swap(SlotMap& o) noexcept {
    std::swap(chunks_, o.chunks_);
    std::swap(built_, o.built_);
    std::swap(bits_, o.bits_);
    std::swap(floors_, o.floors_);
    std::swap(cursor_, o.cursor_);
    std::swap(taken_words_, o.taken_words_);
    std::swap(count_, o.count_);
  }
  uint32_t built_in(size_t c) const { return std::min<uint32_t>(kChunk, built_ - static_cast<uint32_t>(c * kChunk)); }
  // Frees chunk c's memory; its slots hold no values.
  void free_chunk(size_t c) {
    std::destroy_n(chunks_[c], built_in(c));
    pages_free(chunks_[c], kChunkBytes);
  }

  // The lowest free slot, making more when there is none.
  uint32_t take_free() {
    for (size_t w = cursor_; w < bits_.size(); ++w) {
      const uint64_t used = bits_[w].occupied | bits_[w].retired;
      if (~used) {
        cursor_ = w;
        taken_words_ = std::max(taken_words_, w + 1);
        return static_cast<uint32_t>(w * 64 + std::countr_zero(~used));
      }
    }
    cursor_ = bits_.size();
    make_slots();
    taken_words_ = cursor_ + 1;
    return static_cast<uint32_t>(cursor_ * 64);
  }
  // Makes the next 64 slots (in a new chunk when the last is full); they, their bits and a new chunk
  // come together or not at all.
  void make_slots() {
    const size_t c = built_ / kChunk;
    // Room first (doubling: an exact reserve would copy the whole array at every step).
    if (bits_.size() == bits_.capacity()) bits_.reserve(2 * bits_.size() + 16);
    if (c == chunks_.size()) {
      if (chunks_.size() == chunks_.capacity()) chunks_.reserve(2 * chunks_.size() + 4);
      chunks_.push_back(static_cast<Slot*>(pages_alloc(kChunkBytes)));
    }
    Slot* first = chunks_[c] + (built_ % kChunk);
    std::uninitialized_default_construct_n(first, 64);
    if (c < floors_.size())
      for (size_t i = 0; i < 64; ++i) first[i].version = floors_[c];
    built_ += 64;
    bits_.emplace_back();
  }
  template <class F>
  void sweep_keeping_marks(F& on_dead) {
    for (size_t w = 0; w < bits_.size(); ++w) {
      for (uint64_t dead = bits_[w].occupied & ~bits_[w].marks; dead; dead &= dead - 1) {
        const uint32_t i = static_cast<uint32_t>(w * 64 + std::countr_zero(dead));
        Slot& s = at(i);
        on_dead(SlotKey{i + 1, s.version}, s.value);
        release(s, i);
      }
    }
  }
  // Calls f(index) for every slot holding a value, in ascending order; f may release that slot.
  template <class F>
  void each_index(F&& f) {
    for (size_t w = 0; w < bits_.size(); ++w)
      for (uint64_t bits = bits_[w].occupied; bits; bits &= bits - 1) f(static_cast<uint32_t>(w * 64 + std::countr_zero(bits)));
  }

  // Empties slot `idx`. A slot is reused with its next odd version; once that would pass the last
  // version the slot is retired for good (it stays empty, so no key ever finds anything there again).
  void release(Slot& s, uint32_t idx) {
    std::destroy_at(&s.value);
    Bits& b = bits_[idx >> 6];
    b.occupied &= ~bit_of(idx);
    b.marks &= ~bit_of(idx);
    b.tags &= ~bit_of(idx);
    b.young &= ~bit_of(idx);
    b.aged &= ~bit_of(idx);
    --count_;
    if (kMaxVersion - s.version >= 2) {
      s.version += 1;  // odd -> even: free
      cursor_ = std::min(cursor_, size_t{idx >> 6});
    } else {
      b.retired |= bit_of(idx);
      s.version = 0;  // no key has it
    }
  }

  Slot* slot_of(SlotKey key) {
    const uint32_t i = key.slot - 1;  // slot 0 wraps past every index
    if (i >= capacity()) return nullptr;
    Slot& s = at(i);
    if (s.version != key.version) return nullptr;
    return &s;
  }
};

}  // namespace varneth::platform
