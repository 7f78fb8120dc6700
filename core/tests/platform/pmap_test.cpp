#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/pmap.h"
#include "tests/platform/counted_item.h"
#include "tests/platform/int_hash.h"

using varneth::platform::HashKeys;
using varneth::platform::PMap;
using varneth::platform::PSet;

namespace {

using GoodHash = IntHash<int>;
constexpr int kFlatMax = static_cast<int>(varneth::platform::champ_detail::kFlatMax);
// Only four distinct hashes: almost every key sits in a full 64-bit collision.
struct CollidingHash {
  static uint64_t hash(const int& k, const HashKeys&) { return 0x9E3779B97F4A7C15ULL * static_cast<uint64_t>(k & 3); }
  static bool equal(const int& a, const int& b) { return a == b; }
};
// Hashes that share long prefixes, so paths run deep before keys part.
struct DeepHash {
  static uint64_t hash(const int& k, const HashKeys&) { return static_cast<uint64_t>(k) << 50; }
  static bool equal(const int& a, const int& b) { return a == b; }
};

// Small maps tag keys by a function of their own, here two tags for every key: a flat node sorts and
// finds its keys by them, a trie by the hashes.
struct TwoTagHash : GoodHash {
  static uint64_t flat_tag(const int& k, const HashKeys&) { return static_cast<uint64_t>(k & 1) * 0x7F; }
};

template <class Traits>
class PMapProperty : public ::testing::Test {};
using Hashers = ::testing::Types<GoodHash, CollidingHash, DeepHash, TwoTagHash>;
TYPED_TEST_SUITE(PMapProperty, Hashers);

using Model = std::unordered_map<int, int>;

template <class Map>
void expect_same(const Map& m, const Model& model, int keyspace) {
  ASSERT_EQ(m.size(), model.size());
  std::set<int> seen;
  for (const auto& e : m) {
    auto it = model.find(e.first);
    ASSERT_NE(it, model.end()) << "stray key " << e.first;
    ASSERT_EQ(e.second.v, it->second);
    ASSERT_TRUE(seen.insert(e.first).second) << "key twice " << e.first;
  }
  ASSERT_EQ(seen.size(), model.size());
  for (int k = -2; k < keyspace + 2; ++k) {
    auto it = model.find(k);
    const Item* got = m.find(k);
    if (it == model.end()) {
      ASSERT_EQ(got, nullptr) << k;
    } else {
      ASSERT_NE(got, nullptr) << k;
      ASSERT_EQ(got->v, it->second);
    }
  }
}

}  // namespace

// Random insert/replace/remove sequences over a pool of versions, persistent, through builders and
// in place on a copy of a version, each checked against std::unordered_map; every version must keep
// its contents to the end. The small key space keeps maps going back and forth across the size
// where a flat node becomes a trie.
TYPED_TEST(PMapProperty, RandomOperationsMatchUnorderedMapAndOldVersionsStayIntact) {
  using Map = PMap<int, Item, TypeParam>;
  long live_before = Item::live;
  for (const int keyspace : {kFlatMax + 4, 600}) {
    SCOPED_TRACE(keyspace);
    std::mt19937_64 rng(99);
    std::vector<Map> versions{Map()};
    std::vector<Model> models{Model()};
    for (int step = 0; step < 1500; ++step) {
      size_t pick = rng() % versions.size();
      Map m = versions[pick];
      Model model = models[pick];
      const int ops = 1 + static_cast<int>(rng() % 40);
      if (rng() % 3 == 0) {
        typename Map::Builder b(m);
        for (int i = 0; i < ops; ++i) {
          int k = static_cast<int>(rng() % keyspace);
          if (rng() % 3) {
            b.insert(k, Item(step));
            model.insert_or_assign(k, step);
          } else {
            b.remove(k);
            model.erase(k);
          }
          ASSERT_EQ(b.size(), model.size());
        }
        m = b.finish();
      } else if (rng() % 3 == 0) {
        // In place on a copy that shares its nodes with the version it came from.
        for (int i = 0; i < ops; ++i) {
          int k = static_cast<int>(rng() % keyspace);
          if (rng() % 3) {
            m.insert_in_place(k, Item(step));
            model.insert_or_assign(k, step);
          } else {
            m.remove_in_place(k);
            model.erase(k);
          }
          ASSERT_EQ(m.size(), model.size());
        }
      } else {
        for (int i = 0; i < ops; ++i) {
          int k = static_cast<int>(rng() % keyspace);
          if (rng() % 3) {
            m = m.insert(k, Item(step));
            model.insert_or_assign(k, step);
          } else {
            m = m.remove(k);
            model.erase(k);
          }
        }
      }
      expect_same(m, model, keyspace);
      versions.push_back(std::move(m));
      models.push_back(std::move(model));
      if (versions.size() > 40) {
        size_t drop = rng() % versions.size();
        versions.erase(versions.begin() + static_cast<long>(drop));
        models.erase(models.begin() + static_cast<long>(drop));
      }
    }
    for (size_t i = 0; i < versions.size(); ++i) expect_same(versions[i], models[i], keyspace);
    // Emptying a map entry by entry leaves nothing behind.
    Map m = versions.back();
    for (int k = 0; k < keyspace; ++k) m = m.remove(k);
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.begin(), m.end());
  }
  EXPECT_EQ(Item::live, live_before);
}

