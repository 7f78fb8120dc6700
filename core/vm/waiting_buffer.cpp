// The stash of waiting-clause buffer blocks: per thread, the largest blocks given back (room for a
// handler's entries, values and frames, and one more). Plain data, so it stays usable while the thread's other
// objects are destroyed at its end: a block given back then goes straight to the system.
#include "vm/waiting_buffer.h"

#include <cstdint>
#include <new>

namespace varneth::vm::waiting_blocks {

namespace {

// A stashed block goes back to the system once it has stayed untaken through this many trims: a
// program that runs its deep generator again every few full collections keeps its blocks (each run
// would otherwise fault them in again), one that stopped using it gets them back soon.
constexpr uint8_t kIdleTrims = 4;

struct Slot {
  void* block;
  size_t bytes;
  uint8_t idle;  // trims since it was given back
};

struct Stash {
  Slot slots[4];
  bool closed;  // the thread is ending
  bool armed;   // the thread's Closer is registered
};
thread_local Stash stash;

void free_slot(Slot& s) {
  ::operator delete(s.block);
  s = {};
}

struct Closer {
  bool armed = false;
  ~Closer() {
    if (!armed) return;
    stash.closed = true;
    for (Slot& s : stash.slots)
      if (s.block) free_slot(s);
  }
};
thread_local Closer closer;

}  // namespace

void* take(size_t& bytes) {
  Slot* best = nullptr;
  for (Slot& s : stash.slots)
    if (s.block && s.bytes >= bytes && (!best || s.bytes < best->bytes)) best = &s;
  if (best) {
    void* block = best->block;
    bytes = best->bytes;
    *best = {};
    return block;
  }
  return ::operator new(bytes);
}

void give(void* block, size_t bytes) {
  if (stash.closed) return ::operator delete(block);
  if (!stash.armed) stash.armed = closer.armed = true;
  Slot* smallest = &stash.slots[0];
  for (Slot& s : stash.slots)
    if (!s.block || s.bytes < smallest->bytes) smallest = &s;
  if (smallest->block && smallest->bytes >= bytes) return ::operator delete(block);
  if (smallest->block) free_slot(*smallest);
  *smallest = {block, bytes, 0};
}

void trim() {
  for (Slot& s : stash.slots) {
    if (!s.block) continue;
    if (++s.idle >= kIdleTrims) free_slot(s);
  }
}

}  // namespace varneth::vm::waiting_blocks
