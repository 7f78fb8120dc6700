#include "platform/node_pool.h"

#include <sys/mman.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace varneth::platform::pool_detail {

namespace {

constexpr size_t kChunkBytes = 64 * 1024;
constexpr size_t kSegmentBytes = 2 * 1024 * 1024;
constexpr size_t kChunksPerSegment = kSegmentBytes / kChunkBytes;
static_assert(kChunksPerSegment == 32, "a segment's chunks are the bits of one 32-bit mask");
constexpr uint32_t kAllChunks = 0xFFFFFFFFu;
constexpr size_t kHeaderBytes = 128;  // the segment's header, at the start of its chunk 0
// A thread trims when its chunks hold more than kSlackFactor times its live node bytes plus
// kSlackBytes: a large collection died (a program that allocates and frees at a steady pace never
// holds that much free, and never pays for the walks).
constexpr size_t kSlackFactor = 4;
constexpr size_t kSlackBytes = 32 * 1024 * 1024;
// Wholly free segments kept mapped for the next refills; the others go back to the system.
constexpr size_t kKeptEmptySegments = 1;
// Free chunks kept in memory at most; beyond it, free chunks of partly used segments are given back
// to the system (their addresses stay reserved and are cut again later).
constexpr size_t kKeptFreeChunks = 128;
// Segments asked for as huge pages once this many (64 MB) are mapped. The first touch of a huge
// page can wait for the system to compact memory, which only programs holding that much data win
// back in fewer address-translation misses; smaller ones neither wait nor hold 2 MB for a few nodes.
constexpr size_t kSmallSegments = 32;

// The header of a segment. Segments are aligned to their size, so a block's segment and chunk
// follow from its address. Only touched under the shared lock.
struct Segment {
  Segment* prev;       // in the list of partly free segments
  Segment* next;       // same, or the stack of empty ones, or a trim's list of emptied ones
  uint32_t free_mask;  // chunks cut for no class
  uint32_t dead_mask;  // free chunks whose memory went back to the system
  // A trim's count of free blocks per chunk: zero between trims, except in chunks the trim freed
  // (reset when the chunk is cut again).
  uint16_t seen[kChunksPerSegment];
};
static_assert(sizeof(Segment) <= kHeaderBytes);

Segment* segment_of(const void* p) {
  return reinterpret_cast<Segment*>(reinterpret_cast<uintptr_t>(p) & ~(kSegmentBytes - 1));
}
size_t chunk_of(const void* p) { return (reinterpret_cast<uintptr_t>(p) & (kSegmentBytes - 1)) / kChunkBytes; }
size_t blocks_in_chunk(size_t c, size_t i) { return (kChunkBytes - (i == 0 ? kHeaderBytes : 0)) / (c * kGranule); }

struct Shared {
  std::mutex lock;
  std::vector<FreeBlock*> stock[kClasses];  // lists of threads that ended, per class
  Segment* partial = nullptr;               // segments with some chunks free, some cut
  Segment* empty = nullptr;                 // wholly free segments kept mapped
  size_t empty_count = 0;
  size_t kept_free = 0;  // free chunks still in memory
  size_t mapped = 0;     // segments mapped
};
Shared& shared() {
  static Shared* s = new Shared;  // never destroyed: threads may end after static destruction began
  return *s;
}

void link_partial(Shared& sh, Segment* s) {
  s->prev = nullptr;
  s->next = sh.partial;
  if (s->next) s->next->prev = s;
  sh.partial = s;
}
void unlink_partial(Shared& sh, Segment* s) {
  if (s->prev)
    s->prev->next = s->next;
  else
    sh.partial = s->next;
  if (s->next) s->next->prev = s->prev;
}

Segment* map_segment(Shared& sh) {
  // Twice the size, so an aligned segment fits inside; the ends go back at once.
  void* p = mmap(nullptr, 2 * kSegmentBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  const uintptr_t s = (a + kSegmentBytes - 1) & ~(kSegmentBytes - 1);
  if (s > a) munmap(p, s - a);
  const uintptr_t end = a + 2 * kSegmentBytes;
  if (end > s + kSegmentBytes) munmap(reinterpret_cast<void*>(s + kSegmentBytes), end - s - kSegmentBytes);
#ifdef MADV_HUGEPAGE
  if (sh.mapped >= kSmallSegments) madvise(reinterpret_cast<void*>(s), kSegmentBytes, MADV_HUGEPAGE);
#endif
  ++sh.mapped;
  auto* seg = new (reinterpret_cast<void*>(s)) Segment{};
  seg->free_mask = kAllChunks;
  seg->dead_mask = kAllChunks;  // not touched yet
  return seg;
}

// A free chunk for class c (partly used segments first, so empty ones can go back): its first
// block and how many blocks it holds.
char* take_chunk(Shared& sh, size_t c, size_t& blocks) {
  Segment* s = sh.partial;
  if (!s) {
    if ((s = sh.empty)) {
      sh.empty = s->next;
      --sh.empty_count;
    } else {
      s = map_segment(sh);
    }
    link_partial(sh, s);
  }
  // A segment on the partial list has a free chunk.
  const size_t i = static_cast<size_t>(std::countr_zero(s->free_mask)) % kChunksPerSegment;
  const uint32_t bit = 1u << i;
  s->free_mask &= ~bit;
  if (s->dead_mask & bit)
    s->dead_mask &= ~bit;
  else
    --sh.kept_free;
  s->seen[i] = 0;
  if (!s->free_mask) unlink_partial(sh, s);
  blocks = blocks_in_chunk(c, i);
  return reinterpret_cast<char*>(s) + i * kChunkBytes + (i == 0 ? kHeaderBytes : 0);
}

// This thread's figures for deciding when to trim.
struct Pace {
  size_t chunks = 0;           // chunks cut for this thread and not found free since
  size_t freed_at_trim = 0;    // the bytes this thread freed, at the last trim
  size_t left_at_trim = 0;     // bytes its lists kept at the last trim
  size_t allocated_at_sort = 0;  // the bytes this thread allocated, at the last sort of its lists
  size_t listed_at_sort = 0;     // the bytes its lists held then
};
thread_local Pace pace;

// Takes the chunks wholly free on this thread's lists out of them (the caller holds the lock).
// Two steps: count the free blocks per chunk, then drop the blocks of full counts (their chunks
// become free) and clear the other counts. Segments emptied are given back only after that.
void trim_locked(Shared& sh) {
  // The walk of the lists chases pointers through memory; it happens once, keeping the blocks in
  // an array the second step reads in order. Without memory for the array (right after memory ran
  // out, when the trim matters most) the second step walks the lists again.
  std::vector<FreeBlock*> blocks;
  bool listed = true;
  size_t starts[kClasses + 1] = {};
  for (size_t c = 1; c < kClasses; ++c) {
    starts[c] = blocks.size();
    for (FreeBlock* b = local.free_lists[c]; b; b = b->next) {
      ++segment_of(b)->seen[chunk_of(b)];
      if (!listed) continue;
      try {
        blocks.push_back(b);
      } catch (const std::bad_alloc&) {
        listed = false;
        std::vector<FreeBlock*>().swap(blocks);
      }
    }
  }
  starts[kClasses] = blocks.size();
  size_t freed_chunks = 0;
  Segment* emptied = nullptr;
  size_t left = 0;
  for (size_t c = 1; c < kClasses; ++c) {
    FreeBlock** link = &local.free_lists[c];
    // Keeps the block on the list, or takes its chunk out when the whole chunk is free.
    auto sort_out = [&](FreeBlock* b) {
      Segment* s = segment_of(b);
      const size_t i = chunk_of(b);
      if (s->seen[i] != blocks_in_chunk(c, i)) {
        s->seen[i] = 0;  // later blocks of the chunk compare 0 with a count above 0: kept too
        left += c * kGranule;
        *link = b;
        link = &b->next;
        return;
      }
      const uint32_t bit = 1u << i;
      if (s->free_mask & bit) return;  // freed by an earlier block of the chunk
      const uint32_t before = s->free_mask;
      s->free_mask |= bit;
      ++sh.kept_free;
      ++freed_chunks;
      if (s->free_mask == kAllChunks) {
        if (before) unlink_partial(sh, s);
        s->next = emptied;
        emptied = s;
      } else if (!before) {
        link_partial(sh, s);
      }
    };
    if (listed) {
      for (size_t k = starts[c]; k < starts[c + 1]; ++k) sort_out(blocks[k]);
    } else {
      for (FreeBlock *b = local.free_lists[c], *next; b; b = next) {
        next = b->next;
        sort_out(b);
      }
    }
    *link = nullptr;
  }
  while (Segment* s = emptied) {
    emptied = s->next;
    if (sh.empty_count < kKeptEmptySegments) {
      s->next = sh.empty;
      sh.empty = s;
      ++sh.empty_count;
    } else {
      sh.kept_free -= static_cast<size_t>(std::popcount(s->free_mask & ~s->dead_mask));
      munmap(s, kSegmentBytes);
      --sh.mapped;
    }
  }
  // Too many free chunks kept: give back the memory of those in partly used segments, a run of
  // neighbours at a time (chunk 0 holds the segment's header and stays).
  for (Segment* s = sh.partial; s && sh.kept_free > kKeptFreeChunks; s = s->next) {
    uint32_t live = s->free_mask & ~s->dead_mask & ~1u;
    while (live && sh.kept_free > kKeptFreeChunks) {
      const int first = std::countr_zero(live);
      const int run = std::countr_one(live >> first);
      const uint32_t bits = (run == 32 ? kAllChunks : ((1u << run) - 1)) << first;
      madvise(reinterpret_cast<char*>(s) + static_cast<size_t>(first) * kChunkBytes,
              static_cast<size_t>(run) * kChunkBytes, MADV_DONTNEED);
      s->dead_mask |= bits;
      live &= ~bits;
      sh.kept_free -= static_cast<size_t>(run);
    }
  }
  pace.chunks -= std::min(pace.chunks, freed_chunks);
  pace.freed_at_trim = local.bytes_freed;
  pace.left_at_trim = left;
}

// Puts the blocks in address order: a radix sort on the address bits in which they differ (a few
// passes over the array; a comparison sort costs several times as much for a long list).
void sort_addresses(std::vector<FreeBlock*>& blocks, std::vector<FreeBlock*>& spare) {
  constexpr int kDigit = 11;
  constexpr uintptr_t kMask = (uintptr_t{1} << kDigit) - 1;
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  for (FreeBlock* b : blocks) {
    lo = std::min(lo, reinterpret_cast<uintptr_t>(b));
    hi = std::max(hi, reinterpret_cast<uintptr_t>(b));
  }
  const int top = std::bit_width(hi - lo);
  spare.resize(blocks.size());
  uint32_t count[kMask + 1];
  for (int shift = 4; shift < top; shift += kDigit) {  // blocks are 16-byte aligned
    std::fill(std::begin(count), std::end(count), 0);
    for (FreeBlock* b : blocks) ++count[((reinterpret_cast<uintptr_t>(b) - lo) >> shift) & kMask];
    uint32_t at = 0;
    for (uint32_t& n : count) at += std::exchange(n, at);
    for (FreeBlock* b : blocks) spare[count[((reinterpret_cast<uintptr_t>(b) - lo) >> shift) & kMask]++] = b;
    blocks.swap(spare);
  }
}

// Puts this thread's free lists in address order. A sweep frees blocks in the order it finds them
// dead, all over the chunks; lists left in that order scatter each later structure's nodes over as
// many pages as there are blocks, and a long-lived thread's allocations grow slower with each
// sweep. In order, nodes made one after another lie side by side, as in freshly cut chunks. The
// walk chases pointers and relinks every block: it comes once the thread allocated kSortPace times
// the bytes the last one found on the lists, so it costs a small share of allocating. Lists of a
// few blocks, and lists found nearly in order (what a sweep pushed since lies on the head), are
// left so; without memory for the sort, all are.
constexpr size_t kSortPace = 4;
constexpr size_t kShortList = 64;
void sort_lists() {
  if (local.bytes_allocated - pace.allocated_at_sort < kSortPace * pace.listed_at_sort) return;
  pace.allocated_at_sort = local.bytes_allocated;
  pace.listed_at_sort = 0;
  std::vector<FreeBlock*> blocks, spare;
  for (size_t c = 1; c < kClasses; ++c) {
    blocks.clear();
    size_t descents = 0;
    try {
      for (FreeBlock* b = local.free_lists[c]; b; b = b->next) {
        descents += b->next && b->next < b;
        blocks.push_back(b);
      }
      pace.listed_at_sort += blocks.size() * c * kGranule;
      if (blocks.size() < kShortList || descents <= blocks.size() / 16) continue;
      sort_addresses(blocks, spare);
    } catch (const std::bad_alloc&) {
      return;
    }
    for (size_t i = 0; i + 1 < blocks.size(); ++i) blocks[i]->next = blocks[i + 1];
    blocks.back()->next = nullptr;
    local.free_lists[c] = blocks.front();
  }
}

// Gives this thread's wholly free chunks back and hands its other blocks to the stock (the caller
// holds the lock).
void hand_back_locked(Shared& sh) {
  trim_locked(sh);
  for (size_t c = 0; c < kClasses; ++c) {
    if (!local.free_lists[c]) continue;
    try {
      sh.stock[c].push_back(local.free_lists[c]);
    } catch (...) {  // out of memory: the blocks stay on this thread's list
      continue;
    }
    local.free_lists[c] = nullptr;
  }
}

// Hands the thread's free blocks back when it ends.
struct Handback {
  bool armed = false;
  ~Handback() {
    // The main thread ends with the process, whose memory goes back whole: sorting its free
    // blocks by chunk then would only delay the exit (by a fifth of a second after a 1 M-entry map).
#ifdef __linux__
    if (getpid() == gettid()) return;
#endif
    Shared& sh = shared();
    std::lock_guard<std::mutex> g(sh.lock);
    hand_back_locked(sh);
  }
};
thread_local Handback handback;

}  // namespace

void* refill(size_t c) {
  handback.armed = true;  // constructs the thread's handback on first use
  Shared& sh = shared();
  char* chunk;
  size_t n;
  {
    std::lock_guard<std::mutex> g(sh.lock);
    if (!sh.stock[c].empty()) {
      FreeBlock* b = sh.stock[c].back();
      sh.stock[c].pop_back();
      local.free_lists[c] = b->next;
      return b;
    }
    chunk = take_chunk(sh, c, n);
  }
  ++pace.chunks;
  const size_t block = c * kGranule;
  // Block 0 is returned; blocks 1..n-1 go on the list in address order.
  FreeBlock* head = nullptr;
  for (size_t i = n; i-- > 1;) {
    auto* b = reinterpret_cast<FreeBlock*>(chunk + i * block);
    b->next = head;
    head = b;
  }
  local.free_lists[c] = head;
  return chunk;
}

}  // namespace varneth::platform::pool_detail