// A value replaced in place, at any depth and in a collision node, is seen by the next scan of what
// is fresh (a collector's young scan), while a copy taken before the edit keeps the old value.
TYPED_TEST(PMapProperty, ValuesReplacedInPlaceAreSeenByTheNextFreshScan) {
  using Map = PMap<int, int, TypeParam>;
  typename Map::Builder b;
  for (int k = 0; k < 3000; ++k) b.insert(k, 0);
  Map m = b.finish();
  std::set<int> seen;
  auto scan = [&](const typename Map::Entry* es, size_t n) {
    unsigned found = 0;
    for (size_t i = 0; i < n; ++i)
      if (es[i].second == 2) {
        seen.insert(es[i].first);
        found = varneth::platform::kScanDirty | varneth::platform::kScanYoung;
      }
    return found;
  };
  m.scan_clean(scan);
  std::set<int> young;
  for (const std::vector<int>& keys : {std::vector<int>{5}, std::vector<int>{0, 1234, 2999, 77}}) {
    const Map before = keys.size() > 1 ? m : Map();
    for (int k : keys) {
      m.insert_in_place(k, 2);
      young.insert(k);
    }
    seen.clear();
    m.scan_clean(scan, true);
    EXPECT_EQ(seen, young);
    for (int k : keys) {
      ASSERT_NE(m.find(k), nullptr);
      EXPECT_EQ(*m.find(k), 2);
      if (!before.empty()) {
        EXPECT_EQ(*before.find(k), 0) << k;
      }
    }
    EXPECT_EQ(m.size(), 3000u);
  }
}

// Keys added in place to a large map (most go into the room that nodes grown in place keep) are
// seen by the next scan of what is fresh and found by lookups; a copy taken before each round keeps
// its own keys and count.
TYPED_TEST(PMapProperty, KeysAddedInPlaceAreSeenByTheNextFreshScan) {
  using Map = PMap<int, int, TypeParam>;
  Map m;
  for (int k = 0; k < 3000; k += 3) m.insert_in_place(k, 0);
  int wanted = 0;
  std::set<int> seen;
  auto scan = [&](const typename Map::Entry* es, size_t n) {
    unsigned found = 0;
    for (size_t i = 0; i < n; ++i)
      if (es[i].second == wanted) {
        seen.insert(es[i].first);
        found = varneth::platform::kScanDirty | varneth::platform::kScanYoung;
      }
    return found;
  };
  m.scan_clean(scan);
  for (int round = 1; round <= 4; ++round) {
    const Map before = m;
    std::set<int> added;
    for (int k = 3000 * round; k < 3000 * round + 1500; k += 1 + round) {
      m.insert_in_place(k, round);
      added.insert(k);
    }
    wanted = round;
    seen.clear();
    m.scan_clean(scan, true);
    EXPECT_EQ(seen, added) << round;
    EXPECT_EQ(m.size(), before.size() + added.size());
    for (int k : added) {
      ASSERT_NE(m.find(k), nullptr) << k;
      EXPECT_EQ(*m.find(k), round);
      EXPECT_EQ(before.find(k), nullptr) << k;
    }
  }
}

