// Immutable shared string with cheap slicing (byte offsets; callers keep slices on UTF-8 boundaries).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace varneth::platform {

class SharedString {
 public:
  SharedString() = default;
  explicit SharedString(std::string text)
      : buf_(std::make_shared<const std::string>(std::move(text))), off_(0), len_(buf_->size()) {}
  explicit SharedString(std::string_view text) : SharedString(std::string(text)) {}

  std::string_view view() const { return buf_ ? std::string_view(*buf_).substr(off_, len_) : std::string_view(); }
  operator std::string_view() const { return view(); }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  // Bytes [from, to) of this string, sharing the buffer.
  SharedString slice(size_t from, size_t to) const {
    SharedString s;
    if (to > len_) to = len_;
    if (from > to) from = to;
    s.buf_ = buf_;
    s.off_ = off_ + from;
    s.len_ = to - from;
    return s;
  }
  bool operator==(const SharedString& o) const { return view() == o.view(); }

 private:
  std::shared_ptr<const std::string> buf_;
  size_t off_ = 0;
  size_t len_ = 0;
};

}  // namespace varneth::platform
