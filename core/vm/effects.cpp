// Effect handlers with deep semantics and one-shot continuations.
//
// The computation that performs never moves. A perform finds the innermost unmasked handler H of
// the effect and runs H's clause right on top of the performing code, with H and every handler
// installed inside H's region masked (the clause runs, in meaning, outside the with-handler form).
// The clause receives the arguments and a continuation k.
//
// - The clause returns v without calling k (abort): the with-handler form ends with v. Its region
//   (the performing code, the clause) is cut back to H's prompt and the frame that installed H goes
//   on after the form. When natives or guards lie inside the region, their loops are left first:
//   the abort travels out as an error until it reaches the loop that owns the prompt.
// - The clause calls (k w): the clause's own frames (from its frame up to the caller of k) are
//   taken off the stacks into k and queued on H; the perform returns w and the region goes on.
//   When H's body ends with a value (PopHandler) or H's clause ends the form again, the queued
//   clause is put back on top and receives that value as the result of (k w); its own value then
//   ends the form. A clause that calls k as its last act is dropped instead of queued: it would
//   only pass the value on.
// - k is one-shot and lives only while its clause runs: once called, or once the clause has ended,
//   it fails with "Invalid continuation". A k called from inside a native's callback, or from the
//   clause of another handler, cannot be given its meaning and fails with a clear error.
#include "vm/vm.h"

namespace varneth::vm {

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

// Whether the code at `ip` returns at once (following plain jumps): a call whose result is only
// returned.
bool returns_at(const Prototype& p, uint32_t ip) {
  for (int hops = 0; hops < 8 && ip < p.code.size(); ++hops) {
    uint32_t w = p.code[ip];
    uint8_t op = word_opcode(w);
    if (op == static_cast<uint8_t>(OpCode::Return)) return true;
    if (op != static_cast<uint8_t>(OpCode::Jump)) return false;
    int64_t next = int64_t{ip} + 1 + arg_i16(w);
    if (next < 0) return false;
    ip = static_cast<uint32_t>(next);
  }
  return false;
}

}  // namespace

Status VM::perform_in_place(EffectId effect_id, InternId op_name, size_t argc) {
  const size_t base = stack.size() - argc;
  auto cut = [&] {
    if (stack.size() > base) stack.resize(base);
  };
  size_t h = kNone;
  for (size_t i = handlers.size(); i-- > 0;)
    if (handlers[i].effect_id == effect_id && handlers[i].masked == 0) {
      h = i;
      break;
    }
  if (h == kNone) {
    auto it = native_handlers.find(effect_id);
    if (it == native_handlers.end()) {
      cut();
      return VMError::effect_not_handled(effect_id, effect_name_by_id(effect_id));
    }
    NativeHandler nh = it->second;
    // The arguments stay on the stack (collector roots) while the host handler runs.
    std::vector<VMValue> args(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end());
    auto r = (*nh)(*this, op_name, std::move(args));
    cut();
    if (!r.ok()) return std::move(r).error();
    stack.push_back(r->value);
    return {};
  }

  HeapKey fn;
  Handler& hd = handlers[h];
  if (hd.dispatch_table && hd.cached_op == op_name) {
    fn = hd.cached_fn;
  } else if (hd.dispatch_table) {
    const PersistentMap* table = heap.get_as<PersistentMap>(*hd.dispatch_table);
    if (!table) {
      cut();
      return VMError::type_error("expected dispatch table map");
    }
    const VMValue* entry = table->find(VMValue::symbol(op_name));
    if (!entry || !entry->is_heap_ref()) {
      cut();
      return VMError::operation_not_handled(effect_id, effect_name_by_id(effect_id), std::string(resolve(op_name)));
    }
    fn = entry->heap_key();
    hd.cached_op = op_name;
    hd.cached_fn = fn;
  } else if (hd.handler_closure) {
    fn = *hd.handler_closure;
  } else {
    cut();
    return VMError::type_error("handler closure is None");
  }

  const size_t top = handlers.size();
  Continuation c;
  c.handler_idx = static_cast<uint32_t>(h);
  c.handler_top = static_cast<uint32_t>(top);
  HeapKey k = alloc(HeapObject(std::move(c)));  // may collect: the arguments are on the stack
  stack.push_back(VMValue::heap_ref(k));
  for (size_t i = h; i < top; ++i) ++handlers[i].masked;
  Status s = enter_closure(fn, base, argc + 1, false, false);
  if (!s.ok()) {
    for (size_t i = h; i < top; ++i) --handlers[i].masked;
    return s;
  }
  const Handler& hh = handlers[h];
  frames.back().handler_guard = HandlerGuard{k, hh.prompt_sp, hh.prompt_frame, hh.abort_ip, static_cast<uint32_t>(h)};
  return {};
}

