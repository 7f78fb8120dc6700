// Running a FitPlan: the tests of a clause's flat patterns against its arguments, with a value's
// items read where they lie, and what the clause binds. Included after vm/vm.h by the code that
// chooses clauses (calls and `match` forms).
#pragma once
#include "vm/vm.h"

namespace varneth::vm {

// A literal pattern's constant `c` against a value: as VM::values_equal, with values of one kind
// held in place compared without a call.
VARNETH_INLINE bool literal_fits(const VM& vm, VMValue c, VMValue value) {
  if (c.kind() == value.kind() && !c.is_heap_ref()) return c == value;
  return vm.values_equal(c, value);
}

// Value `v` as a clause index looks at it, with a list's or vector's first run or a data value's
// fields at hand (ClauseProbe).
VARNETH_INLINE ClauseProbe probe_value(const Heap& heap, VMValue v) {
  using Class = ClauseProbe::Class;
  ClauseProbe p;  // one object returned from every path, made in the caller's place
  if (!v.is_heap_ref()) {
    p.cls = equal_only_to_itself(v) ? Class::Plain : Class::Other;
    p.key = v;
    return p;
  }
  const HeapObject* o = heap.get(v.heap_key());
  p.obj = o;
  if (const SeqData* seq = o ? o->as_seq() : nullptr) {
    p.size = static_cast<uint32_t>(seq->data.size());
    if (p.size == 0) {
      p.cls = Class::EmptySeq;
      return p;
    }
    const VMValue *cur, *end;
    seq->data.run_at(0, cur, end);
    p.items = cur;
    p.run = static_cast<uint32_t>(end - cur);
    p.key = *cur;
    p.cls = equal_only_to_itself(*cur) ? Class::Head : Class::OtherSeq;
    return p;
  }
  if (const VariantInstance* vi = o ? o->as_variant() : nullptr) {
    p.cls = Class::Tag;
    p.key = VMValue::integer(vi->tag);
    p.items = vi->fields.data();
    p.size = p.run = static_cast<uint32_t>(vi->fields.size());
  }
  return p;
}

// What running a plan's tests found: No, Yes (`items` holds the items of each argument tested as a
// collection), Unsure when only the matcher can tell, Long when an item tested lies past the first
// run of a long list or vector (the general flat fit tells).
enum class PlanFit : uint8_t { No, Yes, Unsure, Long };

// A Seq or SeqAtLeast test `t` of a value of probe `p` (`v` the value), and a Variant test.
VARNETH_INLINE PlanFit seq_fits(const FitPlan::Test& t, const ClauseProbe& p, VMValue v, const VMValue** items) {
  if (!p.is_seq()) return v.is_nil() ? PlanFit::No : PlanFit::Unsure;
  if (t.op == FitPlan::Op::Seq ? p.size != t.n : p.size < t.n) return PlanFit::No;
  if (p.run < t.n) return PlanFit::Long;
  items[t.arg] = p.items;
  return PlanFit::Yes;
}
VARNETH_INLINE PlanFit variant_fits(const FitPlan::Test& t, const ClauseProbe& p, const VMValue** items) {
  if (p.cls != ClauseProbe::Class::Tag || p.key.int_val() != int64_t{t.k} || p.size != t.n) return PlanFit::No;
  items[t.arg] = p.items;
  return PlanFit::Yes;
}

// Runs `tests` (a plan's, or those left when the clause index found the clause's key) against
// `args`, `first` the probe of args[0], over the constants `consts` (the plan was made against them:
// its indexes hold). `items` has room for FitPlan::kMaxArgs.
VARNETH_INLINE PlanFit run_plan_tests(const VM& vm, std::span<const FitPlan::Test> tests, const VMValue* args,
                                      const ClauseProbe& first, const VMValue* consts, const VMValue** items) {
  using Op = FitPlan::Op;
  if (tests.size() == 1) {
    // Often all a clause the index found has left: the shape of the first argument.
    const FitPlan::Test& t = tests[0];
    if (t.op == Op::Fields) {
      if (first.size != t.n) return PlanFit::No;
      items[0] = first.items;
      return PlanFit::Yes;
    }
    if (t.op == Op::Seq && t.arg == 0) return seq_fits(t, first, args[0], items);
  }
  for (const FitPlan::Test& t : tests) {
    switch (t.op) {
      case Op::Seq:
      case Op::SeqAtLeast: {
        const PlanFit f = t.arg == 0 ? seq_fits(t, first, args[0], items)
                                     : seq_fits(t, probe_value(vm.heap, args[t.arg]), args[t.arg], items);
        if (f != PlanFit::Yes) return f;
        break;
      }
      case Op::Variant:
        if ((t.arg == 0 ? variant_fits(t, first, items) : variant_fits(t, probe_value(vm.heap, args[t.arg]), items)) !=
            PlanFit::Yes)
          return PlanFit::No;
        break;
      case Op::Fields:
        // The first argument is a data value of the tag.
        if (first.size != t.n) return PlanFit::No;
        items[0] = first.items;
        break;
      case Op::Literal:
        if (!literal_fits(vm, consts[t.k], args[t.arg])) return PlanFit::No;
        break;
      case Op::ItemSame: {
        const VMValue x = items[t.arg][t.n];
        if (x.same_as(t.same)) break;
        if (!t.same.is_int() || x.is_int() || !x.is_number() || !vm.values_equal(t.same, x)) return PlanFit::No;
        break;
      }
      case Op::ItemLiteral:
        if (!literal_fits(vm, consts[t.k], items[t.arg][t.n])) return PlanFit::No;
        break;
    }
  }
  return PlanFit::Yes;
}

// The plan of flat patterns `params` over `nconsts` constants, binding slots below `nlocals`; `key`
// the kind of the clause key of the first pattern.
FitPlan make_fit_plan(std::span<const FlatPattern> params, size_t nconsts, size_t nlocals, ClauseKey::Kind key);

}  // namespace varneth::vm
