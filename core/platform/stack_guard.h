// How much of the calling thread's own stack is left. Recursive walks count their depth against
// fixed limits; those limits are sized for ordinary frames, and frames grow a lot in some builds
// (sanitizers, no optimisation) or on threads with small stacks. The walks and the nested
// interpreter loops also stop when the stack itself runs low, so the limit holds in every build.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define VARNETH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNETH_ASAN 1
#endif
#endif

namespace varneth {

// How many times larger frames are in this build than in an optimised one: a fixed amount of stack
// room a step asks for is this many times its optimised size.
#if defined(VARNETH_ASAN)
inline constexpr size_t kFrameGrowth = 4;
#else
inline constexpr size_t kFrameGrowth = 1;
#endif

// True when less than `reserves` times a safe reserve of the calling thread's stack is left (false
// where the stack bounds cannot be found). A walk that calls into others that check too asks for
// more reserves than they do, so it stops first, with its own error. On a stack segment of
// run_on_fresh_stack, the segment's room counts. `at_least` is a floor in bytes for walks whose steps
// take a fixed amount of stack whatever the stack's size (a nested interpreter loop with the native
// that called back), which a small stack's reserve, a fraction of its size, would not cover.
bool stack_nearly_exhausted(unsigned reserves = 1, size_t at_least = 0);

// Runs `body(arg)` to its end on a fresh stack segment taken from memory, then returns true; false
// (body not run) where segments are not available or the segments in use on this thread already
// reach their cap (256 MB). Lets recursion through natives that call back go deeper than the
// thread's own stack allows. An exception thrown by `body` reaches the caller.
bool run_on_fresh_stack(void (*body)(void*), void* arg);
// The same for a callable: runs `body()` there.
template <class F>
bool run_on_fresh_stack(F& body) {
  return run_on_fresh_stack([](void* f) { (*static_cast<F*>(f))(); }, static_cast<void*>(&body));
}

// Runs `body(arg)` where it has about as much stack as code at the thread's start: the whole of the
// thread's stack but four of its reserves (at least four of them; at most 64 MB, four times that
// with sanitizers). That is here when the stack in use has that much left, else on a fresh segment
// the size of the thread's stack (at least the usual segment). For code of a host that expects
// the stack of a thread and checks none of it, called back from deep inside. Returns true when
// body ran; false (body not run) when no such segment can be had. Where the stack bounds are
// unknown or fresh stacks are not allowed, body runs here.
bool run_with_whole_stack(void (*body)(void*), void* arg);
// Whether run_with_whole_stack would run its body here.
bool whole_stack_here();

// Whether run_on_fresh_stack and run_with_whole_stack may switch stacks (by default they may). A
// host whose own code checks the stack pointer against its thread's stack (PyPy) turns it off.
void allow_fresh_stacks(bool allowed);

// How many interpreter loops may nest through natives that call back (by default no count: the
// stack guard decides). A host whose own calls stop on a stack far smaller than the thread's
// (PyPy's compatibility layer) sets a count that fits it.
void set_nested_loop_cap(unsigned long cap);
unsigned long nested_loop_cap();

}  // namespace varneth
