// Calls: callable kinds, clause selection (arity, patterns, guards), tail calls, natives, apply.
#include "tests/vm/interp_test_util.h"

using namespace varneth::vm;
using namespace varneth::vm::testing;

namespace {

// A closure over a template of the given clauses.
VMValue make_template(VM& vm, std::vector<ClauseInfo> clauses) {
  auto list = ClauseList::make(std::move(clauses));
  return VMValue::heap_ref(vm.heap.alloc_no_gc(HeapObject(ClosureTemplate{list})));
}
ClauseInfo clause(uint32_t proto, uint8_t arity, bool variadic = false, std::vector<CompiledPattern> pats = {},
                  std::optional<uint32_t> guard = std::nullopt) {
  return ClauseInfo{proto, arity, variadic, std::move(pats), guard};
}
CompiledPattern bind(uint8_t slot) { return {pattern::Bind{slot}}; }
CompiledPattern seq(std::vector<CompiledPattern> req, std::optional<CompiledPattern> rest = std::nullopt,
                    std::optional<uint8_t> as = std::nullopt) {
  pattern::Sequential s;
  s.required = std::move(req);
  if (rest) s.rest = std::make_shared<const CompiledPattern>(*rest);
  s.as_slot = as;
  return {std::move(s)};
}

// Calls `callee` (a value) with args through Call, in an entry prototype.
std::string call_text(Machine& m, VMValue callee, std::vector<VMValue> args, VMValue* out = nullptr) {
  Asm a(m.vm);
  for (VMValue v : args) a.konst(v);
  a.konst(callee).call(static_cast<uint8_t>(args.size())).ret();
  auto r = m.vm.run(a.done());
  EXPECT_TRUE(m.vm.frames.empty() && m.vm.stack.empty());
  if (!r.ok()) return r.error().display();
  if (out) *out = *r;
  return "ok";
}

TEST(VmInterpCalls, CallableKinds) {
  Machine m;
  VMValue ka = m.kw("a"), kb = m.kw("b");
  VMValue map = m.keep(VMValue::heap_ref(m.vm.heap.alloc_no_gc(HeapObject(PersistentMap().insert(ka, I(1))))));
  VMValue set = m.keep(VMValue::heap_ref(m.vm.heap.alloc_no_gc(HeapObject(PersistentSet().insert(I(1)).insert(I(2))))));
  VMValue vec = m.keep(m.vm.make_vector(PersistentVector{I(10), I(20), I(30)}));
  VMValue lst = m.keep(m.vm.make_list(PersistentVector{I(1)}));
  struct Case {
    VMValue callee;
    std::vector<VMValue> args;
    const char* result;  // "ok" or the error text
    VMValue want;
  } cases[] = {
      {ka, {map}, "ok", I(1)},
      {kb, {map}, "ok", VMValue::nil()},
      {kb, {map, I(5)}, "ok", I(5)},
      {ka, {I(42)}, "ok", VMValue::nil()},
      {ka, {}, "Wrong number of arguments: expected 1, got 0", {}},
      {map, {kb, I(7)}, "ok", I(7)},
      {map, {ka, ka, ka}, "Wrong number of arguments: expected 1, got 3", {}},
      {set, {I(2)}, "ok", I(2)},
      {set, {I(3)}, "ok", VMValue::nil()},
      {vec, {I(1)}, "ok", I(20)},
      {vec, {I(3)}, "Index 3 out of bounds for length 3", {}},
      {vec, {I(-1)}, "Index -1 out of bounds for length 3", {}},
      {vec, {VMValue::from_float(1.0)}, "Type error: vector index must be integer", {}},
      {lst, {I(0)}, "Value is not callable", {}},
      {m.str("s"), {}, "Value is not callable", {}},
      {VMValue::nil(), {}, "Value is not callable", {}},
      {VMValue::native_fn(kSum), {I(1), I(2)}, "ok", I(3)},
      {m.keep(make_template(m.vm, {})), {}, "Value is not callable", {}},
  };
  for (const Case& c : cases) {
    VMValue got;
    EXPECT_EQ(call_text(m, c.callee, c.args, &got), c.result) << c.callee.debug_text();
    if (std::string(c.result) == "ok") {
      EXPECT_EQ(got, c.want) << c.callee.debug_text();
    }
  }
}

TEST(VmInterpCalls, ClauseSelectionByArityAndRest) {
  Machine m;
  // clause 1: [x] -> x ; clause 2: [x y & more] -> more
  Asm one(m.vm, 1);
  one.local(0).ret();
  Asm two(m.vm, 2, 3, true);
  two.local(2).ret();
  VMValue tmpl = make_template(m.vm, {clause(one.done(), 1), clause(two.done(), 2, true)});
  Asm mk(m.vm);
  mk.u16(OpCode::MakeMultiClosure, mk.k(tmpl)).ret();
  VMValue f = m.run(mk.done());

  VMValue got;
  EXPECT_EQ(call_text(m, f, {}), "Value error: Wrong number of arguments (0), function expects [1, 2+]");
  EXPECT_EQ(call_text(m, f, {I(9)}, &got), "ok");
  EXPECT_EQ(got, I(9));
  EXPECT_EQ(call_text(m, f, {I(1), I(2), I(3)}, &got), "ok");
  EXPECT_EQ(m.items(got), std::vector<VMValue>{I(3)});
  EXPECT_EQ(m.vm.heap_as<SeqData>(got)->kind, SeqKind::List);
  EXPECT_EQ(call_text(m, f, {I(1), I(2)}, &got), "ok");
  EXPECT_TRUE(m.items(got).empty());

  // Through apply the same misfit is an ArityMismatch with the smallest arity.
  auto r = m.vm.apply(f, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Wrong number of arguments: expected 1, got 0");
  // apply refuses maps and vectors, takes keywords and sets.
  VMValue vec = m.vm.make_vector(PersistentVector{I(1)});
  VMValue zero[1] = {I(0)};
  EXPECT_FALSE(m.vm.apply(vec, zero).ok());
  EXPECT_EQ(*m.vm.apply(VMValue::native_fn(kSum), zero), I(0));

  // A variadic entry prototype: too few arguments fail; exactly arity gives an empty rest list.
  Asm entry(m.vm, 2, 3, true);
  entry.local(2).ret();
  uint32_t ep = entry.done();
  EXPECT_EQ(m.run_err(ep, {I(1)}), "Wrong number of arguments: expected 2, got 1");
  EXPECT_TRUE(m.items(m.run(ep, {I(1), I(2)})).empty());
}

TEST(VmInterpCalls, PatternsAndGuards) {
  Machine m;
  // clause A: [[a b]] :when (a = 1) -> :one ; clause B: [[a & r :as all]] -> [r all] ; clause C: [{:k v :or {:k 5}}] -> v
  Asm ga(m.vm, 1, 2);
  ga.local(0).i(1).op(OpCode::Eq).ret();
  Asm ba(m.vm, 1, 2);
  ba.konst(m.kw("one")).ret();
  Asm bb(m.vm, 1, 3);
  bb.local(1).local(2).u16(OpCode::MakeVector, 2).ret();
  Asm bc(m.vm, 1, 1);
  uint16_t key = bc.k(m.kw("k")), dflt = bc.k(I(5));
  bc.local(0).ret();
  uint32_t pa = ba.done(), pb = bb.done(), pc = bc.done(), pg = ga.done();
  pattern::Associative assoc;
  assoc.keys.push_back({key, bind(0)});
  assoc.defaults.push_back({key, dflt});
  VMValue tmpl = make_template(m.vm, {clause(pa, 1, false, {seq({bind(0), bind(1)})}, pg),
                                      clause(pb, 1, false, {seq({bind(0)}, bind(1), 2)}),
                                      clause(pc, 1, false, {{assoc}})});
  Asm mk(m.vm);
  mk.u16(OpCode::MakeMultiClosure, mk.k(tmpl)).ret();
  VMValue f = m.run(mk.done());

  VMValue got;
  VMValue v12 = m.keep(m.vm.make_vector(PersistentVector{I(1), I(2)}));
  EXPECT_EQ(call_text(m, f, {v12}, &got), "ok");
  EXPECT_EQ(got, m.kw("one"));
  // Guard false: the next clause binds the rest (a list) and the whole value itself.
  VMValue v234 = m.keep(m.vm.make_vector(PersistentVector{I(2), I(3), I(4)}));
  EXPECT_EQ(call_text(m, f, {v234}, &got), "ok");
  auto parts = m.items(got);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(m.items(parts[0]), (std::vector<VMValue>{I(3), I(4)}));
  EXPECT_EQ(m.vm.heap_as<SeqData>(parts[0])->kind, SeqKind::List);
  EXPECT_EQ(parts[1], v234);
  // A two-character string is a sequence of one-character strings.
  EXPECT_EQ(call_text(m, f, {m.str("xy")}, &got), "ok");
  EXPECT_EQ(m.text(m.items(m.items(got)[0])[0]), "y");
  // A number raises "expected sequential" and no later clause is tried.
  EXPECT_EQ(call_text(m, f, {I(3)}), "Type error: expected sequential");
  // Nil matches no sequential pattern, then the map pattern's default applies (nil is no map).
  EXPECT_EQ(call_text(m, f, {VMValue::nil()}), "No matching clause");
  VMValue empty_map = m.keep(VMValue::heap_ref(m.vm.heap.alloc_no_gc(HeapObject(PersistentMap()))));
  VMValue kfalse = m.keep(VMValue::heap_ref(
      m.vm.heap.alloc_no_gc(HeapObject(PersistentMap().insert(m.kw("k"), VMValue::boolean(false))))));
  // A map is no sequence: the first clause raises before the map clause is reached.
  EXPECT_EQ(call_text(m, f, {empty_map}), "Type error: expected sequential");

  // The map clause alone: default for a missing key, false kept.
  VMValue only_map = make_template(m.vm, {clause(pc, 1, false, {{assoc}})});
  Asm mk2(m.vm);
  mk2.u16(OpCode::MakeMultiClosure, mk2.k(only_map)).ret();
  VMValue g = m.run(mk2.done());
  EXPECT_EQ(call_text(m, g, {empty_map}, &got), "ok");
  EXPECT_EQ(got, I(5));
  EXPECT_EQ(call_text(m, g, {kfalse}, &got), "ok");
  EXPECT_EQ(got, VMValue::boolean(false));
  EXPECT_EQ(call_text(m, g, {v12}), "Type error: expected map");

  // A guard that fails ends the call with its error although a later clause would match.
  Asm bad_guard(m.vm, 1);
  bad_guard.local(0).i(0).op(OpCode::Div).ret();
  VMValue guarded = make_template(m.vm, {clause(pa, 1, false, {}, bad_guard.done()), clause(pa, 1)});
  Asm mk3(m.vm);
  mk3.u16(OpCode::MakeMultiClosure, mk3.k(guarded)).ret();
  EXPECT_EQ(call_text(m, m.run(mk3.done()), {I(1)}), "Division by zero");
}

TEST(VmInterpCalls, LiteralAndVariantPatterns) {
  Machine m;
  VariantDef some{m.vm.intern("Some"), {m.vm.intern("value")}, {{m.vm.intern("value"), 0}}, std::nullopt};
  VariantDef none{m.vm.intern("None"), {}, {}, std::nullopt};
  TypeId t = *m.vm.type_registry.register_type(m.vm.intern("Opt"), {some, none});
  m.vm.type_registry.get_mut(t)->variants[1].singleton_key =
      m.vm.heap.alloc_no_gc(HeapObject(VariantInstance::make(t, 1, {})));

  Asm body(m.vm, 1, 1);
  uint16_t lit = body.k(I(1));
  body.local(0).ret();
  Asm other(m.vm, 1, 1);
  other.konst(m.kw("other")).ret();
  uint32_t bp = body.done(), op = other.done();
  pattern::Variant vp{t, 0, {{pattern::Literal{lit}}}};
  VMValue tmpl = make_template(m.vm, {clause(bp, 1, false, {{vp}}), clause(op, 1, false, {{pattern::Wildcard{}}})});
  Asm mk(m.vm);
  mk.u16(OpCode::MakeMultiClosure, mk.k(tmpl)).ret();
  VMValue f = m.run(mk.done());

  // (Some 1.0) matches the literal 1 and binds nothing; (Some 2), None and 7 go to the wildcard.
  Asm build(m.vm);
  build.konst(VMValue::from_float(1.0)).u16(OpCode::MakeVariant, t, 0).ret();
  VMValue some1 = m.run(build.done());
  VMValue got;
  EXPECT_EQ(call_text(m, f, {some1}, &got), "ok");
  EXPECT_EQ(got, VMValue::nil());
  Asm build2(m.vm);
  build2.u16(OpCode::MakeVariant, t, 1).ret();
  for (VMValue v : {m.run(build2.done()), I(7)}) {
    EXPECT_EQ(call_text(m, f, {v}, &got), "ok");
    EXPECT_EQ(got, m.kw("other"));
  }
  // Keyword field access on a variant, with a default for an unknown field.
  EXPECT_EQ(call_text(m, m.kw("value"), {some1}, &got), "ok");
  EXPECT_EQ(got, VMValue::from_float(1.0));
  EXPECT_EQ(call_text(m, m.kw("nope"), {some1, I(3)}, &got), "ok");
  EXPECT_EQ(got, I(3));
}

TEST(VmInterpCalls, TailCallsReuseTheFrame) {
  Machine m;
  // loop(n, acc) = n == 0 ? acc : loop(n - 1, acc + n), by TailCall through a global.
  Asm f(m.vm, 2);
  f.local(0).i(0).op(OpCode::Eq);
  size_t j = f.jump(OpCode::JumpIfFalse);
  f.local(1).ret();
  f.land(j);
  f.local(0).i(1).op(OpCode::Sub).local(1).local(0).op(OpCode::Add).global("loop").op(OpCode::TailCall, 2);
  f.ret();
  uint32_t fp = f.done();
  Asm a(m.vm);
  a.closure(fp).def("loop").i(300000).i(0).global("loop").call(2).ret();
  EXPECT_EQ(m.run(a.done()), I(45000150000));

  // A tail call of a native from the only frame ends the run with its result.
  Asm t(m.vm);
  t.i(20).i(22).konst(VMValue::native_fn(kSum)).op(OpCode::TailCall, 2).ret();
  EXPECT_EQ(m.run(t.done()), I(42));
}

TEST(VmInterpCalls, NativesHoldCollectionAndCallBack) {
  Machine m;
  m.vm.heap.set_min_gc_threshold(2);
  // (map-vec (fn [x] (alloc 50) x + gc-depth) [1 2 3]): callbacks run with the hold raised.
  Asm cb(m.vm, 1);
  cb.i(50).native(kAllocStr, 1).op(OpCode::Pop).local(0).native(kGcDepth, 0).op(OpCode::Add).ret();
  uint32_t cbp = cb.done();
  Asm a(m.vm);
  a.closure(cbp).i(1).i(2).i(3).u16(OpCode::MakeVector, 3).native(kMapVec, 2).ret();
  VMValue v = m.run(a.done());
  EXPECT_EQ(m.items(v), (std::vector<VMValue>{I(3), I(4), I(5)}));
  EXPECT_EQ(m.vm.heap.gc_inhibit_depth(), 0u);

  // A native's error is the call's error; a host function is called like a native.
  Asm f(m.vm);
  f.native(kFail, 0).ret();
  EXPECT_EQ(m.run_err(f.done()), "Value error: native failed");
  auto num = m.vm.register_dynamic_native("host-twice", make_dynamic_native([](NativeContext&, std::span<const VMValue> a) {
    return Result<VMValue>(VMValue::integer(2 * a[0].int_val()));
  }));
  ASSERT_TRUE(num.ok());
  Asm h(m.vm);
  h.i(21).global("host-twice").call(1).ret();
  EXPECT_EQ(m.run(h.done()), I(42));
}

}  // namespace
