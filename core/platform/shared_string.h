// Immutable shared string with cheap slicing (byte offsets; callers keep slices on UTF-8 boundaries).
// The bytes live in one block with an intrusive, non-atomic reference count: a string and its slices
// belong to one thread at a time. The block also records whether all its bytes are ASCII (checked once
// when it is made), so lengths and positions in scalar values of such a text and of every slice of it
// need no scan.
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
    if (all_ascii(text)) block_->refs |= kAsciiBit;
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
    if (block_ && (--block_->refs & ~kAsciiBit) == 0) free_block(block_);
  }

  std::string_view view() const { return std::string_view(data_, len_); }
  operator std::string_view() const { return view(); }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  // True when every byte is known to be ASCII without a scan (the whole block is ASCII, or there are
  // no bytes); false says only that the block holds some other byte, maybe outside this slice.
  bool known_ascii() const { return !block_ || (block_->refs & kAsciiBit) != 0; }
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
  // The top bit of `refs` marks an all-ASCII block; the other bits count the references.
  static constexpr size_t kAsciiBit = size_t{1} << (sizeof(size_t) * 8 - 1);
  struct Block {
    size_t refs;
  };
  static bool all_ascii(std::string_view text) {
    unsigned char high = 0;
    for (unsigned char c : text) high |= c;
    return high < 0x80;
  }
  [[gnu::noinline]] static void free_block(Block* b) {
    b->~Block();
    ::operator delete(b);
  }
  Block* block_ = nullptr;  // the bytes follow the block
  const char* data_ = "";
  size_t len_ = 0;
};

}  // namespace varneth::platform
