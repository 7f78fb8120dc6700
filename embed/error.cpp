// The error of the embedding layer and the module's exception classes.
#include "embed/error.h"

namespace varneth::embed::error {

std::string Error::display() const {
  switch (kind_) {
    case Kind::Varneth: return text_;
    case Kind::Edn: return "invalid EDN: " + text_;
    case Kind::Handler: return "handler error: " + text_;
    case Kind::EffectNotFound: return "effect not found: " + text_;
  }
  return text_;
}

namespace {

PyObject* new_exception(const char* name, const char* doc, PyObject* base) {
  if (!base) return nullptr;
  return PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
}

}  // namespace

PyObject* varneth_error() {
  static PyObject* t =
      new_exception("varneth.VarnethError", "Base exception for all Varneth errors.", PyExc_Exception);
  return t;
}
PyObject* eval_error() {
  static PyObject* t =
      new_exception("varneth.EvalError", "Raised when Varneth code fails to evaluate.", varneth_error());
  return t;
}
PyObject* compile_error() {
  static PyObject* t =
      new_exception("varneth.CompileError", "Raised when Varneth code fails to compile.", varneth_error());
  return t;
}
PyObject* handler_error() {
  static PyObject* t =
      new_exception("varneth.HandlerError", "Raised when an effect handler callback fails.", varneth_error());
  return t;
}
PyObject* effect_not_found_error() {
  static PyObject* t = new_exception("varneth.EffectNotFoundError", "Raised when a named effect does not exist.",
                                     varneth_error());
  return t;
}

std::nullptr_t to_py_err(const Error& err) {
  PyObject* type = nullptr;
  switch (err.kind()) {
    case Error::Kind::Varneth: type = err.stage() == Error::Stage::Runtime ? eval_error() : compile_error(); break;
    case Error::Kind::Edn: type = compile_error(); break;
    case Error::Kind::Handler: type = handler_error(); break;
    case Error::Kind::EffectNotFound: type = effect_not_found_error(); break;
  }
  if (!type) return nullptr;  // creating the class failed; its exception is set
  return py::raise(type, err.display());
}

}  // namespace varneth::embed::error
