// Limits shared by every recursive walk over forms and values.
#pragma once
#include <cstddef>

namespace varneth {

// The deepest nesting of forms the system accepts. The reader refuses text nested deeper, and every
// recursive walk over forms or the values made from them (compiler, printer, conversions) stops
// with an error past this depth, so no walk can exhaust a default 8 MB stack.
inline constexpr size_t kMaxNesting = 1024;

}  // namespace varneth
