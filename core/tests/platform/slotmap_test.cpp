#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <algorithm>
#include <new>
#include <random>
#include <vector>

#include "platform/slotmap.h"

using varneth::platform::SlotKey;
using varneth::platform::SlotMap;

namespace {

// Random inserts and removals against std::map; every key ever handed out is kept, and a removed
// key must never find anything again, even once its slot has been reused.
template <class Map>
void run_against_oracle(Map& map, uint64_t seed, int steps) {
  std::mt19937_64 rng(seed);
  std::map<uint64_t, int> live;  // (slot << 32 | version) -> value
  std::vector<SlotKey> stale;
  auto pack = [](SlotKey k) { return uint64_t(k.slot) << 32 | k.version; };
  for (int step = 0; step < steps; ++step) {
    if (live.empty() || rng() % 2) {
      SlotKey k = map.insert(std::make_unique<int>(step));
      ASSERT_NE(k.slot, 0u);
      ASSERT_NE(k.version, 0u);
      ASSERT_FALSE(k.is_null());
      ASSERT_TRUE(live.emplace(pack(k), step).second) << "key handed out twice";
    } else {
      auto it = std::next(live.begin(), static_cast<long>(rng() % live.size()));
      SlotKey k{static_cast<uint32_t>(it->first >> 32), static_cast<uint32_t>(it->first)};
      auto out = map.remove(k);
      ASSERT_TRUE(out.has_value());
      ASSERT_EQ(**out, it->second);
      ASSERT_FALSE(map.remove(k).has_value());
      live.erase(it);
      stale.push_back(k);
    }
    ASSERT_EQ(map.size(), live.size());
  }
  for (SlotKey k : stale) ASSERT_EQ(map.get(k), nullptr);
  for (auto& [packed, v] : live) ASSERT_EQ(*map.get(SlotKey{uint32_t(packed >> 32), uint32_t(packed)})->get(), v);
  // Iteration visits exactly the live entries, in ascending slot order.
  uint32_t last = 0;
  size_t seen = 0;
  map.for_each([&](SlotKey k, const std::unique_ptr<int>& v) {
    EXPECT_GT(k.slot, last);
    last = k.slot;
    EXPECT_EQ(live.at(uint64_t(k.slot) << 32 | k.version), *v);
    ++seen;
  });
  EXPECT_EQ(seen, live.size());
}

}  // namespace

TEST(SlotMap, MatchesOracleAndStaleKeysNeverFindAnything) {
  SlotMap<std::unique_ptr<int>> map;
  run_against_oracle(map, 1, 20000);
  EXPECT_EQ(map.get(SlotKey{}), nullptr);
  EXPECT_EQ(map.get(SlotKey{1, 0}), nullptr);
  EXPECT_EQ(map.get(SlotKey{999999, 1}), nullptr);
}

// With only four versions per slot, slots run out of versions all the time: a worn-out slot is
// retired, so an old key can never match a new occupant.
TEST(SlotMap, SlotsWhoseVersionsRunOutAreRetired) {
  SlotMap<std::unique_ptr<int>, 7> map;
  run_against_oracle(map, 2, 20000);

  SlotMap<int, 7> one;
  std::vector<SlotKey> keys;
  for (int i = 0; i < 4; ++i) {
    keys.push_back(one.insert(i));
    one.remove(keys.back());
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(keys[i].slot, 1u);
  EXPECT_EQ(keys.back().version, 7u);
  SlotKey fresh = one.insert(9);
  EXPECT_EQ(fresh.slot, 2u);
  for (SlotKey k : keys) EXPECT_EQ(one.get(k), nullptr);
}

namespace {
// A value whose construction fails, as when memory runs out while it is built.
struct Fragile {
  explicit Fragile(bool fail) {
    if (fail) throw std::bad_alloc();
  }
};
}  // namespace

TEST(SlotMap, AFailedInsertLeavesTheMapAsItWas) {
  SlotMap<Fragile> map;
  SlotKey a = map.emplace(false);
  SlotKey b = map.emplace(false);
  map.erase(a);
  auto count = [&] {
    size_t n = 0;
    map.for_each([&](SlotKey, Fragile&) { ++n; });
    return n;
  };
  // With a free slot to reuse: the slot stays free.
  EXPECT_THROW(map.emplace(true), std::bad_alloc);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(count(), 1u);
  SlotKey c = map.emplace(false);
  EXPECT_EQ(c.slot, a.slot);
  // With none: no slot is added.
  EXPECT_THROW(map.emplace(true), std::bad_alloc);
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(count(), 2u);
  SlotKey d = map.emplace(false);
  EXPECT_EQ(d.slot, 3u);
  EXPECT_NE(map.get(b), nullptr);
  EXPECT_NE(map.get(c), nullptr);
  EXPECT_NE(map.get(d), nullptr);
}

// A collector's pass: unmarked values go (each seen once, in slot order), marked ones stay and lose
// their mark; new values take the lowest free slots.
TEST(SlotMap, SweepRemovesTheUnmarkedAndFreeSlotsAreReusedFromTheBottom) {
  SlotMap<int> map;
  std::vector<SlotKey> keys;
  for (int i = 0; i < 3000; ++i) keys.push_back(map.insert(i));
  for (int i = 0; i < 3000; i += 3) EXPECT_TRUE(map.mark(keys[i]));
  EXPECT_FALSE(map.mark(keys[0]));  // marked already
  EXPECT_EQ(map.unmarked(), 2000u);
  std::vector<int> dead;
  map.sweep([&](SlotKey k, int& v) {
    EXPECT_EQ(k, keys[v]);
    dead.push_back(v);
  });
  ASSERT_EQ(dead.size(), 2000u);
  EXPECT_TRUE(std::is_sorted(dead.begin(), dead.end()));
  EXPECT_EQ(map.size(), 1000u);
  for (int i = 0; i < 3000; ++i) EXPECT_EQ(map.get(keys[i]) != nullptr, i % 3 == 0) << i;
  // Marks were cleared: a sweep now removes everything.
  EXPECT_EQ(map.unmarked(), 1000u);
  EXPECT_EQ(map.insert(7).slot, keys[1].slot);
  EXPECT_EQ(map.insert(8).slot, keys[2].slot);
  EXPECT_EQ(map.insert(9).slot, keys[4].slot);
}

// Wholly free chunks at the top are given back; a chunk made again never matches an old key.
TEST(SlotMap, FreeChunksAtTheTopAreGivenBackAndOldKeysStayStale) {
  SlotMap<int> map;
  SlotKey low = map.insert(-1);
  std::vector<SlotKey> keys;
  for (int round = 0; round < 3; ++round) {  // several versions per slot
    for (int i = 0; i < 40000; ++i) keys.push_back(map.insert(i));
    if (round < 2)
      for (size_t i = keys.size() - 40000; i < keys.size(); ++i) map.erase(keys[i]);
  }
  const uint32_t full = map.capacity();
  for (size_t i = 0; i < keys.size(); ++i) map.mark(keys[i]);
  map.mark(low);
  map.sweep([](SlotKey, int&) {});
  map.shrink();
  EXPECT_EQ(map.capacity(), full);  // all still live
  map.mark(low);
  map.sweep([](SlotKey, int&) {});
  map.shrink();
  EXPECT_LT(map.capacity(), full / 2);
  EXPECT_NE(map.get(low), nullptr);
  for (int i = 0; i < 60000; ++i) map.insert(i);
  for (SlotKey k : keys) ASSERT_EQ(map.get(k), nullptr);
  EXPECT_EQ(map.size(), 60001u);
}
