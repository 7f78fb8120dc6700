// Effect handlers with deep semantics and one-shot continuations.
//
// The computation that performs never moves. A perform finds the innermost unmasked handler H of
// the effect and runs H's clause right on top of the performing code, with H and every handler
// between the perform and H masked (the clause runs, in meaning, outside the with-handler form).
// The clause receives the arguments and a continuation k.
//
// - The clause returns v without calling k (abort): the with-handler form ends with v. Its region
//   (the performing code, the clause) is cut back to H's prompt and the frame that installed H goes
//   on after the form. When natives or guards lie inside the region, their loops are left first:
//   the abort travels out as an error until it reaches the loop that owns the prompt.
// - The clause calls (k w): the clause's own frames and handlers (from its frame up to the caller
//   of k) are taken off the stacks and queued on H (a Waiting entry; H's buffers hold the values
//   and frames of all its queued clauses, so a queued clause costs no allocation of its own once
//   they have grown); the perform returns w and the region goes on. When H's body ends with a value
//   (PopHandler) or H's clause ends the form again, the queued clause is put back on top and
//   receives that value as the result of (k w); its own value then ends the form. A clause that
//   calls k as its last act is dropped instead of queued: it would only pass the value on.
// - k is one-shot and lives only while its clause runs: once called, or once the clause has ended,
//   it fails with "Invalid continuation". A k called from inside a native's callback that the
//   clause runs resumes a copy of the computation on top of the callback (resume_on_top). Where
//   that has no meaning it fails with a clear error: from the clause of another handler, or when
//   the computation to resume holds a native call, a guard or a running clause of its own, or its
//   handler waits inside another clause.
//
// The handler chain. In meaning, a resumed computation runs on top of the clause that resumed it,
// so the handlers that clause installed around (k w) sit between H and the handlers outside H's
// form. Lookup therefore follows a chain rather than the physical handler stack: from the top
// down, each handler is followed by the handlers of the clauses queued on it (latest first, each
// of those again followed by its own queued clauses). Masking and the end of a form follow the same
// chain. A handler found inside a queued clause is known by its serial; ending its form puts the
// clauses that hold it back on the stacks, cut at its prompt, and ends it there.
#include "vm/enter.h"
#include "vm/vm.h"

namespace varneth::vm {

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);
constexpr uint32_t kNoAnswerProto = UINT32_MAX;

[[gnu::noinline, gnu::cold]] VMError from_another_clause() {
  return VMError::value_error("continuation cannot be resumed from another handler's clause");
}

[[gnu::noinline, gnu::cold]] VMError too_many_frames() {
  return VMError::value_error("stack overflow: too many nested calls");
}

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

// Whether every read of the prototype's last parameter is the callee of a call of one argument, so
// that its value goes nowhere else (found once per prototype). A closure capturing it, a store
// into another slot or any other use reads it some other way.
bool only_calls_last_param(Prototype& p) {
  if (!p.last_param_checked) {
    bool only = p.arity > 0 && !p.is_variadic;
    const uint32_t slot = p.arity - 1u;
    for (size_t i = 0; only && i < p.code.size(); ++i) {
      const uint32_t w = p.code[i];
      if (word_opcode(w) != static_cast<uint8_t>(OpCode::GetLocal) || word_a(w) != slot) continue;
      const uint32_t next = i + 1 < p.code.size() ? p.code[i + 1] : 0;
      only = (word_opcode(next) == static_cast<uint8_t>(OpCode::Call) ||
              word_opcode(next) == static_cast<uint8_t>(OpCode::TailCall)) &&
             word_a(next) == 1;
    }
    p.last_param_only_called = only;
    p.last_param_checked = true;
  }
  return p.last_param_only_called;
}

// A place on the chain: handler `index` of the installed handlers (`waiting` kNone), or of the
// clause queued as entry `waiting` on the record of the previous step.
struct ChainStep {
  size_t waiting = kNone;
  size_t index = 0;
};
using ChainPath = std::vector<ChainStep>;

// The handlers held by a queued clause (empty when it holds none).
std::span<Handler> waiting_handlers(WaitingQueue& q, const Waiting& w) {
  return w.held < q.held.size() ? std::span<Handler>(q.held[w.held]) : std::span<Handler>();
}