Status VM::handle_effect(EffectId effect_id, InternId op_name, std::vector<VMValue> args) {
  stack.insert(stack.end(), args.begin(), args.end());
  return perform_in_place(effect_id, op_name, args.size());
}

Status VM::resume_continuation(HeapKey key, VMValue value) {
  Continuation* c = heap.get_as_mut<Continuation>(key);
  if (!c) return VMError::type_error("expected continuation");
  if (c->resumed) return VMError::invalid_continuation();
  // The clause that received k must still run.
  size_t ci = kNone;
  for (size_t i = frames.size(); i-- > 0;)
    if (frames[i].handler_guard && frames[i].handler_guard->continuation_key == key) {
      ci = i;
      break;
    }
  if (ci == kNone) return VMError::invalid_continuation();
  const uint32_t inner_base = interp.loop_bases.empty() ? 0 : interp.loop_bases.back();
  if (inner_base > ci) return VMError::value_error("continuation cannot be resumed across a native call");
  for (size_t i = ci + 1; i < frames.size(); ++i)
    if (frames[i].handler_guard && frames[i].handler_guard->handler_idx < c->handler_top)
      return VMError::value_error("continuation cannot be resumed from another handler's clause");
  const size_t h = c->handler_idx, top = c->handler_top;
  if (h >= handlers.size() || top > handlers.size()) return VMError::invalid_continuation();
  c->resumed = true;

  const CallFrame& clause = frames[ci];
  const size_t cfp = std::min<size_t>(clause.fp, stack.size());
  const bool tail = ci + 1 == frames.size() && handlers.size() == top && clause.proto_idx < prototypes.size() &&
                    returns_at(prototypes[clause.proto_idx], clause.ip);
  if (!tail) {
    c->segment = std::make_shared<ContinuationSegment>();
    ContinuationSegment& seg = *c->segment;
    seg.stack_segment.assign(stack.begin() + static_cast<std::ptrdiff_t>(cfp), stack.end());
    for (size_t i = ci; i < frames.size(); ++i) {
      const CallFrame& f = frames[i];
      CapturedFrame cf;
      cf.ip = f.ip;
      cf.fp_offset = static_cast<uint32_t>(f.fp - cfp);
      cf.proto_idx = f.proto_idx;
      cf.closure = f.closure;
      cf.arg_count = f.arg_count;
      cf.handler_guard = f.handler_guard;
      seg.frames.push_back(std::move(cf));
    }
    for (size_t i = top; i < handlers.size(); ++i) {
      Handler& hd = handlers[i];
      CapturedHandler ch;
      ch.effect_id = hd.effect_id;
      ch.handler_ip = hd.handler_ip;
      ch.handler_proto = hd.handler_proto;
      ch.handler_closure = hd.handler_closure;
      ch.dispatch_table = hd.dispatch_table;
      ch.masked = hd.masked;
      ch.prompt_sp_offset = static_cast<uint32_t>(hd.prompt_sp - cfp);
      ch.prompt_frame_offset = static_cast<uint32_t>(hd.prompt_frame - ci);
      ch.install_prompt_sp_offset = static_cast<uint32_t>(hd.install_prompt_sp >= cfp ? hd.install_prompt_sp - cfp : 0);
      ch.install_prompt_frame_offset =
          static_cast<uint32_t>(hd.install_prompt_frame >= ci ? hd.install_prompt_frame - ci : 0);
      ch.abort_ip = hd.abort_ip;
      ch.pending = std::move(hd.pending);
      seg.handlers.push_back(std::move(ch));
    }
  }
  restore_heights(cfp, ci, top);
  for (size_t i = h; i < top; ++i)
    if (handlers[i].masked) --handlers[i].masked;
  if (!tail) handlers[h].pending.push_back(key);
  stack.push_back(value);
  return {};
}

