// Immutable shared string with cheap slicing (byte offsets; callers keep slices on UTF-8 boundaries).
// The bytes live in one block with an intrusive, non-atomic reference count: a string and its slices
// belong to one thread at a time.
#pragma once
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace varneth::platform {

class SharedString {
 public:
  SharedString() = default;
  explicit SharedString(std::string_view text) {
    if (text.empty()) return;
    void* p = ::operator new(sizeof(Block) + text.size());
    block_ = new (p) Block{1};
    char* bytes = reinterpret_cast<char*>(block_ + 1);
    std::memcpy(bytes, text.data(), text.size());
    data_ = bytes;
    len_ = text.size();
  }
  explicit SharedString(const std::string& text) : SharedString(std::string_view(text)) {}
  explicit SharedString(const char* text) : SharedString(std::string_view(text)) {}

  SharedString(const SharedString& o) : block_(o.block_), data_(o.data_), len_(o.len_) {
    if (block_) ++block_->refs;
  }
  SharedString(SharedString&& o) noexcept : block_(o.block_), data_(o.data_), len_(o.len_) {
    o.block_ = nullptr;
    o.data_ = "";
    o.len_ = 0;
  }
  SharedString& operator=(SharedString o) noexcept {
    std::swap(block_, o.block_);
    std::swap(data_, o.data_);
    std::swap(len_, o.len_);
    return *this;
  }
  ~SharedString() {
    if (block_ && --block_->refs == 0) free_block(block_);
  }

  std::string_view view() const { return std::string_view(data_, len_); }
  operator std::string_view() const { return view(); }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  // Bytes [from, to) of this string (clamped), sharing the buffer.
  SharedString slice(size_t from, size_t to) const {
    if (to > len_) to = len_;
    if (from > to) from = to;
    SharedString s(*this);
    s.data_ = data_ + from;
    s.len_ = to - from;
    return s;
  }
  bool operator==(const SharedString& o) const { return view() == o.view(); }

 private:
  struct Block {
    size_t refs;
  };
  [[gnu::noinline]] static void free_block(Block* b) {
    b->~Block();
    ::operator delete(b);
  }
  Block* block_ = nullptr;  // the bytes follow the block
  const char* data_ = "";
  size_t len_ = 0;
};

}  // namespace varneth::platform