// Visits the chain from `list[top - 1]` down, innermost first; each record is followed by the
// handlers of the clauses queued on it, latest first. Stops, leaving `path` at the record, when
// `visit(record)` returns true.
template <class F>
bool walk_chain(std::span<Handler> list, size_t top, size_t waiting, ChainPath& path, F& visit) {
  for (size_t i = top; i-- > 0;) {
    Handler& r = list[i];
    path.push_back({waiting, i});
    if (visit(r)) return true;
    if (r.queue.deep) {
      for (size_t j = r.queue.pending.size(); j-- > 0;) {
        std::span<Handler> hs = waiting_handlers(r.queue, r.queue.pending[j]);
        if (!hs.empty() && walk_chain(hs, hs.size(), j, path, visit)) return true;
      }
    }
    path.pop_back();
  }
  return false;
}

// One step of masking (delta +1) or unmasking (-1) a handler record.
void mask_step(Handler& r, int delta) {
  if (delta > 0) ++r.masked;
  else if (r.masked) --r.masked;
}

// Masks (delta +1) or unmasks (-1) every record on the chain from `top` down to the handler
// `serial`, that one included, by walking the chain. Returns the handler, or null when it is not on
// the chain (nothing changed then); with `outer`, sets it to the place of the installed handler's
// entry whose clause holds the handler ({kNone, kNone} when the handler is installed).
[[gnu::noinline]] Handler* mask_chain_walk(std::vector<Handler>& hs, size_t top, uint64_t serial, int delta,
                                           ChainStep* outer) {
  std::vector<Handler*> seen;
  auto visit = [&](Handler& r) {
    seen.push_back(&r);
    return r.serial == serial;
  };
  ChainPath path;
  if (!walk_chain(hs, top, kNone, path, visit)) return nullptr;
  for (Handler* r : seen) mask_step(*r, delta);
  if (outer && path.size() > 1) *outer = {path[1].waiting, path[0].index};
  return seen.back();
}

// mask_chain_walk, where `hint` is where the handler is installed when it is: when no record from
// there up holds waiting clauses with handlers, the chain is the installed records themselves.
VARNETH_INLINE Handler* mask_chain(std::vector<Handler>& hs, size_t top, size_t hint, uint64_t serial, int delta,
                                   ChainStep* outer = nullptr) {
  if (hint < top && hs[hint].serial == serial) {
    bool plain = true;
    for (size_t i = hint + 1; i < top && plain; ++i) plain = hs[i].queue.deep == 0;
    if (plain) {
      for (size_t i = hint; i < top; ++i) mask_step(hs[i], delta);
      if (outer) *outer = {kNone, kNone};
      return &hs[hint];
    }
  }
  return mask_chain_walk(hs, top, serial, delta, outer);
}

// The handlers of the clause `w` (its first `nhandlers`) back on top of the handler stack, their
// prompts relative to the heights `base_sp` and `base_frame` its values and frames were put back at;
// drops w's entry.
[[gnu::noinline]] void put_back_handlers(VM& vm, Handler& owner, const Waiting& w, size_t base_sp, size_t base_frame,
                                         size_t nhandlers) {
  std::vector<Handler> handlers = std::move(owner.queue.held[w.held]);
  nhandlers = std::min(nhandlers, handlers.size());
  owner.queue.drop(w);  // (pushing handlers may move the owner)
  for (size_t i = 0; i < nhandlers; ++i) {
    Handler h = std::move(handlers[i]);
    h.queue.unrooted();  // its entries were held by the waiting clause
    h.prompt.sp += static_cast<uint32_t>(base_sp);
    h.prompt.frame += static_cast<uint32_t>(base_frame);
    vm.handlers.push_back(std::move(h));
  }
}

// The clauses among the first `n` frames of a clause put back (its own frame, the first, aside):
// their handlers came back with it, from `base_h` on.
[[gnu::noinline]] void rebase_clauses(VM& vm, const CapturedFrame* captured, size_t n, HeapKey key, size_t base_h) {
  for (size_t i = 1; i < n; ++i)
    if (captured[i].handler_guard && *captured[i].handler_guard != key)
      if (Continuation* g = vm.heap.get_as_mut<Continuation>(*captured[i].handler_guard))
        g->handler_idx = static_cast<uint32_t>(base_h + g->handler_idx);
}

