// The opcodes, run through hand-built prototypes.
#include <cmath>

#include "tests/vm/interp_test_util.h"

using namespace varneth::vm;
using namespace varneth::vm::testing;

namespace {

// One binary opcode over a then b, pushed in that order, with either the value expected or the
// error display run_err should give.
struct BinCase {
  OpCode op;
  VMValue a, b;
  VMValue want;       // when err is empty
  const char* err;    // expected error display, or ""
};

TEST(VmInterpOps, ArithmeticAndComparison) {
  Machine m;
  const double inf = INFINITY;
  // Integer division by an integer zero fails, but a float zero divisor gives signed infinity; a
  // ratio over float zero still fails. Rem follows the dividend's sign (-7 rem 3 is -1), and
  // INT64_MIN rem -1 gives 0. A NaN operand makes Ge false.
  const BinCase cases[] = {
      {OpCode::Add, I(2), I(3), I(5), ""},
      {OpCode::Add, I(1), VMValue::from_float(0.5), VMValue::from_float(1.5), ""},
      {OpCode::Add, VMValue::ratio(1, 2), VMValue::ratio(1, 2), I(1), ""},
      {OpCode::Add, VMValue::nil(), I(1), {}, "Type error: expected numbers"},
      {OpCode::Sub, I(2), I(5), I(-3), ""},
      {OpCode::Mul, VMValue::from_float(1.5), VMValue::from_float(2), VMValue::from_float(3), ""},
      {OpCode::Div, I(6), I(3), I(2), ""},
      {OpCode::Div, I(7), I(2), VMValue::ratio(7, 2), ""},
      {OpCode::Div, I(5), I(0), {}, "Division by zero"},
      {OpCode::Div, I(1), VMValue::from_float(0.0), VMValue::from_float(inf), ""},
      {OpCode::Div, VMValue::from_float(3.0), I(2), VMValue::from_float(1.5), ""},
      {OpCode::Div, VMValue::from_float(-1.0), VMValue::from_float(0.0), VMValue::from_float(-inf), ""},
      {OpCode::Div, VMValue::ratio(1, 2), VMValue::from_float(0.0), {}, "Division by zero"},
      {OpCode::Div, VMValue::from_float(1.0), m.kw("a"), {}, "Type error: expected numbers"},
      {OpCode::Rem, I(-7), I(3), I(-1), ""},
      {OpCode::Rem, I(INT64_MIN), I(-1), I(0), ""},
      {OpCode::Rem, I(7), I(0), {}, "Division by zero"},
      {OpCode::Eq, I(1), VMValue::from_float(1.0), VMValue::boolean(true), ""},
      {OpCode::Ne, I(1), I(2), VMValue::boolean(true), ""},
      {OpCode::Lt, I(1), I(2), VMValue::boolean(true), ""},
      {OpCode::Le, VMValue::from_float(2.0), I(2), VMValue::boolean(true), ""},
      {OpCode::Gt, VMValue::ratio(1, 2), VMValue::from_float(0.75), VMValue::boolean(false), ""},
      {OpCode::Ge, VMValue::from_float(NAN), I(1), VMValue::boolean(false), ""},
      {OpCode::Lt, m.kw("a"), I(1), {}, "Type error: expected numbers"},
  };
  // Each case is a fresh prototype of Const a, Const b, op, Return, so a is the left operand: Sub
  // 2 5 gives -3.
  for (const BinCase& c : cases) {
    Asm a(m.vm);
    a.konst(c.a).konst(c.b).op(c.op).ret();
    uint32_t p = a.done();
    if (*c.err) {
      EXPECT_EQ(m.run_err(p), c.err) << opcode_name(static_cast<uint8_t>(c.op));
    } else {
      VMValue got = m.run(p);
      // The kind check makes Div 6 3 give the integer 2, not some equal value of another kind.
      EXPECT_TRUE(m.vm.values_equal(got, c.want) && got.kind() == c.want.kind())
          << opcode_name(static_cast<uint8_t>(c.op)) << " gave " << got.debug_text();
    }
  }
  // Neg and Not.
  Asm n(m.vm);
  // Trace: -5, then -(0.0), which is -0.0; their sum is -5.0, a float because one operand is a
  // float.
  n.i(5).op(OpCode::Neg).konst(VMValue::from_float(0.0)).op(OpCode::Neg).op(OpCode::Add).ret();
  EXPECT_EQ(m.run(n.done()), VMValue::from_float(-5.0));
  Asm t(m.vm);
  // 0 is truthy, so Not gives false.
  t.i(0).op(OpCode::Not).ret();
  EXPECT_EQ(m.run(t.done()), VMValue::boolean(false));
  Asm bad(m.vm);
  bad.nil().op(OpCode::Neg).ret();
  // Unary Neg reports "number" where the binary opcodes say "numbers".
  EXPECT_EQ(m.run_err(bad.done()), "Type error: expected number");
}

TEST(VmInterpOps, CountingLoopWithLocalsAndJumps) {
  Machine m;
  // i = 0; s = 0; while (i < 100) { i = i + 1; s = s + i; } return s
  Asm a(m.vm, 0, 2);
  a.i(0).set_local(0).i(0).set_local(1);
  // The condition's start; the back jump below lands here.
  size_t top = a.here();
  a.local(0).i(100).op(OpCode::Lt);
  // jump emits a jump with an open target and returns its position for land or land_at to fill in
  // later.
  size_t exit = a.jump(OpCode::JumpIfFalse);
  a.local(0).i(1).op(OpCode::Add).set_local(0);
  a.local(1).local(0).op(OpCode::Add).set_local(1);
  size_t back = a.jump(OpCode::Jump);
  // The back jump goes to top, then the exit jump lands just past it; the loop adds 1 through 100,
  // giving 5050.
  a.land_at(back, top);
  a.land(exit);
  a.local(1).ret();
  EXPECT_EQ(m.run(a.done()), I(5050));

  // JumpIfTrue jumps for 0 and the empty list (truthy), not for nil.
  for (auto [cond, want] : {std::pair{I(0), 1}, {VMValue::nil(), 2}}) {
    Asm b(m.vm);
    b.konst(cond);
    // With 0 the jump goes to the code returning 1; nil falls through and returns 2.
    size_t j = b.jump(OpCode::JumpIfTrue);
    b.i(2).ret();
    b.land(j);
    b.i(1).ret();
    EXPECT_EQ(m.run(b.done()), I(want));
  }
}

TEST(VmInterpOps, GlobalsAndEffectNaming) {
  Machine m;
  Asm a(m.vm);
  // Trace: 41 is bound as g, read and incremented, the 42 is written back by SetGlobal with g's
  // symbol, then g is read again.
  a.i(41).def("g").global("g").i(1).op(OpCode::Add).u16(OpCode::SetGlobal, a.sym("g")).global("g").ret();
  EXPECT_EQ(m.run(a.done()), I(42));
  // global_index maps g's interned symbol to its slot; GetGlobalSlot then reads that slot by
  // number with no name lookup.
  uint32_t slot = m.vm.global_index.at(m.vm.intern("g"));
  Asm b(m.vm);
  b.u16(OpCode::GetGlobalSlot, static_cast<uint16_t>(slot)).ret();
  EXPECT_EQ(m.run(b.done()), I(42));

  Asm c(m.vm);
  c.global("nope").ret();
  EXPECT_EQ(m.run_err(c.done()), "Undefined variable: nope");

  // DefGlobal names an unnamed effect; a second global leaves the first name.
  Effect e;
  // The effect gets an id but no name, so the first DefGlobal is what names it.
  e.id = m.vm.fresh_effect_id();
  VMValue ev = VMValue::heap_ref(m.vm.heap.alloc_no_gc(HeapObject(std::move(e))));
  Asm d(m.vm);
  d.konst(ev).def("Named").konst(ev).def("Other").nil().ret();
  m.run(d.done());
  // The second binding, Other, did not rename it.
  EXPECT_EQ(m.vm.resolve(*m.vm.heap_as<Effect>(ev)->name), "Named");
}

TEST(VmInterpOps, Collections) {
  Machine m;
  Asm a(m.vm);
  a.i(1).i(2).i(3).u16(OpCode::MakeList, 3).ret();
  VMValue l = m.run(a.done());
  EXPECT_EQ(m.vm.heap_as<SeqData>(l)->kind, SeqKind::List);
  EXPECT_EQ(m.items(l), (std::vector<VMValue>{I(1), I(2), I(3)}));

  // A short stack: MakeVector 3 over two values takes both.
  Asm v(m.vm);
  v.i(1).i(2).u16(OpCode::MakeVector, 3).ret();
  VMValue vec = m.run(v.done());
  EXPECT_EQ(m.vm.heap_as<SeqData>(vec)->kind, SeqKind::Vector);
  EXPECT_EQ(m.items(vec).size(), 2u);

  // Later duplicate key wins; a lone last value is dropped.
  Asm mp(m.vm);
  // MakeMap counts pairs: 2 takes four values, :a 1 and :a 2.
  mp.konst(m.kw("a")).i(1).konst(m.kw("a")).i(2).u16(OpCode::MakeMap, 2).ret();
  const PersistentMap* map = m.vm.heap_as<PersistentMap>(m.run(mp.done()));
  ASSERT_TRUE(map);
  EXPECT_EQ(map->size(), 1u);
  EXPECT_EQ(*map->find(m.kw("a")), I(2));

  // Map keys are canonicalised: a key built at run time is found by an equal one.
  Asm mk(m.vm);
  // A one-pair map whose key is the vector [1 2], made by MakeVector while the prototype runs.
  mk.i(1).i(2).u16(OpCode::MakeVector, 2).konst(m.kw("v")).u16(OpCode::MakeMap, 1).ret();
  VMValue keyed = m.run(mk.done());
  VMValue probe = m.vm.make_vector(PersistentVector{I(1), I(2)});
  EXPECT_EQ(m.vm.map_get(*m.vm.heap_as<PersistentMap>(keyed), probe).value(), m.kw("v"));

  // Sets: 1 and 1.0 are two members; two equal vectors are one.
  Asm s(m.vm);
  // Pushes 1, 1.0, [7] and [7], each vector made separately; MakeSet 4 takes all four values.
  s.i(1).konst(VMValue::from_float(1.0)).i(7).u16(OpCode::MakeVector, 1).i(7).u16(OpCode::MakeVector, 1)
      .u16(OpCode::MakeSet, 4).ret();
  EXPECT_EQ(m.vm.heap_as<PersistentSet>(m.run(s.done()))->size(), 3u);
}

TEST(VmInterpOps, ClosuresAndUpvalues) {
  Machine m;
  // counter body: upvalue 0 = upvalue 0 + local 0; return it.
  Asm body(m.vm, 1);
  body.op(OpCode::GetUpvalue, 0).local(0).op(OpCode::Add).op(OpCode::SetUpvalue, 0).op(OpCode::GetUpvalue, 0).ret();
  uint32_t bp = body.done();
  Asm a(m.vm, 0, 1);
  // The closure captures the pushed 10 as its one upvalue; local 0 holds the closure, so both
  // calls go through the same one.
  a.i(10).closure(bp, 1).set_local(0);
  a.i(5).local(0).call(1).op(OpCode::Pop);
  // The second call sees the 15 left by the first (10 + 5) and returns 15 + 7.
  a.i(7).local(0).call(1).ret();
  EXPECT_EQ(m.run(a.done()), I(22));  // the shared closure object changed in place

  Asm e(m.vm);
  // A prototype run directly has no closure, so reading any upvalue fails.
  e.op(OpCode::GetUpvalue, 0).ret();
  EXPECT_EQ(m.run_err(e.done()), "Type error: no closure for upvalue access");
}

TEST(VmInterpOps, BrokenCodeFailsInOrder) {
  Machine m;
  struct Case {
    std::vector<uint32_t> code;
    const char* err;
  } cases[] = {
      {{46}, "Invalid opcode: 46"},
      {{encode(OpCode::Pop)}, "Stack underflow"},
      {{encode(OpCode::GetLocal, 3)}, "Index 3 out of bounds for length 0"},
      {{encode_u16(OpCode::Const, 9)}, "Value error: constant index out of range"},
      {{encode_u16(OpCode::GetGlobalSlot, 60000)}, "Value error: global slot index out of range"},
      {{encode_u16(OpCode::MakeClosure, 60000)}, "Value error: prototype index out of range"},
      {{encode_u16(OpCode::MakeVariant, 9)}, "Type error: unknown variant type"},
      {{encode(OpCode::Dup)}, "Stack underflow"},
      {{encode_u16(OpCode::Match, 0)}, "Stack underflow"},
      {{encode_u16(OpCode::MakeVector, 0), encode_u16(OpCode::Match, 3)}, "Value error: pattern index out of range"},
      {{encode_u16(OpCode::MakeVector, 0), encode(OpCode::NoMatch)}, "No matching clause"},
      {{}, "Invalid opcode: 255"},  // running off the end
  };
  for (const Case& c : cases) {
    Asm a(m.vm);
    // Each case sets the prototype's words directly, bypassing the assembler; the leading
    // MakeVector 0 gives Match and NoMatch a value, so their later checks are the ones reached.
    a.proto().code = c.code;
    EXPECT_EQ(m.run_err(a.done()), c.err);
  }
}

TEST(VmInterpOps, TopLevelAndGuardDrivers) {
  Machine m;
  Asm a(m.vm);
  a.i(1).i(2).op(OpCode::Add).ret();
  EXPECT_EQ(m.run(a.done()), I(3));

  // A guard's error is returned unoffered and nothing of the guard stays.
  Asm g(m.vm, 1);
  g.local(0).i(0).op(OpCode::Div).ret();
  // Runs the guard with optic_each and the single argument 1, which the guard divides by zero.
  auto r = m.vm.eval_guard(g.done(), m.vm.optic_each, {I(1)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Division by zero");
  EXPECT_TRUE(m.vm.frames.empty() && m.vm.stack.empty());
}

TEST(VmInterpOps, RunawayRecursionIsAnError) {
  Machine m;
  // f(x) = f(x) + 1, through a global.
  Asm f(m.vm, 1);
  // f calls itself before adding, so no call ever returns and frames pile up until the nested-call
  // limit is hit.
  f.local(0).global("f").call(1).i(1).op(OpCode::Add).ret();
  uint32_t fp = f.done();
  Asm a(m.vm);
  a.closure(fp).def("f").i(0).global("f").call(1).ret();
  EXPECT_EQ(m.run_err(a.done()), "Value error: stack overflow: too many nested calls");

  // g(x) = apply(g, x): each level nests a loop inside a native. Whether the host's stack or the
  // count of frames runs out first depends on the size of the machine's own stack frames.
  Asm g(m.vm, 1);
  // g hands itself and x to the apply native, which calls g back, so every level enters the
  // interpreter again from inside a native.
  g.global("g").local(0).native(kApply, 2).ret();
  uint32_t gp = g.done();
  Asm b(m.vm);
  b.closure(gp).def("g").i(0).global("g").call(1).ret();
  const std::string nested = m.run_err(b.done());
  EXPECT_TRUE(nested == "Value error: stack overflow: too many nested native calls" ||
              nested == "Value error: stack overflow: too many nested calls")
      << nested;
  // After unwinding, no loop base pushed by the nested native calls is left.
  EXPECT_TRUE(m.vm.interp.loop_bases.empty());

  // The machine is still usable.
  Asm c(m.vm);
  // A plain run after both overflows shows that no frame, stack or loop state was left behind.
  c.i(1).ret();
  EXPECT_EQ(m.run(c.done()), I(1));
}

}  // namespace
