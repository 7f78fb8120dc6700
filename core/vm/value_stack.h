// The machine's value stack: one contiguous block with the push, pop and top operations inline.
//
// The interface is the part of a vector's that the machine uses (indexes, pointers as iterators,
// resize, insert at the end). Growing moves the block, so pointers into it are good only until the
// next push, resize or insert; code that keeps a position across those keeps an index.
#pragma once
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "vm/value.h"

namespace varneth::vm {

// The interpreter loop is one large function, past the size where the compiler stops inlining on
// its own: the small operations here are always inlined.
#define VARNETH_INLINE inline __attribute__((always_inline))

class ValueStack {
 public:
  using value_type = VMValue;
  using iterator = VMValue*;
  using const_iterator = const VMValue*;

  ValueStack() = default;
  ValueStack(const ValueStack&) = delete;
  ValueStack& operator=(const ValueStack&) = delete;
  ~ValueStack() { std::free(base_); }

  VARNETH_INLINE size_t size() const { return static_cast<size_t>(top_ - base_); }
  VARNETH_INLINE bool empty() const { return top_ == base_; }
  size_t capacity() const { return static_cast<size_t>(end_ - base_); }
  VMValue* data() { return base_; }
  const VMValue* data() const { return base_; }
  VMValue* begin() { return base_; }
  VMValue* end() { return top_; }
  const VMValue* begin() const { return base_; }
  const VMValue* end() const { return top_; }
  VARNETH_INLINE VMValue& operator[](size_t i) { return base_[i]; }
  VARNETH_INLINE const VMValue& operator[](size_t i) const { return base_[i]; }
  VARNETH_INLINE VMValue& back() { return top_[-1]; }
  VARNETH_INLINE const VMValue& back() const { return top_[-1]; }

  VARNETH_INLINE void push_back(VMValue v) {
    if (__builtin_expect(top_ == end_, 0)) grow(1);
    *top_++ = VMValue::copy_of(v);
  }
  VARNETH_INLINE void pop_back() { --top_; }
  // The top as a pointer, for a loop that keeps it in a local while only it changes the stack
  // (VM::run_loop) and hands it back before anything else looks.
  VARNETH_INLINE VMValue* top() const { return top_; }
  VARNETH_INLINE void set_top(VMValue* t) { top_ = t; }
  VARNETH_INLINE VMValue* limit() const { return end_; }
  void clear() { top_ = base_; }
  // Frees the block of an empty stack (the next push makes a small one).
  void release_room() {
    if (top_ != base_) return;
    std::free(base_);
    base_ = top_ = end_ = nullptr;
  }
  // Room for `n` more values without moving the block.
  VARNETH_INLINE void reserve_more(size_t n) {
    if (__builtin_expect(static_cast<size_t>(end_ - top_) < n, 0)) grow(n);
  }
  void reserve(size_t n) {
    if (n > size()) reserve_more(n - size());
  }
  // Shrinks, or grows with nils.
  VARNETH_INLINE void resize(size_t n) {
    if (__builtin_expect(n <= size(), 1)) {
      top_ = base_ + n;
      return;
    }
    grow_to(n);
  }
  // Grows to `n` values (at least the size), the new ones nil, inline: a frame's locals.
  VARNETH_INLINE void extend_to(size_t n) {
    reserve_more(n - size());
    for (VMValue *p = top_, *e = base_ + n; p != e; ++p) *p = VMValue::nil();
    top_ = base_ + n;
  }
  // Appends [first, last) at the end (the only insertion point the machine uses); the source may
  // lie in this stack.
  template <class It>
  void insert(VMValue* pos, It first, It last) {
    (void)pos;  // always end()
    for (; first != last; ++first) push_back(*first);
  }
  void insert(VMValue* pos, const VMValue* first, const VMValue* last) {
    (void)pos;
    size_t n = static_cast<size_t>(last - first);
    if (first >= base_ && first < end_) {  // from inside: copy by index across a move
      size_t from = static_cast<size_t>(first - base_);
      reserve_more(n);
      std::memmove(static_cast<void*>(top_), base_ + from, n * sizeof(VMValue));
    } else {
      reserve_more(n);
      if (n) std::memcpy(static_cast<void*>(top_), first, n * sizeof(VMValue));
    }
    top_ += n;
  }
  void insert(VMValue* pos, VMValue* first, VMValue* last) {
    insert(pos, static_cast<const VMValue*>(first), static_cast<const VMValue*>(last));
  }

 private:
  // Makes room for `n` more values (at least doubling).
  __attribute__((noinline)) void grow(size_t n) {
    size_t s = size(), cap = capacity();
    size_t want = cap ? cap * 2 : 256;
    while (want < s + n) want *= 2;
    auto* nb = static_cast<VMValue*>(std::realloc(static_cast<void*>(base_), want * sizeof(VMValue)));
    if (!nb) throw std::bad_alloc();
    base_ = nb;
    top_ = nb + s;
    end_ = nb + want;
  }

