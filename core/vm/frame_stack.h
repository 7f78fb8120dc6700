// The machine's call frames: one contiguous block with push and pop inline.
//
// The interface is the part of a vector's that the machine uses. Growing moves the frames, so
// references to them are good only until the next push, resize or reserve.
#pragma once
#include <cstddef>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>

#include "vm/frame.h"
#include "vm/value_stack.h"

namespace varneth::vm {

class FrameStack {
 public:
  using value_type = CallFrame;
  using iterator = CallFrame*;
  using const_iterator = const CallFrame*;
  using reverse_iterator = std::reverse_iterator<CallFrame*>;
  using const_reverse_iterator = std::reverse_iterator<const CallFrame*>;

  FrameStack() = default;
  FrameStack(const FrameStack&) = delete;
  FrameStack& operator=(const FrameStack&) = delete;
  ~FrameStack() {
    clear();
    ::operator delete(base_);
  }

  VARNETH_INLINE size_t size() const { return static_cast<size_t>(top_ - base_); }
  VARNETH_INLINE bool empty() const { return top_ == base_; }
  size_t capacity() const { return static_cast<size_t>(end_ - base_); }
  VARNETH_INLINE CallFrame& operator[](size_t i) { return base_[i]; }
  VARNETH_INLINE const CallFrame& operator[](size_t i) const { return base_[i]; }
  VARNETH_INLINE CallFrame& back() { return top_[-1]; }
  VARNETH_INLINE const CallFrame& back() const { return top_[-1]; }
  CallFrame* begin() { return base_; }
  CallFrame* end() { return top_; }
  const CallFrame* begin() const { return base_; }
  const CallFrame* end() const { return top_; }
  reverse_iterator rbegin() { return reverse_iterator(top_); }
  reverse_iterator rend() { return reverse_iterator(base_); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(top_); }
  const_reverse_iterator rend() const { return const_reverse_iterator(base_); }

  // A new frame with every field at its default.
  VARNETH_INLINE CallFrame& emplace_back() {
    if (__builtin_expect(top_ == end_, 0)) grow(size() + 1);
    return *::new (static_cast<void*>(top_++)) CallFrame();
  }
  void push_back(CallFrame&& f) {
    CallFrame moved(std::move(f));  // `f` may be one of these frames, which growing moves
    if (top_ == end_) grow(size() + 1);
    ::new (static_cast<void*>(top_++)) CallFrame(std::move(moved));
  }
  void push_back(const CallFrame& f) { push_back(CallFrame(f)); }
  VARNETH_INLINE void pop_back() { (--top_)->~CallFrame(); }
  // Cuts back to `n` frames when there are more.
  VARNETH_INLINE void truncate(size_t n) {
    static_assert(std::is_trivially_destructible_v<CallFrame>);
    if (n < size()) top_ = base_ + n;
  }
  void clear() {
    while (top_ != base_) pop_back();
  }
  void resize(size_t n) {
    while (size() > n) pop_back();
    if (n > capacity()) grow(n);
    while (size() < n) emplace_back();
  }
  void reserve(size_t n) {
    if (n > capacity()) grow(n);
  }
  // Frees the block when no frame is left (the next push makes a small one).
  void release_room() {
    if (top_ != base_) return;
    ::operator delete(base_);
    base_ = top_ = end_ = nullptr;
  }

 private:
  // Room for at least `want` frames (at least doubling).
  __attribute__((noinline)) void grow(size_t want) {
    size_t cap = capacity() ? capacity() * 2 : 64;
    while (cap < want) cap *= 2;
    auto* nb = static_cast<CallFrame*>(::operator new(cap * sizeof(CallFrame)));
    size_t n = size();
    for (size_t i = 0; i < n; ++i) {
      ::new (static_cast<void*>(nb + i)) CallFrame(std::move(base_[i]));
      base_[i].~CallFrame();
    }
    ::operator delete(base_);
    base_ = nb;
    top_ = nb + n;
    end_ = nb + cap;
  }

  CallFrame* base_ = nullptr;
  CallFrame* top_ = nullptr;
  CallFrame* end_ = nullptr;
};

}  // namespace varneth::vm
