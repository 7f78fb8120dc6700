// The blocks of continuation segments: per-thread free lists by size (multiples of 16 bytes up to
// kMaxPooled; larger ones come from operator new each time). A block comes from the general
// allocator the first time and then goes round the list: a deep generator takes and gives back
// millions at a time, which through malloc meant consolidating as many freed chunks and faulting
// their pages in again at the next run. The pool's own pages come from the general allocator, not
// the node pool: its fresh segments are huge pages, whose first touch costs several times more.
// A trim (after a full collection) gives back what the segments did not need lately. Under
// AddressSanitizer every segment is its own allocation.
#include "platform/node_pool.h"
#include "vm/heap.h"

namespace varneth::vm {

namespace {

constexpr size_t kGrain = 16;
constexpr size_t kMaxPooled = 1024;
constexpr size_t kClasses = kMaxPooled / kGrain + 1;

struct FreeBlock {
  FreeBlock* next;
};

// Plain data, so it stays usable while the thread's other objects are destroyed at its end: a
// segment freed then goes straight back to the system.
struct Pool {
  FreeBlock* lists[kClasses];
  size_t held;         // bytes in the lists
  size_t in_use;       // bytes of pooled blocks handed out
  size_t peak;         // the most in_use since the last trim
  size_t peak_before;  // and in the interval before it
  bool closed;         // the thread is ending
  bool armed;          // the thread's Closer is registered
};
thread_local Pool pool;

void release_lists() {
  for (FreeBlock*& head : pool.lists) {
    while (head) {
      FreeBlock* b = head;
      head = b->next;
      ::operator delete(b);
    }
  }
  pool.held = 0;
}

// Empties the lists as the thread ends.
struct Closer {
  bool armed = false;
  ~Closer() {
    if (!armed) return;
    pool.closed = true;
    release_lists();
  }
};
thread_local Closer closer;

size_t class_of(size_t bytes) { return (bytes + kGrain - 1) / kGrain; }

void* take(size_t bytes) {
#if VARNETH_NODE_POOL
  const size_t c = class_of(bytes);
  if (c < kClasses && !pool.closed) {
    if (!pool.armed) pool.armed = closer.armed = true;  // made with the thread's first segment
    const size_t size = c * kGrain;
    pool.in_use += size;
    pool.peak = std::max(pool.peak, pool.in_use);
    if (FreeBlock* b = pool.lists[c]) {
      pool.lists[c] = b->next;
      pool.held -= size;
      return b;
    }
    try {
      return ::operator new(size);
    } catch (...) {
      pool.in_use -= size;
      throw;
    }
  }
#endif
  return ::operator new(bytes);
}

void give(void* p, size_t bytes) {
#if VARNETH_NODE_POOL
  const size_t c = class_of(bytes);
  if (c < kClasses && !pool.closed) {
    const size_t size = c * kGrain;
    pool.in_use -= size;
    pool.held += size;
    pool.lists[c] = ::new (p) FreeBlock{pool.lists[c]};
    return;
  }
#endif
  ::operator delete(p);
}

}  // namespace

ContinuationSegment::Ptr ContinuationSegment::make(std::span<const VMValue> values, size_t frames) {
  void* mem = take(bytes(values.size(), frames));
  Ptr seg(::new (mem) ContinuationSegment(static_cast<uint32_t>(values.size()), static_cast<uint32_t>(frames)));
  std::uninitialized_copy(values.begin(), values.end(), seg->stack_segment().begin());
  for (CapturedFrame& f : seg->frames()) ::new (&f) CapturedFrame();
  return seg;
}

void SegmentFree::operator()(ContinuationSegment* s) const {
  const size_t size = ContinuationSegment::bytes(s->values_, s->frames_);
  s->~ContinuationSegment();
  give(s, size);
}

void ContinuationSegment::trim_pool() {
  const size_t wanted = std::max(pool.peak, pool.peak_before);
  const size_t keep = wanted > pool.in_use ? wanted - pool.in_use : 0;
  for (size_t c = kClasses; c-- > 1 && pool.held > keep;) {
    const size_t size = c * kGrain;
    while (pool.lists[c] && pool.held > keep) {
      FreeBlock* b = pool.lists[c];
      pool.lists[c] = b->next;
      pool.held -= size;
      ::operator delete(b);
    }
  }
  pool.peak_before = pool.peak;
  pool.peak = pool.in_use;
}

}  // namespace varneth::vm
