// What a machine holds, and the limit its host may set on it.
#include "vm/vm.h"

namespace varneth::vm {

namespace {

// The collector's work counts kCellWork for a cell and a byte for a node byte: the work that
// matches `bytes` allocated, rounded down.
size_t work_of(size_t bytes) { return bytes / ((sizeof(GcCell) + Heap::kCellWork - 1) / Heap::kCellWork); }

}  // namespace

size_t VM::memory_used() {
  size_t n = heap.bytes_held() + stack.capacity() * sizeof(VMValue) + frames.capacity() * sizeof(CallFrame) +
             handlers.capacity() * sizeof(Handler);
  for (const Handler& h : handlers)
    n += h.queue.pending.size() * sizeof(Waiting) + h.queue.values.size() * sizeof(VMValue) +
         h.queue.frames.size() * sizeof(CapturedFrame);
  return n;
}

void VM::set_memory_limit(size_t bytes) {
  heap.set_memory_limit(bytes);
  if (bytes == 0) return;
  if (heap.gc_inhibit_depth() == 0) collect_garbage();
  pace_under_limit();
}

void VM::pace_under_limit() {
  const size_t live = memory_used(), limit = heap.memory_limit();
  heap.set_live_at_collect(live);
  const size_t room = limit > live ? limit - live : 0;
  heap.set_gc_threshold(std::min(heap.gc_threshold(), work_of(room)));
}

void VM::collect_due(std::vector<HeapKey> extra) {
  if (heap.memory_limit() != 0) return collect_within_limit(std::move(extra));
  collect_due_now(std::move(extra));
}

void VM::collect_within_limit(std::vector<HeapKey> extra) {
  std::vector<HeapKey> again = extra;
  collect_due_now(std::move(extra));
  if (memory_used() > heap.memory_limit()) {
    // A young collection leaves the old that died since the last full one.
    collect_garbage(std::move(again));
    if (memory_used() > heap.memory_limit()) throw MemoryLimitReached();
  }
  pace_under_limit();
}

void VM::check_memory_at_poll() {
  const size_t used = memory_used(), limit = heap.memory_limit();
  if (used <= limit) return;
  // Garbage made before the native call that runs now is at most the room the limit left (a
  // collection comes before more is allocated): past twice that room, what the call holds alone
  // takes the machine over the limit.
  const size_t live = std::min(heap.live_at_collect(), limit);
  if ((used - live) / 2 > limit - live) throw MemoryLimitReached();
  heap.set_gc_threshold(0);
}

}  // namespace varneth::vm
