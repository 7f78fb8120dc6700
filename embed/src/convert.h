// Conversions between Python objects and exchange values, and the class varneth.Keyword.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "python.h"
#include "value.h"

namespace varneth::embed::convert {

// A Python object as an exchange value; nullopt with the Python exception set when it cannot cross.
std::optional<value::Value> py_to_value(PyObject* obj);
// An exchange value as a new Python object; null with the Python exception set on failure.
py::Ref value_to_py(const value::Value& v);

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

// Imports `module` and reads `attr` (a new reference, or null with the exception set). Successful
// look-ups are kept for the life of the process.
PyObject* fractions_class();
PyObject* re_compile();

}  // namespace varneth::embed::convert
