// Conversions between Python objects and values, and the class varneth.Keyword.
//
// Values cross between Python and a machine directly (no intermediate copy), following the
// conversion rules of the exchange value: the same type tests in the same order, the same results
// and the same failures. Exchange values themselves (EDN results) convert with value_to_py.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "embed/python.h"
#include "vm/value.h"
#include "embed/value.h"

namespace varneth::vm {
class NativeContext;
}

namespace varneth::embed::convert {

// How an engine converts: with `keyword_keys`, the str keys of dicts (at any depth) cross in as
// keywords, and the keyword keys of maps cross out as str.
struct Options {
  bool keyword_keys = false;
};

// Nil, a boolean, an int or a float: a value that crosses to Python with no walk, no lookup and no
// Python code run (plain_to_py).
inline bool is_plain(vm::VMValue v) { return v.kind() <= vm::ValueKind::Float; }
// Such a value as a new Python object (None, a bool, an int or a float); null with MemoryError set.
inline PyObject* plain_to_py(vm::VMValue v) {
  switch (v.kind()) {
    case vm::ValueKind::Int: return PyLong_FromLongLong(v.int_val());
    case vm::ValueKind::Float: return PyFloat_FromDouble(v.float_val());
    default: {
      PyObject* o = v.kind() == vm::ValueKind::Bool ? (v.bool_val() ? Py_True : Py_False) : Py_None;
      Py_INCREF(o);
      return o;
    }
  }
}
// An int, None, a bool or a float (exact types: their freeing runs no Python code either) as its
// value: true with `out` set, or empty with OverflowError set for an int outside 64 bits. False for
// any other object. Runs no Python code.
inline bool plain_from_py(PyObject* obj, std::optional<vm::VMValue>& out) {
  if (PyLong_CheckExact(obj)) {
    const long long x = PyLong_AsLongLong(obj);
    out = x == -1 && PyErr_Occurred() ? std::nullopt : std::optional(vm::VMValue::integer(x));
  } else if (obj == Py_None) {
    out = vm::VMValue::nil();
  } else if (obj == Py_True || obj == Py_False) {
    out = vm::VMValue::boolean(obj == Py_True);
  } else if (PyFloat_CheckExact(obj)) {
    out = vm::VMValue::from_float(PyFloat_AS_DOUBLE(obj));
  } else {
    return false;
  }
  return true;
}

// A Python object as a runtime value of `vm`; nullopt with the Python exception set when it cannot
// cross. Collection is held off while the value is built.
std::optional<vm::VMValue> py_to_vm(PyObject* obj, vm::NativeContext& vm, const Options& options = {});
// A runtime value of `vm` as a new Python object; null with the Python exception set on failure
// (a signal handler's too, or the time limit's: the host is polled every so many items).
py::Ref vm_to_py(const vm::NativeContext& vm, vm::VMValue v, const Options& options = {});
// An exchange value as a new Python object; null with the Python exception set on failure.
py::Ref value_to_py(const value::Value& v, const Options& options = {});

// ---- varneth.Keyword --------------------------------------------------------------------------

struct PyKeyword {
  PyObject_HEAD
  std::string* name;  // owned
};

// The Keyword class, created once per process on first need (null with the exception set on failure).
PyObject* keyword_type();
bool is_keyword(PyObject* obj);
// A new varneth.Keyword with the given name.
py::Ref new_keyword(std::string_view name);
// The hash of a keyword's name: SipHash-1-3 with zero keys over the bytes and 0xFF, -1 made -2.
Py_hash_t keyword_hash(std::string_view name);

}  // namespace varneth::embed::convert
