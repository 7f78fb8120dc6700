#include "platform/node_pool.h"

#include <mutex>
#include <vector>

namespace varneth::platform::pool_detail {

namespace {

constexpr size_t kChunkBytes = 64 * 1024;

// Lists of blocks left by threads that ended, per class.
struct Stock {
  std::mutex lock;
  std::vector<FreeBlock*> lists[kClasses];
};
Stock& stock() {
  static Stock* s = new Stock;  // never destroyed: threads may end after static destruction began
  return *s;
}

// Hands the thread's lists to the stock when the thread ends.
struct Handback {
  bool armed = false;
  ~Handback() {
    Stock& s = stock();
    std::lock_guard<std::mutex> g(s.lock);
    for (size_t c = 0; c < kClasses; ++c) {
      if (!free_lists[c]) continue;
      try {
        s.lists[c].push_back(free_lists[c]);
      } catch (...) {  // out of memory: the blocks stay unused
      }
      free_lists[c] = nullptr;
    }
  }
};
thread_local Handback handback;

}  // namespace

void* refill(size_t c) {
  handback.armed = true;  // constructs the thread's handback on first use
  {
    Stock& s = stock();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.lists[c].empty()) {
      FreeBlock* b = s.lists[c].back();
      s.lists[c].pop_back();
      free_lists[c] = b->next;
      return b;
    }
  }
  const size_t block = c * kGranule;
  char* chunk = static_cast<char*>(::operator new(kChunkBytes));
  const size_t n = kChunkBytes / block;
  // Block 0 is returned; blocks 1..n-1 go on the list in address order.
  FreeBlock* head = nullptr;
  for (size_t i = n; i-- > 1;) {
    auto* b = reinterpret_cast<FreeBlock*>(chunk + i * block);
    b->next = head;
    head = b;
  }
  free_lists[c] = head;
  return chunk;
}

}  // namespace varneth::platform::pool_detail