// Puts the clause `w` just taken off the installed handler `owner` back on top of the stacks: its
// first `nframes` frames, the values below `sp` and its first `nhandlers` handlers (offsets relative
// to the clause's frame base). Its continuation reads as resumed again (a later clause may have
// taken the same one); `ended`, the continuation of a clause that has just ended, reads so already.
VARNETH_INLINE Status put_back(VM& vm, Handler& owner, const Waiting& w, size_t sp, size_t nframes, size_t nhandlers,
                               HeapKey ended = {}) {
  WaitingQueue& q = owner.queue;
  const size_t ncaptured = q.frames.size() - w.frames_at;
  sp = std::min(sp, q.values.size() - w.values_at);
  nframes = std::min(nframes, ncaptured);
  const CapturedFrame* captured = q.frames.data() + w.frames_at;
  const HeapKey key = ncaptured ? *captured[0].handler_guard : HeapKey{};
  if (key != ended)
    if (Continuation* c = vm.heap.get_as_mut<Continuation>(key)) c->resumed = true;
  const size_t base_frame = vm.frames.size();
  if (base_frame + nframes > VM::kMaxFrames) {
    q.drop(w);
    return too_many_frames();
  }
  const size_t base_sp = vm.stack.size();
  vm.stack.reserve_more(sp);
  copy_records(vm.stack.top(), q.values.data() + w.values_at, sp);
  vm.stack.set_top(vm.stack.top() + sp);
  for (size_t i = 0; i < nframes; ++i) {
    const CapturedFrame& cf = captured[i];
    CallFrame& f = vm.frames.emplace_back();
    f.ip = cf.ip;
    f.fp = static_cast<uint32_t>(base_sp + cf.fp_offset);
    f.proto_idx = cf.proto_idx;
    f.closure = cf.closure;
    f.handler_guard = cf.handler_guard;
  }
  if (nframes > 1) rebase_clauses(vm, captured, nframes, key, vm.handlers.size());
  if (w.held != Waiting::kNoHeld && w.held < q.held.size()) {
    put_back_handlers(vm, owner, w, base_sp, base_frame, nhandlers);
  } else {
    q.values.truncate(w.values_at);
    q.frames.truncate(w.frames_at);
  }
  return {};
}

// Index just after the PopHandler matching a PushHandler whose next word is `from` (code length
// when there is none).
uint32_t find_abort_ip(const std::vector<uint32_t>& code, uint32_t from) {
  int depth = 1;
  for (uint32_t i = from; i < code.size(); ++i) {
    uint8_t op = word_opcode(code[i]);
    if (op == static_cast<uint8_t>(OpCode::PushHandler)) ++depth;
    else if (op == static_cast<uint8_t>(OpCode::PopHandler) && --depth == 0) return i + 1;
  }
  return static_cast<uint32_t>(code.size());
}


// The first handler of `effect_id` not masked among those of the clauses queued on `r`, latest
// first (null when there is none).
[[gnu::noinline]] Handler* find_in_waiting(Handler& r, EffectId effect_id) {
  Handler* found = nullptr;
  auto match = [&](Handler& x) {
    if (x.handles.effect_id != effect_id || x.masked != 0) return false;
    found = &x;
    return true;
  };
  ChainPath path;
  for (size_t j = r.queue.pending.size(); j-- > 0 && !found;) {
    std::span<Handler> hs = waiting_handlers(r.queue, r.queue.pending[j]);
    if (!hs.empty()) walk_chain(hs, hs.size(), j, path, match);
  }
  return found;
}

// No handler of the language handles the effect: a host handler answers with the value pushed in
// place of the `argc` arguments, or it is not handled.
[[gnu::noinline]] Status perform_by_host(VM& vm, EffectId effect_id, InternId op_name, size_t argc) {
  const size_t base = vm.stack.size() - argc;
  auto it = vm.native_handlers.find(effect_id);
  if (it == vm.native_handlers.end()) {
    vm.stack.resize(base);
    return VMError::effect_not_handled(effect_id, vm.effect_name_by_id(effect_id));
  }
  NativeHandler nh = it->second;
  // The arguments stay on the stack (collector roots) while the host handler runs.
  std::vector<VMValue> args(vm.stack.begin() + static_cast<std::ptrdiff_t>(base), vm.stack.end());
  auto r = (*nh)(vm, op_name, std::move(args));
  if (vm.stack.size() > base) vm.stack.resize(base);
  if (!r.ok()) return std::move(r).error();
  vm.stack.push_back(r->value);
  return {};
}