Status VM::end_handler_form(size_t h, VMValue v, bool from_clause) {
  if (h >= handlers.size()) return VMError::value_error("handler index out of range");
  if (from_clause) {
    const Handler& hd = handlers[h];
    const uint32_t inner_base = interp.loop_bases.empty() ? 0 : interp.loop_bases.back();
    if (hd.prompt_frame <= inner_base) {
      // The region holds a native call or a guard: leave its loops first.
      interp.unwinding = true;
      interp.unwind_handler = static_cast<uint32_t>(h);
      interp.unwind_value = v;
      return VMError::invalid_continuation();
    }
    restore_heights(hd.prompt_sp, hd.prompt_frame, h + 1);
  }
  Handler& hd = handlers[h];
  if (!hd.pending.empty()) {
    // A clause that resumed waits for this value as the result of its (k w).
    HeapKey key = hd.pending.back();
    hd.pending.pop_back();
    hd.masked = 1;
    Continuation* c = heap.get_as_mut<Continuation>(key);
    if (!c || !c->segment) return VMError::invalid_continuation();
    std::shared_ptr<ContinuationSegment> seg = std::move(c->segment);
    if (frames.size() + seg->frames.size() > kMaxFrames)
      return VMError::value_error("stack overflow: too many nested calls");
    const size_t base_sp = stack.size(), base_frame = frames.size(), base_h = handlers.size();
    stack.insert(stack.end(), seg->stack_segment.begin(), seg->stack_segment.end());
    for (const CapturedFrame& cf : seg->frames) {
      CallFrame f = new_frame(static_cast<uint32_t>(base_sp + cf.fp_offset), cf.proto_idx, cf.closure, cf.arg_count, cf.ip);
      f.handler_guard = cf.handler_guard;
      if (f.handler_guard && f.handler_guard->handler_idx >= c->handler_top)
        f.handler_guard->handler_idx = static_cast<uint32_t>(base_h + f.handler_guard->handler_idx - c->handler_top);
      frames.push_back(std::move(f));
    }
    for (CapturedHandler& ch : seg->handlers) {
      Handler nh;
      nh.effect_id = ch.effect_id;
      nh.handler_ip = ch.handler_ip;
      nh.handler_proto = ch.handler_proto;
      nh.handler_closure = ch.handler_closure;
      nh.dispatch_table = ch.dispatch_table;
      nh.masked = ch.masked;
      nh.prompt_sp = static_cast<uint32_t>(base_sp + ch.prompt_sp_offset);
      nh.prompt_frame = static_cast<uint32_t>(base_frame + ch.prompt_frame_offset);
      nh.install_prompt_sp = static_cast<uint32_t>(base_sp + ch.install_prompt_sp_offset);
      nh.install_prompt_frame = static_cast<uint32_t>(base_frame + ch.install_prompt_frame_offset);
      nh.abort_ip = ch.abort_ip;
      nh.pending = std::move(ch.pending);
      handlers.push_back(std::move(nh));
    }
    stack.push_back(v);
    return {};
  }
  const uint32_t abort_ip = hd.abort_ip;
  handlers.pop_back();
  if (from_clause) {
    if (frames.empty()) return VMError::stack_underflow();
    frames.back().ip = abort_ip;
  }
  stack.push_back(v);
  return {};
}

Status VM::finish_unwind() {
  interp.unwinding = false;
  VMValue v = interp.unwind_value;
  interp.unwind_value = VMValue::nil();
  return end_handler_form(interp.unwind_handler, v, true);
}

}  // namespace varneth::vm
