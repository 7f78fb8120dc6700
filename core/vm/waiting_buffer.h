// The values or frames of a handler's waiting clauses (vm/frame.h): a buffer of plain records that
// grows and shrinks at its end. A deep generator fills one with millions of records and empties it
// as its form ends; its block then waits in a per-thread stash for the next such run, which would
// otherwise fault all those pages in again.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

namespace varneth::vm {

namespace waiting_blocks {
// A block of at least `bytes` bytes (set to its actual size): a stashed one large enough, else a
// new one. Throws std::bad_alloc.
void* take(size_t& bytes);
// Stashes a block taken before, or frees it.
void give(void* block, size_t bytes);
// Frees the stashed blocks no run took since the trim before (called after full collections).
void trim();
}  // namespace waiting_blocks

// Copies `n` records: the few a clause usually holds one by one in line, more through memcpy.
template <class T>
inline void copy_records(T* to, const T* from, size_t n) {
  static_assert(std::is_trivially_copyable_v<T>);
  switch (n) {
    case 4: std::memcpy(static_cast<void*>(to + 3), from + 3, sizeof(T)); [[fallthrough]];
    case 3: std::memcpy(static_cast<void*>(to + 2), from + 2, sizeof(T)); [[fallthrough]];
    case 2: std::memcpy(static_cast<void*>(to + 1), from + 1, sizeof(T)); [[fallthrough]];
    case 1: std::memcpy(static_cast<void*>(to), from, sizeof(T)); [[fallthrough]];
    case 0: return;
    default: std::memcpy(static_cast<void*>(to), from, n * sizeof(T));
  }
}

template <class T>
class WaitingBuffer {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  WaitingBuffer() = default;
  WaitingBuffer(WaitingBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  WaitingBuffer& operator=(WaitingBuffer&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  ~WaitingBuffer() { release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

  // Room for `n` more records at the end, taken: the caller writes them where they end up.
  T* extend(size_t n) {
    if (n > cap_ - size_) grow(size_ + n);
    T* at = data_ + size_;
    size_ += n;
    return at;
  }
  void append(const T* from, size_t n) {
    copy_records(extend(n), from, n);
  }
  void push_back(const T& v) { *extend(1) = v; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }
  void pop_back() { --size_; }
  void truncate(size_t n) { size_ = std::min(size_, n); }
  void clear() { size_ = 0; }

 private:
  void grow(size_t need) {
    size_t bytes = std::max({need, 2 * cap_, size_t{64}}) * sizeof(T);
    T* fresh = static_cast<T*>(waiting_blocks::take(bytes));
    if (size_) std::memcpy(static_cast<void*>(fresh), data_, size_ * sizeof(T));
    release();
    data_ = fresh;
    cap_ = bytes / sizeof(T);
  }
  void release() {
    if (data_) waiting_blocks::give(data_, cap_ * sizeof(T));
    data_ = nullptr;
    cap_ = 0;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace varneth::vm
