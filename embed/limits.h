// An engine's time limit: the deadline of each evaluation call, checked without the interpreter
// lock by the machine's poll, after every host callback and while values cross to Python.
#pragma once
#include <cstdint>
#include <optional>

#include "embed/python.h"
#include "vm/error.h"

namespace varneth::vm {
class VM;
}
namespace varneth::embed::callbacks {
class PendingInterrupt;
}

namespace varneth::embed::limits {

// The limit an engine gives each of its evaluation calls (none by default).
class TimeLimit {
 public:
  // From Python: a positive number of seconds, or None for no limit. False with ValueError or
  // TypeError set for anything else.
  bool set(PyObject* seconds);
  std::optional<double> seconds() const { return seconds_; }

 private:
  std::optional<double> seconds_;
};

// For the length of one evaluation call on this thread: its deadline, the earlier of its own
// limit's and that of an evaluation call it runs inside (a host callback of another engine's
// call). Scopes nest; the innermost is the thread's current one.
//
// With a deadline the machine's poll keeps its own pace: steps between polls are fewer where
// steps are slow (a step may copy a long text or compare long vectors), so that about a
// millisecond passes between polls, and more where they are fast, up to the machine's usual
// interval, which comes back when the call ends.
class DeadlineScope {
 public:
  DeadlineScope(const TimeLimit& limit, vm::VM& machine);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

  // Whether the deadline was found passed during the call: the call then raises TimeLimitExceeded
  // whatever else ended it.
  bool hit() const { return hit_; }
  // Raises TimeLimitExceeded with the limit in its text. Returns null.
  std::nullptr_t raise() const;

 private:
  friend bool deadline_passed();
  friend vm::Status poll(void* ctx);
  uint64_t deadline_ns_ = 0;  // on the monotonic clock; 0 for none
  double seconds_ = 0;        // the limit the deadline comes from
  bool hit_ = false;
  uint64_t last_poll_ns_ = 0;
  vm::VM& machine_;
  DeadlineScope* outer_;
};

// Whether the current call's deadline has passed (the clock is read only when there is one).
// Plain C++: needs no interpreter lock.
bool deadline_passed();
// The machine error that ends an evaluation whose deadline has passed, out of the language's reach.
vm::VMError time_limit_error();

// What the machine's poll hook is given.
struct PollContext {
  callbacks::PendingInterrupt* pending;
  vm::VM* machine;
};
// The machine's poll hook (`ctx` a PollContext): the deadline first, then the host's pending
// signals (callbacks::check_signals).
vm::Status poll(void* ctx);
// The poll of a conversion of values for Python (interpreter lock held): false with
// TimeLimitExceeded, or a signal handler's exception, set.
bool poll_conversion();

// The exception class varneth.TimeLimitExceeded, derived from VarnethError (null on failure).
PyObject* time_limit_exceeded();

}  // namespace varneth::embed::limits
