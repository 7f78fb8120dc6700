// Text operations of the string natives. Positions and lengths count Unicode scalar values;
// pure-ASCII text takes byte-indexed fast paths.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/shared_string.h"

namespace varneth::vm::natives::text {

bool is_ascii(std::string_view s);

// Number of scalar values.
size_t length(std::string_view s);

// The same for a string value, and the byte range of its scalars [start, end), both clamped to the
// length (an empty range when start >= end after clamping): an all-ASCII text is measured without a
// scan, a long other one through its block's index (platform::SharedString::scalar_range).
inline size_t length(const platform::SharedString& s) { return s.scalar_count(); }
inline std::pair<size_t, size_t> scalar_range(const platform::SharedString& s, size_t start, size_t end) {
  return s.scalar_range(start, end);
}

// Asked after each piece of work of a long text operation with the piece's size (occurrences,
// or bytes of text); answers false to stop the operation, which then gives nothing.
using GoOn = std::function<bool(size_t units)>;

// Unicode default full case mapping, no locale rules ("ß" -> "SS"; final sigma when lowering). A
// long text is mapped in pieces of about kCasePiece bytes, go_on asked after each.
std::optional<std::string> to_upper(std::string_view s, const GoOn& go_on);
std::optional<std::string> to_lower(std::string_view s, const GoOn& go_on);
inline constexpr size_t kCasePiece = size_t{1} << 16;
// The same mapping of an all-ASCII text, written at `out` (s.size() bytes).
void ascii_case_into(char* out, std::string_view s, bool upper);

// Removes characters with the White_Space property from the chosen ends.
std::string_view trim(std::string_view s, bool left, bool right);

// Byte length of the scalar that starts at `pos` (1 for a stray byte).
size_t scalar_width(std::string_view s, size_t pos);

// Calls piece(p) for the pieces of `s` around every literal occurrence of `sep`, left to right,
// without overlap, until it returns false. An empty separator occurs at every scalar boundary, both
// ends included.
template <class Piece>
void split(std::string_view s, std::string_view sep, Piece&& piece) {
  if (sep.empty()) {
    if (!piece(s.substr(0, 0))) return;
    for (size_t pos = 0; pos < s.size();) {
      size_t w = scalar_width(s, pos);
      if (!piece(s.substr(pos, w))) return;
      pos += w;
    }
    piece(s.substr(s.size()));
    return;
  }
  size_t from = 0;
  for (size_t at; (at = s.find(sep, from)) != std::string_view::npos; from = at + sep.size())
    if (!piece(s.substr(from, at - from))) return;
  piece(s.substr(from));
}

// Replaces the first (or every) literal occurrence of `pattern` with `replacement`, asking
// go_on(1) after each. An empty pattern occurs at every scalar boundary, both ends included.
std::optional<std::string> replace(std::string_view s, std::string_view pattern, std::string_view replacement,
                                   bool all, const GoOn& go_on);

}  // namespace varneth::vm::natives::text
