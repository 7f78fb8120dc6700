/*
 * Renders a Span field by field for debugging, printing an absent source id as None and a present
 * one as Some(id).
 */
#include "reader/span.h"

namespace varneth {

std::string Span::debug_string() const {
  std::string out = "Span { start: " + std::to_string(start) + ", end: " + std::to_string(end) +
                    ", line: " + std::to_string(line) + ", col: " + std::to_string(col) + ", source_id: ";
  out += source_id ? "Some(" + std::to_string(*source_id) + ")" : std::string("None");
  out += " }";
  return out;
}

}  // namespace varneth
