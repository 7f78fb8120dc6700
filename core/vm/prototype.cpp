/*
 * Converts instruction spans to and from the reader's source spans, and finds an instruction's
 * span by binary search over the prototype's ascending span table.
 */
#include "vm/prototype.h"

#include <algorithm>

namespace varneth::vm {

prototype::Span prototype::Span::from_ast_span(const varneth::Span& s) {
  return Span{static_cast<uint32_t>(s.start), static_cast<uint32_t>(s.end), static_cast<uint32_t>(s.line),
              static_cast<uint32_t>(s.col), s.source_id};
}

varneth::Span prototype::Span::to_span() const {
  varneth::Span s;
  s.start = start;
  s.end = end;
  s.line = line;
  s.col = col;
  s.source_id = source_id;
  return s;
}

const prototype::Span* Prototype::span_for_ip(uint32_t ip) const {
  // upper_bound stops at the first entry whose index exceeds ip, so the entry before it is the
  // last at or below ip: for entries 0, 5, 9 and ip 7, it stops at 9 and yields 5.
  auto it = std::upper_bound(spans.begin(), spans.end(), ip,
                             [](uint32_t i, const std::pair<uint32_t, prototype::Span>& e) { return i < e.first; });
  // An empty table, or an ip below the first entry's index, has no span.
  if (it == spans.begin()) return nullptr;
  return &std::prev(it)->second;
}

}  // namespace varneth::vm
