// SipHash-1-3 and the hashing helpers shared by the whole system.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace varneth::platform {

struct HashKeys {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
  bool operator==(const HashKeys&) const = default;
};

// The rounds of SipHash-1-3 over a stream its caller lays out as little-endian words: for code that
// knows its stream's layout ahead (a few fields of fixed size), so nothing but the rounds runs. It
// gives what SipHasher13 gives for the same bytes.
class SipWords {
 public:
  constexpr explicit SipWords(uint64_t k0 = 0, uint64_t k1 = 0)
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}
  // The next eight bytes of the stream.
  constexpr void word(uint64_t m) {
    v3_ ^= m;
    round();  // one compression round (the "1" of SipHash-1-3)
    v0_ ^= m;
  }
  // The digest of a stream of `length` bytes whose last 0 to 7 bytes, after its whole words, are
  // the low bytes of `tail` (the bytes above them zero).
  constexpr uint64_t finish(uint64_t tail, uint64_t length) const {
    SipWords s = *this;
    s.word(((length & 0xFF) << 56) | tail);
    s.v2_ ^= 0xFF;
    s.round();
    s.round();
    s.round();
    return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
  }

 private:
  uint64_t v0_, v1_, v2_, v3_;
  static constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  constexpr void round() {
    v0_ += v1_; v1_ = rotl(v1_, 13); v1_ ^= v0_; v0_ = rotl(v0_, 32);
    v2_ += v3_; v3_ = rotl(v3_, 16); v3_ ^= v2_;
    v0_ += v3_; v3_ = rotl(v3_, 21); v3_ ^= v0_;
    v2_ += v1_; v1_ = rotl(v1_, 17); v1_ ^= v2_; v2_ = rotl(v2_, 32);
  }
};

// Streaming SipHash-1-3. Integers are fed as little-endian bytes whatever the host's byte order.
// Everything but `write` of a byte run is inline, so hashing a fixed sequence of integers (a map key)
// compiles to the written-out rounds, with no state kept in memory between writes.
class SipHasher13 {
 public:
  explicit SipHasher13(uint64_t k0 = 0, uint64_t k1 = 0) : words_(k0, k1) {}
  explicit SipHasher13(HashKeys keys) : SipHasher13(keys.k0, keys.k1) {}
  void write(const void* data, size_t len);
  void write_u8(uint8_t v) { write_word(v, 1); }
  void write_u32(uint32_t v) { write_word(v, 4); }
  void write_u64(uint64_t v) {
    if (ntail_ == 0) {
      // Fast path: a whole word; its little-endian bytes are the integer itself.
      length_ += 8;
      words_.word(v);
    } else {
      write_u64_bytes(v);
    }
  }
  void write_i64(int64_t v) { write_u64(static_cast<uint64_t>(v)); }
  // A text is fed as its bytes followed by 0xFF, so ("ab","c") and ("a","bc") differ.
  void write_str(std::string_view s);
  uint64_t finish() const { return words_.finish(tail_, length_); }

 private:
  SipWords words_;
  uint64_t tail_ = 0;   // pending bytes, little-endian
  size_t ntail_ = 0;    // how many bytes of tail_ are used
  uint64_t length_ = 0; // total bytes written
  // The `n` (< 8) low bytes of `v`, little-endian, as one stream write: words in registers, never
  // byte by byte.
  void write_word(uint64_t v, size_t n) {
    length_ += n;
    tail_ |= v << (8 * ntail_);
    ntail_ += n;
    if (ntail_ >= 8) {
      words_.word(tail_);
      ntail_ -= 8;
      tail_ = ntail_ == 0 ? 0 : v >> (8 * (n - ntail_));
    }
  }
  void write_u64_bytes(uint64_t v) {
    // 1 <= ntail_ <= 7: the word completes the pending bytes and leaves ntail_ of its own.
    length_ += 8;
    words_.word(tail_ | (v << (8 * ntail_)));
    tail_ = v >> (64 - 8 * ntail_);
  }
};

uint64_t siphash13(HashKeys keys, const void* data, size_t len);

// Keys for the language's maps and sets: a random per-thread base from the OS entropy source,
// varied for each call so every new map or set gets keys of its own.
HashKeys random_hash_keys();

// A keyed bijection of 64-bit words, for hashing keys that are one word: under one key pair no two
// words share a hash, so no choice of keys piles them up in one place of a hash trie beyond its
// depth; and without the keys, which words share hash bits is not known. Two rounds of xor-shift and
// multiplication by an odd constant, a key mixed in before each.
inline uint64_t keyed_word_hash(uint64_t x, const HashKeys& keys) {
  x ^= keys.k0;
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ULL;
  x ^= keys.k1;
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ULL;
  x ^= x >> 32;
  return x;
}

// Fast unkeyed hashes for internal tables.
uint64_t fast_hash_bytes(const void* data, size_t len);
inline uint64_t fast_hash_u64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

}  // namespace varneth::platform
