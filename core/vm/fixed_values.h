// A fixed number of values (a closure's captured values, a data variant's fields): up to two kept
// in place, more in one block of their own from the node pool.
#pragma once
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "platform/node_pool.h"
#include "vm/value.h"

namespace varneth::vm {

class FixedValues {
 public:
  static constexpr uint32_t kInline = 2;
  // Closures capture and variants hold at most 255 values.
  static constexpr size_t kMax = UINT16_MAX;

  FixedValues() {}
  FixedValues(const VMValue* first, const VMValue* last) {
    if (const auto n = static_cast<size_t>(last - first); n <= kInline) {  // nothing to allocate or release
      std::copy(first, last, inline_);
      n_ = static_cast<uint16_t>(n);
    } else {
      assign(first, last);
    }
  }
  FixedValues(const std::vector<VMValue>& values) { assign(values.data(), values.data() + values.size()); }
  FixedValues(std::initializer_list<VMValue> values) { assign(values.begin(), values.end()); }
  FixedValues(const FixedValues& o) { assign(o.begin(), o.end()); }
  FixedValues(FixedValues&& o) noexcept { take(o); }
  FixedValues& operator=(const FixedValues& o) {
    if (this != &o) assign(o.begin(), o.end());
    return *this;
  }
  FixedValues& operator=(FixedValues&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  ~FixedValues() { release(); }

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  VMValue* begin() { return data(); }
  VMValue* end() { return data() + n_; }
  const VMValue* begin() const { return data(); }
  const VMValue* end() const { return data() + n_; }
  VMValue& operator[](size_t i) { return data()[i]; }
  const VMValue& operator[](size_t i) const { return data()[i]; }
  VMValue* data() { return n_ <= kInline ? inline_ : heap_; }
  const VMValue* data() const { return n_ <= kInline ? inline_ : heap_; }

 private:
  static_assert(std::is_trivially_copyable_v<VMValue> && std::is_trivially_destructible_v<VMValue>);
  // Nothing changes when the block cannot be had.
  void assign(const VMValue* first, const VMValue* last) {
    const auto n = static_cast<size_t>(last - first);
    if (n > kMax) throw std::length_error("too many captured values");
    if (n > kInline) {
      auto* block = static_cast<VMValue*>(platform::node_alloc(n * sizeof(VMValue)));
      std::copy(first, last, block);
      release();
      heap_ = block;
    } else {
      release();
      std::copy(first, last, inline_);
    }
    n_ = static_cast<uint16_t>(n);
  }
  void take(FixedValues& o) noexcept {
    n_ = o.n_;
    if (n_ > kInline)
      heap_ = o.heap_;
    else
      std::copy(o.inline_, o.inline_ + n_, inline_);
    o.n_ = 0;
  }
  void release() noexcept {
    if (n_ > kInline) platform::node_free(heap_, n_ * sizeof(VMValue));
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
