/*
 * Hashes byte streams. SipHasher13 gathers bytes into little-endian 64-bit words passed to words_,
 * keeping up to seven leftover bytes in tail_ between writes, so split writes hash like one write;
 * finish then gives the hash. siphash13 runs this over a single buffer. random_hash_keys hands out
 * per-thread keys seeded once from getrandom, and fast_hash_bytes is an unkeyed FNV-1a hash.
 */
#include "platform/siphash.h"

#include <sys/random.h>

#include <cstring>

namespace varneth::platform {

namespace {
inline uint64_t load_le64(const unsigned char* p) {
  uint64_t v = 0;
  // Byte 7 is read first so that byte 0 ends up lowest: little-endian on any host.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
}  // namespace

void SipHasher13::write(const void* data, size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  length_ += len;
  // Fills a partial word left by an earlier write before whole words are read.
  while (len > 0 && ntail_ != 0) {
    tail_ |= static_cast<uint64_t>(*p++) << (8 * ntail_);
    --len;
    if (++ntail_ == 8) {
      words_.word(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  while (len >= 8) {
    words_.word(load_le64(p));
    p += 8;
    len -= 8;
  }
  while (len > 0) {
    tail_ |= static_cast<uint64_t>(*p++) << (8 * ntail_);
    ++ntail_;
    --len;
  }
}



void SipHasher13::write_str(std::string_view s) {
  write(s.data(), s.size());
  // The 0xFF after the bytes ends the string, so "ab","c" and "a","bc" hash apart.
  write_u8(0xFF);
}

uint64_t siphash13(HashKeys keys, const void* data, size_t len) {
  SipHasher13 h(keys);
  h.write(data, len);
  return h.finish();
}

HashKeys random_hash_keys() {
  thread_local HashKeys base = [] {
    HashKeys k;
    uint64_t buf[2] = {0, 0};
    size_t got = 0;
    while (got < sizeof buf) {
      ssize_t n = getrandom(reinterpret_cast<char*>(buf) + got, sizeof buf - got, 0);
      // Stops at the first error or empty read, keeping the bytes read so far.
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    k.k0 = buf[0];
    k.k1 = buf[1];
    return k;
  }();
  // Each call moves the first key on, like a counter, so maps made one after another differ.
  base.k0 += 1;
  return base;
}

uint64_t fast_hash_bytes(const void* data, size_t len) {
  // FNV-1a over the bytes, finished with a strong mixer.
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t h = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < len; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  // The length is mixed in before the final mix.
  return fast_hash_u64(h ^ len);
}

}  // namespace varneth::platform