// Counting by upserts in place gives what finding and inserting give, at every size and under every
// hash; copies taken on the way keep their counts, and a value changed in one walk is seen by the
// next scan of what is fresh.
TYPED_TEST(PMapProperty, UpsertsCountAsFindAndInsertDo) {
  using Map = PMap<int, int, TypeParam>;
  std::mt19937 rng(11);
  Map m, copy_small, copy_large;
  std::unordered_map<int, int> model, model_small, model_large;
  for (int step = 0; step < 4000; ++step) {
    const int k = static_cast<int>(rng() % 700);
    m.upsert_in_place(k, [](const int* n) { return n ? *n + 1 : 1; });
    ++model[k];
    if (step == 8) copy_small = m, model_small = model;
    if (step == 2000) copy_large = m, model_large = model;
  }
  for (const auto& [map, want] : {std::pair<const Map*, const std::unordered_map<int, int>*>{&m, &model},
                                  {&copy_small, &model_small},
                                  {&copy_large, &model_large}}) {
    ASSERT_EQ(map->size(), want->size());
    for (const auto& [k, n] : *want) {
      ASSERT_NE(map->find(k), nullptr) << k;
      EXPECT_EQ(*map->find(k), n) << k;
    }
  }
  std::set<int> seen;
  auto scan = [&](const typename Map::Entry* es, size_t n) {
    unsigned found = 0;
    for (size_t i = 0; i < n; ++i)
      if (es[i].second < 0) {
        seen.insert(es[i].first);
        found = varneth::platform::kScanDirty | varneth::platform::kScanYoung;
      }
    return found;
  };
  m.scan_clean(scan);
  const int k = model_large.begin()->first;
  m.upsert_in_place(k, [](const int* n) { return n ? -*n : 0; });
  seen.clear();
  m.scan_clean(scan, true);
  EXPECT_EQ(seen, std::set<int>{k});
  EXPECT_EQ(*m.find(k), -model[k]);
  EXPECT_EQ(*copy_large.find(k), model_large[k]);
}

// Maps built in one pass from entry lists with repeated keys (the last value wins) hold what
// inserting the entries in order holds, iterate alike, and stay whole under later edits.
TYPED_TEST(PMapProperty, OnePassBuildMatchesInsertingInOrder) {
  using Map = PMap<int, Item, TypeParam>;
  long live_before = Item::live;
  {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 60; ++round) {
      const int keyspace = 1 + static_cast<int>(rng() % 700);
      const size_t n = rng() % 900;
      std::vector<typename Map::Entry> entries;
      Model model;
      for (size_t i = 0; i < n; ++i) {
        int k = static_cast<int>(rng() % keyspace);
        entries.emplace_back(k, Item(static_cast<int>(i)));
        model.insert_or_assign(k, static_cast<int>(i));
      }
      auto copy = entries;
      Map built = Map::from_entries(entries);
      expect_same(built, model, keyspace);
      typename Map::Builder b(built.hash_keys());
      for (auto& [k, v] : copy) b.insert(k, v);
      Map inserted = b.finish();
      auto a = built.begin();
      for (auto it = inserted.begin(); it != inserted.end(); ++it, ++a) ASSERT_EQ(a->first, it->first);
      for (int k = 0; k < keyspace; k += 2) {
        built = built.remove(k);
        model.erase(k);
      }
      built = built.insert(keyspace, Item(-1));
      model.insert_or_assign(keyspace, -1);
      expect_same(built, model, keyspace + 1);
    }
  }
  EXPECT_EQ(Item::live, live_before);
}

// insert_all makes what a chain of inserts makes (entries, order, size), whether the keys are present,
// new, repeated in the batch or push a flat map past its limit, and leaves the map it started from.
TYPED_TEST(PMapProperty, InsertAllMatchesInsertingInOrder) {
  using Map = PMap<int, int, TypeParam>;
  using Entries = std::vector<std::pair<int, int>>;
  auto entries_of = [](const Map& m) { return Entries(m.begin(), m.end()); };
  std::mt19937_64 rng(11);
  for (int round = 0; round < 3000; ++round) {
    Map start;
    for (size_t i = 0, n = rng() % (kFlatMax + 3); i < n; ++i)
      start = start.insert(static_cast<int>(rng() % (kFlatMax + 6)), round);
    const Entries before = entries_of(start);
    Entries batch(rng() % (kFlatMax + 2));
    for (auto& [k, v] : batch) {
      k = static_cast<int>(rng() % (kFlatMax + 8));
      v = static_cast<int>(rng() % 1000);
    }
    Map expected = start;
    for (const auto& [k, v] : batch) expected = expected.insert(k, v);
    Entries given = batch;
    const Map got = start.insert_all(given.data(), given.size());
    ASSERT_EQ(got.size(), expected.size());
    ASSERT_EQ(entries_of(got), entries_of(expected)) << round;
    for (const auto& [k, v] : batch) ASSERT_EQ(*got.find(k), *expected.find(k));
    ASSERT_EQ(entries_of(start), before);
  }
}