  __attribute__((noinline)) void grow_to(size_t n) { extend_to(n); }

  VMValue* base_ = nullptr;
  VMValue* top_ = nullptr;
  VMValue* end_ = nullptr;
};

// Room for one more value above `top`, for the loop's stack (LoopStack): the stack moves; the
// top in it comes back.
[[gnu::noinline]] inline VMValue* grow_stack(ValueStack& s, VMValue* top) {
  s.set_top(top);
  s.reserve_more(1);
  return s.top();
}

// The same with room for n values above the top (LoopStack::push_first).
[[gnu::noinline]] inline VMValue* make_stack_room(ValueStack& s, VMValue* top, size_t n) {
  s.set_top(top);
  s.reserve_more(n);
  return s.top();
}

// The stack grown to `n` values, the new ones nil (LoopStack::resize).
[[gnu::noinline]] inline VMValue* grow_stack_to(ValueStack& s, VMValue* top, size_t n) {
  s.set_top(top);
  s.resize(n);
  return s.top();
}

// The value stack as the loop reaches it, the part of ValueStack's interface the loop uses. Its top
// lives in a local of the loop, so that it stays in a register: the loop's top is the stack's top
// at every moment, and the stack's own copy is current only where the loop hands it over: written
// by `sync` just before anything out of line that may look at the stack, read back by `reload` just
// after anything that may have changed it.
class LoopStack {
 public:
  explicit LoopStack(ValueStack& s) : s_(s), top_(s.top()) {}
  VARNETH_INLINE size_t size() const { return static_cast<size_t>(top_ - s_.data()); }
  VARNETH_INLINE bool empty() const { return top_ == s_.data(); }
  VARNETH_INLINE VMValue* data() const { return s_.data(); }
  VARNETH_INLINE VMValue* end() const { return top_; }
  VARNETH_INLINE VMValue& operator[](size_t i) const { return s_.data()[i]; }
  VARNETH_INLINE VMValue& back() const { return top_[-1]; }
  VARNETH_INLINE void push_back(VMValue v) {
    if (__builtin_expect(top_ == s_.limit(), 0)) top_ = grow_stack(s_, top_);
    *top_++ = VMValue::copy_of(v);
  }
  // Pushes the first n of the N values `v` (n <= N): all N are copied into the room above the
  // top, which is made first, and the top moves up by n.
  template <size_t N>
  VARNETH_INLINE void push_first(const VMValue (&v)[N], size_t n) {
    if (__builtin_expect(static_cast<size_t>(s_.limit() - top_) < N, 0)) top_ = make_stack_room(s_, top_, N);
    for (size_t i = 0; i < N; ++i) top_[i] = VMValue::copy_of(v[i]);
    top_ += n;
  }
  VARNETH_INLINE void pop_back() { --top_; }
  VARNETH_INLINE void clear() { top_ = s_.data(); }
  // Shrinks, or grows with nils.
  VARNETH_INLINE void resize(size_t n) {
    if (__builtin_expect(n <= size(), 1)) top_ = s_.data() + n;
    else top_ = grow_stack_to(s_, top_, n);
  }
  VARNETH_INLINE void sync() const { s_.set_top(top_); }
  VARNETH_INLINE void reload() { top_ = s_.top(); }

 private:
  ValueStack& s_;
  VMValue* top_;
};

// A native's arguments, copied off the value stack (the native may run code that grows the stack,
// which moves it): up to eight in place, none of the others written first, more on the heap. The
// values were just pushed as two words each, so they are read that way (VMValue::copy_of).
class NativeArgs {
 public:
  NativeArgs(const VMValue* from, size_t n) : n_(n) {
    switch (n) {
      case 8: small_[7] = VMValue::copy_of(from[7]); [[fallthrough]];
      case 7: small_[6] = VMValue::copy_of(from[6]); [[fallthrough]];
      case 6: small_[5] = VMValue::copy_of(from[5]); [[fallthrough]];
      case 5: small_[4] = VMValue::copy_of(from[4]); [[fallthrough]];
      case 4: small_[3] = VMValue::copy_of(from[3]); [[fallthrough]];
      case 3: small_[2] = VMValue::copy_of(from[2]); [[fallthrough]];
      case 2: small_[1] = VMValue::copy_of(from[1]); [[fallthrough]];
      case 1: small_[0] = VMValue::copy_of(from[0]); [[fallthrough]];
      case 0: break;
      default: big_.assign(from, from + n);
    }
  }
  NativeArgs(const NativeArgs&) = delete;
  NativeArgs& operator=(const NativeArgs&) = delete;
  std::span<const VMValue> span() const {
    return n_ > kSmall ? std::span<const VMValue>(big_) : std::span<const VMValue>(small_, n_);
  }

 private:
  static constexpr size_t kSmall = 8;
  size_t n_;
  union {
    VMValue small_[kSmall];
  };
  std::vector<VMValue> big_;
};

}  // namespace varneth::vm
