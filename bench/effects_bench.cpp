// Effect figures: perform + resume round trips per second, for a handler that resumes at once
// ((k x) as its last act) and for one that does more after the resume.
#include <cstdio>

#include "tests/vm/asm.h"
#include "timing.h"

using namespace varneth::vm;
using varneth::vm::testing::Asm;

namespace {

double round_trips(VM& vm, uint32_t clause, int64_t n) {
  // (with-handler E {ask clause} (loop [i 0] (when (< i n) (E/ask i) (recur (+ i 1)))))
  Asm w(vm, 0, 1);
  w.u16(OpCode::Const, w.sym("ask")).u16(OpCode::MakeClosure, static_cast<uint16_t>(clause)).u16(OpCode::MakeMap, 1);
  w.u16(OpCode::PushHandler, w.sym("E"));
  w.i(0).op(OpCode::SetLocal, 0);
  size_t top = w.here();
  w.op(OpCode::GetLocal, 0).i(n).op(OpCode::Lt);
  size_t exit = w.jump(OpCode::JumpIfFalse);
  uint16_t e = w.sym("E"), op = w.sym("ask");
  w.op(OpCode::GetLocal, 0).op(OpCode::PerformOp, static_cast<uint8_t>(e), static_cast<uint8_t>(op), 1);
  w.op(OpCode::Pop).op(OpCode::GetLocal, 0).i(1).op(OpCode::Add).op(OpCode::SetLocal, 0);
  size_t back = w.jump(OpCode::Jump);
  w.land_at(back, top);
  w.land_at(exit, w.here());
  w.i(0).op(OpCode::PopHandler).op(OpCode::Return);
  uint32_t p = w.done();
  double s = bench::best_seconds([&] {
    auto r = vm.run(p);
    if (!r.ok()) std::printf("error: %s\n", r.error().display().c_str());
  });
  return s / double(n) * 1e9;
}

}  // namespace

int main() {
  VM vm;
  Effect eff;
  eff.id = vm.fresh_effect_id();
  eff.ops = {{vm.intern("ask"), 1}};
  vm.set_global("E", VMValue::heap_ref(vm.heap.alloc_no_gc(HeapObject(std::move(eff)))));

  Asm tail(vm, 2, 2);  // (ask [x k] (k x))
  tail.op(OpCode::GetLocal, 0).op(OpCode::GetLocal, 1).op(OpCode::Call, 1).op(OpCode::Return);
  uint32_t tp = tail.done();
  Asm wrap(vm, 2, 2);  // (ask [x k] (+ 0 (k x))): the clause waits for the body's value
  wrap.i(0).op(OpCode::GetLocal, 0).op(OpCode::GetLocal, 1).op(OpCode::Call, 1).op(OpCode::Add).op(OpCode::Return);
  uint32_t wp = wrap.done();

  const int64_t n = 1000000;
  double t = round_trips(vm, tp, n);
  std::printf("perform + resume, (k x) last:      %7.1f ns per round trip  (%.2f M/s)\n", t, 1e3 / t);
  const int64_t m = 100000;
  double w = round_trips(vm, wp, m);
  std::printf("perform + resume, clause waits:    %7.1f ns per round trip  (%.2f M/s)\n", w, 1e3 / w);
  return 0;
}
