// Immutable shared string with cheap slicing (byte offsets; callers keep slices on UTF-8 boundaries).
// A text of up to kInline bytes is kept in the string itself (most map keys and names: no block, no
// allocation, and its bytes sit beside the rest of the object holding it). A longer one lives in one
// block with an intrusive, non-atomic reference count: a string and its slices belong to one thread at
// a time. A block, and a kept text, also record whether all the bytes are ASCII (checked once when
// made), so lengths and positions in scalar values of such a text and of every slice of it need no
// scan. A kept text moves with its string: a view of it holds only while the string stays in place.
// A block may have room past its written bytes: `appended` writes there when the string it extends
// ends where the written bytes end, so a text grown by repeated appends is copied only when its block
// fills up (the bytes past a string's end belong to no string until written once). Blocks come from
// the node pool, as a persistent structure's nodes do (a short text past kInline costs no trip
// through malloc), and count alike in node_bytes_allocated(): a heap's collector is paced by the
// bytes newly allocated, not by a string's whole length.
// Positions by scalar value in a long text that is not all ASCII go through a sparse index kept with
// its block (the byte offset of every kScalarStride-th scalar, one word per stride), made the first
// time such a position is asked for and extended as far as asked: a position then costs a search
// and a scan of at most one stride, wherever it lies.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "platform/node_pool.h"

