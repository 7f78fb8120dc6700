// Values held alone: the machine's side of the rule (vm/held.h). A map, set or vector marked held
// alone (GcCell::owned) is changed in place by the updates the pass marked; a frame's value is held
// alone where it goes when the call it returns into is one the pass listed (Prototype::held_calls).
#include <algorithm>
#include <bit>
#include <utility>

#include "vm/native_words.h"
#include "vm/vm.h"

namespace varneth::vm {

bool VM::assoc_vector_held_copy(const VMValue* args, size_t argc, VMValue& out) {
  if (!native_words::assoc_vector(heap, args, argc, out)) return false;
  hold_alone(args[0], out);
  return true;
}

void VM::hold_alone(VMValue before, VMValue after) {
  if (!after.is_heap_ref()) return;
  GcCell* c = heap.cell(after.heap_key());
  if (!c || c->canonical()) return;
  const SeqData* seq = c->obj.as_seq();
  if (c->obj.kind() != HeapKind::Map && c->obj.kind() != HeapKind::Set && !(seq && seq->kind == SeqKind::Vector)) return;
  // The same object stays held alone only if it was.
  if (before.is_heap_ref() && before.heap_key() == after.heap_key()) return;
  c->set_owned(true);
}

void VM::share(VMValue v) {
  if (!v.is_heap_ref()) return;
  if (GcCell* c = heap.cell(v.heap_key())) c->set_owned(false);
}

bool VM::holds_first_alone(VMValue callee, size_t argc) const {
  if (!callee.is_heap_ref()) return false;
  const Closure* c = heap.get_as<Closure>(callee.heap_key());
  return runs_fast(c, argc) && prototypes[c->fast_proto].holds_first_alone;
}

void VM::give_args(const VMValue* args, VMValue callee, size_t argc, uint8_t given) {
  // Only heap values may be held alone.
  uint8_t objects = 0;
  for (unsigned m = given; m; m &= m - 1) {
    const size_t k = static_cast<size_t>(std::countr_zero(m)) + 1;
    if (k < argc && args[k].is_heap_ref()) objects |= given_arg(k);
  }
  if (!objects) return;
  const Closure* c = callee.is_heap_ref() ? heap.get_as<Closure>(callee.heap_key()) : nullptr;
  if (runs_fast(c, argc)) objects &= static_cast<uint8_t>(~prototypes[c->fast_proto].later_held);
  for (unsigned m = objects; m; m &= m - 1) share(args[std::countr_zero(m) + 1]);
}

Status VM::call_value_unseen(uint16_t index, uint8_t argc) {
  value_unseen_ = true;
  const Status done = do_call_native(index, argc);
  value_unseen_ = false;
  return done;
}

VMValue VM::atom_value_out(VMValue v) {
  if (!std::exchange(value_unseen_, false)) share(v);
  return v;
}

Status VM::call_atom_unseen(uint16_t index, uint8_t argc) {
  if ((index != native_row::kDeref && index != native_row::kSwap) || argc == 0 || argc > stack.size())
    return call_value_unseen(index, argc);
  const size_t base = stack.size() - argc;
  const VMValue a = stack[base];
  const AtomCell* atom = a.is_heap_ref() ? heap.get_as<AtomCell>(a.heap_key()) : nullptr;
  if (!atom) return call_value_unseen(index, argc);
  const VMValue before = atom->value;
  if (index == native_row::kDeref) {
    stack.resize(base);
    stack.push_back(before);
    return {};
  }
  const VMValue f = argc >= 2 ? stack[base + 1] : VMValue::nil();
  if (!f.is_native_fn() || f.native_index() >= natives.size() || !natives[f.native_index()].func)
    return call_value_unseen(index, argc);
  const NativeEntry& row = natives[f.native_index()];
  // f's arguments: the atom's value where f stood, then the extra ones.
  stack[base + 1] = before;
  if (swap_in_place(row, {stack.data() + base + 1, argc - size_t{1}})) {
    stack.resize(base);
    stack.push_back(before);
    return {};
  }
  return swap_native_unseen(base, argc, row);
}

Status VM::swap_native_unseen(size_t base, uint8_t argc, const NativeEntry& row) {
  const HeapKey key = stack[base].heap_key();
  const VMValue before = stack[base + 1];
  // f may keep the value; f may run code that grows the value stack (which moves it): it gets a copy.
  if (!row.in_place) share(before);
  const NativeArgs copy(stack.data() + base + 1, argc - size_t{1});
  stack.resize(base);
  heap.inhibit_gc();
  Result<VMValue> r = row.func(*this, copy.span());
  heap.allow_gc();
  if (!r.ok()) return std::move(r).error();
  // An abort passing through f's callback: nothing is stored.
  if (interp.unwind.under_way()) return VMError::unwind();
  // A new map, set or vector of an update native is the atom's alone; the call's value goes nowhere.
  if (row.in_place) hold_alone(before, *r);
  if (!set_atom(key, *r)) return VMError::type_error("atom was collected during swap!");
  stack.push_back(*r);
  return {};
}

bool VM::swap_in_place(const NativeEntry& row, std::span<const VMValue> args) {
  // Nothing runs between the atom's read and the change: no one else sees the value meanwhile.
  // assoc's items of a vector are set in line, as its loop word sets them.
  GcCell* cell = row.in_place ? held_cell(args[0]) : nullptr;
  if (!cell) return false;
  if (&row == &natives[native_row::kAssoc] && args.size() >= 3 && assoc_held_vector(*cell, args.data(), args.size()))
    return true;
  return update_in_place(args[0].heap_key(), *cell, row.in_place, args,
                         std::any_of(args.begin() + 1, args.end(), [](VMValue v) { return v.is_heap_ref(); }));
}

Result<VMValue> VM::swap_call(VMValue f, std::span<const VMValue> args) {
  const bool unseen = std::exchange(value_unseen_, false);
  const VMValue before = args[0];
  const NativeEntry* row = before.is_heap_ref() && f.is_native_fn() && f.native_index() < natives.size()
                               ? &natives[f.native_index()]
                               : nullptr;
  if (!row || !row->in_place) {
    if (before.is_heap_ref()) share(before);
    return apply(f, args);
  }
  return swap_update(f, *row, args, unseen);
}

Result<VMValue> VM::swap_update(VMValue f, const NativeEntry& row, std::span<const VMValue> args, bool unseen) {
  const VMValue before = args[0];
  VMValue after = before;
  if (!swap_in_place(row, args)) {
    VM_TRY(made, apply(f, args));
    after = made;
  }
  if (unseen) hold_alone(before, after);
  else share(after);
  return after;
}

namespace {
// The kinds of the call a frame stopped at `frame.ip` in prototype `frame.proto_idx` returns into
// (the word before its ip; HeldCall): 0 where that code is not at hand.
template <class Frame>
[[gnu::always_inline]] inline uint8_t call_returned_into(const std::vector<Prototype>& prototypes, const Frame& frame) {
  if (frame.proto_idx >= prototypes.size() || frame.ip == 0) return 0;
  return held_call(prototypes[frame.proto_idx].held_calls, frame.ip - 1);
}
}  // namespace

bool VM::clause_returns_held(const CallFrame& clause) const {
  const Continuation* c = heap.get_as<Continuation>(*clause.handler_guard);
  if (!c || c->handler_idx >= handlers.size()) return false;
  const Handler& h = handlers[c->handler_idx];
  if (h.serial != c->handler_serial || h.queue.empty()) return false;
  const Waiting& w = h.queue.pending.back();
  if (w.on_top || w.frames_at >= h.queue.frames.size()) return false;
  const uint8_t call = call_returned_into(prototypes, h.queue.frames.data()[h.queue.frames.size() - 1]);
  return (call & (HeldCall::kHands | HeldCall::kReceives)) != 0 && !(call & HeldCall::kHandsOn);
}

[[gnu::always_inline]] inline bool VM::frame_taken_apart(size_t base, size_t top) const {
  for (size_t i = top; i > base; --i) {
    if (frames[i].handler_guard) return false;
    const uint8_t call = call_returned_into(prototypes, frames[i - 1]);
    if (call & HeldCall::kTakesApart) return true;
    if (!(call & HeldCall::kHandsOn)) return false;
  }
  // The frame at the loop's base returns out of the loop: into a fold's call of its function.
  return base == apart_fold_ && !frames[base].handler_guard;
}

bool VM::returns_held(size_t base, bool drive_holds) const {
  if (frames.size() <= base) return false;
  // Frame i returns into frame i - 1, at the word before that frame's ip; a handler's clause
  // returns into the clause its form's end puts back.
  for (size_t i = frames.size() - 1; i > base; --i) {
    if (frames[i].handler_guard) return clause_returns_held(frames[i]);
    const uint8_t call = call_returned_into(prototypes, frames[i - 1]);
    if (call & HeldCall::kHands) return true;
    // Into a vector frame i - 1 returns: held alone there when that vector is taken apart.
    if (call & HeldCall::kHandsPacked) return frame_taken_apart(base, i - 1);
    if (!(call & HeldCall::kHandsOn)) return (call & HeldCall::kReceives) != 0;
  }
  return drive_holds;
}

bool VM::returns_taken_apart(size_t base) const {
  return frames.size() > base && frame_taken_apart(base, frames.size() - 1);
}

namespace {
// The items of `v` when it is a vector of at most `most` items (any count when `most` is 0).
const PersistentVector* vector_items(const Heap& heap, VMValue v, size_t most) {
  const SeqData* seq = v.is_heap_ref() ? heap.get_as<SeqData>(v.heap_key()) : nullptr;
  if (!seq || seq->kind != SeqKind::Vector || (most && seq->data.size() > most)) return nullptr;
  return &seq->data;
}
}  // namespace

std::optional<uint32_t> VM::take_fold_apart(VMValue f, VMValue init) {
  const Closure* c = f.is_heap_ref() ? heap.get_as<Closure>(f.heap_key()) : nullptr;
  const ClauseInfo* clause = c && c->clauses && c->clauses->size() == 1 ? &(*c->clauses)[0] : nullptr;
  if (clause && !clause->guard_proto_idx && clause->proto_idx < prototypes.size() &&
      prototypes[clause->proto_idx].takes_first_apart)
    return std::exchange(apart_fold_, static_cast<uint32_t>(frames.size()));
  // A starting vector made for the fold may hold its items alone; any other function may keep them.
  if (const PersistentVector* items = vector_items(heap, init, kFoldStartItems))
    for (const VMValue& item : *items) share(item);
  return std::nullopt;
}

void VM::end_fold_apart(uint32_t before, VMValue acc, bool ended) {
  apart_fold_ = before;
  share(acc);
  // The running frame stands at the fold's call: its value taken apart at once, the items stay.
  if (ended && !frames.empty() && (call_returned_into(prototypes, frames.back()) & HeldCall::kTakesApart)) return;
  if (const PersistentVector* items = vector_items(heap, acc, 0))
    for (const VMValue& item : *items) share(item);
}

bool VM::folds_alone(std::optional<uint32_t> proto) const {
  if (!proto || *proto >= prototypes.size()) return false;
  const Prototype& p = prototypes[*proto];
  return p.hands_back_first || p.holds_first_alone;
}

}  // namespace varneth::vm
