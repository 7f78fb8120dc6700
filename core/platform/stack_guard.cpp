#include "platform/stack_guard.h"

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <exception>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#define VARNETH_FRESH_STACKS 1
#endif

#if defined(__SANITIZE_ADDRESS__)
#define VARNETH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNETH_ASAN 1
#endif
#endif
#if defined(VARNETH_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif

namespace varneth {

namespace {

#if defined(VARNETH_ASAN)
constexpr size_t kReserve = size_t{1} << 20;  // sanitizer frames are several times larger
#else
constexpr size_t kReserve = size_t{256} << 10;
#endif

struct StackBounds {
  uintptr_t low = 0;  // 0 when unknown
  size_t reserve = 0;
};

size_t reserve_for(size_t size) { return kReserve < size / 8 ? kReserve : size / 8; }  // small stacks keep most of their room

StackBounds find_bounds() {
  StackBounds b;
#if defined(__linux__)
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return b;
  void* addr = nullptr;
  size_t size = 0;
  int rc = pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0 || !addr || size == 0) return b;
  b.low = reinterpret_cast<uintptr_t>(addr);
  b.reserve = reserve_for(size);
#endif
  return b;
}

// The bounds that count now: the thread's own stack, or the segment running.
StackBounds& current_bounds() {
  thread_local StackBounds bounds = find_bounds();
  return bounds;
}

}  // namespace

bool stack_nearly_exhausted(unsigned reserves, size_t at_least) {
  const StackBounds& bounds = current_bounds();
  if (bounds.low == 0) return false;
  uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const size_t need = reserves * bounds.reserve;
  return here < bounds.low + (need > at_least ? need : at_least);
}

namespace {
std::atomic<bool> fresh_stacks_allowed{true};
}  // namespace

void allow_fresh_stacks(bool allowed) { fresh_stacks_allowed.store(allowed, std::memory_order_relaxed); }

#if defined(VARNETH_FRESH_STACKS)

namespace {

#if defined(VARNETH_ASAN)
constexpr size_t kSegmentSize = size_t{16} << 20;
constexpr size_t kMaxSegmentBytes = size_t{1} << 30;
#else
constexpr size_t kSegmentSize = size_t{4} << 20;
constexpr size_t kMaxSegmentBytes = size_t{256} << 20;
#endif

// Segments of this thread: the ones in use and spare ones kept for the next switch (a callback
// made again and again at the edge of the stack switches every time).
struct Segments {
  std::vector<void*> spare;
  size_t in_use = 0;
  ~Segments() {
    for (void* s : spare) munmap(s, kSegmentSize);
  }
};

Segments& segments() {
  thread_local Segments s;
  return s;
}

void* take_segment() {
  Segments& s = segments();
  if ((s.in_use + 1) * kSegmentSize > kMaxSegmentBytes) return nullptr;
  void* mem;
  if (!s.spare.empty()) {
    mem = s.spare.back();
    s.spare.pop_back();
  } else {
    mem = mmap(nullptr, kSegmentSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
               -1, 0);
    if (mem == MAP_FAILED) return nullptr;
    // A guard page at the low end: an overflow past every check faults instead of writing on.
    mprotect(mem, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_NONE);
  }
  ++s.in_use;
  return mem;
}

void give_back(void* mem) {
  Segments& s = segments();
  --s.in_use;
  if (s.spare.size() < 2)
    s.spare.push_back(mem);
  else
    munmap(mem, kSegmentSize);
}

struct Switch {
  void (*body)(void*);
  void* arg;
  ucontext_t caller;
  std::exception_ptr failure;
#if defined(VARNETH_ASAN)
  void* caller_fake_stack = nullptr;
  const void* caller_bottom = nullptr;
  size_t caller_size = 0;
#endif
};

thread_local Switch* pending = nullptr;

void segment_entry() {
  Switch* sw = pending;
#if defined(VARNETH_ASAN)
  __sanitizer_finish_switch_fiber(nullptr, &sw->caller_bottom, &sw->caller_size);
#endif
  try {
    sw->body(sw->arg);
  } catch (...) {
    sw->failure = std::current_exception();
  }
#if defined(VARNETH_ASAN)
  __sanitizer_start_switch_fiber(nullptr, sw->caller_bottom, sw->caller_size);
#endif
  // Returning resumes `caller` through uc_link.
}

}  // namespace

bool run_on_fresh_stack(void (*body)(void*), void* arg) {
  if (!fresh_stacks_allowed.load(std::memory_order_relaxed)) return false;
  void* mem = take_segment();
  if (!mem) return false;
  Switch sw{body, arg, {}, nullptr};
  ucontext_t segment;
  if (getcontext(&segment) != 0) {
    give_back(mem);
    return false;
  }
  segment.uc_stack.ss_sp = mem;
  segment.uc_stack.ss_size = kSegmentSize;
  segment.uc_link = &sw.caller;
  makecontext(&segment, segment_entry, 0);

  StackBounds& bounds = current_bounds();
  const StackBounds saved = bounds;
  Switch* const saved_pending = pending;
  bounds = StackBounds{reinterpret_cast<uintptr_t>(mem), reserve_for(kSegmentSize)};
  pending = &sw;
#if defined(VARNETH_ASAN)
  __sanitizer_start_switch_fiber(&sw.caller_fake_stack, mem, kSegmentSize);
#endif
  int rc = swapcontext(&sw.caller, &segment);
#if defined(VARNETH_ASAN)
  __sanitizer_finish_switch_fiber(sw.caller_fake_stack, nullptr, nullptr);
#endif
  pending = saved_pending;
  bounds = saved;
  give_back(mem);
  if (rc != 0) return false;
  if (sw.failure) std::rethrow_exception(sw.failure);
  return true;
}

#else

bool run_on_fresh_stack(void (*)(void*), void*) { return false; }

#endif

namespace {
std::atomic<unsigned long> loop_cap{~0UL};
}  // namespace

void set_nested_loop_cap(unsigned long cap) { loop_cap.store(cap, std::memory_order_relaxed); }
unsigned long nested_loop_cap() { return loop_cap.load(std::memory_order_relaxed); }

}  // namespace varneth