// replace_present makes what a chain of inserts makes when the map is small and holds every key
// given (repeated keys included, the last value winning), and nothing when a key is absent or the
// map is a trie; the map it started from stays as it was.
TYPED_TEST(PMapProperty, ReplacePresentMatchesInsertingInOrder) {
  using Map = PMap<int, int, TypeParam>;
  using Entries = std::vector<std::pair<int, int>>;
  auto entries_of = [](const Map& m) { return Entries(m.begin(), m.end()); };
  std::mt19937_64 rng(17);
  int made = 0;
  for (int round = 0; round < 3000; ++round) {
    Map start;
    for (size_t i = 0, n = rng() % (kFlatMax + 4); i < n; ++i)
      start = start.insert(static_cast<int>(rng() % (kFlatMax + 6)), round);
    const Entries before = entries_of(start);
    std::vector<int> kv(2 * (rng() % (kFlatMax + 1)));
    for (size_t i = 0; i < kv.size(); i += 2) {
      kv[i] = static_cast<int>(rng() % (kFlatMax + 6));
      kv[i + 1] = static_cast<int>(rng() % 1000);
    }
    bool all_present = start.flat() && !start.empty();
    Map expected = start;
    for (size_t i = 0; i < kv.size(); i += 2) {
      all_present = all_present && start.contains(kv[i]);
      expected = expected.insert(kv[i], kv[i + 1]);
    }
    const std::optional<Map> got = start.replace_present(kv.data(), kv.size() / 2);
    ASSERT_EQ(got.has_value(), all_present) << round;
    if (got) {
      ++made;
      ASSERT_EQ(got->size(), expected.size());
      ASSERT_EQ(entries_of(*got), entries_of(expected)) << round;
      ASSERT_EQ(got->key_marks(), expected.key_marks());
    }
    ASSERT_EQ(entries_of(start), before);
  }
  EXPECT_GT(made, 100);  // the rounds reach the case
}

TEST(PMap, ReplacingKeepsTheStoredKeyAndIterationOrderIsStable) {
  // Keys that compare equal ignoring case, so the stored spelling is observable.
  struct NoCase {
    static uint64_t hash(const std::string& s, const HashKeys&) {
      uint64_t h = 0;
      for (char c : s) h = h * 31 + static_cast<uint64_t>(std::tolower(static_cast<unsigned char>(c)));
      return h;
    }
    static bool equal(const std::string& a, const std::string& b) {
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
             });
    }
  };
  PMap<std::string, int, NoCase> m;
  m = m.insert("Key", 1).insert("KEY", 2);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(*m.find("key"), 2);
  EXPECT_EQ(m.find_entry("key")->first, "Key");

  PMap<int, int, GoodHash> big;
  for (int i = 0; i < 5000; ++i) big = big.insert(i, -i);
  std::vector<int> keys, keys_again;
  for (const auto& [k, v] : big) {
    keys.push_back(k);
    EXPECT_EQ(v, -k);
  }
  for (const auto& e : big) keys_again.push_back(e.first);
  EXPECT_EQ(keys, keys_again);
  EXPECT_EQ(keys.size(), 5000u);
}

TEST(PMap, BuilderFromAMapLeavesTheMapAlone) {
  PMap<int, int, GoodHash>::Builder first;
  for (int i = 0; i < 3000; ++i) first.insert(i, i);
  auto base = first.finish();
  EXPECT_EQ(first.size(), 0u);
  PMap<int, int, GoodHash>::Builder b(base);
  for (int i = 0; i < 3000; i += 2) b.remove(i);
  for (int i = 0; i < 3000; i += 3) b.insert(i, -1);
  auto edited = b.finish();
  EXPECT_EQ(base.size(), 3000u);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(*base.find(i), i);
  for (int i = 0; i < 3000; ++i) {
    const int* v = edited.find(i);
    if (i % 3 == 0)
      ASSERT_EQ(*v, -1);
    else if (i % 2 == 0)
      ASSERT_EQ(v, nullptr);
    else
      ASSERT_EQ(*v, i);
  }
  EXPECT_EQ(edited.hash_keys(), base.hash_keys());
}

