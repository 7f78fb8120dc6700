// A memory budget for the evaluation harnesses. The sanitizer's allocator ends the process on an
// allocation it cannot serve, while a real process gets std::bad_alloc, which the engine turns into
// an orderly failure. Here every operator new is served by malloc, and a request that would take the
// live total past the limit throws std::bad_alloc instead, so a program that builds a huge
// collection exercises the out-of-memory path rather than ending the run (and does so quickly).
#include <sanitizer/allocator_interface.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "memory_cap.h"
#include "tests/platform/global_new.h"

namespace {

size_t live_bytes = 0;
size_t limit = SIZE_MAX;

void* allocate(size_t n) {
  if (n > limit || live_bytes > limit - n) throw std::bad_alloc();
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  live_bytes += __sanitizer_get_allocated_size(p);
  return p;
}

void release(void* p) noexcept {
  if (!p) return;
  live_bytes -= __sanitizer_get_allocated_size(p);
  std::free(p);
}

}  // namespace

namespace varneth::fuzz {

void allow_memory(size_t extra) { limit = extra == SIZE_MAX ? SIZE_MAX : live_bytes + extra; }

}  // namespace varneth::fuzz

VARNETH_REPLACE_GLOBAL_NEW(allocate, release)
