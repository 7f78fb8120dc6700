// Vectors and maps that run out of memory half way through an edit. Nodes come from operator new where the
// node pool is off (the sanitizer build), and this binary's operator new can be told to fail after a
// given number of allocations on this thread; elsewhere the pool serves nodes and the test is skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "platform/node_pool.h"
#include "platform/pmap.h"
#include "platform/pvector.h"
#include "tests/platform/counted_item.h"
#include "tests/platform/global_new.h"

namespace {

thread_local long allocations_left = -1;  // -1: never fail

void* allocate(size_t n) {
  if (allocations_left == 0) throw std::bad_alloc();
  if (allocations_left > 0) --allocations_left;
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

VARNETH_REPLACE_GLOBAL_NEW(allocate, std::free)

namespace {

using Vec = varneth::platform::PVector<Item>;

// Pushes enough items onto `base` to move full leaves into its tree (new inner nodes and a new
// root level on the way), failing at allocation k for each k in turn: the edit is abandoned, base
// is unchanged, and once every vector is gone no item is left alive.
template <class Push>
void check_failed_pushes(size_t base_size, Push push) {
  bool failed = true;
  for (long k = 0; failed; ++k) {
    {
      Vec base;
      for (size_t i = 0; i < base_size; ++i) base = push(base, static_cast<int>(i));
      failed = false;
      allocations_left = k;
      try {
        Vec w = base;
        for (int j = 0; j < 70; ++j) w = push(w, -j);
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      allocations_left = -1;
      EXPECT_TRUE(failed || k > 0) << "the edit made no allocation";
      ASSERT_EQ(base.size(), base_size);
      long sum = 0;
      for (const Item& x : base) sum += x.v;
      EXPECT_EQ(sum, static_cast<long>(base_size) * (static_cast<long>(base_size) - 1) / 2);
    }
    EXPECT_EQ(Item::live, 0) << "items kept alive after failing at allocation " << k;
    Item::live = 0;
  }
}

TEST(PVectorOutOfMemory, FailedPushesLeaveEveryCountWhole) {
  if (VARNETH_NODE_POOL) GTEST_SKIP() << "nodes come from the pool in this build";
  auto back = [](const Vec& v, int x) { return v.push_back(Item(x)); };
  auto front = [](const Vec& v, int x) { return v.push_front(Item(x)); };
  // Sizes just below a full leaf, a full root of leaves, and a root one level higher.
  for (size_t n : {31u, 32u * 32u + 31u, 32u * 32u * 2u + 31u}) {
    check_failed_pushes(n, back);
    check_failed_pushes(n, front);
  }
}


// Keys spread over the trie by a multiplicative hash (enough for a test of memory, not of hashing).
struct SpreadHash {
  static uint64_t hash(const int& k, const varneth::platform::HashKeys&) {
    return 0x9E3779B97F4A7C15ULL * static_cast<uint64_t>(k + 1);
  }
  static bool equal(const int& a, const int& b) { return a == b; }
};

// Edits of a copy of a 3,000-entry map, and of a small one that they make a trie and flat again
// (inserts growing it, then removals shrinking it), failing at allocation k for each k in turn: the
// map copied is unchanged, and once every map is gone no item is left alive.
TEST(PMapOutOfMemory, FailedEditsLeaveEveryCountWhole) {
  if (VARNETH_NODE_POOL) GTEST_SKIP() << "nodes come from the pool in this build";
  using Map = varneth::platform::PMap<int, Item, SpreadHash>;
  for (const int n : {3000, 6}) {
    bool failed = true;
    for (long k = 0; failed; ++k) {
      {
        Map base;
        for (int i = 0; i < n; ++i) base = base.insert(i, Item(i));
        failed = false;
        allocations_left = k;
        try {
          Map m = base;
          for (int j = 0; j < 40; ++j) m = m.insert(100000 + j * 7919, Item(j));
          for (int j = 0; j < 40; ++j) m = m.remove(100000 + j * 7919);
          for (int i = 0; i < 10; ++i) m.remove_in_place(i);
          EXPECT_EQ(m.size(), static_cast<size_t>(std::max(n - 10, 0)));
        } catch (const std::bad_alloc&) {
          failed = true;
        }
        allocations_left = -1;
        EXPECT_TRUE(failed || k > 0) << "the edit made no allocation";
        ASSERT_EQ(base.size(), static_cast<size_t>(n));
        long sum = 0;
        for (const auto& e : base) sum += e.second.v;
        EXPECT_EQ(sum, static_cast<long>(n) * (n - 1) / 2);
      }
      EXPECT_EQ(Item::live, 0) << "items kept alive after failing at allocation " << k;
      Item::live = 0;
    }
  }
}

}  // namespace
