#include "platform/stack_guard.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#define VARNETH_FRESH_STACKS 1
#if defined(__x86_64__)
#define VARNETH_OWN_SWITCH 1
#endif
#endif

#if defined(VARNETH_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif

namespace varneth {

namespace {

constexpr size_t kReserve = (size_t{256} << 10) * kFrameGrowth;

// The largest stack that run_with_whole_stack gives (a thread may have a huge one), and how many
// reserves of the thread's own stack it leaves out.
constexpr size_t kMaxWholeStack = kReserve << 8;
constexpr unsigned kWholeStackReserves = 4;

struct StackBounds {
  uintptr_t low = 0;  // 0 when unknown
  size_t reserve = 0;
  uintptr_t whole_floor = 0;  // while the stack pointer is above it, run_with_whole_stack stays here
  bool found = false;  // whether the bounds were looked for
};

size_t reserve_for(size_t size) { return kReserve < size / 8 ? kReserve : size / 8; }  // small stacks keep most of their room

// The thread's own stack: its low end (0 when unknown) and its size.
struct OwnStack {
  uintptr_t low = 0;
  size_t size = 0;
};

OwnStack find_own_stack() {
  OwnStack own;
#if defined(__linux__)
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return own;
  void* addr = nullptr;
  size_t size = 0;
  int rc = pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0 || !addr || size == 0) return own;
  own.low = reinterpret_cast<uintptr_t>(addr);
  own.size = size;
#endif
  return own;
}

const OwnStack& own_stack() {
  thread_local const OwnStack own = find_own_stack();
  return own;
}

// The stack run_with_whole_stack gives and the room it asks for.
size_t whole_stack() { return std::min(own_stack().size, kMaxWholeStack); }
size_t whole_room() {
  const size_t kept = kWholeStackReserves * reserve_for(own_stack().size);
  return std::max(kept, whole_stack() - std::min(whole_stack(), kept));
}

StackBounds bounds_of(uintptr_t low, size_t size) {
  return StackBounds{low, reserve_for(size), low == 0 ? 0 : low + whole_room(), true};
}

// The bounds that count now: the thread's own stack, or the segment running. They start empty
// (no initialiser runs at each access) and are looked for at the first.
thread_local StackBounds bounds_now;
[[gnu::noinline]] StackBounds& found_bounds() {
  bounds_now = bounds_of(own_stack().low, own_stack().size);
  return bounds_now;
}
StackBounds& current_bounds() {
  StackBounds& b = bounds_now;
  return __builtin_expect(b.found, 1) ? b : found_bounds();
}

uintptr_t stack_pointer() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

}  // namespace

bool stack_nearly_exhausted(unsigned reserves, size_t at_least) {
  const StackBounds& bounds = current_bounds();
  if (bounds.low == 0) return false;
  const size_t need = reserves * bounds.reserve;
  return stack_pointer() < bounds.low + (need > at_least ? need : at_least);
}

namespace {
std::atomic<bool> fresh_stacks_allowed{true};
}  // namespace

void allow_fresh_stacks(bool allowed) { fresh_stacks_allowed.store(allowed, std::memory_order_relaxed); }

#if defined(VARNETH_FRESH_STACKS)

