// The captured values of a closure: up to two kept inline in the closure itself, more in one
// block of their own.
#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "vm/value.h"

namespace varneth::vm {

class Captures {
 public:
  static constexpr uint32_t kInline = 2;
  // The compiler captures at most 255 values.
  static constexpr size_t kMax = UINT16_MAX;

  Captures() {}
  Captures(const VMValue* first, const VMValue* last) { assign(first, last); }
  Captures(const std::vector<VMValue>& values) { assign(values.data(), values.data() + values.size()); }
  Captures(const Captures& o) { assign(o.begin(), o.end()); }
  Captures(Captures&& o) noexcept { take(o); }
  Captures& operator=(const Captures& o) {
    if (this != &o) assign(o.begin(), o.end());
    return *this;
  }
  Captures& operator=(Captures&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  ~Captures() { release(); }

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  VMValue* begin() { return data(); }
  VMValue* end() { return data() + n_; }
  const VMValue* begin() const { return data(); }
  const VMValue* end() const { return data() + n_; }
  VMValue& operator[](size_t i) { return data()[i]; }
  const VMValue& operator[](size_t i) const { return data()[i]; }

 private:
  static_assert(std::is_trivially_copyable_v<VMValue> && std::is_trivially_destructible_v<VMValue>);
  VMValue* data() { return n_ <= kInline ? inline_ : heap_; }
  const VMValue* data() const { return n_ <= kInline ? inline_ : heap_; }
  // Nothing changes when the block cannot be had.
  void assign(const VMValue* first, const VMValue* last) {
    const auto n = static_cast<size_t>(last - first);
    if (n > kMax) throw std::length_error("too many captured values");
    if (n > kInline) {
      VMValue* block = new VMValue[n];
      std::copy(first, last, block);
      release();
      heap_ = block;
    } else {
      release();
      std::copy(first, last, inline_);
    }
    n_ = static_cast<uint16_t>(n);
  }
  void take(Captures& o) noexcept {
    n_ = o.n_;
    if (n_ > kInline)
      heap_ = o.heap_;
    else
      std::copy(o.inline_, o.inline_ + n_, inline_);
    o.n_ = 0;
  }
  void release() noexcept {
    if (n_ > kInline) delete[] heap_;
    n_ = 0;
  }

  // The values themselves up to kInline of them, else their block.
  union {
    VMValue inline_[kInline];
    VMValue* heap_;
  };
  uint16_t n_ = 0;  // last: an owner may keep fields in the padding after it
};

}  // namespace varneth::vm
