// The error of the embedding layer and the module's exception classes.
#include "embed/error.h"

namespace varneth::embed::error {

// Varneth errors show the evaluation's own text; the other kinds prefix a fixed label.
std::string Error::display() const {
  switch (kind_) {
    case Kind::Varneth: return text_;
    case Kind::Edn: return "invalid EDN: " + text_;
    case Kind::Handler: return "handler error: " + text_;
    case Kind::EffectNotFound: return "effect not found: " + text_;
  }
  // Reached only for a kind value outside the enum.
  return text_;
}

namespace {

// A null base means creating the parent class failed with its exception already set, so null is
// passed on without another call, and a failure of the base class leaves every subclass null too.
PyObject* new_exception(const char* name, const char* doc, PyObject* base) {
  if (!base) return nullptr;
  return PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
}

}  // namespace

// The place attributes every exception of the module has: None (an empty trace) unless raised for
// a failed evaluation. Every exception the module raises gets its own; these serve exceptions
// the host makes itself.
PyObject* with_place_defaults(PyObject* type) {
  if (!type) return nullptr;
  // Made before the attributes are set so that a failed list creation is checked with the others
  // below.
  py::Ref empty = py::owned([] { return PyList_New(0); });
  for (const char* name : {"source", "line", "column"})
    if (PyObject_SetAttrString(type, name, Py_None) < 0) return nullptr;
  if (!empty || PyObject_SetAttrString(type, "trace", empty.get()) < 0) return nullptr;
  return type;
}

PyObject* varneth_error() {
  static PyObject* t = with_place_defaults(
      new_exception("varneth.VarnethError", "Base exception for all Varneth errors.", PyExc_Exception));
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

namespace {

py::Ref optional_str(const std::optional<std::string>& text) {
  // Absent values become None, present ones a Python str or int.
  return text ? py::str(*text) : py::Ref::borrow(Py_None);
}
py::Ref optional_int(std::optional<uint64_t> n) {
  return n ? py::owned([&] { return PyLong_FromUnsignedLongLong(*n); }) : py::Ref::borrow(Py_None);
}

// The list of (function, source, line, column) tuples of a trace.
py::Ref trace_list(const std::vector<Where::Frame>& trace) {
  // A null Ref is returned whenever a Python call fails, leaving that call's exception set.
  py::Ref list = py::owned([&] { return PyList_New(static_cast<Py_ssize_t>(trace.size())); });
  if (!list) return list;
  for (size_t i = 0; i < trace.size(); ++i) {
    const Where::Frame& f = trace[i];
    py::Ref items[] = {optional_str(f.function), optional_str(f.source), optional_int(f.line), optional_int(f.column)};
    py::Ref tuple = py::owned([] { return PyTuple_New(4); });
    if (!tuple) return tuple;
    for (Py_ssize_t k = 0; k < 4; ++k) {
      if (!items[k]) return py::Ref();
      // PyTuple_SET_ITEM takes over the reference, hence release(); the items are all checked
      // before any is handed over, so a failure leaves none half-owned.
      PyTuple_SET_ITEM(tuple.get(), k, items[k].release());
    }
    // PyList_SET_ITEM likewise takes over the tuple's reference.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), tuple.release());
  }
  return list;
}

// Sets the place attributes of a new exception; false with the Python exception set on failure.
bool set_place(PyObject* exc, const Where* where) {
  // A null place uses this empty one, giving None, None, None and an empty list.
  static const Where none;
  const Where& w = where ? *where : none;
  std::pair<const char*, py::Ref> attrs[] = {{"source", optional_str(w.source)},
                                             {"line", optional_int(w.line)},
                                             {"column", optional_int(w.column)},
                                             {"trace", trace_list(w.trace)}};
  for (auto& [name, value] : attrs)
    if (!value || PyObject_SetAttrString(exc, name, value.get()) < 0) return false;
  return true;
}

}  // namespace

std::nullptr_t to_py_err(const Error& err, const HostCause& cause) {
  PyObject* type = nullptr;
  switch (err.kind()) {
    // Parse and Compile stages both map to CompileError; only Runtime maps to EvalError. Edn
    // errors are CompileError too.
    case Error::Kind::Varneth: type = err.stage() == Error::Stage::Runtime ? eval_error() : compile_error(); break;
    case Error::Kind::Edn: type = compile_error(); break;
    case Error::Kind::Handler: type = handler_error(); break;
    case Error::Kind::EffectNotFound: type = effect_not_found_error(); break;
  }
  if (!type) return nullptr;  // creating the class failed; its exception is set
  py::Ref msg = py::str(err.display());
  if (!msg) return nullptr;
  py::Ref exc = py::owned([&] { return PyObject_CallFunctionObjArgs(type, msg.get(), nullptr); });
  if (!exc || !set_place(exc.get(), err.where())) return nullptr;
  // The cause is attached only when both sides carry the same nonzero tag, so a stale cause from
  // another callback is never linked.
  if (cause.tag && cause.exception && err.where() && err.where()->host_cause == cause.tag)
    PyException_SetCause(exc.get(), py::Ref(cause.exception).release());
  // The instance itself is set as the current exception, keeping the attributes just set.
  PyErr_SetObject(type, exc.get());
  // Null always, so callers can `return to_py_err(...)` from a Python entry point.
  return nullptr;
}

}  // namespace varneth::embed::error
