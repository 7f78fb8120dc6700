// The memory limit of the evaluation harnesses (memory_cap.cpp).
#pragma once
#include <cstddef>

namespace varneth::fuzz {

// From now on, operator new may hold `extra` bytes more than it holds now; past that it throws
// std::bad_alloc. SIZE_MAX lifts the limit.
void allow_memory(size_t extra);

}  // namespace varneth::fuzz
