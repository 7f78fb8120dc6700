// Replaces the program's global operators new and delete, every form of each, by two functions of
// the including file: `void* allocate(size_t)`, which throws std::bad_alloc when it will not serve,
// and `void release(void*) noexcept`. Used once per program, at namespace scope.
#pragma once

#include <cstddef>
#include <new>

#define VARNETH_REPLACE_GLOBAL_NEW(allocate, release)                                           \
  void* operator new(size_t n) { return allocate(n); }                                          \
  void* operator new[](size_t n) { return allocate(n); }                                        \
  void* operator new(size_t n, const std::nothrow_t&) noexcept {                                \
    try {                                                                                       \
      return allocate(n);                                                                       \
    } catch (const std::bad_alloc&) {                                                           \
      return nullptr;                                                                           \
    }                                                                                           \
  }                                                                                             \
  void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); } \
  void operator delete(void* p) noexcept { release(p); }                                        \
  void operator delete[](void* p) noexcept { release(p); }                                      \
  void operator delete(void* p, size_t) noexcept { release(p); }                                \
  void operator delete[](void* p, size_t) noexcept { release(p); }                              \
  void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }                 \
  void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
