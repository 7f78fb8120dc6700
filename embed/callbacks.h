// Python callables as host functions and host effect handlers of an engine.
#pragma once
#include <cstdint>
#include <memory>

#include "embed/engine.h"
#include "embed/python.h"

namespace varneth::embed::callbacks {

// An exception that is not an Exception (KeyboardInterrupt, SystemExit, ...) raised by a callback:
// kept here while the evaluation unwinds, then raised again to the caller unchanged. Also the
// exception of the latest callback that failed with an Exception, tagged: the machine error it
// became carries the tag, so an evaluation that this error ends names the exception as its cause.
class PendingInterrupt {
 public:
  // Keeps the exception (with its traceback) as the latest failure; its new tag.
  uint64_t keep_cause(const py::Fetched& exc);
  // The latest failure, given up: nothing is kept past the evaluation that made it.
  error::HostCause take_cause() {
    error::HostCause c = std::move(cause_);
    cause_ = {};
    return c;
  }

  bool pending() const { return static_cast<bool>(exc_); }
  void keep(py::Fetched exc) {
    if (!exc_) exc_ = std::move(exc);
  }
  // Makes the kept exception the interpreter's pending one; true when there was one.
  bool raise_if_pending() {
    if (!exc_) return false;
    exc_.restore();
    exc_ = py::Fetched();
    return true;
  }

 private:
  py::Fetched exc_;
  error::HostCause cause_;
  uint64_t next_tag_ = 0;
};

// The machine's poll hook (`ctx` is the engine's PendingInterrupt): runs pending signal handlers;
// an exception one raises is kept and ends the evaluation out of the language's reach.
vm::Status check_signals(void* ctx);

// A Python callable as a host function: called with the converted arguments as positional
// arguments; its result converted back. A Python exception becomes the language value error
// "handler error: {QualName}: {message}".
vm::DynamicNativeFunc python_function(py::Ref callable, std::shared_ptr<PendingInterrupt> pending);
// A Python callable as an effect handler: called with (operation name, list of arguments); answers
// a pair whose item 0 is "resume" or "abort" and whose item 1 is the value.
vm::NativeHandler python_handler(py::Ref callable, std::shared_ptr<PendingInterrupt> pending);

}  // namespace varneth::embed::callbacks
