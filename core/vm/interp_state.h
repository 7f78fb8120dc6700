// Bookkeeping of the interpreter that lives in the machine between instructions.
#pragma once
#include <cstdint>
#include <vector>

#include "vm/error.h"
#include "vm/frame.h"
#include "vm/frame_stack.h"
#include "vm/prototype.h"
#include "vm/value.h"

namespace varneth::vm {

// What a loop does with errors: the top-level loop and nested loops offer them to `exn`; a guard
// loop returns them at once.
enum class LoopMode : uint8_t { Rich, Nested, Guard };

// What a call or return that left the loop's code did: `done`, the loop's last frame ended with
// `value`; otherwise the loop goes on with the frame now on top.
struct LoopExit {
  bool done = false;
  VMValue value;
};

// A frame that goes on at `ip`: one put back from a continuation or copied (a call is entered with
// VM::enter_frame).
inline CallFrame new_frame(uint32_t fp, uint32_t proto_idx, FrameClosure closure, uint32_t ip) {
  CallFrame f;
  f.ip = ip;
  f.fp = fp;
  f.proto_idx = proto_idx;
  f.closure = closure;
  return f;
}

// A native's loop over calls of one function, driven from inside one interpreter loop: when the
// call's frame returns, the loop hands its value to `next` and starts the next call itself, instead of
// leaving and entering an interpreter loop for every call (VM::run_loop, Callback::run).
class CallbackLoop {
 public:
  // Takes the result of the call that just ended and writes the next call's arguments to `args`;
  // false ends the native's loop.
  virtual bool next(VMValue result, VMValue* args) = 0;

 protected:
  ~CallbackLoop() = default;
};

// What the interpreter loop needs to start each call of a driven loop (set by Callback::run).
struct DrivenCalls {
  static constexpr uint32_t kMaxArgs = 3;
  CallbackLoop* loop = nullptr;
  HeapKey closure;
  uint32_t proto = 0;
  uint32_t locals = 0;  // the prototype's
  uint32_t arity = 0;
  uint32_t sp = 0;     // stack height below the calls (their frames start here)
  // The prototype's running code as of `epoch` (interp.code_epoch): each call starts it while the
  // epoch holds, as a return resumes its caller's code (InterpState::returned_into).
  uint64_t epoch = 0;
  RunningCode code;
  // The native holds each call's value alone (Callback::hold_results_alone): an update that makes
  // it as the frame's value makes it held alone.
  bool hold_results = false;
  bool ended = false;  // `next` said so: the loop returned because the native's loop is done
  // A clause whose parameters are flat patterns: each call fits its arguments (VM::enter_flat); a
  // call they do not fit is left to the caller, its arguments in `args` (`pending`).
  const struct ClauseForm* flat = nullptr;
  VMValue* args = nullptr;
  bool pending = false;
};

struct InterpState {
  // Frame count at which each running loop started, innermost last. Frames below the innermost
  // base belong to loops further out, across a native call or a guard.
  std::vector<uint32_t> loop_bases;
  // An abort whose prompt lies below the innermost loop (VM::end_handler_form) travels out as an
  // Unwind error until the loop that owns the prompt ends the form. While it travels, `unwind`
  // names the form and `unwind_value` holds its value (a collector root); whatever error a native
  // hands back meanwhile, or a value in its place, is the unwind going on.
  struct Unwind {
    uint32_t handler = 0;  // the index of the form's handler when it is installed
    uint64_t serial = 0;   // the form's handler (it may wait inside a clause); 0: none under way
    bool under_way() const { return serial != 0; }
  };
  Unwind unwind;
  VMValue unwind_value;
  // Serials given to handlers so far.
  uint64_t handler_serials = 0;
  // Prototype of the frame that stands for a callback's call whose clause selection failed.
  uint32_t answer_proto = UINT32_MAX;
  // One shared one-clause list per prototype, for MakeClosure.
  std::vector<ClauseList> simple_clauses;
  // Counts the running forms of code made (quicken); a call site's cache holds only in the epoch it
  // was filled in.
  uint64_t code_epoch = 1;
  // The prototype a return went back into last and its code (good in its code epoch): returns
  // mostly go back into it.
  struct ReturnedInto {
    uint32_t proto = UINT32_MAX;
    uint64_t epoch = 0;
    RunningCode code;
  } returned_into;
  // The effect name a perform looked up last and its global slot; the value it found there last
  // and, that value being an effect, its id.
  InternId perform_name = 0;
  uint32_t perform_slot = 0;
  bool perform_name_set = false;
  bool perform_effect_set = false;
  VMValue perform_effect;
  EffectId perform_effect_id = 0;
  // Backward jumps and calls left before the host is polled (VM::poll_host).
  static constexpr int32_t kPollInterval = 4096;
  int32_t poll_countdown = kPollInterval;
  // Where the error tagged `tag` left a nested loop that no handler took it in: the span and trace
  // there, before the loop's frames went (VM::note_failure_place). Tags count from 1; 0: none.
  struct FailurePlace {
    uint64_t tag = 0;
    std::optional<Span> span;
    std::vector<VMStackFrame> trace;
  } failure_place;
  uint64_t failure_tags = 0;
};

}  // namespace varneth::vm
