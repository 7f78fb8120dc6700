#include "platform/stack_guard.h"

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace varneth {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kReserve = size_t{1} << 20;  // sanitizer frames are several times larger
#else
constexpr size_t kReserve = size_t{256} << 10;
#endif

struct StackBounds {
  uintptr_t low = 0;  // 0 when unknown
  size_t reserve = 0;
};

StackBounds find_bounds() {
  StackBounds b;
#if defined(__linux__)
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return b;
  void* addr = nullptr;
  size_t size = 0;
  int rc = pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0 || !addr || size == 0) return b;
  b.low = reinterpret_cast<uintptr_t>(addr);
  b.reserve = kReserve < size / 8 ? kReserve : size / 8;  // small stacks keep most of their room
#endif
  return b;
}

}  // namespace

bool stack_nearly_exhausted(unsigned reserves) {
  thread_local const StackBounds bounds = find_bounds();
  if (bounds.low == 0) return false;
  uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return here < bounds.low + reserves * bounds.reserve;
}

}  // namespace varneth