// Finds the clause of operation `op_name` performed with `argc` arguments and keeps it in a slot of
// hd's cache (`found`), or fails when hd does not handle it.
[[gnu::noinline]] Status find_clause(VM& vm, Handler& hd, EffectId effect_id, InternId op_name, size_t argc,
                                     const HandlerCaches::Clause*& found) {
  HeapKey fn;
  const Handles& handles = hd.handles;
  if (handles.table) {
    const PersistentMap* table = vm.heap.get_as<PersistentMap>(*handles.table);
    if (!table) return VMError::type_error("expected dispatch table map");
    const VMValue* entry = table->find(VMValue::symbol(op_name));
    if (!entry || !entry->is_heap_ref())
      return VMError::operation_not_handled(effect_id, vm.effect_name_by_id(effect_id),
                                            std::string(vm.resolve(op_name)));
    fn = entry->heap_key();
  } else if (handles.closure) {
    fn = *handles.closure;
  } else {
    return VMError::type_error("handler closure is None");
  }
  // A clause the count enters directly (the usual one) is looked at once for what it does with k.
  const Closure* clause = vm.heap.get_as<Closure>(fn);
  HandlerCaches::Clause& slot = hd.caches.take();
  slot = {};
  slot.op = op_name;
  slot.argc = static_cast<uint32_t>(argc);
  slot.fn = fn;
  const uint32_t entry = clause ? VM::entry_proto(*clause, argc + 1) : ClauseList::kNoEntry;
  if (entry < vm.prototypes.size()) {
    // A clause that can only call k gives k nowhere but its own frame: once it has resumed k or
    // ended, no running code can call k, and its handler's next perform takes that continuation
    // again (a clause waiting with it is put back with it resumed).
    slot.k_stays = only_calls_last_param(vm.prototypes[entry]);
    slot.entry = entry;
    slot.locals = vm.prototypes[entry].locals;
  }
  found = &slot;
  return {};
}

// A new continuation for a clause of the handler at `root` (serial `serial`); may collect.
[[gnu::noinline]] HeapKey new_continuation(VM& vm, size_t root, uint64_t serial) {
  Continuation c;
  c.handler_idx = static_cast<uint32_t>(root);
  c.handler_serial = serial;
  return vm.make<Continuation>(std::move(c));
}

}  // namespace

Status VM::perform_in_place(EffectId effect_id, InternId op_name, size_t argc) {
  const size_t top = handlers.size();
  Handler* found = nullptr;
  size_t root = kNone;
  for (size_t i = top; i-- > 0;) {
    Handler& r = handlers[i];
    if (r.handles.effect_id == effect_id && r.masked == 0) {
      found = &r;
    } else if (r.queue.deep) {
      // The handlers of the clauses queued on r come next.
      found = find_in_waiting(r, effect_id);
    }
    if (found) {
      root = i;
      break;
    }
  }
  if (!found) return perform_by_host(*this, effect_id, op_name, argc);

  const size_t base = stack.size() - argc;
  Handler& hd = *found;
  const HandlerCaches::Clause* clause = hd.caches.find(op_name, static_cast<uint32_t>(argc));
  if (!clause)
    if (Status s = find_clause(*this, hd, effect_id, op_name, argc, clause); !s.ok()) {
      if (stack.size() > base) stack.resize(base);
      return s;
    }
  if (!hd.serial) hd.serial = ++interp.handler_serials;
  const uint64_t serial = hd.serial;
  const HeapKey fn = clause->fn;
  const bool k_stays = clause->k_stays;
  Continuation* spare = k_stays ? heap.get_as_mut<Continuation>(hd.caches.spare) : nullptr;
  HeapKey k;
  if (spare && spare->resumed && !spare->on_top) {
    k = hd.caches.spare;
    *spare = Continuation{};
    spare->handler_idx = static_cast<uint32_t>(root);
    spare->handler_serial = serial;
  } else {
    k = new_continuation(*this, root, serial);  // the arguments are on the stack
    if (k_stays) hd.caches.spare = k;
  }
  stack.push_back(VMValue::heap_ref(k));
  mask_chain(handlers, top, root, serial, 1);
  if (prototype_index_ok(clause->entry) && push_frame_allowed()) {
    enter(clause->entry, clause->locals, fn, argc + 1);
  } else {
    RunningCode code;  // the loop loads it from the frame
    if (Status s = enter(heap.get_as<Closure>(fn), fn, argc + 1, code, nullptr, CallKind::Applied); !s.ok()) {
      mask_chain(handlers, top, root, serial, -1);
      return s;
    }
  }
  frames.back().handler_guard = k;
  return {};
}

