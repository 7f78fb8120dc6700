#include <gtest/gtest.h>

#include <map>
#include <memory>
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