TEST(PMap, MapsGetTheirOwnHashKeys) {
  PMap<int, int, GoodHash> a, b;
  EXPECT_NE(a.hash_keys(), b.hash_keys());
  EXPECT_EQ(a.insert(1, 1).hash_keys(), a.hash_keys());
}

// A hasher that disagrees with equality (here: a fresh hash on every call) may lose keys, but the
// map must stay memory-safe and its size must match what iteration yields.
TEST(PMap, HashThatDisagreesWithEqualityIsSafe) {
  struct Fickle {
    static uint64_t hash(const int&, const HashKeys&) {
      static uint64_t n = 0;
      return varneth::platform::fast_hash_u64(++n) & 0xF00000000000003FULL;
    }
    static bool equal(const int& a, const int& b) { return a == b; }
  };
  std::mt19937_64 rng(3);
  PMap<int, Item, Fickle> m;
  PMap<int, Item, Fickle>::Builder b;
  for (int i = 0; i < 20000; ++i) {
    int k = static_cast<int>(rng() % 300);
    if (rng() % 3) {
      m = m.insert(k, Item(i));
      b.insert(k, Item(i));
    } else {
      m = m.remove(k);
      b.remove(k);
    }
  }
  size_t n = 0;
  for (const auto& e : m) n += e.first >= 0;
  EXPECT_EQ(n, m.size());
  auto built = b.finish();
  n = 0;
  for (const auto& e : built) n += e.first >= 0;
  EXPECT_EQ(n, built.size());
}

TYPED_TEST(PMapProperty, SetMatchesUnorderedSet) {
  using Set = PSet<int, TypeParam>;
  std::mt19937_64 rng(5);
  Set s;
  std::unordered_set<int> model;
  std::vector<std::pair<Set, std::unordered_set<int>>> history;
  for (int step = 0; step < 4000; ++step) {
    int k = static_cast<int>(rng() % 500);
    if (rng() % 3) {
      Set t = s.insert(k);
      EXPECT_EQ(t.size(), s.size() + !model.count(k));
      s = t;
      model.insert(k);
    } else {
      s = s.remove(k);
      model.erase(k);
    }
    if (step % 400 == 0) history.emplace_back(s, model);
  }
  typename Set::Builder b(s);
  for (int k = 0; k < 500; k += 7) b.insert(k), b.remove(k + 1);
  Set built = b.finish();
  for (int k = 0; k < 500; k += 7) model.insert(k), model.erase(k + 1);
  history.emplace_back(built, model);
  for (const auto& [set, m] : history) {
    ASSERT_EQ(set.size(), m.size());
    size_t n = 0;
    for (int k : set) n += m.count(k);
    ASSERT_EQ(n, m.size());
    for (int k = 0; k < 500; ++k) ASSERT_EQ(set.contains(k), m.count(k) == 1) << k;
  }
}

// A scan skips subtrees found clean before; a builder editing nodes in place makes them dirty again.
TEST(PMap, ScanSkipsCleanSubtreesUntilEditedInPlace) {
  using M = PMap<int, int, GoodHash>;
  M::Builder b;
  for (int i = 0; i < 5000; ++i) b.insert(i, 0);
  M m = b.finish();
  int marked = 0;
  auto scan = [&](const M::Entry* es, size_t n) {
    bool dirty = false;
    for (size_t i = 0; i < n; ++i)
      if (es[i].second) ++marked, dirty = true;
    return dirty;
  };
  EXPECT_EQ(m.scan_clean(scan), 5000u);
  EXPECT_EQ(m.scan_clean(scan), 0u);
  M shared = m;
  M::Builder e(std::move(m));  // shares its nodes with `shared`: edits copy the path
  e.insert(17, 1);
  M edited = e.finish();
  M::Builder own(std::move(edited));  // the only owner: edits are in place
  own.insert(4000, 2);
  own.insert(6000, 3);
  own.remove(9);
  M done = own.finish();
  done.scan_clean(scan);
  EXPECT_EQ(marked, 3);
  marked = 0;
  done.scan_clean(scan);
  EXPECT_EQ(marked, 3);
  EXPECT_EQ(shared.scan_clean(scan), 0u);
  EXPECT_EQ(marked, 3);
}