Status VM::handle_effect(EffectId effect_id, InternId op_name, std::vector<VMValue> args) {
  stack.insert(stack.end(), args.begin(), args.end());
  return perform_in_place(effect_id, op_name, args.size());
}

Status VM::resume_continuation(HeapKey key, VMValue value) {
  Continuation* c = heap.get_as_mut<Continuation>(key);
  if (!c) return VMError::type_error("expected continuation");
  return resume(key, c, value);
}

namespace {

// Resumes k (`key`, its object `c`, not resumed yet) with `value`, called from its clause's frame
// `ci` or a frame above it; `top` handlers lie below that frame, the rest the clause installed. The
// clause, its frames and handlers wait on k's handler (unless it only returns what k gives) and the
// computation goes on with `value`.
VARNETH_INLINE Status resume_from(VM& vm, HeapKey key, Continuation* c, VMValue value, size_t ci, size_t top) {
  auto& frames = vm.frames;
  auto& handlers = vm.handlers;
  auto& stack = vm.stack;
  const size_t nf = frames.size(), nh = handlers.size();
  ChainStep outer;
  Handler* owner = mask_chain(handlers, top, c->handler_idx, c->handler_serial, -1, &outer);
  if (!owner) return VMError::invalid_continuation();
  c->resumed = true;

  const CallFrame& clause = frames[ci];
  const size_t sp = stack.size();
  const size_t cfp = std::min<size_t>(clause.fp, sp);
  const bool tail = ci + 1 == nf && nh == top && vm.prototype_index_ok(clause.proto_idx) &&
                    returns_at(vm.prototypes[clause.proto_idx], clause.ip);
  if (!tail) {
    WaitingQueue& q = owner->queue;
    Waiting w;
    w.values_at = static_cast<uint32_t>(q.values.size());
    w.frames_at = static_cast<uint32_t>(q.frames.size());
    q.values.append(stack.data() + cfp, sp - cfp);
    CapturedFrame* to = q.frames.extend(nf - ci);
    for (size_t i = ci; i < nf; ++i, ++to) {
      const CallFrame& f = frames[i];
      to->ip = f.ip;
      to->fp_offset = static_cast<uint32_t>(f.fp - cfp);
      to->proto_idx = f.proto_idx;
      to->closure = f.closure;
      to->handler_guard = f.handler_guard;
      // The clause of a handler the clause installed: its handler's index counts from `top` while
      // it waits (put_back adds where the handlers go back).
      if (i > ci && f.handler_guard && *f.handler_guard != key)
        if (Continuation* g = vm.heap.get_as_mut<Continuation>(*f.handler_guard))
          g->handler_idx -= static_cast<uint32_t>(top);
    }
    if (top < nh) {
      w.held = static_cast<uint32_t>(q.held.size());
      std::vector<Handler>& hs = q.held.emplace_back();
      for (size_t i = top; i < nh; ++i) {
        Handler h = std::move(handlers[i]);
        h.prompt.sp -= static_cast<uint32_t>(cfp);
        h.prompt.frame -= static_cast<uint32_t>(ci);
        h.caches = {};
        hs.push_back(std::move(h));
      }
    }
    q.push(w);
    // The handler waits inside that clause: the installed entry holding it holds more now.
    if (outer.index != kNone) handlers[outer.index].queue.changed(outer.waiting);
  }
  stack.set_top(stack.data() + cfp);
  frames.truncate(ci);
  if (top < nh) handlers.resize(top);
  stack.push_back(value);
  return {};
}

}  // namespace

