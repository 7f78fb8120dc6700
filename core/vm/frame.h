// Call frames, installed effect handlers and the records a waiting clause keeps of them.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "vm/prototype.h"
#include "vm/value.h"
#include "vm/waiting_buffer.h"

namespace varneth::vm {

// A frame's closure key, or none (a null key: a live key's version is never 0). Reads like an
// optional key.
class FrameClosure {
 public:
  FrameClosure() = default;
  FrameClosure(std::nullopt_t) {}
  FrameClosure(HeapKey k) : key_(k) {}
  FrameClosure(const std::optional<HeapKey>& k) : key_(k ? *k : HeapKey{}) {}
  explicit operator bool() const { return key_.version != 0; }
  bool has_value() const { return key_.version != 0; }
  HeapKey operator*() const { return key_; }
  operator std::optional<HeapKey>() const { return has_value() ? std::optional<HeapKey>(key_) : std::nullopt; }

 private:
  HeapKey key_{};
};

// The mark of a frame that runs a language effect handler's clause: the key of the continuation
// the clause received, or none. The rest of the mark (the clause's handler) lives in that
// continuation, so frames stay plain values that copy without allocating.
using FrameGuard = FrameClosure;

// One active call (28 bytes). Local n of the frame is stack[fp + n].
struct CallFrame {
  uint32_t ip = 0;         // next instruction
  uint32_t fp = 0;         // stack index of local 0
  uint32_t proto_idx = 0;  // running prototype
  FrameClosure closure;
  FrameGuard handler_guard;
};
static_assert(sizeof(CallFrame) == 28);

// The prompt of a with-handler form: the stack height and frame count at which the form's region
// starts, and where the installing frame goes on (just after the form's PopHandler) when a clause
// ends the form.
struct Prompt {
  uint32_t sp = 0;
  uint32_t frame = 0;
  uint32_t abort_ip = 0;
};

// A frame of a waiting clause (offsets relative to the clause's frame base; 28 bytes).
struct CapturedFrame {
  uint32_t ip = 0;
  uint32_t fp_offset = 0;
  uint32_t proto_idx = 0;
  FrameClosure closure;
  FrameGuard handler_guard;
};
static_assert(sizeof(CapturedFrame) == 28);

// A clause that resumed its continuation and waits for the value of its handler's form: what it
// took off the stacks, kept in the handler's queue (no heap object: the collector takes it as roots
// through the handler). Its values and frames lie in the queue's buffers, from `values_at` and
// `frames_at` up to where the next entry's start; the first frame is the clause's own, marked with
// the continuation it received. The handlers it had installed, when it had any, are the queue's
// list `held[held]`; the marks of their clauses among its frames give their handler's index
// relative to the clause's first handler. A resume on top of a native's callback waits with none of
// them: the form's end returns its value to that call of k.
struct Waiting {
  static constexpr uint32_t kNoHeld = UINT32_MAX;
  uint32_t values_at = 0;
  uint32_t frames_at = 0;
  uint32_t held = kNoHeld;
  bool on_top = false;
};
static_assert(sizeof(Waiting) == 16);

struct Handler;

// What a handler handles: the effect, and a closure (its first clause's prototype) or a map from
// operation symbol to handler function. Neither changes while the handler is installed.
struct Handles {
  EffectId effect_id = 0;
  uint32_t proto = 0;
  std::optional<HeapKey> closure;
  std::optional<HeapKey> table;
};

// The clauses of a handler that resumed their continuation and now wait for the value of its form,
// innermost last. Handler lookup from the body passes through the handlers those clauses had
// installed (held in their entries) after this handler: the clauses sit between this form and the
// outer ones.
struct WaitingQueue {
  WaitingBuffer<Waiting> pending;
  // The values, frames and handlers of the waiting clauses, in the order of `pending` (a queue
  // that only grows and shrinks at its end, like the stacks the clauses came from). The handlers
  // of a clause are innermost last.
  WaitingBuffer<VMValue> values;
  WaitingBuffer<CapturedFrame> frames;
  std::vector<std::vector<Handler>> held;
  // The fewest entries `pending` had since the last collection the machine started, and in the
  // interval before it: the entries below both were roots of the last two collections and have not
  // changed since, so what they hold is old (VM::collect_due roots only those above). Kept current
  // by `pop` and `changed`; 0 (all roots) for a queue that has just come to a handler installed or
  // put back.
  uint32_t low = 0;
  uint32_t low_before = 0;
  uint32_t deep = 0;  // entries of `pending` whose clause holds handlers