namespace {
// Each key marks the bit of its remainder by 8.
struct MarkedHash {
  static uint64_t hash(const int& k, const HashKeys& keys) { return IntHash<int>::hash(k, keys); }
  static bool equal(const int& a, const int& b) { return a == b; }
  static uint32_t mark(const int& k) { return 1u << (k % 8); }
};
}  // namespace

// A map's key marks cover every key added by any path (a removal leaves them), and travel with copies.
TEST(PMap, KeyMarksCoverEveryKeyAdded) {
  using Map = PMap<int, int, MarkedHash>;
  std::vector<std::pair<int, int>> entries{{8, 0}, {17, 0}};
  Map built = Map::from_entries(entries);
  EXPECT_EQ(built.key_marks(), 0b11u);
  Map grown = built.insert(2, 0).remove(2);
  EXPECT_EQ(grown.key_marks(), 0b111u);
  EXPECT_EQ(built.key_marks(), 0b11u);
  Map::Builder b(grown);
  b.insert(3, 0);
  Map finished = b.finish();
  EXPECT_EQ(finished.key_marks(), 0b1111u);
  b.insert(4, 0);
  EXPECT_EQ(b.finish().key_marks(), 0b10000u);
  finished.insert_in_place(5, 0);
  EXPECT_EQ(finished.key_marks(), 0b101111u);
  std::pair<int, int> batch[] = {{8, 1}, {6, 0}, {14, 0}};
  EXPECT_EQ(built.insert_all(batch, 3).key_marks(), 0b1000011u);
  PSet<int, MarkedHash> s;
  EXPECT_EQ(s.insert(6).insert(7).key_marks(), 0b11000000u);
  EXPECT_EQ(s.key_marks(), 0u);
}

namespace {
// A poll that answers false from its `stop`th step on, adding up the units it is told of.
struct StopAt {
  size_t stop;
  size_t steps = 0, units = 0;
  bool step(size_t n) {
    units += n;
    return ++steps < stop;
  }
};

// n entries of keys below n / 2 (so equal keys merge) as a build takes them.
template <class Map>
std::vector<typename Map::Entry> repeated_keys(int n) {
  std::vector<typename Map::Entry> entries;
  for (int i = 0; i < n; ++i) entries.emplace_back((i * 7919) % (n / 2), Item(i));
  return entries;
}

// A polled bulk build tells its poll of at least one unit per entry and level, builds what the
// unpolled one builds, and stops wherever the poll answers false, giving back every entry it held:
// in the hashing, at the root, deep in the trie, at its last step. The builds share their hash
// keys, so each takes the steps of the first.
template <class Traits>
void expect_build_stops_at_every_step(int n) {
  using Map = PMap<int, Item, Traits>;
  const long live_before = Item::live;
  const HashKeys keys{0x1234, 0x5678};
  {
    auto entries = repeated_keys<Map>(n);
    StopAt never{SIZE_MAX};
    std::optional<Map> polled = Map::from_entries(entries, never, keys);
    entries = repeated_keys<Map>(n);
    Map plain = Map::from_entries(entries);
    ASSERT_TRUE(polled);
    ASSERT_EQ(polled->size(), plain.size());
    for (const auto& [k, v] : plain) EXPECT_EQ(polled->find(k)->v, v.v);
    EXPECT_GE(never.units, 2 * static_cast<size_t>(n));
    for (size_t stop : {size_t{1}, size_t{2}, never.steps / 3, never.steps / 2, never.steps - 1, never.steps}) {
      entries = repeated_keys<Map>(n);
      StopAt poll{stop};
      EXPECT_FALSE(Map::from_entries(entries, poll, keys)) << stop;
      EXPECT_EQ(poll.steps, stop);
    }
  }
  EXPECT_EQ(Item::live, live_before);
}
}  // namespace

TEST(PMap, PolledOnePassBuildStopsCleanly) {
  expect_build_stops_at_every_step<GoodHash>(200000);
  expect_build_stops_at_every_step<DeepHash>(20000);
  expect_build_stops_at_every_step<CollidingHash>(3000);
}
