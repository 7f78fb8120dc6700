// The flat intern table: lookups by hash and a caller's test, insertion, and removal that keeps
// every other entry findable (runs that wrap around the end, entries sharing one hash).
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "vm/intern_table.h"

namespace varneth::vm {
namespace {

TEST(InternTable, MatchesAReferenceThroughInsertsAndRemovals) {
  InternTable t;
  std::map<uint32_t, uint64_t> live;  // slot of the key -> its hash
  std::mt19937_64 rng(7);
  // Few distinct hashes, many of them near the end of the table, so runs collide and wrap.
  auto some_hash = [&] { return (rng() % 3 == 0) ? (rng() % 8) : (rng() % 40) * 0x9E3779B97F4A7C15ULL - 1; };
  auto key_of = [](uint32_t slot) { return HeapKey{slot, 1}; };
  auto present = [&](uint32_t slot, uint64_t h) {
    return t.find(h, [&](HeapKey k) { return k == key_of(slot); }).found.has_value();
  };
  uint32_t next = 1;
  for (int step = 0; step < 20000; ++step) {
    if (live.empty() || rng() % 3 != 0) {
      uint64_t h = some_hash();
      auto probe = t.find(h, [](HeapKey) { return false; });
      EXPECT_FALSE(probe.found);
      t.insert(h, key_of(next), probe.slot);
      live[next++] = h;
    } else {
      auto it = live.begin();
      std::advance(it, static_cast<long>(rng() % live.size()));
      EXPECT_TRUE(t.erase(it->second, key_of(it->first)));
      EXPECT_FALSE(t.erase(it->second, key_of(it->first)));
      live.erase(it);
    }
    if (step % 997 == 0) {
      for (const auto& [slot, h] : live) ASSERT_TRUE(present(slot, h)) << step;
    }
  }
  EXPECT_EQ(t.size(), live.size());
  for (const auto& [slot, h] : live) EXPECT_TRUE(present(slot, h));
  size_t seen = 0;
  t.for_each([&](uint64_t h, HeapKey k) {
    ++seen;
    EXPECT_EQ(live.at(k.slot), h);
  });
  EXPECT_EQ(seen, live.size());
}

// Removing many entries in one pass: the rest stay findable (clustered hashes, runs wrapping the
// end), and a table left mostly empty shrinks.
TEST(InternTable, ErasingManyInOnePassKeepsTheRestFindable) {
  for (uint64_t seed : {1, 2, 3}) {
    InternTable t;
    std::map<uint32_t, uint64_t> live, all;
    std::mt19937_64 rng(seed);
    auto some_hash = [&] { return (rng() % 3 == 0) ? (rng() % 8) : (rng() % 40) * 0x9E3779B97F4A7C15ULL - 1; };
    for (uint32_t slot = 1; slot <= 3000; ++slot) {
      uint64_t h = some_hash();
      t.insert(h, HeapKey{slot, 1});
      live[slot] = h;
    }
    all = live;
    const size_t before = t.capacity();
    for (int round = 0; round < 2; ++round) {
      // First about half die, then all but about one in twenty of the rest.
      std::map<uint32_t, bool> dies;
      for (const auto& [slot, h] : live) dies[slot] = round == 0 ? rng() % 2 == 0 : rng() % 20 != 0;
      t.erase_if([&](HeapKey k) { return dies.at(k.slot); });
      for (const auto& [slot, d] : dies)
        if (d) live.erase(slot);
      ASSERT_EQ(t.size(), live.size());
      for (const auto& [slot, h] : live)
        ASSERT_TRUE(t.find(h, [&, s = slot](HeapKey k) { return k.slot == s; }).found) << seed << " " << round;
      for (const auto& [slot, d] : dies)
        if (d) {
          ASSERT_FALSE(t.find(all.at(slot), [&, s = slot](HeapKey k) { return k.slot == s; }).found);
        }
    }
    EXPECT_LT(t.capacity(), before);
    EXPECT_GE(t.capacity(), t.size() * 4 / 3);
  }
}

// A text's head depends on its bytes alone (not on what lies past its end), and of two texts of one
// length that differ in one byte, the heads differ exactly when that byte is among the first 15
// or the texts are short enough to be kept whole; a text one byte shorter has another head, unless
// both are longer than 15 bytes.
TEST(InternTable, TextHeadsTellEveryByteOfShortTextsApart) {
  for (size_t n = 0; n <= 18; ++n) {
    SCOPED_TRACE(n);
    std::string buffer(n + 8, 'z');
    for (size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>('a' + i);
    const std::string text = buffer.substr(0, n);
    const TextHead head = TextHead::of(text);
    buffer.replace(n, 8, "\x01\x02\x03\x04\x05\x06\x07\x08");
    EXPECT_EQ(TextHead::of(std::string_view(buffer.data(), n)), head);
    EXPECT_EQ(head.whole(), n <= 15);
    if (n > 0 && n <= 16) {
      EXPECT_NE(TextHead::of(text.substr(0, n - 1)), head);
    }
    for (size_t i = 0; i < n; ++i) {
      std::string other = text;
      other[i] = '\xFF';
      EXPECT_EQ(TextHead::of(other) != head, n <= 15 || i < 15) << i;
    }
  }
}

}  // namespace
}  // namespace varneth::vm

namespace varneth::vm {
namespace {

// Texts under one hash are told apart by the text kept in the entry, whole up to 15 bytes (a trailing
// NUL or the length counts); longer texts sharing their first 15 bytes are left to the caller's test.
TEST(InternTable, StringEntriesKeepShortTextsWhole) {
  const std::string p = "abcdefghijklmno";
  const std::vector<std::string> texts = {"", std::string(1, '\0'), "a", std::string("a\0", 2), p.substr(0, 14), p,
                                          p + "x", p + "y", p + std::string(1, '\0'), p + "xyz"};
  StringTable t;
  const uint64_t h = 42;
  for (uint32_t i = 0; i < texts.size(); ++i) t.insert(h, HeapKey{i + 1, 1}, SIZE_MAX, TextHead::of(texts[i]));
  for (uint32_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    const TextHead head = TextHead::of(texts[i]);
    EXPECT_EQ(head.whole(), texts[i].size() <= 15);
    size_t asked = 0;
    auto found = t.find(h, head, [&](HeapKey k) {
      ++asked;
      return head.whole() || texts[k.slot - 1] == texts[i];
    }).found;
    ASSERT_TRUE(found);
    EXPECT_EQ(found->slot, i + 1);
    // Only entries whose kept text agrees are offered to the caller.
    if (head.whole()) {
      EXPECT_EQ(asked, 1u);
    }
  }
}

}  // namespace
}  // namespace varneth::vm