  bool empty() const { return pending.empty(); }
  void push(const Waiting& w) {
    if (w.held != Waiting::kNoHeld) ++deep;
    pending.push_back(w);
  }
  // Takes the latest entry off the queue; its values, frames and handlers stay at the end of the
  // buffers until `drop` (after they are put back).
  Waiting pop() {
    const Waiting w = pending.back();
    pending.pop_back();
    if (deep && w.held != Waiting::kNoHeld) --deep;
    low = std::min(low, static_cast<uint32_t>(pending.size()));
    return w;
  }
  inline void drop(const Waiting& w);
  // Where the values and frames of entry `i` start (the buffers' end for i = pending.size()).
  size_t values_from(size_t i) const { return i < pending.size() ? pending[i].values_at : values.size(); }
  size_t frames_from(size_t i) const { return i < pending.size() ? pending[i].frames_at : frames.size(); }
  // What entry `i` holds changed (a handler waiting inside its clause queued a clause).
  void changed(size_t i) { low = std::min(low, static_cast<uint32_t>(i)); }
  // The entries the next young collection must take as roots start here.
  size_t changed_from() const { return std::min<size_t>({low, low_before, pending.size()}); }
  // A collection took every entry from `changed_from` (a full one: every entry) as roots.
  void collected(bool full) {
    const uint32_t n = static_cast<uint32_t>(pending.size());
    low_before = full ? n : low;
    low = n;
  }
  // Everything its entries hold will be taken as roots again (the queue came to another record).
  void unrooted() { low = low_before = 0; }
  inline void clear();
};

// What a handler keeps to perform faster; dropping it changes nothing but speed.
struct HandlerCaches {
  // The clause of an operation performed with `argc` arguments (neither the closure nor the
  // dispatch table ever changes) and how it is entered. `fn` null: an empty slot.
  struct Clause {
    InternId op = 0;
    uint32_t argc = 0;
    HeapKey fn;
    bool k_stays = false;  // its continuation goes nowhere but its own frame (VM::perform_in_place)
    // The prototype the count (the arguments and k) enters directly and its locals, else kNoEntry:
    // the call rule's choice, kept as a global's call site keeps it.
    uint32_t entry = ClauseList::kNoEntry;
    uint32_t locals = 0;
  };
  static constexpr size_t kClauses = 4;
  std::array<Clause, kClauses> clauses{};
  uint32_t next = 0;  // the slot a clause not found yet takes (in turn)
  // The continuation of the last clause that can only call its continuation: once that clause has
  // resumed it or ended, no running code can call it any more and the next perform takes it again
  // (clauses waiting with it find it resumed when they are put back). Not a root: a collection that
  // frees it leaves the key stale.
  HeapKey spare;

  const Clause* find(InternId op, uint32_t argc) const {
    for (const Clause& c : clauses)
      if (c.op == op && c.argc == argc && c.fn.version) return &c;
    return nullptr;
  }
  Clause& take() { return clauses[next++ % kClauses]; }
};

// An installed effect handler (innermost last in VM::handlers): what it handles, the prompt of its
// form, its place on the handler chain, the clauses waiting for its form's value and its caches
// (vm/effects.cpp).
struct Handler {
  Handles handles;
  Prompt prompt;
  // The chain. Mask depth: non-zero while a clause of this handler, or of a handler further out
  // whose region holds this one, runs (the clause must not see the handlers of its own region).
  uint32_t masked = 0;
  uint64_t serial = 0;  // identity once a clause of this handler has run (0 before)
  WaitingQueue queue;
  HandlerCaches caches;
};

inline void WaitingQueue::drop(const Waiting& w) {
  values.truncate(w.values_at);
  frames.truncate(w.frames_at);
  if (w.held < held.size()) held.resize(w.held);
}

// Out of the class: `held` holds handlers, complete only here.
inline void WaitingQueue::clear() {
  pending.clear();
  values.clear();
  frames.clear();
  held.clear();
  low = low_before = deep = 0;
}

// A handler a waiting clause had installed: the same record, its prompt's height and frame count
// relative to the clause's frame base.
using CapturedHandler = Handler;

}  // namespace varneth::vm