namespace varneth::platform {

// n bytes copied from `from` to `out`: up to 32 as two overlapping pieces of a fixed size, with no
// call, as the short texts most strings are made of.
inline void copy_short(char* out, const char* from, size_t n) {
  if (n > 32) {
    std::memcpy(out, from, n);
  } else if (n >= 16) {
    std::memcpy(out, from, 16);
    std::memcpy(out + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(out, from, 8);
    std::memcpy(out + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(out, from, 4);
    std::memcpy(out + n - 4, from + n - 4, 4);
  } else if (n > 0) {
    out[0] = from[0];
    out[n / 2] = from[n / 2];
    out[n - 1] = from[n - 1];
  }
}

class SharedString {
 public:
  static constexpr size_t kInline = 23;

  SharedString() { keep(nullptr, 0, true); }
  explicit SharedString(std::string_view text) {
    if (text.size() <= kInline) keep_checked(text.data(), text.size());
    else copy_to_block(text);
  }
  explicit SharedString(const std::string& text) : SharedString(std::string_view(text)) {}
  // A text of `n` bytes that write(char* bytes) writes in place (no copy made afterwards); `ascii`
  // says the bytes are known to be all ASCII, else they are checked. A short text is written straight
  // into the string.
  struct Writing {
    size_t n;
    bool ascii;
  };
  template <class Write>
  SharedString(Writing w, Write&& write) {
    if (w.n <= kInline) {
      std::memset(raw_, 0, sizeof raw_);
      write(raw_);
      tag_kept(w.n, w.ascii || words_ascii());
      return;
    }
    if (w.n > UINT32_MAX) throw std::bad_alloc();
    Block* block = new_block(w.n, w.n);
    char* bytes = block_bytes(block);
    write(bytes);
    if (w.ascii || all_ascii(std::string_view(bytes, w.n))) block->refs |= kAsciiBit;
    share(block, bytes, w.n);
  }
  template <class Write>
  static SharedString written(size_t n, bool ascii, Write&& write) {
    return SharedString(Writing{n, ascii}, std::forward<Write>(write));
  }
  // Bytes [from, to) of `of` (clamped), as of.slice(from, to) makes them.
  SharedString(const SharedString& of, size_t from, size_t to) {
    const std::string_view v = of.view();
    if (to > v.size()) to = v.size();
    if (from > to) from = to;
    if (to - from <= kInline) {
      copy_in(v.data() + from, to - from);
      tag_kept(to - from, of.known_ascii() || words_ascii());
      return;
    }
    ++of.block()->refs;
    share(of.block(), v.data() + from, to - from);
  }
  explicit SharedString(const char* text) : SharedString(std::string_view(text)) {}

  SharedString(const SharedString& o) {
    std::memcpy(raw_, o.raw_, sizeof raw_);
    if (!kept()) ++block()->refs;
  }
  SharedString(SharedString&& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof raw_);
    o.keep(nullptr, 0, true);
  }
  SharedString& operator=(SharedString o) noexcept {
    char t[sizeof raw_];
    std::memcpy(t, raw_, sizeof raw_);
    std::memcpy(raw_, o.raw_, sizeof raw_);
    std::memcpy(o.raw_, t, sizeof raw_);
    return *this;
  }
  ~SharedString() {
    if (kept()) return;
    Block* b = block();
    if ((--b->refs & ~kAsciiBit) == 0) free_block(b);
  }

  std::string_view view() const {
    if (kept()) return std::string_view(raw_, tag() & kLenMask);
    return std::string_view(block_data(), block_len());
  }
  operator std::string_view() const { return view(); }
  size_t size() const { return kept() ? (tag() & kLenMask) : block_len(); }
  bool empty() const { return size() == 0; }
  // Starts fetching the first line of the text when it lies outside the string (a short one is kept
  // in it).
  void prefetch() const {
    if (!kept()) __builtin_prefetch(block_data());
  }
  // True when every byte is known to be ASCII without a scan (the whole block, or the kept text, is
  // ASCII); false says only that the block holds some other byte, maybe outside this slice.
  bool known_ascii() const { return kept() ? (tag() & kAsciiTag) != 0 : (block()->refs & kAsciiBit) != 0; }
  // Bytes [from, to) of this string (clamped): a short one kept in the slice itself, a longer one
  // sharing the block.
  SharedString slice(size_t from, size_t to) const { return SharedString(*this, from, to); }
  bool operator==(const SharedString& o) const { return view() == o.view(); }

  // Scalar values counted as the bytes that do not continue a UTF-8 sequence.
  size_t scalar_count() const { return known_ascii() ? size() : scanned_count(); }
  // Byte range within this string of its scalars [start, end), both clamped to the count; an empty
  // range when start >= end after clamping.
  std::pair<size_t, size_t> scalar_range(size_t start, size_t end) const {
    if (!known_ascii()) return scanned_range(start, end);
    const size_t to = std::min(end, size());
    return {std::min(start, to), to};
  }

  // This text followed by `more`. In place, sharing this string's block, when the block's written
  // bytes end where this string does, it has room, and its all-ASCII mark still holds with `more`;
  // else in a new block with room to grow by half again.
  SharedString appended(std::string_view more) const {
    return appended_by(more.size(), all_ascii(more), [&](char* out) {
      if (!more.empty()) std::memcpy(out, more.data(), more.size());
    });
  }
  // The same for `m` more bytes that write(char* out) writes; `more_ascii` is true only when they are
  // all ASCII (false when unknown: a text marked all ASCII then goes to a new block).
  template <class Write>
  SharedString appended_by(size_t m, bool more_ascii, Write&& write) const {
    const std::string_view v = view();
    const size_t n = v.size() + m;
    if (n <= kInline) {
      return SharedString(Writing{n, known_ascii() && more_ascii}, [&](char* out) {
        if (!v.empty()) std::memcpy(out, v.data(), v.size());
        write(out + v.size());
      });
    }
    if (n > UINT32_MAX) throw std::bad_alloc();
    SharedString s;
    if (!kept()) {
      Block* b = block();
      char* start = block_bytes(b);
      const size_t end = static_cast<size_t>(v.data() - start) + v.size();
      if (end == b->used && b->cap - b->used >= m && (more_ascii || !(b->refs & kAsciiBit))) {
        write(start + end);
        b->used = static_cast<uint32_t>(end + m);
        ++b->refs;
        s.share(b, v.data(), n);
        return s;
      }
    }
    const size_t cap = std::min<size_t>(n + n / 2, UINT32_MAX);
    Block* b = new_block(n, cap);
    char* bytes = block_bytes(b);
    std::memcpy(bytes, v.data(), v.size());
    write(bytes + v.size());
    if (more_ascii && (known_ascii() || all_ascii(v))) b->refs |= kAsciiBit;
    s.share(b, bytes, n);
    return s;
  }

 private:
  // The top bit of `refs` marks an all-ASCII block; the other bits count the references.
  static constexpr size_t kAsciiBit = size_t{1} << (sizeof(size_t) * 8 - 1);
  struct ScalarIndex;
  struct Block {
    size_t refs;
    uint32_t used;  // bytes written from the start
    uint32_t cap;   // bytes of room
    ScalarIndex* index;  // null until a position by scalar is asked for past a short text
  };
  static Block* new_block(size_t used, size_t cap) {
    void* p = node_alloc(sizeof(Block) + cap);
    return new (p) Block{1, static_cast<uint32_t>(used), static_cast<uint32_t>(cap), nullptr};
  }
  // scalar_count and scalar_range of a text that may hold other bytes than ASCII.
  size_t scanned_count() const;
  std::pair<size_t, size_t> scanned_range(size_t start, size_t end) const;
  static void free_index(ScalarIndex* index);
  // The text, longer than kInline, copied into a new block of its own.
  [[gnu::noinline]] void copy_to_block(std::string_view text) {
    if (text.size() > UINT32_MAX) throw std::bad_alloc();
    Block* block = new_block(text.size(), text.size());
    char* bytes = block_bytes(block);
    std::memcpy(bytes, text.data(), text.size());
    if (all_ascii(text)) block->refs |= kAsciiBit;
    share(block, bytes, text.size());
  }
  // The index of the block's scalars, covering at least its bytes [0, to).
  ScalarIndex& index_to(size_t to) const;
  [[gnu::noinline]] ScalarIndex& extend_index(size_t to) const;
  // Scalars that start in the block's bytes [0, at).
  size_t rank(size_t at) const;
  // Block offset of the block's scalar number r, or `limit` when it starts at or past `limit`.
  size_t select(size_t r, size_t limit) const;
  static char* block_bytes(Block* b) { return reinterpret_cast<char*>(b + 1); }
  // raw_ holds either a kept text: its bytes from the start, the last byte kKeptTag | kAsciiTag when
  // all ASCII | the length; or a block: the block pointer (bytes 0-7), the first byte's address
  // (8-15), the length (16-19), the last byte 0.
  static constexpr uint8_t kKeptTag = 0x80, kAsciiTag = 0x40, kLenMask = 0x1F;
  static_assert(kInline <= kLenMask);

  // Eight bytes at a time: a long text is checked at about the speed of copying it.
  static bool all_ascii(std::string_view text) {
    const char* p = text.data();
    size_t n = text.size();
    uint64_t high = 0;
    for (; n >= 32; p += 32, n -= 32) {
      uint64_t w[4];
      std::memcpy(w, p, 32);
      high |= w[0] | w[1] | w[2] | w[3];
    }
    for (; n >= 8; p += 8, n -= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      high |= w;
    }
    for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
    return (high & 0x8080808080808080ull) == 0;
  }
  [[gnu::noinline]] static void free_block(Block* b) {
    const size_t bytes = sizeof(Block) + b->cap;
    if (b->index) free_index(b->index);
    b->~Block();
    node_free(b, bytes);
  }
  uint8_t tag() const { return static_cast<uint8_t>(raw_[kInline]); }
  bool kept() const { return (tag() & kKeptTag) != 0; }
  Block* block() const {
    Block* b;
    std::memcpy(&b, raw_, sizeof b);
    return b;
  }
  const char* block_data() const {
    const char* d;
    std::memcpy(&d, raw_ + 8, sizeof d);
    return d;
  }
  size_t block_len() const {
    uint32_t n;
    std::memcpy(&n, raw_ + 16, sizeof n);
    return n;
  }
  void keep(const char* bytes, size_t n, bool ascii) {
    copy_in(bytes, n);
    tag_kept(n, ascii);
  }
  // keep, the bytes checked for ASCII.
  void keep_checked(const char* bytes, size_t n) {
    copy_in(bytes, n);
    tag_kept(n, words_ascii());
  }
  // raw_ cleared and the n bytes (at most kInline) copied to its start.
  void copy_in(const char* bytes, size_t n) {
    std::memset(raw_, 0, sizeof raw_);
    copy_short(raw_, bytes, n);
  }
  // Whether the bytes kept are all ASCII: the three words of raw_, zero past the text and the tag
  // byte not yet set.
  bool words_ascii() const {
    uint64_t w[3];
    std::memcpy(w, raw_, sizeof w);
    return ((w[0] | w[1] | w[2]) & 0x8080808080808080ull) == 0;
  }
  void tag_kept(size_t n, bool ascii) { raw_[kInline] = static_cast<char>(kKeptTag | (ascii ? kAsciiTag : 0) | n); }
  void share(Block* b, const char* bytes, size_t n) {
    std::memset(raw_, 0, sizeof raw_);
    std::memcpy(raw_, &b, sizeof b);
    std::memcpy(raw_ + 8, &bytes, sizeof bytes);
    const auto n32 = static_cast<uint32_t>(n);
    std::memcpy(raw_ + 16, &n32, sizeof n32);
  }

  alignas(8) char raw_[kInline + 1];
};

}  // namespace varneth::platform
