#include <gtest/gtest.h>

#include <string>

#include "platform/siphash.h"

using varneth::platform::HashKeys;
using varneth::platform::SipHasher13;
using varneth::platform::siphash13;

// CPython 3.11 hashes bytes with SipHash-1-3; with PYTHONHASHSEED=0 its keys are zero, so
// hash(b"abc") there is the signed reading of our zero-key digest.
TEST(SipHash13, MatchesCPythonZeroKeyDigests) {
  struct Case {
    std::string text;
    int64_t python_hash;
  };
  const Case cases[] = {{"abc", -4594863902769663758LL}, {"abcdefghijk", 1450545860578130900LL}};
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<int64_t>(siphash13(HashKeys{}, c.text.data(), c.text.size())), c.python_hash) << c.text;
}

TEST(SipHash13, StreamingEqualsOneShot) {
  std::string text = "the quick brown fox jumps over the lazy dog";
  for (size_t split = 0; split <= text.size(); ++split) {
    SipHasher13 h(1, 2);
    h.write(text.data(), split);
    h.write(text.data() + split, text.size() - split);
    EXPECT_EQ(h.finish(), siphash13(HashKeys{1, 2}, text.data(), text.size()));
  }
}

// Integers are fed as little-endian bytes whether or not earlier writes left a partial word.
TEST(SipHash13, IntegerWritesEqualTheirLittleEndianBytes) {
  const uint64_t v = 0x0123456789ABCDEFULL;
  const unsigned char le[8] = {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};
  for (size_t lead = 0; lead < 9; ++lead) {
    SipHasher13 a(3, 4), b(3, 4);
    for (size_t i = 0; i < lead; ++i) a.write_u8(static_cast<uint8_t>(i)), b.write_u8(static_cast<uint8_t>(i));
    a.write_u64(v);
    a.write_u32(0xA1B2C3D4u);
    b.write(le, 8);
    const unsigned char le32[4] = {0xD4, 0xC3, 0xB2, 0xA1};
    b.write(le32, 4);
    EXPECT_EQ(a.finish(), b.finish()) << lead;
  }
}
