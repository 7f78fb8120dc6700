// The error of the embedding layer and its translation into the module's Python exceptions.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "embed/python.h"
#include "platform/result.h"

namespace varneth::embed::error {

// Where an evaluation failed: the source name, the 1-based line and column of the span the failure
// holds (none without one), the language's stack trace, outermost call first, and the tag of the
// host callback failure behind it (0 for none).
struct Where {
  struct Frame {
    std::optional<std::string> function, source;
    std::optional<uint64_t> line, column;
  };
  std::optional<std::string> source;
  std::optional<uint64_t> line, column;
  std::vector<Frame> trace;
  uint64_t host_cause = 0;
};

class Error {
 public:
  enum class Kind { Varneth, Edn, Handler, EffectNotFound };
  // Which layer failed, for a Varneth error (an evaluation failure of the runtime).
  enum class Stage { Parse, Compile, Runtime };

  // An evaluation failure; `display` is the evaluation error's own display text.
  static Error varneth(Stage stage, std::string display) { return Error(Kind::Varneth, stage, std::move(display)); }
  static Error edn(std::string text) { return Error(Kind::Edn, Stage::Parse, std::move(text)); }
  static Error handler(std::string text) { return Error(Kind::Handler, Stage::Runtime, std::move(text)); }
  static Error effect_not_found(std::string name) {
    return Error(Kind::EffectNotFound, Stage::Runtime, std::move(name));
  }

  // A Handler error that must end the evaluation at once, out of the language's reach: the host
  // raised something that is not an ordinary error (an interrupt or an exit request), which the
  // caller keeps and raises again when the evaluation has ended.
  static Error interrupt(std::string text) {
    Error e = handler(std::move(text));
    e.interrupt_ = true;
    return e;
  }

  Error() : Error(Kind::Handler, Stage::Runtime, std::string()) {}

  bool interrupts() const { return interrupt_; }

  Kind kind() const { return kind_; }
  Stage stage() const { return stage_; }
  const std::string& payload() const { return text_; }
  // Where the evaluation failed; null for failures outside an evaluation.
  const Where* where() const { return where_.get(); }
  Error&& located(Where w) && {
    where_ = std::make_shared<const Where>(std::move(w));
    return std::move(*this);
  }
  // The message of every exception raised for this error.
  std::string display() const;

 private:
  Error(Kind k, Stage s, std::string t) : kind_(k), stage_(s), text_(std::move(t)) {}
  Kind kind_;
  Stage stage_;
  std::string text_;
  bool interrupt_ = false;
  std::shared_ptr<const Where> where_;
};

// The Python exception of a failed host callback, with the tag its machine error carries.
struct HostCause {
  uint64_t tag = 0;
  py::Ref exception;
};

template <class T>
using Result = varneth::Result<T, Error>;
using Status = varneth::Status<Error>;

// ---- Python side ------------------------------------------------------------------------------

// The module's five exception classes, created once per process on first need (null on failure).
PyObject* varneth_error();
PyObject* eval_error();
PyObject* compile_error();
PyObject* handler_error();
PyObject* effect_not_found_error();

// Raises the exception of the class chosen by the error's kind, with its display text and the
// attributes `source`, `line`, `column` and `trace` (None, None, None and [] when the error has no
// place). A cause whose tag the error carries becomes the exception's __cause__. Returns null.
std::nullptr_t to_py_err(const Error& err, const HostCause& cause = {});

}  // namespace varneth::embed::error
