// Python callables as host functions and host effect handlers of an engine.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "embed/convert.h"
#include "embed/engine.h"
#include "embed/python.h"
#include "vm/host_io.h"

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
// "handler error: {QualName}: {message}". Values convert by the engine's current options.
vm::DynamicNativeFunc python_function(py::Ref callable, std::shared_ptr<PendingInterrupt> pending,
                                      std::shared_ptr<const convert::Options> options);
// A Python callable as the handler of `effect`: called with (operation name, list of arguments);
// answers a pair whose item 0 is "resume" or "abort" and whose item 1 is the value. A reply of
// another shape is a TypeError for the host's caller, out of the language's reach.
vm::NativeHandler python_handler(py::Ref callable, std::string effect, std::shared_ptr<PendingInterrupt> pending,
                                 std::shared_ptr<const convert::Options> options);

// Every host callback ends the evaluation with the time limit's error when it returns past the
// evaluation's deadline (limits.h).

// A Python callable as a machine's output: called with each piece of printed text as a str. Its
// exception fails the printing as a host function's does.
class PythonOutput final : public vm::HostOutput {
 public:
  PythonOutput(py::Ref callable, std::shared_ptr<PendingInterrupt> pending)
      : callable_(std::move(callable)), pending_(std::move(pending)) {}
  vm::Status write(vm::NativeContext& m, std::string_view text) override;

 private:
  py::Ref callable_;
  std::shared_ptr<PendingInterrupt> pending_;
};

// A Python callable as a machine's input: called with no arguments, it answers a line without its
// terminator as a str, or None at the end of input. Its exception, or an answer of another type,
// fails the reading as a host function's exception does.
class PythonInput final : public vm::HostInput {
 public:
  PythonInput(py::Ref callable, std::shared_ptr<PendingInterrupt> pending)
      : callable_(std::move(callable)), pending_(std::move(pending)) {}
  vm::Result<std::optional<std::string>> read_line(vm::NativeContext& m) override;

 private:
  py::Ref callable_;
  std::shared_ptr<PendingInterrupt> pending_;
};

}  // namespace varneth::embed::callbacks
