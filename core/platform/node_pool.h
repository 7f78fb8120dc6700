// Memory for persistent-structure nodes: per-thread free lists by size class, refilled from 64 KB
// chunks, so making and freeing a node is a list push or pop instead of a trip through malloc.
//
// Blocks are multiples of 16 bytes up to kMaxPooled; larger ones go to operator new. Chunks are cut
// from 2 MB segments mapped from the system (asked for as huge pages once a few are in use: a lookup
// in a large map then misses the TLB far less). A block freed goes back to the list of the thread
// freeing it. After a large collection died (node_pool_trim), the thread counts its free blocks by
// chunk; chunks found wholly free leave the lists and are cut again for any class (past a bound,
// their memory goes back to the system), and a segment whose chunks are all free is unmapped (one
// is kept for the next refill). A thread that ends does the same, then hands its lists to a shared
// stock the next refill takes from; so does a thread that freed a heap another thread made
// (node_pool_hand_back). Now and then the lists are put back in address order (node_pool_order),
// so nodes made one after another lie side by side however long the thread lives. Under
// AddressSanitizer every node is its own allocation, so the sanitizer still sees each one.
#pragma once
#include <cstddef>
#include <new>


#if defined(__SANITIZE_ADDRESS__)
#define VARNETH_NODE_POOL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNETH_NODE_POOL 0
#endif
#endif
#ifndef VARNETH_NODE_POOL
#define VARNETH_NODE_POOL 1
#endif

namespace varneth::platform {

namespace pool_detail {

inline constexpr size_t kGranule = 16;
inline constexpr size_t kMaxPooled = 1088;
inline constexpr size_t kClasses = kMaxPooled / kGranule + 1;

struct FreeBlock {
  FreeBlock* next;
};

// A thread's lists and figures, in one thread-local object: an allocation or free finds all it
// needs at one address. Zero-initialised, so reaching it costs no initialisation check.
struct ThreadState {
  FreeBlock* free_lists[kClasses];
  size_t bytes_allocated;  // node bytes this thread allocated (it only grows, and may wrap)
  size_t bytes_freed;      // node bytes this thread freed (the same)
};
inline thread_local ThreadState local;

// Carves a fresh chunk (or takes the shared stock) for class c and returns one block of it.
void* refill(size_t c);

}  // namespace pool_detail

// Bytes of nodes this thread has allocated (it only grows, and may wrap): a heap charges the growth
// since its last look to the object it inserts next, to pace its collector.
inline size_t node_bytes_allocated() { return pool_detail::local.bytes_allocated; }
// Bytes of nodes this thread has freed (the same).
inline size_t node_bytes_freed() { return pool_detail::local.bytes_freed; }

// A block of at least `bytes` bytes (16-byte aligned), counted in node_bytes_allocated().
namespace pool_detail {
// This thread's state. In a shared library each reach of a thread-local may be a call, which the
// compiler repeats rather than keep its result: the address made opaque is kept instead.
inline ThreadState& here() {
  ThreadState* s = &local;
  __asm__("" : "+r"(s));
  return *s;
}
}  // namespace pool_detail

inline void* node_alloc(size_t bytes) {
  pool_detail::ThreadState& local = pool_detail::here();
  local.bytes_allocated += bytes;
#if VARNETH_NODE_POOL
  const size_t c = (bytes + pool_detail::kGranule - 1) / pool_detail::kGranule;
  if (c < pool_detail::kClasses) {
    pool_detail::FreeBlock*& head = local.free_lists[c];
    if (pool_detail::FreeBlock* b = head) {
      head = b->next;
      // Blocks come back from a sweep scattered and cold: start fetching the next one now, so the
      // next pop does not wait for it.
      __builtin_prefetch(head, 1);
      return b;
    }
    return pool_detail::refill(c);
  }
#endif
  return ::operator new(bytes);
}

// Gives back a block node_alloc returned for the same `bytes`.
inline void node_free(void* p, size_t bytes) {
  pool_detail::ThreadState& local = pool_detail::here();
  local.bytes_freed += bytes;
#if VARNETH_NODE_POOL
  const size_t c = (bytes + pool_detail::kGranule - 1) / pool_detail::kGranule;
  if (c < pool_detail::kClasses) {
    auto* b = static_cast<pool_detail::FreeBlock*>(p);
    b->next = local.free_lists[c];
    local.free_lists[c] = b;
    return;
  }
#endif
  (void)bytes;
  ::operator delete(p);
}

// To be called after many nodes may have been freed at once (the collector calls it after each
// full sweep): when this thread holds far more chunks than its live nodes need, takes the wholly
// free chunks out of its lists and gives their memory back where it can; then node_pool_order.
// `now` trims whatever the thread holds and however lately it trimmed (after an abandoned run),
// and gives the C library's free memory back too.
void node_pool_trim(bool now = false);

// To be called after a collection swept (node_pool_trim does it too): puts this thread's free
// lists back in address order once it allocated several times what they held at the last such
// sort, so nodes made one after another lie side by side however long the thread lives.
void node_pool_order();

// To be called after this thread freed many nodes that other threads made (a whole heap made on
// another thread): gives back the wholly free chunks of its lists and hands the other free blocks
// to the shared stock, from which any thread's next refill takes them.
void node_pool_hand_back();

// Memory for large blocks of fixed size that should go back to the system when freed: mapped pages
// (under AddressSanitizer, operator new, so the sanitizer sees them). Throws std::bad_alloc.
void* pages_alloc(size_t bytes);
void pages_free(void* p, size_t bytes);

}  // namespace varneth::platform
