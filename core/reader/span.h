// Source spans of forms.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace varneth {

// Id of an interned text (see platform::Interner); ids start at 1.
using InternId = uint32_t;

// Where a form came from: byte offsets [start, end) into the source text, the zero-based line and
// column (counted in characters) of its first character, and the interned source name if any.
// Reading errors carry the byte offsets only (line and col 0).
struct Span {
  size_t start = 0;
  size_t end = 0;
  size_t line = 0;
  size_t col = 0;
  std::optional<InternId> source_id;

  bool operator==(const Span&) const = default;
  // Field-wise developer rendering.
  std::string debug_string() const;
};

}  // namespace varneth
