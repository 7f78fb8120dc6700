// Calls: callable values, clause selection, frame set-up, native calls, apply and run.
#include <algorithm>
#include <array>
#include <bit>
#include <type_traits>

#include "platform/stack_guard.h"
#include "vm/enter.h"
#include "vm/leaf.h"
#include "vm/native_words.h"
#include "vm/quicken.h"
#include "vm/vm.h"

namespace varneth::vm {

namespace {

VMError stack_overflow() { return VMError::value_error("stack overflow: too many nested calls"); }

// "Wrong number of arguments (2), function expects [1, 2+]".
VMError arity_text_error(size_t argc, const std::vector<ClauseInfo>& clauses) {
  std::string list;
  for (size_t i = 0; i < clauses.size(); ++i) {
    if (i) list += ", ";
    list += std::to_string(clauses[i].arity);
    if (clauses[i].is_variadic) list += "+";
  }
  return VMError::value_error("Wrong number of arguments (" + std::to_string(argc) + "), function expects [" + list +
                              "]");
}


// The loop of a top-level run, where its frame and first steps have room: on a thread whose whole
// stack is small (frames are several times larger under sanitizers) it runs on a fresh segment.
Result<LoopExit> run_top_loop(VM& vm, size_t base) {
  if (stack_nearly_exhausted(2, VM::kNestedLoopRoom * kFrameGrowth)) {
    std::optional<Result<LoopExit>> result;
    auto body = [&] { result.emplace(vm.run_loop(base, LoopMode::Rich)); };
    if (run_on_fresh_stack(body)) return std::move(*result);
  }
  return vm.run_loop(base, LoopMode::Rich);
}

}  // namespace

// Every case but a small map is left to the general lookup, called last, so this path makes no call
// and keeps no frame. The key's kind is known: its tag and comparisons come down to its one word.
VMValue VM::keyword_lookup(InternId kw, VMValue target) const {
  VMValue v;
  if (native_words::keyword_in_small_map(heap, kw, target, v)) return v;
  return keyword_lookup(kw, target, VMValue::nil());
}

VMValue VM::keyword_lookup(InternId kw, VMValue target, VMValue dflt) const {
  if (!target.is_heap_ref()) return dflt;
  const HeapObject* o = heap.get(target.heap_key());
  if (!o) return dflt;
  if (const PersistentMap* m = o->as_map()) {
    const VMValue* v = m->find(VMValue::keyword(kw));
    return v ? *v : dflt;
  }
  if (const VariantInstance* vi = o->as_variant()) {
    const VariantDef* vd = type_registry.variant_of_tag(vi->tag);
    if (!vd) return dflt;
    auto it = vd->field_index.find(kw);
    if (it == vd->field_index.end() || it->second >= vi->fields.size()) return dflt;
    return vi->fields[it->second];
  }
  return dflt;
}

void VM::seq_of_top(size_t n, SeqKind kind) {
  PersistentVector items = PersistentVector::from_range(stack.end() - n, stack.end());
  stack.resize(stack.size() - n);
  stack.push_back(VMValue::heap_ref(heap.emplace_no_gc<SeqData>(std::move(items), kind)));
}

[[gnu::always_inline]] inline Status VM::place_frame(uint32_t proto_idx, uint32_t nlocals, HeapKey key, size_t base,
                                                     size_t in_place, bool is_tail) {
  if (!is_tail) {
    enter_frame(static_cast<uint32_t>(base), proto_idx, nlocals, key);
    return {};
  }
  if (frames.empty()) {
    if (stack.size() > base) stack.resize(base);
    return VMError::stack_underflow();
  }
  CallFrame& f = frames.back();
  // Handlers installed by the frame being replaced end with it.
  drop_handlers_from(frames.size() - 1);
  std::copy(stack.begin() + static_cast<std::ptrdiff_t>(base),
            stack.begin() + static_cast<std::ptrdiff_t>(base + in_place),
            stack.begin() + static_cast<std::ptrdiff_t>(f.fp));
  stack.resize(f.fp + in_place);
  if (stack.size() < f.fp + nlocals) stack.extend_to(f.fp + nlocals);
  f.proto_idx = proto_idx;
  f.ip = 0;
  f.closure = key;
  return {};
}

VARNETH_INLINE void VM::lay_binds(const FlatBinds& binds, size_t base, uint32_t locals) {
  stack.resize(base);
  stack.extend_to(base + locals);
  VMValue* const slots = stack.end() - locals;
  for (uint32_t i = 0; i < binds.n; ++i)
    if (binds.slot[i] < locals) slots[binds.slot[i]] = binds.value[i];
}

VARNETH_INLINE void VM::enter_bound(const FlatBinds& binds, uint32_t proto, uint32_t locals, HeapKey key) {
  const size_t base = stack.size();
  lay_binds(binds, base, locals);
  enter_frame(static_cast<uint32_t>(base), proto, locals, key);
}

bool VM::enter_flat(const ClauseForm& form, uint32_t proto, uint32_t locals, HeapKey key, const VMValue* args) {
  FlatBinds binds;
  if (fit_flat_args(form, prototypes[proto], args, binds) != Fit::Yes) return false;
  enter_bound(binds, proto, locals, key);
  return true;
}

Status VM::enter_chosen(const Closure* closure, HeapKey key, size_t argc, CallKind kind) {
  const size_t base = stack.size() - argc;
  const bool is_tail = kind == CallKind::Tail;
  // The arguments are on the stack; the closure is held here as a root.
  if (heap.needs_gc()) {
    collect_due({key});
    closure = heap.get_as<Closure>(key);
  }
  if (const uint32_t ep = is_tail && closure ? entry_proto(*closure, argc) : ClauseList::kNoEntry;
      ep < prototypes.size())
    return place_frame(ep, prototypes[ep].locals, key, base, argc, true);
  auto cut = [&] {
    if (stack.size() > base) stack.resize(base);
  };
  if (!closure || !closure->clauses) {
    cut();
    return VMError::not_callable();
  }
  if (!is_tail && !push_frame_allowed()) {
    cut();
    return stack_overflow();
  }
  // Values made during selection (rest lists, pattern strings, bound blocks) and the closure itself
  // are held only here until the frame exists, so no collection may start meanwhile.
  GcHold hold(heap);
  const ClauseList& clauses = closure->clauses;
  const std::vector<ClauseForm>& forms = clause_forms(clauses);
  FlatBinds binds;
  // The clauses to try in order: those the first argument leaves, or all.
  const uint16_t* order = nullptr;
  size_t count = clauses->size();
  const HeapObject* first = nullptr;
  if (argc && clauses.index().keyed()) {
    const ClauseProbe probe = clause_probe(stack[base]);
    const std::span<const uint16_t> c = clauses.index().candidates(probe);
    order = c.data();
    count = c.size();
    first = probe.obj;
  }
  for (size_t k = 0; k < count; ++k) {
    const size_t ci = order ? order[k] : k;
    const ClauseForm& form = forms[ci];
    if (!form.takes(argc)) continue;
    if (form.proto_idx >= prototypes.size()) {
      cut();
      return VMError::value_error("prototype index out of range");
    }
    const Prototype& proto = prototypes[form.proto_idx];
    const size_t nlocals = proto.locals;
    size_t in_place = argc;  // values at stack[base...] that become the first local slots
    Fit fit = Fit::Unsure;
    if (form.flat && !form.guarded && !form.simple) fit = fit_flat_clause(form, proto, base, binds, first);
    if (fit == Fit::No) continue;
    if (fit == Fit::Yes) {
      // The bound values are held aside: the block takes the arguments' place directly.
      lay_binds(binds, base, static_cast<uint32_t>(nlocals));
      in_place = nlocals;
    } else if (form.simple) {
      const ClauseInfo& cl = (*clauses)[ci];
      if (cl.guard_proto_idx) {
        std::vector<VMValue> block(nlocals, VMValue::nil());
        for (size_t i = 0; i < nlocals && i < argc; ++i) block[i] = stack[base + i];
        first = nullptr;  // the guard's run may make objects, which may move those there are
        auto g = eval_guard(*cl.guard_proto_idx, key, std::move(block));
        if (!g.ok()) {
          cut();
          return std::move(g).error();
        }
        if (g->is_falsy()) continue;
      }
    } else {
      first = nullptr;  // as may the matcher
      auto m = bind_clause_args((*clauses)[ci], base, argc, key);
      if (!m.ok()) {
        cut();
        return std::move(m).error();
      }
      if (!*m) continue;
      in_place = nlocals;
    }
    return place_frame(form.proto_idx, static_cast<uint32_t>(nlocals), key, base, in_place, is_tail);
  }
  cut();
  for (const ClauseInfo& cl : *clauses)
    if (cl.is_variadic ? argc >= cl.arity : argc == cl.arity) return VMError::no_matching_clause();
  if (kind != CallKind::Applied) return arity_text_error(argc, *clauses);
  uint16_t min_arity = 0;
  for (size_t i = 0; i < clauses->size(); ++i)
    if (i == 0 || (*clauses)[i].arity < min_arity) min_arity = (*clauses)[i].arity;
  return VMError::arity_mismatch(min_arity, argc);
}

Result<LoopExit> VM::call_value(size_t argc, bool is_tail, size_t loop_base) {
  if (stack.empty()) return fail(VMError::stack_underflow());
  VMValue callee = stack.back();
  stack.pop_back();
  if (argc > stack.size()) {
    stack.clear();
    return fail(VMError::stack_underflow());
  }
  const size_t base = stack.size() - argc;
  const LoopExit go_on{false, {}};
  auto cut = [&] { stack.resize(base); };
  auto result = [&](VMValue r) {
    stack.resize(base);
    stack.push_back(r);
    return go_on;
  };
  auto arity = [&] {
    cut();
    return fail(VMError::arity_mismatch(1, argc));
  };

  if (callee.is_keyword()) {
    if (argc < 1 || argc > 2) return arity();
    VMValue dflt = argc == 2 ? stack[base + 1] : VMValue::nil();
    return result(keyword_lookup(callee.intern_id(), stack[base], dflt));
  }
  if (callee.is_native_fn()) {
    if (!is_tail) {
      VM_CHECK(do_call_native(callee.native_index(), static_cast<uint8_t>(argc)));
      return go_on;
    }
    std::vector<VMValue> args(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end());
    cut();
    drop_handlers_from(frames.size() - 1);  // the calling frame's, as it ends
    heap.inhibit_gc();
    auto r = call_native_by_idx(callee.native_index(), args);
    heap.allow_gc();
    if (!r.ok()) return fail(std::move(r).error());
    if (interp.unwind.under_way()) return fail(VMError::unwind());
    if (frames.empty()) return fail(VMError::stack_underflow());
    LoopStack view(stack);
    VM_CHECK(leave(view, *r, loop_base));
    view.sync();
    return LoopExit{frames.size() <= loop_base, *r};
  }
  if (!callee.is_heap_ref()) {
    cut();
    return fail(VMError::not_callable());
  }
  const HeapKey key = callee.heap_key();
  const HeapObject* obj = heap.get(key);
  if (!obj) {
    cut();
    return fail(VMError::not_callable());
  }
  switch (obj->kind()) {
    case HeapKind::Closure: {
      RunningCode code;  // the loop loads it from the frame
      VM_CHECK(enter(obj->as<Closure>(), key, argc, code, nullptr, is_tail ? CallKind::Tail : CallKind::Written));
      return go_on;
    }
    case HeapKind::Seq: {
      const SeqData& s = *obj->as_seq();
      if (s.kind != SeqKind::Vector) break;
      if (argc != 1) return arity();
      VMValue i = stack[base];
      if (!i.is_int()) {
        cut();
        return fail(VMError::type_error("vector index must be integer"));
      }
      if (i.int_val() < 0 || static_cast<uint64_t>(i.int_val()) >= s.data.size()) {
        cut();
        return fail(VMError::index_out_of_bounds(i.int_val(), s.data.size()));
      }
      return result(s.data[static_cast<size_t>(i.int_val())]);
    }
    case HeapKind::Set: {
      if (argc != 1) return arity();
      VMValue m = stack[base];
      Result<VMValue> member_r = lookup_key(m);
      if (!member_r.ok()) {
        cut();
        return fail(std::move(member_r).error());
      }
      const VMValue member = *member_r;
      const PersistentSet* set = heap.get_as<PersistentSet>(key);
      return result(set && set->contains(member) ? m : VMValue::nil());
    }
    case HeapKind::Map: {
      if (argc < 1 || argc > 2) return arity();
      Result<VMValue> k_r = lookup_key(stack[base]);
      if (!k_r.ok()) {
        cut();
        return fail(std::move(k_r).error());
      }
      const VMValue k = *k_r;
      const PersistentMap* map = heap.get_as<PersistentMap>(key);
      const VMValue* v = map ? map->find(k) : nullptr;
      return result(v ? *v : (argc == 2 ? stack[base + 1] : VMValue::nil()));
    }
    case HeapKind::Continuation: {
      if (argc != 1) return arity();
      VMValue v = stack[base];
      cut();
      VM_CHECK(resume_continuation(key, v));
      return go_on;
    }
    default:
      break;
  }
  cut();
  return fail(VMError::not_callable());
}

Result<VMValue> VM::call_native_by_idx(uint16_t index, std::span<const VMValue> args) {
  if (index < natives.size()) {
    NativeFunc f = natives[index].func;
    if (!f) return fail(VMError::not_callable());
    return f(*this, args);
  }
  size_t d = index - natives.size();
  if (d >= dynamic_natives.size() || !dynamic_natives[d].in_use) return fail(VMError::not_callable());
  DynamicNativeFunc f = dynamic_natives[d].func;  // kept alive for the call
  if (!f) return fail(VMError::not_callable());
  return (*f)(*this, args);
}

Status VM::do_call_native(uint16_t index, uint8_t argc) {
  if (argc > stack.size()) return VMError::stack_underflow();
  const size_t base = stack.size() - argc;
  // assoc on a map or a vector makes its value here, as the loop's word does a map's, wherever the
  // call comes from.
  VMValue made;
  if (index == native_row::kAssoc && (native_words::assoc_map(heap, *this, stack.data() + base, argc, made) ||
                                      native_words::assoc_vector(heap, stack.data() + base, argc, made))) {
    stack.resize(base);
    stack.push_back(made);
    return {};
  }
  const NativeArgs args(stack.data() + base, argc);
  stack.resize(base);
  heap.inhibit_gc();
  // A row of the table directly; host functions and missing rows through call_native_by_idx.
  const NativeFunc f = index < natives.size() ? natives[index].func : nullptr;
  auto r = f ? f(*this, args.span()) : call_native_by_idx(index, args.span());
  heap.allow_gc();
  if (!r.ok()) return std::move(r).error();
  // An abort passing through this native's callback: the native must not go on.
  if (interp.unwind.under_way()) return VMError::unwind();
  stack.push_back(*r);
  return {};
}

Status VM::call_native_owned(uint16_t index, uint8_t argc) {
  const InPlaceFunc in_place = index < natives.size() ? natives[index].in_place : nullptr;
  if (in_place) return call_native_in_place(index, argc, in_place);
  return call_atom_unseen(index, argc);
}

Status VM::call_native_in_place(uint16_t index, uint8_t argc, InPlaceFunc in_place) {
  if (argc == 0 || argc > stack.size()) return do_call_native(index, argc);
  const size_t base = stack.size() - argc;
  const VMValue target = stack[base];
  if (GcCell* cell = held_cell(target)) {
    const NativeArgs args(stack.data() + base, argc);
    if (update_in_place(target.heap_key(), *cell, in_place, args.span())) {
      stack.resize(base);
      stack.push_back(target);
      return {};
    }
  }
  VM_CHECK(do_call_native(index, argc));
  hold_alone(target, stack.back());
  return {};
}

// Kept out of apply, whose path into a closure stays as short as it was.
[[gnu::noinline]] Result<VMValue> VM::apply_native(uint16_t index, std::span<const VMValue> args) {
  heap.inhibit_gc();
  // Arguments that lie in the value stack, which the native may grow, go as a copy.
  auto r = args_in_stack(args) ? call_native_by_idx(index, NativeArgs(args.data(), args.size()).span()) : call_native_by_idx(index, args);
  heap.allow_gc();
  return r;
}

Result<VMValue> VM::apply(VMValue callee, std::span<const VMValue> args, bool direct) {
  VM_CHECK(poll_host_step());
  const size_t n = args.size();
  if (callee.is_native_fn()) return apply_native(callee.native_index(), args);
  if (callee.is_keyword()) {
    if (n < 1 || n > 2) return fail(VMError::arity_mismatch(1, n));
    return keyword_lookup(callee.intern_id(), args[0], n == 2 ? args[1] : VMValue::nil());
  }
  if (callee.is_heap_ref()) {
    if (heap_as<PersistentSet>(callee)) {
      if (n != 1) return fail(VMError::arity_mismatch(1, n));
      const HeapKey key = callee.heap_key();
      const VMValue arg = args[0];
      VM_TRY(member, lookup_key(arg));
      const PersistentSet* s = heap.get_as<PersistentSet>(key);
      return s && s->contains(member) ? arg : VMValue::nil();
    }
    if (const Closure* c = heap_as<Closure>(callee)) {
      const size_t sp = stack.size(), nframes = frames.size(), nhandlers = handlers.size();
      stack.insert(stack.end(), args.data(), args.data() + n);  // roots from here on (the source may be the stack)
      RunningCode code;  // the nested loop loads it from the frame
      if (Status s = enter(c, callee.heap_key(), n, code, nullptr, direct ? CallKind::Written : CallKind::Applied);
          !s.ok())
        return answer_failed_call(std::move(s).error(), sp, nframes, nhandlers);
      auto r = run_nested(nframes, LoopMode::Nested);
      if (!r.ok()) restore_heights(sp, nframes, nhandlers);
      return r;
    }
  }
  return fail(VMError::not_callable());
}

Callback::Callback(NativeContext& cx, VMValue f) : vm_(static_cast<VM&>(cx)), f_(f) {
  VM& vm = vm_;
  if (f.is_native_fn() && f.native_index() < vm.native_table().size()) {
    const NativeEntry& row = vm.native_table()[f.native_index()];
    native_ = row.func;
    native_word_ = row.word;
    return;
  }
  const Closure* c = vm.heap_as<Closure>(f);
  if (!c) return;
  const ClauseForm* flat = nullptr;
  if (c->fast_arity == Closure::kNoFastArity) {
    if (!c->clauses || c->clauses->size() != 1) return;
    const ClauseForm& form = vm.clause_forms(c->clauses)[0];
    if (!form.flat || form.guarded || form.simple || form.variadic || form.proto_idx >= vm.prototypes.size() ||
        form.arity > DrivenCalls::kMaxArgs)
      return;
    flat = &form;
  }
  // The calls come from a few frames below this one: when the guard of run_nested holds here with a
  // reserve to spare, it holds for each of them, and they start their loop without asking again.
  if (vm.interp.loop_bases.size() >= nested_loop_cap() || stack_nearly_exhausted(3, VM::kNestedLoopRoom)) return;
  loop_depth_ = static_cast<uint32_t>(vm.interp.loop_bases.size());
  if (flat) {
    // proto_ stays kGeneral: the plain path never takes these calls (call_flat, run_flat do).
    flat_ = flat;
    Prototype& p = vm.prototypes[flat->proto_idx];
    running_code(p, vm.interp.code_epoch);
    locals_ = p.locals;
    arity_ = flat->arity;
    return;
  }
  by_count_ = c->fast_arity == Closure::kByCount;
  if (!by_count_ && c->fast_proto < vm.prototypes.size()) settle(c->fast_proto, c->fast_arity);
}

void Callback::settle(uint32_t proto, size_t arity) {
  proto_ = proto;
  arity_ = static_cast<uint32_t>(arity);
  // The running form is made here when the prototype has none yet: it knows whether the code is a
  // leaf (Prototype::leaf), and the calls would make it anyway.
  Prototype& p = vm_.prototypes[proto];
  running_code(p, vm_.interp.code_epoch);
  locals_ = p.locals;
  leaf_ = p.leaf;
}

[[gnu::noinline]] bool Callback::pick(size_t n) {
  if (!by_count_ || (proto_ != kGeneral && arity_ == n)) return false;
  const Closure* c = vm_.heap_as<Closure>(f_);
  const uint32_t ep = c ? VM::entry_proto(*c, n) : ClauseList::kNoEntry;
  if (ep >= vm_.prototypes.size()) return false;
  settle(ep, n);
  return true;
}

const Heap& Callback::heap() const { return vm_.heap; }

[[gnu::always_inline]] inline bool Callback::leaf_value(const VMValue* args, VMValue& out) const {
  if (!leaf_) return false;
  const Prototype& p = vm_.prototypes[proto_];
  return run_leaf(p.code.data(), p.constants.data(), args, out);
}

bool Callback::fast(size_t n) const {
  return proto_ != kGeneral && n == arity_ && vm_.interp.loop_bases.size() == loop_depth_ && vm_.push_frame_allowed();
}

Result<Callback::Heights> Callback::enter(const VMValue* args, size_t n) {
  VM& vm = vm_;
  VM_CHECK(vm.poll_host_step());
  const Heights h{vm.stack.size(), vm.frames.size(), vm.handlers.size()};
  vm.stack.insert(vm.stack.end(), args, args + n);  // the source may be the stack
  vm.enter(proto_, locals_, f_.heap_key(), n);
  return h;
}

bool Callback::flat_fast(size_t n) const {
  return n == flat_->arity && vm_.interp.loop_bases.size() == loop_depth_ && vm_.push_frame_allowed();
}

Result<Callback::Heights> Callback::enter_flat(const VMValue* args) {
  VM& vm = vm_;
  // Arguments its clause does not fit (or may not) go the general way, as any other call of the closure.
  VM::FlatBinds binds;
  if (vm.fit_flat_args(*flat_, vm.prototypes[flat_->proto_idx], args, binds) != VM::Fit::Yes)
    return Heights{0, kNoFit, 0};
  VM_CHECK(vm.poll_host_step());
  const Heights h{vm.stack.size(), vm.frames.size(), vm.handlers.size()};
  vm.enter_bound(binds, flat_->proto_idx, locals_, f_.heap_key());
  return h;
}

[[gnu::noinline]] Result<VMValue> Callback::call_flat(std::span<const VMValue> args) {
  if (!flat_fast(args.size())) return vm_.apply(f_, args, direct_);
  VM_TRY(h, enter_flat(args.data()));
  if (h.nframes == kNoFit) return vm_.apply(f_, args, direct_);
  auto r = vm_.run_nested_here(h.nframes, LoopMode::Nested);
  if (!r.ok()) vm_.restore_heights(h.sp, h.nframes, h.nhandlers);
  return r;
}

[[gnu::always_inline]] inline Result<VMValue> Callback::native_value(const VMValue* args, size_t argc) {
  VM_CHECK(vm_.poll_host_step());
  if (VMValue r = args[0]; argc == 2 && native_word_ && !r.is_heap_ref() && !args[1].is_heap_ref() &&
                           native_word_(r, args[1]))
    return r;
  vm_.heap.inhibit_gc();
  auto r = native_(vm_, std::span<const VMValue>(args, argc));
  vm_.heap.allow_gc();
  return r;
}

Result<VMValue> Callback::operator()(std::span<const VMValue> args) {
  // Arguments that lie in the value stack, which the native may grow, go as a copy.
  if (native_) {
    if (!vm_.args_in_stack(args)) return native_value(args.data(), args.size());
    const NativeArgs copy(args.data(), args.size());
    return native_value(copy.span().data(), args.size());
  }
  if (f_.is_native_fn()) {  // as apply calls it, without its dispatch
    VM_CHECK(vm_.poll_host_step());
    return vm_.apply_native(f_.native_index(), args);
  }
  if (f_.is_keyword() && args.size() == 1) {  // as apply calls it, without its dispatch
    VM_CHECK(vm_.poll_host_step());
    return vm_.keyword_lookup(f_.intern_id(), args[0]);
  }
  if (__builtin_expect(!fast(args.size()), 0) && !(pick(args.size()) && fast(args.size())))
    return flat_ ? call_flat(args) : vm_.apply(f_, args, direct_);
  if (VMValue r; leaf_value(args.data(), r)) {
    VM_CHECK(vm_.poll_host_step());
    return r;
  }
  VM_TRY(h, enter(args.data(), args.size()));
  auto r = vm_.run_nested_here(h.nframes, LoopMode::Nested);
  if (!r.ok()) vm_.restore_heights(h.sp, h.nframes, h.nhandlers);
  return r;
}

// A leaf run below keeps pointers into its prototype's constants across host polls, which may
// define more code: the prototype table grows by moving its entries, never their constants.
static_assert(std::is_nothrow_move_constructible_v<Prototype>);

// Runs the calls from the one entered (heights h) in the interpreter's loop, which starts the next
// call itself while `loop` gives arguments for it; the value of the call after which it stopped.
[[gnu::always_inline]] inline Result<VMValue> Callback::drive_calls(CallbackLoop& loop, const Heights& h,
                                                                    uint32_t proto, DrivenCalls& drive) {
  VM& vm = vm_;
  const auto [sp, nframes, nhandlers] = h;
  drive.loop = &loop;
  drive.closure = f_.heap_key();
  drive.proto = proto;
  drive.locals = locals_;
  drive.arity = arity_;
  drive.code = running_code(vm.prototypes[proto], vm.interp.code_epoch);
  drive.epoch = vm.interp.code_epoch;
  drive.sp = static_cast<uint32_t>(sp);
  drive.hold_results = hold_results_;
  vm.interp.loop_bases.push_back(static_cast<uint32_t>(nframes));
  auto r = vm.run_loop(nframes, LoopMode::Nested, &drive);
  vm.interp.loop_bases.pop_back();
  if (!r.ok()) {
    vm.restore_heights(sp, nframes, nhandlers);
    return std::move(r).error();
  }
  return r->value;
}

Status Callback::run(CallbackLoop& loop, VMValue* args, size_t argc) {
  VM& vm = vm_;
  if (native_) {
    for (;;) {
      VM_TRY(r, native_value(args, argc));
      if (!loop.next(r, args)) return {};
    }
  }
  if (f_.is_keyword() && argc == 1) {  // as operator() calls it
    for (;;) {
      VM_CHECK(vm.poll_host_step());
      if (!loop.next(vm.keyword_lookup(f_.intern_id(), args[0]), args)) return {};
    }
  }
  if (flat_) return run_flat(loop, args, argc);
  pick(argc);
  // A leaf's values, made here up to the first call whose word's fast case does not hold, which
  // runs as any other below.
  if (leaf_ && argc == arity_) {
    const Prototype& p = vm.prototypes[proto_];
    const LeafRun leaf(p.code.data(), p.constants.data(), args);
    for (VMValue r; leaf(r);) {
      VM_CHECK(vm.poll_host_step());
      if (!loop.next(r, args)) return {};
    }
  }
  for (;;) {
    if (__builtin_expect(argc > DrivenCalls::kMaxArgs || !fast(argc), 0)) {
      VM_TRY(r, (*this)(std::span<const VMValue>(args, argc)));
      if (!loop.next(r, args)) return {};
      continue;
    }
    VM_TRY(h, enter(args, argc));
    DrivenCalls drive;
    VM_TRY(r, drive_calls(loop, h, proto_, drive));
    if (drive.ended) return {};
    // The last call ended where the loop does not start the next one itself.
    if (!loop.next(r, args)) return {};
  }
}

[[gnu::noinline]] Status Callback::run_flat(CallbackLoop& loop, VMValue* args, size_t argc) {
  VM& vm = vm_;
  for (;;) {
    // A call the clause does not fit, or that finds no room to enter, runs as any other call of the
    // closure; the next one is tried again.
    if (__builtin_expect(argc > DrivenCalls::kMaxArgs || !flat_fast(argc), 0)) {
      VM_TRY(r, vm.apply(f_, std::span<const VMValue>(args, argc), direct_));
      if (!loop.next(r, args)) return {};
      continue;
    }
    VM_TRY(h, enter_flat(args));
    if (h.nframes == kNoFit) {
      VM_TRY(r, vm.apply(f_, std::span<const VMValue>(args, argc), direct_));
      if (!loop.next(r, args)) return {};
      continue;
    }
    DrivenCalls drive;
    drive.flat = flat_;
    drive.args = args;
    VM_TRY(r, drive_calls(loop, h, flat_->proto_idx, drive));
    if (drive.ended) return {};
    if (drive.pending) {  // the loop left it the arguments of a call the clause does not fit
      VM_TRY(r2, vm.apply(f_, std::span<const VMValue>(args, argc), direct_));
      if (!loop.next(r2, args)) return {};
      continue;
    }
    if (!loop.next(r, args)) return {};
  }
}

varneth::Result<VMValue, RichVMError> VM::run(uint32_t proto_idx, std::vector<VMValue> args) {
  const size_t sp = stack.size(), nframes = frames.size(), nhandlers = handlers.size();
  if (proto_idx >= prototypes.size()) return fail(make_error(VMError::value_error("prototype index out of range")));
  const Prototype& p = prototypes[proto_idx];
  const size_t n = args.size();
  const size_t locals = p.locals, arity = p.arity;
  const bool variadic = p.is_variadic;
  if (variadic && n < arity) return fail(make_error(VMError::arity_mismatch(arity, n)));
  if (!push_frame_allowed()) return fail(make_error(stack_overflow()));
  stack.insert(stack.end(), args.begin(), args.end());  // roots while the rest list is made
  if (variadic) {
    VMValue rest = make_list(PersistentVector::from_range(args.begin() + static_cast<std::ptrdiff_t>(arity), args.end()));
    stack.resize(sp + arity);
    stack.push_back(rest);
  }
  enter_frame(static_cast<uint32_t>(sp), proto_idx, static_cast<uint32_t>(locals), std::nullopt);
  interp.loop_bases.push_back(static_cast<uint32_t>(nframes));
  auto r = [&] {
    const Heap::StressedRun stressed(heap);
    return run_top_loop(*this, nframes);
  }();
  interp.loop_bases.pop_back();
  if (!r.ok()) {
    RichVMError e = make_error(std::move(r).error());
    // Nothing of the failed run stays for the next one.
    restore_heights(sp, nframes, nhandlers);
    drop_unwind();
    interp.failure_place = {};
    return fail(std::move(e));
  }
  if (interp.failure_place.tag) interp.failure_place = {};
  return r->value;
}

const ClauseList& VM::make_simple_clause_list(uint32_t proto_idx) {
  auto& cache = interp.simple_clauses;
  if (cache.size() <= proto_idx) cache.resize(prototypes.size());
  ClauseList& cl = cache[proto_idx];
  if (!cl) {
    const Prototype& p = prototypes[proto_idx];
    cl = ClauseList::make();
    cl->push_back(ClauseInfo{proto_idx, p.arity, p.is_variadic, {}, std::nullopt});
  }
  return cl;
}

void VM::set_fast_call(Closure& c) {
  if (!c.clauses || c.clauses->empty()) return;
  if (c.clauses->size() > 1) {
    clause_forms(c.clauses);  // made with the entries
    const ClauseList::Entries& entries = c.clauses.entries();
    if (std::any_of(entries.begin(), entries.end(), [](uint32_t e) { return e != ClauseList::kNoEntry; }))
      c.fast_arity = Closure::kByCount;
    return;
  }
  const ClauseInfo& cl = (*c.clauses)[0];
  if (cl.is_variadic || cl.guard_proto_idx || !cl.patterns.empty() || cl.proto_idx >= prototypes.size() ||
      cl.arity >= Closure::kNoFastArity)
    return;
  c.fast_arity = cl.arity;
  c.fast_proto = cl.proto_idx;
}

void VM::reset_after_abandoned_run() {
  restore_heights(0, 0, 0);
  interp.loop_bases.clear();
  apart_fold_ = kNoFold;
  drop_unwind();
  while (heap.gc_inhibit_depth() > 0) heap.allow_gc();
  // What the run made is unreachable now, a collection it grew in place among it: a full
  // collection frees it and gives its memory back to the system. With too little memory left even
  // to collect, a later collection frees it.
  try {
    collect_garbage();
  } catch (const std::bad_alloc&) {
    return;
  }
  // The room the run's stacks and lists grew to goes back with what it made.
  stack.release_room();
  frames.release_room();
  heap.release_spare_room();
  platform::node_pool_trim(true);
}

Result<VMValue> VM::run_nested(size_t base, LoopMode mode) {
  if (interp.loop_bases.size() >= nested_loop_cap())
    return fail(VMError::value_error("stack overflow: too many nested native calls"));
  // Recursion through natives that call back: when the thread's stack runs low, the loop goes on on
  // a fresh stack segment; only when none is left is it a stack overflow.
  if (stack_nearly_exhausted(2, kNestedLoopRoom)) {
    std::optional<Result<VMValue>> result;
    auto body = [&] { result.emplace(run_nested_here(base, mode)); };
    if (run_on_fresh_stack(body)) return std::move(*result);
    if (stack_nearly_exhausted(1, kNestedLoopRoom / 2))
      return fail(VMError::value_error("stack overflow: too many nested native calls"));
  }
  return run_nested_here(base, mode);
}

Result<VMValue> VM::run_nested_here(size_t base, LoopMode mode) {
  interp.loop_bases.push_back(static_cast<uint32_t>(base));
  auto r = run_loop(base, mode);
  interp.loop_bases.pop_back();
  if (!r.ok()) return fail(std::move(r).error());
  return VMValue::copy_of(r->value);
}

Result<VMValue> VM::eval_guard(uint32_t guard_proto, HeapKey closure, std::vector<VMValue> args) {
  const size_t sp = stack.size(), nframes = frames.size(), nhandlers = handlers.size();
  if (guard_proto >= prototypes.size()) return fail(VMError::value_error("prototype index out of range"));
  if (!push_frame_allowed()) return fail(VMError::value_error("stack overflow: too many nested calls"));
  for (const VMValue& a : args) stack.push_back(a);
  // The guard's own locals (a `let` or `match` in it) come after the clause's.
  enter_frame(static_cast<uint32_t>(sp), guard_proto, prototypes[guard_proto].locals, closure);
  auto r = run_nested(nframes, LoopMode::Guard);
  restore_heights(sp, nframes, nhandlers);
  return r;
}

}  // namespace varneth::vm
