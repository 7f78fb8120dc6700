// The captured values of a closure: up to two kept inline in the closure itself, more in one
// block of their own.
#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "vm/value.h"

namespace varneth::vm {

class Captures {
 public:
  static constexpr uint32_t kInline = 2;

  Captures() = default;
  Captures(const VMValue* first, const VMValue* last) { assign(first, last); }
  Captures(const std::vector<VMValue>& values) { assign(values.data(), values.data() + values.size()); }
  Captures(const Captures& o) { assign(o.begin(), o.end()); }
  // Takes the source's block and copies its inline slots, then leaves it empty (n_ 0), so the
  // source reads from inline_ and never from the moved-out pointer.
  Captures(Captures&& o) noexcept : n_(o.n_), heap_(std::move(o.heap_)) {
    std::copy(o.inline_, o.inline_ + kInline, inline_);
    o.n_ = 0;
  }
  Captures& operator=(const Captures& o) {
    if (this != &o) assign(o.begin(), o.end());
    return *this;
  }
  Captures& operator=(Captures&& o) noexcept {
    n_ = o.n_;
    heap_ = std::move(o.heap_);
    std::copy(o.inline_, o.inline_ + kInline, inline_);
    o.n_ = 0;
    return *this;
  }

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  VMValue* begin() { return data(); }
  VMValue* end() { return data() + n_; }
  const VMValue* begin() const { return data(); }
  const VMValue* end() const { return data() + n_; }
  VMValue& operator[](size_t i) { return data()[i]; }
  const VMValue& operator[](size_t i) const { return data()[i]; }

 private:
  // n_ alone says where the values are: at most kInline in inline_, more in heap_, whose block
  // holds exactly n_.
  VMValue* data() { return n_ <= kInline ? inline_ : heap_.get(); }
  const VMValue* data() const { return n_ <= kInline ? inline_ : heap_.get(); }
  // The new block is filled before heap_ is replaced, and a count within kInline resets heap_ and
  // frees any old block. For example, three values get a block of three and leave inline_ stale;
  // two go into inline_.
  void assign(const VMValue* first, const VMValue* last) {
    const auto n = static_cast<uint32_t>(last - first);
    std::unique_ptr<VMValue[]> block;
    if (n > kInline) {
      block = std::make_unique<VMValue[]>(n);
      std::copy(first, last, block.get());
    } else {
      std::copy(first, last, inline_);
    }
    heap_ = std::move(block);
    n_ = n;
  }

  // Also decides which of inline_ and heap_ is in use, so it must change together with them.
  uint32_t n_ = 0;
  VMValue inline_[kInline];
  std::unique_ptr<VMValue[]> heap_;
};

}  // namespace varneth::vm
