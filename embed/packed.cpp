#include "embed/packed.h"

// Only PyPy takes this path (see the header); CPython builds leave it out.
#ifdef PYPY_VERSION

namespace varneth::embed::packed {

using py::Ref;

namespace {

constexpr const char* kSource = R"(
from array import array

def pack(seq):
    kinds = set(map(type, seq))
    if kinds == {int}:
        code = 'q'
    elif kinds == {float}:
        code = 'd'
    else:
        return None
    try:
        return code, array(code, seq).tobytes()
    except OverflowError:
        return None

def unpack(code, data):
    return array(code, data).tolist()
)";

// The two helpers, compiled once for the life of the process.
PyObject* helper(const char* name) {
  static PyObject* ns = nullptr;
  if (!ns) {
    Ref globals = Ref::steal(PyDict_New());
    if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) return nullptr;
    Ref done = Ref::steal(PyRun_String(kSource, Py_file_input, globals.get(), globals.get()));
    if (!done) return nullptr;
    ns = globals.release();
  }
  return PyDict_GetItemString(ns, name);  // borrowed; the namespace lives on
}

}  // namespace

std::optional<Words> pack(PyObject* seq) {
  PyObject* fn = helper("pack");
  Ref r = fn ? Ref::steal(PyObject_CallOneArg(fn, seq)) : Ref();
  if (!r) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (r.get() == Py_None || !PyTuple_Check(r.get()) || PyTuple_Size(r.get()) != 2) return std::nullopt;
  PyObject* code = PyTuple_GET_ITEM(r.get(), 0);
  PyObject* bytes = PyTuple_GET_ITEM(r.get(), 1);
  std::string_view code_text;
  if (!py::text_of(code, code_text) || code_text.size() != 1 || !PyBytes_Check(bytes)) {
    PyErr_Clear();
    return std::nullopt;
  }
  Words w;
  w.code = code_text[0];
  w.bytes = Ref::borrow(bytes);
  w.data = PyBytes_AS_STRING(bytes);
  w.count = static_cast<size_t>(PyBytes_GET_SIZE(bytes)) / 8;
  return w;
}

Ref unpack(char code, const void* data, size_t count) {
  PyObject* fn = helper("unpack");
  if (!fn) return Ref();
  const char code_text[2] = {code, 0};
  Ref c = Ref::steal(PyUnicode_FromString(code_text));
  Ref b = Ref::steal(PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(count * 8)));
  if (!c || !b) return Ref();
  return Ref::steal(PyObject_CallFunctionObjArgs(fn, c.get(), b.get(), nullptr));
}

}  // namespace varneth::embed::packed

#endif  // PYPY_VERSION