Status VM::resume(HeapKey key, Continuation* c, VMValue value) {
  if (c->resumed) return VMError::invalid_continuation();
  // The usual call: from the clause's own frame, which installed no handler, in the loop it runs in.
  const size_t nf = frames.size();
  if (nf != 0) {
    const CallFrame& clause = frames.back();
    if (clause.handler_guard && *clause.handler_guard == key &&
        (handlers.empty() || handlers.back().prompt.frame < nf) &&
        (interp.loop_bases.empty() || interp.loop_bases.back() < nf))
      return resume_from(*this, key, c, value, nf - 1, handlers.size());
  }
  return resume_inside(key, c, value);
}

Status VM::resume_inside(HeapKey key, Continuation* c, VMValue value) {
  // The clause that received k must still run.
  const size_t nf = frames.size(), nh = handlers.size();
  size_t ci = kNone;
  for (size_t i = nf; i-- > 0;)
    if (frames[i].handler_guard && *frames[i].handler_guard == key) {
      ci = i;
      break;
    }
  if (ci == kNone) return VMError::invalid_continuation();
  // The handlers below the clause (the ones it installed lie above).
  size_t top = nh;
  while (top > 0 && handlers[top - 1].prompt.frame > ci) --top;
  for (size_t i = ci + 1; i < nf; ++i)
    if (frames[i].handler_guard)
      if (const Continuation* g = heap.get_as<Continuation>(*frames[i].handler_guard); g && g->handler_idx < top)
        return from_another_clause();
  const uint32_t inner_base = interp.loop_bases.empty() ? 0 : interp.loop_bases.back();
  if (inner_base > ci) return resume_on_top(key, ci, top, value);
  return resume_from(*this, key, c, value, ci, top);
}

// k called inside a native's callback that the clause runs: the native's frames cannot move, so the
// computation comes to them. A copy of it runs on top of the callback: the frame that installed
// the handler (on its own locals, from where the body stood), a copy of the handler, the frames
// and handlers between. Its form returns its value to this call of k; the original region stays
// below, dead, until the clause ends the form.
Status VM::resume_on_top(HeapKey key, size_t ci, size_t top, VMValue value) {
  auto refuse = [] { return VMError::value_error("continuation cannot be resumed across a native call"); };
  Continuation* c = heap.get_as_mut<Continuation>(key);
  const size_t h = c->handler_idx;
  // The handler must be installed (not waiting inside another clause) and its region must hold
  // no native call, guard or running clause: those cannot be copied.
  if (h >= top || handlers[h].serial != c->handler_serial) return refuse();
  const size_t pf = handlers[h].prompt.frame, psp = handlers[h].prompt.sp;
  if (pf == 0 || pf > ci || psp > frames[ci].fp) return refuse();
  for (uint32_t b : interp.loop_bases)
    if (b >= pf && b <= ci) return refuse();
  for (size_t i = pf; i < ci; ++i)
    if (frames[i].handler_guard) return refuse();
  for (size_t i = h + 1; i < top; ++i)
    if (handlers[i].queue.deep) return refuse();
  if (frames.size() + (ci - pf) + 1 > kMaxFrames) return too_many_frames();
  if (!mask_chain(handlers, top, h, c->handler_serial, -1)) return VMError::invalid_continuation();
  c->resumed = true;
  c->on_top = true;

  const size_t base_sp = stack.size();
  const CallFrame& installer = frames[pf - 1];
  frames.push_back(new_frame(installer.fp, installer.proto_idx, installer.closure, installer.ip));
  const size_t base_frame = frames.size();
  for (size_t i = psp; i < frames[ci].fp; ++i) stack.push_back(stack[i]);
  // The copy handles what the handler handles, at a prompt of its own, and has no waiting clause
  // but the answer to this call of k.
  Handler copy;
  copy.handles = handlers[h].handles;
  copy.prompt = {static_cast<uint32_t>(base_sp), static_cast<uint32_t>(base_frame), handlers[h].prompt.abort_ip};
  copy.masked = handlers[h].masked;
  Waiting answer;  // its form's end returns to this call of k
  answer.on_top = true;
  copy.queue.push(answer);
  handlers.push_back(std::move(copy));
  for (size_t i = pf; i < ci; ++i) {
    const CallFrame& f = frames[i];
    frames.push_back(new_frame(static_cast<uint32_t>(f.fp - psp + base_sp), f.proto_idx, f.closure, f.ip));
  }
  for (size_t i = h + 1; i < top; ++i) {
    Handler& orig = handlers[i];
    Handler moved = std::move(orig);
    moved.queue.unrooted();
    moved.caches.spare = {};  // a continuation is taken again through one record only
    moved.prompt.sp = static_cast<uint32_t>(orig.prompt.sp - psp + base_sp);
    moved.prompt.frame = static_cast<uint32_t>(orig.prompt.frame - pf + base_frame);
    orig.queue.clear();
    orig.serial = 0;
    orig.masked = 1;  // dead until the clause ends the form
    handlers.push_back(std::move(moved));
  }
  ++handlers[h].masked;  // the clause still runs outside the form
  stack.push_back(value);
  return {};
}

