// Allocation figures the collector reads to pace itself.
#pragma once
#include <cstddef>

namespace varneth::platform {

// Bytes of persistent-structure nodes this thread has allocated (it only grows, and may wrap): a heap
// charges the growth since its last look to the object it inserts next.
inline thread_local size_t node_bytes_allocated = 0;

}  // namespace varneth::platform
