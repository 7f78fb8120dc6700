// The error of the embedding layer and its translation into the module's Python exceptions.
#pragma once
#include <string>
#include <string_view>
#include <utility>

#include "embed/python.h"
#include "platform/result.h"

namespace varneth::embed::error {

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
  // The message of every exception raised for this error.
  std::string display() const;

 private:
  Error(Kind k, Stage s, std::string t) : kind_(k), stage_(s), text_(std::move(t)) {}
  Kind kind_;
  Stage stage_;
  std::string text_;
  bool interrupt_ = false;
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

// Raises the exception of the class chosen by the error's kind, with its display text. Returns null.
std::nullptr_t to_py_err(const Error& err);

}  // namespace varneth::embed::error
