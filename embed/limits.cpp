// An engine's time limit.
#include "embed/limits.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "embed/callbacks.h"
#include "embed/error.h"
#include "vm/vm.h"

namespace varneth::embed::limits {

namespace {

uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The innermost live scope of this thread; scopes link to their outer one through outer_.
thread_local DeadlineScope* current = nullptr;

// The time wanted between polls under a deadline, and the steps to the first poll.
constexpr uint64_t kPollPeriodNs = 1'000'000;
// A short first interval makes the first poll come early, before the pace has been measured.
constexpr int32_t kFirstPollSteps = 16;

}  // namespace

bool TimeLimit::set(PyObject* seconds) {
  if (seconds == Py_None) {
    seconds_.reset();
    return true;
  }
  // bool is a subclass of int, so True and False pass this check as 1 and 0.
  if (!PyLong_Check(seconds) && !PyFloat_Check(seconds)) {
    py::raise(PyExc_TypeError, std::string("time limit must be a number of seconds or None, not '") +
                                   Py_TYPE(seconds)->tp_name + "'");
    return false;
  }
  const double s = PyFloat_AsDouble(seconds);
  // A huge int that does not fit a double fails here with Python's own error set.
  if (s == -1.0 && PyErr_Occurred()) return false;
  // Zero and negatives are rejected; infinity is accepted and later yields no deadline.
  if (!(s > 0) || std::isnan(s)) {
    py::raise(PyExc_ValueError, "time limit must be a positive number of seconds");
    return false;
  }
  seconds_ = s;
  return true;
}

DeadlineScope::DeadlineScope(const TimeLimit& limit, vm::VM& machine) : machine_(machine), outer_(current) {
  if (auto s = limit.seconds()) {
    // Far-off deadlines (past about 292 years) are as good as none.
    const double ns = *s * 1e9;
    // The bound keeps the double within uint64 when cast. Example: an infinite limit fails it, so
    // the scope has no deadline of its own.
    if (ns < 9e18) {
      deadline_ns_ = now_ns() + static_cast<uint64_t>(ns);
      seconds_ = *s;
    }
  }
  // An outer deadline that is earlier, or the only one, is adopted together with its seconds, so
  // the message names the limit that actually applies. Example: inner 5 s inside an outer 2 s call
  // reports "time limit of 2 s exceeded".
  if (outer_ && outer_->deadline_ns_ && (!deadline_ns_ || outer_->deadline_ns_ < deadline_ns_)) {
    deadline_ns_ = outer_->deadline_ns_;
    seconds_ = outer_->seconds_;
  }
  if (deadline_ns_) {
    last_poll_ns_ = now_ns();
    machine_.set_poll_interval(kFirstPollSteps);
  }
  // Scopes must be destroyed in reverse order of creation for this chain to stay right.
  current = this;
}

DeadlineScope::~DeadlineScope() {
  // The usual interval comes back only if this scope changed it.
  if (deadline_ns_) machine_.set_poll_interval(vm::InterpState::kPollInterval);
  current = outer_;
}

std::nullptr_t DeadlineScope::raise() const {
  PyObject* type = time_limit_exceeded();
  if (!type) return nullptr;
  char text[64];
  std::snprintf(text, sizeof text, "time limit of %g s exceeded", seconds_);
  return py::raise(type, text);
}

bool deadline_passed() {
  DeadlineScope* s = current;
  if (!s || !s->deadline_ns_) return false;
  // hit_ is sticky: once found passed, later checks return true without reading the clock.
  if (!s->hit_ && now_ns() < s->deadline_ns_) return false;
  s->hit_ = true;
  return true;
}

vm::VMError time_limit_error() { return vm::VMError::host_interrupt("time limit exceeded"); }

vm::Status poll(void* ctx) {
  auto* pc = static_cast<PollContext*>(ctx);
  DeadlineScope* s = current;
  // Only the scope's own machine adapts its pace; a poll from another machine only checks the
  // deadline.
  if (s && s->deadline_ns_ && &s->machine_ == pc->machine) {
    const uint64_t now = now_ns();
    if (s->hit_ || now >= s->deadline_ns_) {
      s->hit_ = true;
      return time_limit_error();
    }
    // The next interval, from how long the last one took.
    const uint64_t took = now - s->last_poll_ns_;
    s->last_poll_ns_ = now;
    const int64_t steps = pc->machine->poll_interval();
    // Slow intervals shrink in proportion, fast ones double. Example: 16 steps taking 4 ms become
    // 4; taking 0.2 ms, 32, capped at the usual interval. Between half and one millisecond the
    // interval stays.
    if (took > kPollPeriodNs)
      pc->machine->set_poll_interval(static_cast<int32_t>(std::max<int64_t>(1, steps * kPollPeriodNs / took)));
    else if (took < kPollPeriodNs / 2)
      pc->machine->set_poll_interval(static_cast<int32_t>(std::min<int64_t>(steps * 2, vm::InterpState::kPollInterval)));
  } else if (deadline_passed()) {
    // A passed deadline returns before signals are checked.
    return time_limit_error();
  }
  vm::HostWork host;  // the signal handlers' Python code
  return callbacks::check_signals(pc->pending);
}

bool poll_conversion() {
  if (deadline_passed()) {
    // current is non-null here, since deadline_passed is true only with a scope.
    current->raise();
    return false;
  }
  return py::check_signals_with_room();
}

PyObject* time_limit_exceeded() {
  static PyObject* t = [] {
    // Null when VarnethError could not be created, so this class is not created either.
    PyObject* base = error::varneth_error();
    return base ? PyErr_NewExceptionWithDoc("varneth.TimeLimitExceeded",
                                            "Raised when an evaluation runs past its engine's time limit.", base,
                                            nullptr)
                : nullptr;
  }();
  return t;
}

}  // namespace varneth::embed::limits