Status VM::end_handler_form_by_body(size_t h, VMValue v) { return end_handler_form(h, v, false); }

Status VM::end_handler_form(size_t h, VMValue v, bool from_clause, HeapKey ended) {
  return end_form(h, v, from_clause, ended);
}

VARNETH_INLINE Status VM::end_form(size_t h, VMValue v, bool from_clause, HeapKey ended) {
  if (h >= handlers.size()) return VMError::value_error("handler index out of range");
  if (from_clause) {
    const Handler& hd = handlers[h];
    const uint32_t inner_base = interp.loop_bases.empty() ? 0 : interp.loop_bases.back();
    if (hd.prompt.frame <= inner_base) return start_unwind(h, hd.serial, v);  // leave the loops inside first
    restore_heights(hd.prompt.sp, hd.prompt.frame, h + 1);
  }
  Handler& hd = handlers[h];
  if (!hd.queue.empty()) {
    // A clause that resumed waits for this value as the result of its (k w).
    Waiting w = hd.queue.pop();
    hd.masked = 1;
    if (w.on_top) {
      // The copy of a computation resumed inside a callback ends: its value answers that k.
      const size_t psp = hd.prompt.sp, pf = hd.prompt.frame;
      handlers.pop_back();
      if (frames.size() != pf || pf == 0) return VMError::invalid_continuation();
      frames.pop_back();
      if (stack.size() > psp) stack.resize(psp);
      stack.push_back(v);
      return {};
    }
    VM_CHECK(put_back(*this, hd, w, kNone, kNone, kNone, ended));
    stack.push_back(v);
    return {};
  }
  const uint32_t abort_ip = hd.prompt.abort_ip;
  handlers.pop_back();
  if (from_clause) {
    if (frames.empty()) return VMError::stack_underflow();
    frames.back().ip = abort_ip;
  }
  stack.push_back(v);
  return {};
}

Status VM::end_clause_frame(VMValue v) {
  const CallFrame f = frames.back();
  frames.pop_back();
  drop_handlers_from(frames.size());
  if (stack.size() > f.fp) stack.resize(f.fp);
  // The continuation the clause received can no longer be resumed; the form of its handler ends.
  const HeapKey key = *f.handler_guard;
  Continuation* c = heap.get_as_mut<Continuation>(key);
  if (!c) return VMError::invalid_continuation();
  c->resumed = true;
  if (c->handler_idx < handlers.size() && handlers[c->handler_idx].serial == c->handler_serial)
    return end_form(c->handler_idx, v, true, key);
  return end_waiting_form(c->handler_serial, v);
}

