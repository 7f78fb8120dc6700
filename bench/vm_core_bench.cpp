// Figures for the machine core: arithmetic helpers, the language's equality, interning and key
// canonicalisation. Prints ns per operation (best of several rounds).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "vm/vm.h"

using namespace varneth::vm;

namespace {

// Every loop stores its result here; the volatile write keeps the compiler from dropping the
// measured work as unused.
volatile uint64_t sink;

double ns_per_op(size_t ops, const std::function<void()>& run) {
  using clock = std::chrono::steady_clock;
  double best = 1e300;
  // The deadline is fixed before the first round, so one slow round can use up the budget, leaving
  // only the 3 required rounds.
  auto deadline = clock::now() + std::chrono::milliseconds(150);
  int rounds = 0;
  do {
    auto t0 = clock::now();
    run();
    double ns = std::chrono::duration<double, std::nano>(clock::now() - t0).count();
    best = std::min(best, ns / static_cast<double>(ops));
    ++rounds;
  } while (rounds < 3 || (clock::now() < deadline && rounds < 50));
  return best;
}

// Pads the label to 40 columns so the numbers line up.
void row(const char* what, double ns) { std::printf("%-40s %10.2f ns/op\n", what, ns); }

}  // namespace

int main() {
  VM vm;
  const size_t n = 1000000;
  row("binary_add Int+Int", ns_per_op(n, [&] {
        VMValue acc = VMValue::integer(0);
        for (size_t i = 0; i < n; ++i) acc = vm.binary_add(acc, VMValue::integer(1)).value();
        sink = acc.raw_payload();
      }));
  row("binary_add Float+Int", ns_per_op(n, [&] {
        VMValue acc = VMValue::from_float(0.5);
        for (size_t i = 0; i < n; ++i) acc = vm.binary_add(acc, VMValue::integer(1)).value();
        sink = acc.raw_payload();
      }));
  // Each iteration does one add and one subtract, so the per-iteration time is halved to give the
  // cost of one operation.
  row("binary_add Ratio+Ratio", ns_per_op(n, [&] {
        VMValue acc = VMValue::ratio(1, 3);
        // Subtracting 1/7 again brings the accumulator back to 1/3, so the ratio's terms stay
        // small for all n iterations.
        for (size_t i = 0; i < n; ++i) acc = vm.binary_sub(vm.binary_add(acc, VMValue::ratio(1, 7)).value(), VMValue::ratio(1, 7)).value();
        sink = acc.raw_payload();
      }) / 2);
  row("binary_div Int/Int (inexact)", ns_per_op(n, [&] {
        uint64_t s = 0;
        for (size_t i = 0; i < n; ++i) s += vm.binary_div(VMValue::integer(static_cast<int64_t>(i)), VMValue::integer(7)).value().raw_meta();
        sink = s;
      }));
  row("compare_lt Int<Ratio", ns_per_op(n, [&] {
        uint64_t s = 0;
        for (size_t i = 0; i < n; ++i) s += vm.compare_lt(VMValue::integer(static_cast<int64_t>(i)), VMValue::ratio(7, 2)).value();
        sink = s;
      }));

  PersistentVector::Builder b;
  for (int i = 0; i < 16; ++i) b.push_back(VMValue::integer(i));
  PersistentVector items = b.finish();
  // v1 and v2 come from two separate make_vector calls over the same items, so values_equal has to
  // compare the contents.
  VMValue v1 = vm.make_vector(items), v2 = vm.make_vector(items);
  const size_t m = 100000;
  row("values_equal 16-element vectors", ns_per_op(m, [&] {
        uint64_t s = 0;
        for (size_t i = 0; i < m; ++i) s += vm.values_equal(v1, v2);
        sink = s;
      }));
  // After the first call the same sequence is already interned, so almost every iteration measures
  // a lookup that finds an existing entry.
  row("intern_seq 16-element vector (hit)", ns_per_op(m, [&] {
        uint64_t s = 0;
        for (size_t i = 0; i < m; ++i) s += vm.heap.intern_seq(SeqData{items, SeqKind::Vector}).slot;
        sink = s;
      }));
  // The string is allocated once outside the loop, so each iteration canonicalises the same
  // non-canonical object again.
  VMValue str = vm.alloc_string("a moderately long key string");
  row("canonicalize_key fresh string (hit)", ns_per_op(m, [&] {
        uint64_t s = 0;
        for (size_t i = 0; i < m; ++i) s += vm.canonicalize_key(str).raw_payload();
        sink = s;
      }));
  // The key is canonicalised once up front, so the loop measures passing in a value that is
  // already canonical.
  VMValue canon = vm.canonicalize_key(v1);
  row("canonicalize_key interned vector", ns_per_op(m, [&] {
        uint64_t s = 0;
        for (size_t i = 0; i < m; ++i) s += vm.canonicalize_key(canon).raw_payload();
        sink = s;
      }));
  return 0;
}