namespace {

constexpr size_t kSegmentSize = (size_t{4} << 20) * kFrameGrowth;
constexpr size_t kMaxSegmentBytes = (size_t{256} << 20) * kFrameGrowth;

// Segments of this thread: the bytes of those in use and spare ones kept for the next switch (a
// callback made again and again at the edge of the stack switches every time).
struct Segment {
  void* mem;
  size_t size;
};
struct Segments {
  std::vector<Segment> spare;
  size_t in_use = 0;
  ~Segments() {
    for (Segment s : spare) munmap(s.mem, s.size);
  }
};

Segments& segments() {
  thread_local Segments s;
  return s;
}

// A segment of at least `size` bytes: the smallest spare one that is large enough, or a new one.
std::optional<Segment> take_segment(size_t size) {
  Segments& s = segments();
  auto best = s.spare.end();
  for (auto it = s.spare.begin(); it != s.spare.end(); ++it)
    if (it->size >= size && (best == s.spare.end() || it->size < best->size)) best = it;
  Segment seg{nullptr, best == s.spare.end() ? size : best->size};
  if (s.in_use + seg.size > kMaxSegmentBytes) return std::nullopt;
  if (best != s.spare.end()) {
    seg.mem = best->mem;
    s.spare.erase(best);
  } else {
    seg.mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (seg.mem == MAP_FAILED) return std::nullopt;
    // A guard page at the low end: an overflow past every check faults instead of writing on.
    mprotect(seg.mem, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_NONE);
  }
  s.in_use += seg.size;
  return seg;
}

void give_back(Segment seg) {
  Segments& s = segments();
  s.in_use -= seg.size;
  if (s.spare.size() < 2)
    s.spare.push_back(seg);
  else
    munmap(seg.mem, seg.size);
}

struct Switch {
  void (*body)(void*);
  void* arg;
  std::exception_ptr failure;
#if defined(VARNETH_OWN_SWITCH)
  void* caller_sp = nullptr;
  void* segment_sp = nullptr;
#else
  ucontext_t caller;
#endif
#if defined(VARNETH_ASAN)
  void* caller_fake_stack = nullptr;
  const void* caller_bottom = nullptr;
  size_t caller_size = 0;
#endif
};

// Runs the body on the segment; its exception waits in `failure` for the caller's stack. It returns
// before the segment is left, so a sanitizer unmarks its frame.
[[gnu::noinline]] void run_body(Switch* sw) {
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
}

#if defined(VARNETH_OWN_SWITCH)

// The switch keeps what a call must keep and nothing more: the registers the callee saves and the
// floating-point control words. ucontext's switch also sets the signal mask, a system call each way.
//
// varneth_switch_stack(from, to) pushes those on the running stack, stores the stack pointer in
// *from and goes on with the stack saved at `to` (no exception passes through it, so it has no
// unwind table). A new segment starts in varneth_segment_start, which calls r12 with rbx as its
// argument (both set up by new_segment_stack) and ends every walk up the segment's frames.
extern "C" void varneth_switch_stack(void** from, void* to);
extern "C" void varneth_segment_start();
asm(R"(
  .text
  .globl varneth_switch_stack
  .hidden varneth_switch_stack
  .type varneth_switch_stack, @function
  .p2align 4
varneth_switch_stack:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size varneth_switch_stack, .-varneth_switch_stack

  .globl varneth_segment_start
  .hidden varneth_segment_start
  .type varneth_segment_start, @function
  .p2align 4
varneth_segment_start:
  .cfi_startproc
  .cfi_undefined rip
  movq %rbx, %rdi
  callq *%r12
  ud2
  .cfi_endproc
  .size varneth_segment_start, .-varneth_segment_start
)");

// The segment's first frame, which never returns: nothing in it for a sanitizer to mark.
[[noreturn, gnu::no_sanitize_address]] void segment_main(Switch* sw) {
  run_body(sw);
  varneth_switch_stack(&sw->segment_sp, sw->caller_sp);
  __builtin_unreachable();
}

// The stack of a new segment as varneth_switch_stack leaves one: the control words, r15 to rbp and
// the return address, then the start finds the stack aligned as before a call.
void* new_segment_stack(const Segment& seg, Switch* sw) {
  auto* frame = reinterpret_cast<uint64_t*>(static_cast<char*>(seg.mem) + seg.size - 80);
  uint32_t mxcsr;
  uint16_t fpcw;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  asm volatile("fnstcw %0" : "=m"(fpcw));
  frame[0] = mxcsr | uint64_t{fpcw} << 32;
  frame[1] = frame[2] = frame[3] = 0;                       // r15, r14, r13
  frame[4] = reinterpret_cast<uint64_t>(&segment_main);     // r12
  frame[5] = reinterpret_cast<uint64_t>(sw);                // rbx
  frame[6] = 0;                                             // rbp
  frame[7] = reinterpret_cast<uint64_t>(&varneth_segment_start);
  return frame;
}

#else

thread_local Switch* pending = nullptr;

void segment_entry() {
  run_body(pending);
  // Returning resumes `caller` through uc_link.
}

#endif

// Runs body on `seg`, then gives it back.
bool run_on(void (*body)(void*), void* arg, const Segment& seg) {
  Switch sw{body, arg, nullptr};
#if !defined(VARNETH_OWN_SWITCH)
  ucontext_t segment;
  if (getcontext(&segment) != 0) {
    give_back(seg);
    return false;
  }
  segment.uc_stack.ss_sp = seg.mem;
  segment.uc_stack.ss_size = seg.size;
  segment.uc_link = &sw.caller;
  makecontext(&segment, segment_entry, 0);
  Switch* const saved_pending = pending;
  pending = &sw;
#endif
  StackBounds& bounds = current_bounds();
  const StackBounds saved = bounds;
  bounds = bounds_of(reinterpret_cast<uintptr_t>(seg.mem), seg.size);
#if defined(VARNETH_ASAN)
  __sanitizer_start_switch_fiber(&sw.caller_fake_stack, seg.mem, seg.size);
#endif
#if defined(VARNETH_OWN_SWITCH)
  varneth_switch_stack(&sw.caller_sp, new_segment_stack(seg, &sw));
  const int rc = 0;
#else
  const int rc = swapcontext(&sw.caller, &segment);
  pending = saved_pending;
#endif
#if defined(VARNETH_ASAN)
  __sanitizer_finish_switch_fiber(sw.caller_fake_stack, nullptr, nullptr);
#endif
  bounds = saved;
  give_back(seg);
  if (rc != 0) return false;
  if (sw.failure) std::rethrow_exception(sw.failure);
  return true;
}

// run_on_fresh_stack on a segment of at least `size` bytes.
bool run_on_segment(void (*body)(void*), void* arg, size_t size) {
  if (!fresh_stacks_allowed.load(std::memory_order_relaxed)) return false;
  std::optional<Segment> seg = take_segment(size);
  return seg && run_on(body, arg, *seg);
}

}  // namespace

bool run_on_fresh_stack(void (*body)(void*), void* arg) { return run_on_segment(body, arg, kSegmentSize); }

bool whole_stack_here() {
  return stack_pointer() >= current_bounds().whole_floor || !fresh_stacks_allowed.load(std::memory_order_relaxed);
}

bool run_with_whole_stack(void (*body)(void*), void* arg) {
  if (whole_stack_here()) {
    body(arg);
    return true;
  }
  return run_on_segment(body, arg, std::max(whole_stack(), kSegmentSize));
}

#else

bool run_on_fresh_stack(void (*)(void*), void*) { return false; }

bool whole_stack_here() { return true; }

bool run_with_whole_stack(void (*body)(void*), void* arg) {
  body(arg);
  return true;
}

#endif

namespace {
std::atomic<unsigned long> loop_cap{~0UL};
}  // namespace

void set_nested_loop_cap(unsigned long cap) { loop_cap.store(cap, std::memory_order_relaxed); }
unsigned long nested_loop_cap() { return loop_cap.load(std::memory_order_relaxed); }

}  // namespace varneth