Status VM::end_waiting_form(uint64_t serial, VMValue v) {
  ChainPath path;
  auto match = [serial](Handler& r) { return r.serial == serial; };
  if (!walk_chain(handlers, handlers.size(), kNone, path, match)) return VMError::invalid_continuation();
  size_t r = path.front().index;
  if (path.size() == 1) return end_handler_form(r, v, true);
  const uint32_t inner_base = interp.loop_bases.empty() ? 0 : interp.loop_bases.back();
  if (handlers[r].prompt.frame <= inner_base) return start_unwind(r, serial, v);
  // Everything above the installed handler's prompt lies inside the ending form; so do the
  // clauses queued after the one that holds the next handler of the path.
  restore_heights(handlers[r].prompt.sp, handlers[r].prompt.frame, r + 1);
  for (size_t s = 1; s < path.size(); ++s) {
    Handler& owner = handlers[r];
    const size_t j = path[s].waiting;
    WaitingQueue& q = owner.queue;
    if (j >= q.pending.size()) return VMError::invalid_continuation();
    while (q.pending.size() > j + 1) q.drop(q.pop());
    Waiting w = q.pop();
    owner.masked = 1;  // its clause runs again
    if (w.on_top || path[s].index >= waiting_handlers(q, w).size()) {
      q.drop(w);
      return VMError::invalid_continuation();
    }
    const Handler& next = q.held[w.held][path[s].index];
    VM_CHECK(put_back(*this, owner, w, next.prompt.sp, next.prompt.frame, path[s].index + 1));
    r = handlers.size() - 1;
  }
  return end_handler_form(r, v, true);
}

Result<VMValue> VM::answer_failed_call(VMError e, size_t sp, size_t nframes, size_t nhandlers) {
  restore_heights(sp, nframes, nhandlers);
  if (!e.is_catchable() || !push_frame_allowed()) return fail(std::move(e));
  // A frame that returns the value on top stands for the call: the handler's resume pushes its
  // value there.
  if (interp.answer_proto == kNoAnswerProto) {
    Prototype p;
    p.code = {encode(OpCode::Return)};
    interp.answer_proto = add_prototype(std::move(p));
  }
  enter_frame(static_cast<uint32_t>(sp), interp.answer_proto, 0, std::nullopt);
  if (!try_raise_error(e).ok()) {
    restore_heights(sp, nframes, nhandlers);
    return fail(std::move(e));
  }
  auto r = run_nested(nframes, LoopMode::Nested);
  if (!r.ok()) restore_heights(sp, nframes, nhandlers);
  return r;
}

VMError VM::start_unwind(size_t h, uint64_t serial, VMValue v) {
  interp.unwind = {static_cast<uint32_t>(h), serial};
  interp.unwind_value = v;
  return VMError::unwind();
}

void VM::drop_unwind() {
  interp.unwind = {};
  interp.unwind_value = VMValue::nil();
}

Status VM::finish_unwind() {
  const InterpState::Unwind u = interp.unwind;
  const VMValue v = interp.unwind_value;
  drop_unwind();
  if (u.handler < handlers.size() && handlers[u.handler].serial == u.serial) return end_handler_form(u.handler, v, true);
  return end_waiting_form(u.serial, v);
}

Status VM::push_handler(VMValue c, const Prototype& proto, uint32_t ip) {
  EffectId id = 0;
  if (c.is_symbol()) {
    auto g = get_global(c.intern_id());
    if (!g) return VMError::undefined_global(std::string(resolve(c.intern_id())));
    const Effect* e = heap_as<Effect>(*g);
    if (!e) return VMError::type_error("expected effect");
    id = e->id;
  } else if (c.is_heap_ref()) {
    const Effect* e = heap_as<Effect>(c);
    if (!e) return VMError::type_error("expected effect");
    id = e->id;
  } else {
    return VMError::type_error("expected symbol or effect for handler");
  }
  if (stack.empty()) return VMError::stack_underflow();
  VMValue hv = stack.back();
  stack.pop_back();
  Handler h;
  h.handles.effect_id = id;
  if (hv.is_heap_ref()) {
    const HeapObject* o = heap.get(hv.heap_key());
    if (o && o->as_map()) {
      h.handles.table = hv.heap_key();
    } else if (o && o->as<Closure>()) {
      const Closure* cl = o->as<Closure>();
      if (!cl->clauses || cl->clauses->empty()) return VMError::not_callable();
      h.handles.closure = hv.heap_key();
      h.handles.proto = (*cl->clauses)[0].proto_idx;
    } else {
      return VMError::type_error("expected closure or map for handler");
    }
  } else if (!hv.is_nil()) {
    return VMError::type_error("expected closure, map, or nil for handler");
  }
  h.prompt = {static_cast<uint32_t>(stack.size()), static_cast<uint32_t>(frames.size()), find_abort_ip(proto.code, ip)};
  handlers.push_back(std::move(h));
  return {};
}

}  // namespace varneth::vm
