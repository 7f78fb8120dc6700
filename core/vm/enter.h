// A call's start and a frame's end (VM::enter, VM::leave), inline in the loop and wherever else a
// closure is called.
#pragma once
#include "vm/quicken.h"
#include "vm/vm.h"

namespace varneth::vm {

VARNETH_INLINE void VM::enter(uint32_t proto, uint32_t locals, HeapKey key, size_t argc) {
  enter_frame(static_cast<uint32_t>(stack.size() - argc), proto, locals, key);
}

VARNETH_INLINE Status VM::enter(const Closure* c, HeapKey key, size_t argc, RunningCode& code, CallSite* site,
                                CallKind kind) {
  // A prototype the count enters directly, in line (a tail call's replaces the running frame).
  if (__builtin_expect(kind != CallKind::Tail && c, 1)) {
    const uint32_t ep = entry_proto(*c, argc);
    if (__builtin_expect(prototype_index_ok(ep) && push_frame_allowed(), 1)) {
      Prototype& p = prototypes[ep];
      code = running_code(p, interp.code_epoch);
      enter(ep, p.locals, key, argc);
      if (site) remember_callee(*site, VMValue::heap_ref(key), interp.code_epoch, code, ep, p, argc);
      return {};
    }
  }
  if (Status s = enter_chosen(c, key, argc, kind); __builtin_expect(!s.ok(), 0)) return s;
  // enter_chosen checked the frame's prototype.
  code = running_code(prototypes.data()[frames.back().proto_idx], interp.code_epoch);
  return {};
}

VARNETH_INLINE Status VM::leave(LoopStack& stack, VMValue v, size_t base) {
  const CallFrame& f = frames.back();
  if (__builtin_expect(!!f.handler_guard, 0)) {
    stack.sync();
    Status s = end_clause_frame(v);
    stack.reload();
    return s;
  }
  const size_t fp = f.fp;
  frames.pop_back();
  // Handlers the frame left installed (only hand-built code does) go with it.
  drop_handlers_from(frames.size());
  if (frames.size() <= base) {
    if (stack.size() > fp) stack.resize(fp);
    return {};
  }
  if (__builtin_expect(stack.size() > fp, 1)) {
    stack[fp] = v;
    stack.resize(fp + 1);
  } else {
    stack.push_back(v);
  }
  return {};
}

}  // namespace varneth::vm
