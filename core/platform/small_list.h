// A list of plain values that keeps up to N of them in place and only allocates beyond that.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace varneth::platform {

// Keeps up to N trivially copyable values in an inline array and, once a push or assign goes past
// N, holds every value in a vector instead. size_ alone decides which store is live, so begin, end
// and indexing pick the store by whether size_ <= N.
template <class T, size_t N>
class SmallList {
  static_assert(std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T>);

 public:
  SmallList() = default;
  SmallList(const SmallList& o) { assign(o.begin(), o.end()); }
  SmallList& operator=(const SmallList& o) {
    if (this != &o) assign(o.begin(), o.end());
    return *this;
  }

  void assign(const T* first, const T* last) {
    const size_t n = static_cast<size_t>(last - first);
    size_ = n;
    if (n <= N) {
      for (size_t i = 0; i < n; ++i) inline_[i] = first[i];
      spill_.clear();
    } else {
      // The inline array is left stale here; it is not read while size_ > N.
      spill_.assign(first, last);
    }
  }
  void push_back(const T& v) {
    if (size_ < N) {
      inline_[size_++] = v;
      return;
    }
    // Crossing from N to N+1, the inline values are copied into spill_ first so it holds every
    // item in order; with N=2, pushing c after a and b gives spill_ {a, b, c}.
    if (size_ == N) spill_.assign(inline_, inline_ + N);
    spill_.push_back(v);
    ++size_;
  }
  void clear() {
    size_ = 0;
    spill_.clear();
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* begin() { return size_ <= N ? inline_ : spill_.data(); }
  T* end() { return begin() + size_; }
  const T* begin() const { return size_ <= N ? inline_ : spill_.data(); }
  const T* end() const { return begin() + size_; }
  T& operator[](size_t i) { return begin()[i]; }
  const T& operator[](size_t i) const { return begin()[i]; }

 private:
  size_t size_ = 0;
  T inline_[N]{};
  std::vector<T> spill_;  // all items once there are more than N
};

}  // namespace varneth::platform
