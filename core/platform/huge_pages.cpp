/*
 * Marks the whole 2 MB pages inside a block as huge-page candidates where MADV_HUGEPAGE exists;
 * elsewhere does nothing.
 */
#include "platform/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace varneth::platform {

void advise_huge_pages(void* p, size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = 2 * 1024 * 1024;
  if (bytes < 4 * kHuge) return;
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  // Start rounds up, end rounds down: a = 3 MB with bytes = 9 MB gives the range 4 MB to 12 MB.
  const uintptr_t first = (a + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (a + bytes) & ~(kHuge - 1);
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace varneth::platform
