// Effect handlers: deep handlers with one-shot continuations, through hand-built prototypes.
#include "tests/vm/interp_test_util.h"

using namespace varneth::vm;
using namespace varneth::vm::testing;

namespace {

// Emits a dispatch map {op clause}.
void handler_map(Asm& a, const char* op, uint32_t clause_proto) {
  a.u16(OpCode::Const, a.sym(op));
  a.closure(clause_proto);
  a.u16(OpCode::MakeMap, 1);
}

// Clause (fn [x k] body...) with x in slot 0, k in slot 1.
struct Clause {
  Asm a;
  explicit Clause(Machine& m, uint8_t locals = 2) : a(m.vm, 2, locals) {}
};

// Clause returning x without resuming.
uint32_t abort_clause(Machine& m) {
  Clause c(m);
  c.a.local(0).ret();
  return c.a.done();
}
// Clause (k (* x mul)) in tail position.
uint32_t tail_resume_clause(Machine& m, int64_t mul) {
  Clause c(m);
  c.a.local(0).i(mul).op(OpCode::Mul).local(1).call(1).ret();
  return c.a.done();
}
// Clause (+ add (k (* x mul))): the resume is not the clause's last act.
uint32_t wrap_resume_clause(Machine& m, int64_t mul, int64_t add) {
  Clause c(m);
  c.a.i(add).local(0).i(mul).op(OpCode::Mul).local(1).call(1).op(OpCode::Add).ret();
  return c.a.done();
}

TEST(VmEffects, AbortAndResume) {
  Machine m;
  // (+ 100 (with-handler E {ask clause} (+ 1 (E/ask 10))))
  auto program = [&](uint32_t clause) {
    Asm a(m.vm);
    a.i(100);
    handler_map(a, "ask", clause);
    a.push_handler("E").i(1).i(10).perform("E", "ask", 1).op(OpCode::Add).op(OpCode::PopHandler);
    a.op(OpCode::Add).ret();
    return a.done();
  };
  EXPECT_EQ(m.run(program(abort_clause(m))), I(110));             // the body's (+ 1 ...) never runs
  EXPECT_EQ(m.run(program(tail_resume_clause(m, 2))), I(121));     // perform returns 20, body 21
  EXPECT_EQ(m.run(program(wrap_resume_clause(m, 2, 1000))), I(1121));  // (k 20) returns the body's 21

  // Calling k twice: the second call fails.
  Clause twice(m);
  twice.a.i(1).local(1).call(1).op(OpCode::Pop).i(2).local(1).call(1).ret();
  EXPECT_EQ(m.run_err(program(twice.a.done())), "Invalid continuation");

  // The Resume instruction resumes like a call of k.
  Clause res(m);
  res.a.local(1).local(0).op(OpCode::Resume).ret();
  EXPECT_EQ(m.run(program(res.a.done())), I(111));
}

// (+ 1000 (with-handler [E] (do (E/ask 1) (E/ask 2) (E/ask 3) 99) :handle (ask [x k] ...)))
uint32_t generator(Machine& m, uint32_t clause) {
  Asm a(m.vm);
  a.i(1000);
  handler_map(a, "ask", clause);
  a.push_handler("E");
  for (int i = 1; i <= 3; ++i) a.i(i).perform("E", "ask", 1).op(OpCode::Pop);
  a.i(99).op(OpCode::PopHandler).op(OpCode::Add).ret();
  return a.done();
}

TEST(VmEffects, GeneratorThatStopsEarly) {
  Machine m;
  // (if (= x 2) x (k nil))
  Clause c(m);
  c.a.local(0).i(2).op(OpCode::Eq);
  size_t j = c.a.jump(OpCode::JumpIfFalse);
  c.a.local(0).ret();
  c.a.land(j);
  c.a.nil().local(1).call(1).ret();
  EXPECT_EQ(m.run(generator(m, c.a.done())), I(1002));

  // The same when each resume is wrapped: (if (= x 2) x (+ 0 (k nil))) -- the wrapped clauses get
  // the aborting value back as the result of their (k nil).
  Clause w(m);
  w.a.local(0).i(2).op(OpCode::Eq);
  size_t j2 = w.a.jump(OpCode::JumpIfFalse);
  w.a.local(0).ret();
  w.a.land(j2);
  w.a.i(0).nil().local(1).call(1).op(OpCode::Add).ret();
  EXPECT_EQ(m.run(generator(m, w.a.done())), I(1002));

  // Resuming every time: the body's 99 comes back through every wrapped clause.
  EXPECT_EQ(m.run(generator(m, wrap_resume_clause(m, 0, 1))), I(1000 + 99 + 3));
}

TEST(VmEffects, ForwardingKeepsTheInnerHandlersGuard) {
  Machine m;
  // outer: (ask [x k] (+ 100 (k (* x 10))))
  uint32_t outer = wrap_resume_clause(m, 10, 100);
  // inner: (ask [x k] (+ 1 (E/ask x))) -- performs the same effect and returns without k
  Clause in(m);
  in.a.i(1).local(0).perform("E", "ask", 1).op(OpCode::Add).ret();
  uint32_t inner = in.a.done();
  // (with-handler E outer (+ 5 (with-handler E inner (E/ask 3))))
  Asm a(m.vm);
  handler_map(a, "ask", outer);
  a.push_handler("E").i(5);
  handler_map(a, "ask", inner);
  a.push_handler("E").i(3).perform("E", "ask", 1).op(OpCode::PopHandler);
  a.op(OpCode::Add).op(OpCode::PopHandler).ret();
  // The outer resume gives 30 to the inner clause, whose 31 ends the inner form; the outer body
  // ends with 36, which (k 30) returns to the outer clause: 136.
  EXPECT_EQ(m.run(a.done()), I(136));
}

TEST(VmEffects, NestedFormsAndCapturedVariables) {
  Machine m;
  // (with-handler F {ask abort} (+ 10 (with-handler E {ask abort} (+ 1 (E/ask 7)))))
  //   the inner abort ends only the inner form; the code after it runs.
  Asm a(m.vm);
  handler_map(a, "ask", abort_clause(m));
  a.push_handler("F").i(10);
  handler_map(a, "ask", abort_clause(m));
  a.push_handler("E").i(1).i(7).perform("E", "ask", 1).op(OpCode::Add).op(OpCode::PopHandler);
  a.op(OpCode::Add).op(OpCode::PopHandler).ret();
  EXPECT_EQ(m.run(a.done()), I(17));

  // A perform of the outer effect from the inner body, aborting the outer form.
  Asm b(m.vm);
  handler_map(b, "ask", abort_clause(m));
  b.push_handler("F").i(10);
  handler_map(b, "ask", tail_resume_clause(m, 1));
  b.push_handler("E").i(1).i(7).perform("F", "ask", 1).op(OpCode::Add).op(OpCode::PopHandler);
  b.op(OpCode::Add).op(OpCode::PopHandler).i(1).op(OpCode::Add).ret();
  EXPECT_EQ(m.run(b.done()), I(8));

  // The resumed body keeps its closure: a captured variable read after the resume.
  Asm body(m.vm, 0, 0);
  handler_map(body, "ask", wrap_resume_clause(m, 1, 0));
  body.push_handler("E").i(1).perform("E", "ask", 1).op(OpCode::GetUpvalue, 0).op(OpCode::Add);
  body.op(OpCode::PopHandler).ret();
  uint32_t bp = body.done();
  Asm c(m.vm);
  c.i(41).closure(bp, 1).call(0).ret();
  EXPECT_EQ(m.run(c.done()), I(42));
}

// A clause of E installs an F handler around (k x): while the body runs again, lookup passes from
// E's handler into the handlers of the clause waiting on it, before the handlers outside the form.
TEST(VmEffects, LookupFollowsTheHandlersOfWaitingClauses) {
  Machine m;
  // E clause: (with-handler F {ask f-clause} (k x)), then returns that value.
  auto e_clause = [&](uint32_t f_clause) {
    Clause c(m);
    handler_map(c.a, "ask", f_clause);
    c.a.push_handler("F").local(0).local(1).call(1).op(OpCode::PopHandler).ret();
    return c.a.done();
  };
  // (with-handler F {ask (k (* x 1000))} (with-handler E {ask e-clause} (+ (E/ask 1) (F/ask 5))))
  auto program = [&](uint32_t f_clause) {
    Asm a(m.vm);
    handler_map(a, "ask", tail_resume_clause(m, 1000));
    a.push_handler("F");
    handler_map(a, "ask", e_clause(f_clause));
    a.push_handler("E").i(1).perform("E", "ask", 1).i(5).perform("F", "ask", 1).op(OpCode::Add);
    a.op(OpCode::PopHandler).op(OpCode::PopHandler).ret();
    return a.done();
  };
  // The clause's F answers before the outer one: 1 + 15.
  EXPECT_EQ(m.run(program(tail_resume_clause(m, 3))), I(16));
  // Its clause waits for the body: (+ 100 (k 15)) wraps the body's 16, the E clause returns that.
  EXPECT_EQ(m.run(program(wrap_resume_clause(m, 3, 100))), I(116));
  // Its clause aborts with 5: the F form inside the E clause ends, the E clause returns 5.
  EXPECT_EQ(m.run(program(abort_clause(m))), I(5));

  // While the inner F clause runs, E's handler and the clause's F are masked: an E perform from it
  // reaches the host handler, an F perform the outer F handler.
  m.vm.register_native_handler(m.effect_e, make_native_handler([](NativeContext&, InternId, std::vector<VMValue> args) {
    return Result<HandlerAction>(HandlerAction::resume(VMValue::integer(args.at(0).int_val() * 7)));
  }));
  Clause via_e(m);
  via_e.a.local(0).perform("E", "ask", 1).local(1).call(1).ret();
  EXPECT_EQ(m.run(program(via_e.a.done())), I(36));
  Clause via_f(m);
  via_f.a.local(0).perform("F", "ask", 1).local(1).call(1).ret();
  EXPECT_EQ(m.run(program(via_f.a.done())), I(5001));
  EXPECT_FALSE(m.vm.interp.unwind.under_way());
}

TEST(VmEffects, AcrossNativeCallbacks) {
  Machine m;
  // (+ 1000 (with-handler E {ask clause} (map-vec (fn [x] (E/ask x)) [1 2 3])))
  Asm cb(m.vm, 1);
  cb.local(0).perform("E", "ask", 1).ret();
  uint32_t cbp = cb.done();
  auto program = [&](uint32_t clause, bool add) {
    Asm a(m.vm);
    if (add) a.i(1000);
    handler_map(a, "ask", clause);
    a.push_handler("E").closure(cbp).i(1).i(2).i(3).u16(OpCode::MakeVector, 3).native(kMapVec, 2);
    a.op(OpCode::PopHandler);
    if (add) a.op(OpCode::Add);
    a.ret();
    return a.done();
  };
  // Resuming continues the callback.
  EXPECT_EQ(m.items(m.run(program(tail_resume_clause(m, 10), false))), (std::vector<VMValue>{I(10), I(20), I(30)}));
  // Each resume wrapped (let [r (k x)] r): every clause gets the body's vector back in turn.
  Clause let(m, 3);
  let.a.local(0).local(1).call(1).set_local(2).local(2).ret();
  EXPECT_EQ(m.items(m.run(program(let.a.done(), false))), (std::vector<VMValue>{I(1), I(2), I(3)}));

  // Aborting at x = 2 ends the native call and the form with the clause's value.
  Clause c(m);
  c.a.local(0).i(2).op(OpCode::Eq);
  size_t j = c.a.jump(OpCode::JumpIfFalse);
  c.a.i(-1).ret();
  c.a.land(j);
  c.a.local(0).local(1).call(1).ret();
  EXPECT_EQ(m.run(program(c.a.done(), true)), I(999));
  EXPECT_EQ(m.vm.heap.gc_inhibit_depth(), 0u);
  EXPECT_TRUE(m.vm.interp.loop_bases.empty());
  EXPECT_FALSE(m.vm.interp.unwind.under_way());

  // A clause that calls k from inside a native's callback, when the computation to resume holds a
  // native call of its own (the perform ran in map-vec's callback): that cannot be copied.
  Asm kcall(m.vm, 1);
  kcall.local(0).op(OpCode::GetUpvalue, 0).call(1).ret();
  uint32_t kp = kcall.done();
  Clause via(m);
  via.a.local(1).closure(kp, 1).local(0).u16(OpCode::MakeVector, 1).native(kMapVec, 2).ret();
  EXPECT_EQ(m.run_err(program(via.a.done(), true)), "Value error: continuation cannot be resumed across a native call");
}

TEST(VmEffects, ContinuationWhosePromptIsGone) {
  Machine m;
  // The clause keeps k in a global and aborts; calling k later fails cleanly.
  Clause keep(m);
  keep.a.local(1).def("saved").local(0).ret();
  Asm a(m.vm);
  handler_map(a, "ask", keep.a.done());
  a.push_handler("E").i(5).perform("E", "ask", 1).op(OpCode::PopHandler).ret();
  EXPECT_EQ(m.run(a.done()), I(5));
  Asm b(m.vm);
  b.i(1).global("saved").call(1).ret();
  EXPECT_EQ(m.run_err(b.done()), "Invalid continuation");
  Asm c(m.vm);
  c.i(1).i(1).global("saved").call(2).ret();
  EXPECT_EQ(m.run_err(c.done()), "Wrong number of arguments: expected 1, got 2");
}

TEST(VmEffects, ErrorMapAndCleanStackAfterResume) {
  Machine m;
  // Clause returning (:message e) and one returning (:type e).
  Clause msg(m);
  msg.a.local(0).konst(m.kw("message")).call(1).ret();
  Clause typ(m);
  typ.a.local(0).konst(m.kw("type")).call(1).ret();
  Clause resume41(m);
  resume41.a.i(41).local(1).call(1).ret();
  auto program = [&](uint32_t clause) {
    Asm a(m.vm);
    handler_map(a, "raise", clause);
    // (+ 1 ([10] 5)): the failing vector call leaves no operands behind.
    a.push_handler("exn").i(1).i(5).i(10).u16(OpCode::MakeVector, 1).call(1).op(OpCode::Add);
    a.op(OpCode::PopHandler).ret();
    return a.done();
  };
  EXPECT_EQ(m.text(m.run(program(msg.a.done()))), "Index 5 out of bounds for length 1");
  EXPECT_EQ(m.run(program(typ.a.done())), m.kw("index-out-of-bounds"));
  EXPECT_EQ(m.run(program(resume41.a.done())), I(42));
  // Without a handler the error leaves the run with its span-less text.
  Asm bare(m.vm);
  bare.i(1).i(0).op(OpCode::Div).ret();
  EXPECT_EQ(m.run_err(bare.done()), "Division by zero");
}

TEST(VmEffects, HostHandlersAndUnhandledOperations) {
  Machine m;
  Asm a(m.vm);
  a.i(1).i(2).perform("E", "ask", 1).op(OpCode::Add).ret();
  uint32_t p = a.done();
  EXPECT_EQ(m.run_err(p), "Unhandled effect: E");
  bool abort = false;
  m.vm.register_native_handler(m.effect_e, make_native_handler([&](NativeContext& vm, InternId op, std::vector<VMValue> args) {
    EXPECT_EQ(vm.resolve(op), "ask");
    VMValue v = VMValue::integer(args.at(0).int_val() * 100);
    return Result<HandlerAction>(abort ? HandlerAction::abort(v) : HandlerAction::resume(v));
  }));
  EXPECT_EQ(m.run(p), I(201));
  abort = true;
  EXPECT_EQ(m.run(p), I(201));  // an abort answer acts like a resume

  // A dispatch map without the operation: the search stops there.
  Asm b(m.vm);
  handler_map(b, "ask", abort_clause(m));
  b.push_handler("E").i(2).perform("E", "tell", 1).op(OpCode::PopHandler).ret();
  EXPECT_EQ(m.run_err(b.done()), "Unhandled operation 'E/tell' ");

  // A perform inside the clause skips its own (masked) handler and reaches the host.
  Clause again(m);
  again.a.local(0).perform("E", "ask", 1).ret();
  Asm c(m.vm);
  handler_map(c, "ask", again.a.done());
  c.push_handler("E").i(3).perform("E", "ask", 1).op(OpCode::PopHandler).ret();
  EXPECT_EQ(m.run(c.done()), I(300));
}

}  // namespace
