// Merging compiled units into a running machine.
#include "tests/vm/interp_test_util.h"

using namespace varneth::vm;
using namespace varneth::vm::testing;

namespace {

// A unit like the compiler makes for (def fN (let [s "unit N" v [N N]] (fn [x] [x s v]))) plus a
// two-clause template function gN: unit prototype 0 is the closure body, 1 and 2 the template's
// clauses, 3 the entry.
CompilationUnit make_unit(VM& vm, int n) {
  CompilationUnit u;
  // Both keys come from the unit's own heap, not the machine's; the test below checks that what
  // they name still resolves after loading, after many later units and after collections.
  HeapKey s = u.heap.alloc_no_gc(HeapObject(varneth::platform::SharedString("unit " + std::to_string(n))));
  HeapKey v = u.heap.intern_seq(SeqData{PersistentVector{I(n), I(n)}, SeqKind::Vector});
  auto clauses = ClauseList::make();
  // The pairs 1, 0 and 2, 1 match c0 (unit prototype 1, no parameters) and c1 (unit prototype 2,
  // one parameter) below.
  clauses->push_back(ClauseInfo{1, 0, false, {}, std::nullopt});
  clauses->push_back(ClauseInfo{2, 1, false, {}, std::nullopt});
  HeapKey t = u.heap.alloc_no_gc(HeapObject(ClosureTemplate{clauses}));

  Prototype body;
  body.arity = 1;
  body.locals = 1;
  // The two upvalues are s and v, in the order the entry pushes them before MakeClosure.
  body.upvalues = 2;
  body.code = {encode(OpCode::GetLocal, 0), encode(OpCode::GetUpvalue, 0), encode(OpCode::GetUpvalue, 1),
               encode_u16(OpCode::MakeVector, 3), encode(OpCode::Return)};
  Prototype c0;  // () -> n
  c0.constants = {I(n)};
  c0.code = {encode_u16(OpCode::Const, 0), encode(OpCode::Return)};
  Prototype c1;  // (x) -> x
  c1.arity = c1.locals = 1;
  c1.code = {encode(OpCode::GetLocal, 0), encode(OpCode::Return)};
  Prototype entry;
  entry.constants = {VMValue::heap_ref(s), VMValue::heap_ref(v), VMValue::symbol(vm.intern("f" + std::to_string(n))),
                     VMValue::heap_ref(t), VMValue::symbol(vm.intern("g" + std::to_string(n)))};
  // Trace for N: s and v are pushed and closed over into prototype 0, which is bound as fN; the
  // template is pushed, turned into gN and bound; then v is pushed and returned, so running the
  // entry gives [N N].
  entry.code = {encode_u16(OpCode::Const, 0),       encode_u16(OpCode::Const, 1), encode_u16(OpCode::MakeClosure, 0, 2),
                encode_u16(OpCode::DefGlobal, 2),   encode_u16(OpCode::Const, 3), encode_u16(OpCode::MakeMultiClosure, 3, 0),
                encode_u16(OpCode::DefGlobal, 4),   encode_u16(OpCode::Const, 1), encode(OpCode::Return)};
  u.prototypes = {std::move(body), std::move(c0), std::move(c1), std::move(entry)};
  return u;
}

TEST(VmInterpMerge, EarlierUnitsKeepWorkingAfterManyLaterOnes) {
  Machine m;
  // A low threshold makes the heap collect often while sixty units load, so every merged constant
  // is tested for staying reachable through the globals that hold it.
  m.vm.heap.set_min_gc_threshold(64);
  for (int n = 0; n < 60; ++n) {
    auto entry = m.vm.load_unit(make_unit(m.vm, n));
    ASSERT_TRUE(entry.ok());
    VMValue v = m.run(*entry);
    EXPECT_EQ(m.items(v), (std::vector<VMValue>{I(n), I(n)}));
    m.vm.collect_garbage();
  }
  // The first, a middle and the last unit: the early ones have been through the most later loads
  // and collections.
  for (int n : {0, 17, 59}) {
    std::string f = "f" + std::to_string(n), g = "g" + std::to_string(n);
    Asm a(m.vm);
    // Builds [(fN 5) (gN) (gN 9)]: fN gives [5 "unit N" [N N]], gN with no argument runs c0 and
    // gives N, and gN with one argument runs c1 and gives it back.
    a.i(5).global(f.c_str()).call(1).global(g.c_str()).call(0).i(9).global(g.c_str()).call(1)
        .u16(OpCode::MakeVector, 3).ret();
    auto parts = m.items(m.run(a.done()));
    ASSERT_EQ(parts.size(), 3u);
    auto fr = m.items(parts[0]);
    ASSERT_EQ(fr.size(), 3u);
    EXPECT_EQ(fr[0], I(5));
    EXPECT_EQ(m.text(fr[1]), "unit " + std::to_string(n));
    EXPECT_EQ(m.items(fr[2]), (std::vector<VMValue>{I(n), I(n)}));
    EXPECT_EQ(parts[1], I(n));
    EXPECT_EQ(parts[2], I(9));
  }
}

TEST(VmInterpMerge, InternedConstantsShareTheMachinesObject) {
  Machine m;
  // The machine interns [1 2] before the unit is loaded, so the unit's equal vector meets an
  // object that already exists.
  VMValue here = m.vm.intern_seq(SeqKind::Vector, PersistentVector{I(1), I(2)});
  m.vm.set_global("here", here);
  CompilationUnit u;
  HeapKey v = u.heap.intern_seq(SeqData{PersistentVector{I(1), I(2)}, SeqKind::Vector});
  PersistentMap pm = PersistentMap().insert(VMValue::heap_ref(v), m.kw("found"));
  HeapKey mk = u.heap.intern_map(pm);
  Prototype entry;
  entry.constants = {VMValue::heap_ref(mk)};
  entry.code = {encode_u16(OpCode::Const, 0), encode(OpCode::Return)};
  u.prototypes.push_back(std::move(entry));
  auto e = m.vm.load_unit(std::move(u));
  ASSERT_TRUE(e.ok());
  VMValue map = m.run(*e);
  // The map constant's key is the machine's own [1 2], so lookups by content find it.
  EXPECT_EQ(m.vm.map_get(*m.vm.heap_as<PersistentMap>(map), here).value(), m.kw("found"));
  // A vector built separately from both, found by content rather than by identity.
  VMValue probe = m.vm.make_vector(PersistentVector{I(1), I(2)});
  EXPECT_EQ(m.vm.map_get(*m.vm.heap_as<PersistentMap>(map), probe).value(), m.kw("found"));
}

}  // namespace