namespace varneth::platform {

void node_pool_trim(bool now) {
#if VARNETH_NODE_POOL
  using namespace pool_detail;
  // Nodes this thread made and others freed count as live: the estimate errs towards no trim.
  const size_t live = local.bytes_allocated - local.bytes_freed;
  const size_t held = pace.chunks * kChunkBytes;
  // A trim walks the blocks its lists hold: the next one waits until as many bytes were freed as
  // the last one left there, so the walks cost a bounded amount per byte freed.
  if (now || (held > kSlackBytes && (held - kSlackBytes) / kSlackFactor > live &&
              local.bytes_freed - pace.freed_at_trim >= pace.left_at_trim)) {
    Shared& sh = shared();
    std::lock_guard<std::mutex> g(sh.lock);
    trim_locked(sh);
  }
  sort_lists();
#endif
#ifdef __GLIBC__
  if (now) malloc_trim(0);
#endif
}

void node_pool_order() {
#if VARNETH_NODE_POOL
  pool_detail::sort_lists();
#endif
}

void node_pool_hand_back() {
#if VARNETH_NODE_POOL
  using namespace pool_detail;
  Shared& sh = shared();
  std::lock_guard<std::mutex> g(sh.lock);
  hand_back_locked(sh);
#endif
}

#if VARNETH_NODE_POOL
namespace {

// A few regions given back, kept mapped for the next request of their size: a heap made and dropped
// for every evaluation (the constants of a compiled unit) would otherwise map, fault in and unmap a
// region each time. Never destroyed, so a region given back during exit is simply kept.
struct SpareRegions {
  static constexpr size_t kMax = 4;
  std::mutex lock;
  std::pair<void*, size_t> regions[kMax];
  size_t count = 0;
};
SpareRegions& spare_regions() {
  static SpareRegions* spare = new SpareRegions;
  return *spare;
}

}  // namespace
#endif

void* pages_alloc(size_t bytes) {
#if VARNETH_NODE_POOL
  {
    SpareRegions& spare = spare_regions();
    std::lock_guard<std::mutex> g(spare.lock);
    for (size_t i = spare.count; i-- > 0;) {
      if (spare.regions[i].second != bytes) continue;
      void* p = spare.regions[i].first;
      spare.regions[i] = spare.regions[--spare.count];
      return p;
    }
  }
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
#else
  return ::operator new(bytes);
#endif
}

void pages_free(void* p, size_t bytes) {
#if VARNETH_NODE_POOL
  {
    SpareRegions& spare = spare_regions();
    std::lock_guard<std::mutex> g(spare.lock);
    if (spare.count < SpareRegions::kMax) {
      spare.regions[spare.count++] = {p, bytes};
      return;
    }
  }
  munmap(p, bytes);
#else
  (void)bytes;
  ::operator delete(p);
#endif
}

}  // namespace varneth::platform
