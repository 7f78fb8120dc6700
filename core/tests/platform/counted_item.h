// A test value that counts its live instances, so leaks and double destruction in the persistent
// structures show up as a wrong count. Each test file has its own counter.
#pragma once

namespace {

struct Item {
  int v;
  static inline long live = 0;
  Item(int x) : v(x) { ++live; }
  Item(const Item& o) : v(o.v) { ++live; }
  Item& operator=(const Item&) = default;
  ~Item() { --live; }
};

}  // namespace
