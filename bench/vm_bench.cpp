// Interpreter figures on hand-built prototypes: recursive fib, a counting loop, closure calls.
// Prints calls per second and instructions per second.
#include <cstdio>

#include "tests/vm/asm.h"
#include "timing.h"

using namespace varneth::vm;
using varneth::vm::testing::Asm;

namespace {

void report(const char* label, double secs, double calls, double instrs) {
  std::printf("%-28s %8.1f ms  %8.2f M calls/s  %8.1f M instructions/s\n", label, secs * 1e3, calls / secs / 1e6,
              instrs / secs / 1e6);
}

// The loop `for (i = 0; i < n; ) { i = i + 1; body }` in slots 0 (i); `body` writes its own code.
template <class Body>
void counting_loop(Asm& w, int64_t n, Body body) {
  w.i(0).op(OpCode::SetLocal, 0);
  size_t top = w.here();
  w.op(OpCode::GetLocal, 0).i(n).op(OpCode::Lt);
  size_t exit = w.jump(OpCode::JumpIfFalse);
  w.op(OpCode::GetLocal, 0).i(1).op(OpCode::Add).op(OpCode::SetLocal, 0);
  body(w);
  size_t back = w.jump(OpCode::Jump);
  w.land_at(back, top);
  w.land_at(exit, w.here());
}

void check(const varneth::Result<VMValue, RichVMError>& r) {
  if (!r.ok()) std::printf("error: %s\n", r.error().display().c_str());
}

}  // namespace

int main() {
  VM vm;
  // fib(n) = n < 2 ? n : fib(n - 1) + fib(n - 2), the callee read by global slot.
  const uint32_t fib_slot = vm.global_count();
  Asm f(vm, 1, 1);
  f.op(OpCode::GetLocal, 0).i(2).op(OpCode::Lt);
  size_t rec = f.jump(OpCode::JumpIfFalse);
  f.op(OpCode::GetLocal, 0).op(OpCode::Return);
  f.land_at(rec, f.here());
  f.op(OpCode::GetLocal, 0).i(1).op(OpCode::Sub).u16(OpCode::GetGlobalSlot, fib_slot).op(OpCode::Call, 1);
  f.op(OpCode::GetLocal, 0).i(2).op(OpCode::Sub).u16(OpCode::GetGlobalSlot, fib_slot).op(OpCode::Call, 1);
  f.op(OpCode::Add).op(OpCode::Return);
  uint32_t fib = f.done();
  Asm def(vm, 0, 0);
  def.u16(OpCode::MakeClosure, static_cast<uint16_t>(fib)).u16(OpCode::DefGlobal, def.sym("fib")).i(0).op(OpCode::Return);
  (void)vm.run(def.done());
  Asm call_fib(vm, 0, 0);
  call_fib.i(30).u16(OpCode::GetGlobalSlot, fib_slot).op(OpCode::Call, 1).op(OpCode::Return);
  uint32_t fib30 = call_fib.done();
  {
    const double calls = 2692537, base = 1346269, recs = calls - base;
    double s = bench::best_seconds([&] { check(vm.run(fib30)); });
    report("fib(30)", s, calls, 6 * base + 16 * recs + 4);
  }

  // A counting loop of 10M iterations adding i into slot 1.
  const int64_t n = 10000000;
  Asm loop(vm, 0, 2);
  loop.i(0).op(OpCode::SetLocal, 1);
  counting_loop(loop, n, [](Asm& w) {
    w.op(OpCode::GetLocal, 1).op(OpCode::GetLocal, 0).op(OpCode::Add).op(OpCode::SetLocal, 1);
  });
  loop.op(OpCode::GetLocal, 1).op(OpCode::Return);
  uint32_t lp = loop.done();
  {
    double s = bench::best_seconds([&] { check(vm.run(lp)); });
    report("counting loop (10M)", s, 0, 12.0 * n);
  }

  // Closure calls: add = (fn [x] (+ x captured)) called 10M times from a loop.
  Asm add(vm, 1, 1);
  add.op(OpCode::GetLocal, 0).op(OpCode::GetUpvalue, 0).op(OpCode::Add).op(OpCode::Return);
  uint32_t addp = add.done();
  Asm cl(vm, 0, 3);
  cl.i(7).u16(OpCode::MakeClosure, static_cast<uint16_t>(addp), 1).op(OpCode::SetLocal, 2);
  counting_loop(cl, n, [](Asm& w) {
    w.op(OpCode::GetLocal, 0).op(OpCode::GetLocal, 2).op(OpCode::Call, 1).op(OpCode::SetLocal, 1);
  });
  cl.op(OpCode::GetLocal, 1).op(OpCode::Return);
  uint32_t clp = cl.done();
  {
    double s = bench::best_seconds([&] { check(vm.run(clp)); });
    report("closure calls (10M)", s, double(n), 16.0 * n);
  }
  return 0;
}
