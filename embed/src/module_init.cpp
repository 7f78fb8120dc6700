// The extension module varneth: its classes, the function parse_edn and the exception classes.
#include "convert.h"
#include "edn.h"
#include "error.h"
#include "python.h"

namespace varneth::embed {
namespace {

using py::Ref;

// ---- parse_edn --------------------------------------------------------------------------------

PyObject* parse_edn(PyObject*, PyObject* args, PyObject* kwargs) {
  // The lambda runs under py::entry, and each early return of nullptr follows a helper that has
  // already reported the failure, so the body itself never builds a Python error.
  return py::entry([&]() -> PyObject* {
    PyObject* arg[1];
    // The only parameter is "src", taken by position or by keyword; arg has room for exactly one
    // object.
    if (!py::parse_args("parse_edn", args, kwargs, {"src"}, arg)) return nullptr;
    std::string_view src;
    if (!py::text_arg("src", arg[0], src)) return nullptr;
    auto parsed = edn::parse(src);
    // A parse failure is not a C++ exception: the error value is turned into a Python exception,
    // and nullptr is returned to the interpreter.
    if (!parsed) return error::to_py_err(parsed.error());
    // release hands the new reference to the caller, as a PyCFunction result must be.
    return convert::value_to_py(*parsed).release();
  });
}

// With METH_VARARGS | METH_KEYWORDS, Python calls the function with (self, args, kwargs). The cast
// through void (*)() stores that three-argument pointer in the two-argument PyCFunction slot
// without a cast-function-type warning. The docstring's "--" line is the form CPython reads as the
// text signature.
PyMethodDef parse_edn_def = {"parse_edn", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(parse_edn)),
                             METH_VARARGS | METH_KEYWORDS, "parse_edn(src)\n--\n\n"};

// ---- module -----------------------------------------------------------------------------------

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "varneth", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

// PyModule_AddObject takes over the reference only when it succeeds. On failure the reference is
// still the caller's, so it is dropped here.
bool add_object(PyObject* module, const char* name, Ref obj) {
  PyObject* o = obj.release();
  if (PyModule_AddObject(module, name, o) == 0) return true;
  Py_XDECREF(o);
  return false;
}

// Adds `obj` (a new reference, or null when making it failed) under `name` and appends the name
// to __all__.
bool add(PyObject* module, PyObject* all, const char* name, Ref obj) {
  // A null obj means building the object already failed and set the Python error, so nothing is
  // added.
  if (!obj) return false;
  Ref n = py::str(name);
  // The name goes into __all__ before the attribute is set. If either step fails, add returns
  // false and obj is released when its Ref goes out of scope.
  if (!n || PyList_Append(all, n.get()) < 0) return false;
  return add_object(module, name, std::move(obj));
}

PyObject* init() {
  Ref module = Ref::steal(PyModule_Create(&module_def));
  if (!module) return nullptr;
  Ref all = Ref::steal(PyList_New(0));
  // __all__ is installed first, so each later add appends to the same list object that the module
  // exposes.
  if (!all || !add_object(module.get(), "__all__", all)) return nullptr;
  // modname becomes the function object's __module__ through the third argument of
  // PyCFunction_NewEx.
  Ref modname = py::str("varneth");
  if (!modname) return nullptr;
  // The && chain stops at the first add that fails, and the order of these calls is the order of
  // names in __all__.
  const bool ok = add(module.get(), all.get(), "Keyword", Ref::borrow(convert::keyword_type())) &&
                  add(module.get(), all.get(), "parse_edn",
                      Ref::steal(PyCFunction_NewEx(&parse_edn_def, nullptr, modname.get()))) &&
                  add(module.get(), all.get(), "VarnethError", Ref::borrow(error::varneth_error())) &&
                  add(module.get(), all.get(), "EvalError", Ref::borrow(error::eval_error())) &&
                  add(module.get(), all.get(), "CompileError", Ref::borrow(error::compile_error())) &&
                  add(module.get(), all.get(), "HandlerError", Ref::borrow(error::handler_error())) &&
                  add(module.get(), all.get(), "EffectNotFoundError", Ref::borrow(error::effect_not_found_error()));
  // On any failure, module and all drop their references when init returns, and the Python error
  // set by the failing step is left in place.
  if (!ok) return nullptr;
  return module.release();
}

}  // namespace
}  // namespace varneth::embed

// CPython finds this entry point by name when it imports the module varneth.
PyMODINIT_FUNC PyInit_varneth(void) { return varneth::embed::py::entry([] { return varneth::embed::init(); }); }
