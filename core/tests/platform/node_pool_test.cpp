#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "platform/node_pool.h"
#include "platform/pmap.h"
#include "platform/pvector.h"
#include "tests/platform/int_hash.h"

using varneth::platform::PMap;
using varneth::platform::PVector;

namespace {

using Map = PMap<uint64_t, uint64_t, IntHash<uint64_t>>;
using Vec = PVector<int64_t>;

size_t rss_bytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The memory of a large vector and map that died goes back to the system at the next trim, while
// smaller values made beside them (sharing chunks with them) stay intact.
TEST(NodePool, DeadCollectionsGiveTheirMemoryBack) {
  if (!VARNETH_NODE_POOL) GTEST_SKIP() << "nodes are separate allocations in this build";
  Vec kept_vec;
  Map kept_map;
  const size_t before = rss_bytes();
  {
    Vec::Builder vb;
    Map::Builder mb;
    Vec::Builder kb;
    for (int64_t i = 0; i < 8'000'000; ++i) {
      vb.push_back(i);
      if (i % 8 == 0) mb.insert(static_cast<uint64_t>(i), static_cast<uint64_t>(i) * 3);
      if (i % 99'991 == 0) kb.push_back(i);
      if (i % 9'973 == 0) {
        kept_map = kept_map.insert(static_cast<uint64_t>(i), static_cast<uint64_t>(i) + 1);
      }
    }
    Vec big_vec = vb.finish();
    Map big_map = mb.finish();
    kept_vec = kb.finish();
    const size_t grown = rss_bytes() - before;
    ASSERT_GT(grown, size_t(64) << 20);
    ASSERT_EQ(big_vec[7'999'999], 7'999'999);
    big_vec = Vec();
    big_map = Map();
    varneth::platform::node_pool_trim();
    EXPECT_LT(rss_bytes(), before + grown / 2) << "grown by " << (grown >> 20) << " MB";
  }
  // What stayed alive is whole, and the memory given back can be used again.
  int64_t i = 0;
  for (int64_t x : kept_vec) ASSERT_EQ(x, (i++) * 99'991);
  ASSERT_EQ(kept_vec.size(), 81u);
  for (const auto& [k, v] : kept_map) ASSERT_EQ(v, k + 1);
  ASSERT_EQ(kept_map.size(), 803u);
  Vec again;
  for (int64_t j = 0; j < 1'000'000; ++j) again = again.push_back(j);
  EXPECT_EQ(again[999'999], 999'999);
}

// Blocks freed in a scattered order (as a sweep frees them) are handed out in address order again
// after a trim, for each size: the nodes of a structure made after many collections lie side by
// side. A fresh thread, so the pace of its sorts is counted from nothing.
TEST(NodePool, BlocksComeBackInAddressOrderAfterATrim) {
  if (!VARNETH_NODE_POOL) GTEST_SKIP() << "nodes are separate allocations in this build";
  std::thread([] {
    constexpr size_t kCount = 4096;
    for (size_t bytes : {size_t{32}, size_t{1000}}) {
      std::vector<void*> blocks;
      for (size_t i = 0; i < kCount; ++i) blocks.push_back(varneth::platform::node_alloc(bytes));
      for (size_t i = 0; i < kCount; ++i) std::swap(blocks[i], blocks[(i * 2654435761u) % kCount]);
      for (void* b : blocks) varneth::platform::node_free(b, bytes);
      varneth::platform::node_pool_trim();
      size_t ascending = 0;
      blocks.assign(1, varneth::platform::node_alloc(bytes));
      for (size_t i = 1; i < kCount; ++i) {
        blocks.push_back(varneth::platform::node_alloc(bytes));
        ascending += blocks[i] > blocks[i - 1];
      }
      EXPECT_GT(ascending, kCount * 15 / 16) << bytes << "-byte blocks";
      for (void* b : blocks) varneth::platform::node_free(b, bytes);
    }
  }).join();
}

// Nodes freed by another thread than the one that made them, and a thread that ends holding free
// blocks, leave the pool consistent.
TEST(NodePool, FreesFromOtherThreads) {
  Map m;
  for (uint64_t k = 0; k < 200'000; ++k) m = m.insert(k, k);
  std::thread t([moved = std::move(m)]() mutable {
    Map n = moved;
    for (uint64_t k = 0; k < 200'000; k += 2) n = n.remove(k);
    moved = Map();
    EXPECT_EQ(n.size(), 100'000u);
  });
  t.join();
  Map again;
  for (uint64_t k = 0; k < 300'000; ++k) again = again.insert(k, k + 7);
  for (uint64_t k = 0; k < 300'000; k += 1009) ASSERT_EQ(*again.find(k), k + 7);
}

}  // namespace
