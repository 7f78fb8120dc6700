// Memory for large arrays read at random places (hash tables of a million entries): asked for as
// huge pages, so each probe pays for its cache miss alone and not also for a walk of the page
// tables. Small arrays are plain allocations.
#pragma once
#include <cstddef>
#include <new>

namespace varneth::platform {

// Asks the system to back the whole 2 MB pages inside [p, p + bytes) by huge pages (once the block
// is large enough to hold a few); a hint only, which may be ignored.
void advise_huge_pages(void* p, size_t bytes);

template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) {}
  T* allocate(size_t n) {
    void* p = ::operator new(n * sizeof(T));
    advise_huge_pages(p, n * sizeof(T));
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { ::operator delete(p); }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }
};

}  // namespace varneth::platform
