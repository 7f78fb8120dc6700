// Figures for the number, printing and parsing natives: ns per call through the native table.
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "natives/natives.h"
#include "natives/numtext.h"
#include "natives/printing.h"
#include "vm/vm.h"

using namespace varneth::vm;

namespace {

// Being volatile, every store to sink must be performed, so each timed result is consumed and the
// loops that produce it cannot be dropped.
volatile uint64_t sink;

// Times five calls of run by wall clock and keeps the smallest time divided by ops, so a round
// slowed by other work on the machine does not set the figure.
double ns_per_op(size_t ops, const std::function<void()>& run) {
  using clock = std::chrono::steady_clock;
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    auto t0 = clock::now();
    run();
    best = std::min(best, std::chrono::duration<double, std::nano>(clock::now() - t0).count() / double(ops));
  }
  return best;
}

size_t row_of(const VM& vm, std::string_view name) {
  for (size_t i = 0; i < vm.native_table().size(); ++i)
    if (vm.native_table()[i].name == name) return i;
  // When no row has the name, row 0 is returned.
  return 0;
}

void bench_call(VM& vm, const char* label, const char* native, std::vector<VMValue> args) {
  // The function pointer is fetched once, outside the timing, so the figure covers the call alone
  // and not the table search.
  NativeFunc f = vm.native_table()[row_of(vm, native)].func;
  const size_t n = 1000000;
  double ns = ns_per_op(n, [&] {
    // The same argument vector is passed on every call; each result's raw payload is added into
    // sink.
    for (size_t i = 0; i < n; ++i) sink = sink + f(vm, args).value().raw_payload();
  });
  std::printf("%-34s %8.1f ns/call\n", label, ns);
}

}  // namespace

int main() {
  VM vm(natives::standard_native_table());
  // With collection held off, no collection can start inside a timed round.
  vm.heap.inhibit_gc();
  bench_call(vm, "+ of three Ints", "+", {VMValue::integer(1), VMValue::integer(2), VMValue::integer(3)});
  bench_call(vm, "+ of three Ratios", "+", {VMValue::ratio(1, 2), VMValue::ratio(1, 3), VMValue::ratio(1, 6)});
  bench_call(vm, "+ of three Floats", "+",
             {VMValue::from_float(1.5), VMValue::from_float(2.5), VMValue::from_float(3.5)});
  bench_call(vm, "< of three Ints", "<", {VMValue::integer(1), VMValue::integer(2), VMValue::integer(3)});
  bench_call(vm, "mod", "mod", {VMValue::integer(-7), VMValue::integer(3)});
  bench_call(vm, "sqrt", "sqrt", {VMValue::integer(2)});

  const size_t n = 1000000;
  double ns = ns_per_op(n, [&] {
    // Each call formats a different value, 0.1 * i, rather than one repeated input.
    for (size_t i = 0; i < n; ++i) sink = sink + natives::format_float(0.1 * double(i)).size();
  });
  std::printf("%-34s %8.1f ns/value\n", "format_float", ns);
  ns = ns_per_op(n, [&] {
    for (size_t i = 0; i < n; ++i) sink = sink + natives::parse_double_text("12345.6789e-3").has_value();
  });
  std::printf("%-34s %8.1f ns/text\n", "parse_double_text", ns);

  PersistentVector::Builder b;
  for (int i = 0; i < 1000; ++i) b.push_back(VMValue::integer(i));
  // The 1000-element vector is built once, before any timing.
  VMValue vec = vm.make_vector(b.finish());
  ns = ns_per_op(1000, [&] {
    for (int i = 0; i < 1000; ++i) sink = sink + natives::value_to_pr_string(vm, vec).size();
  });
  // ns_per_op with ops = 1000 gives ns per printed vector; dividing by 1000 gives microseconds.
  std::printf("%-34s %8.1f us/vector\n", "pr-str of a 1000-Int vector", ns / 1000.0);
}
