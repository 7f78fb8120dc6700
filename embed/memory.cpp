/*
 * Exposes a machine's memory limit to Python: the exception class for a reached limit, the raising
 * of the matching exception when an evaluation was abandoned for lack of memory, and the setting
 * and reading of the limit. The limit is kept by the machine itself and read back when the
 * exception's message is built, so the message names whatever limit was set when it ran out.
 */
#include "embed/memory.h"

#include <string>

#include "vm/vm.h"

namespace varneth::embed::memory {

PyObject* limit_exceeded_type() {
  static PyObject* t = PyErr_NewExceptionWithDoc(
      "varneth.MemoryLimitExceeded",
      "Raised when an evaluation would take its engine past the limit set by Engine.set_memory_limit.",
      PyExc_MemoryError, nullptr);
  return t;
}

std::nullptr_t raise_abandoned(const std::bad_alloc& e, const vm::VM& m) {
  // Only a MemoryLimitReached means the engine's own limit; any other bad_alloc is reported as
  // Python's plain out-of-memory.
  if (!dynamic_cast<const vm::MemoryLimitReached*>(&e)) return py::out_of_memory();
  PyObject* type = limit_exceeded_type();
  if (!type) return nullptr;
  return py::raise(type, "memory limit exceeded: the engine may hold at most " + std::to_string(m.memory_limit()) +
                             " bytes");
}

PyObject* set_limit(vm::VM& m, PyObject* limit) {
  if (limit == Py_None) {
    // No limit is stored as 0.
    m.set_memory_limit(0);
    Py_RETURN_NONE;
  }
  // bool is rejected explicitly, as PyLong_Check accepts it.
  if (!PyLong_Check(limit) || PyBool_Check(limit))
    return py::raise(PyExc_TypeError, std::string("memory limit must be an int or None, not ") +
                                          Py_TYPE(limit)->tp_name);
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(limit, &overflow);
  if (n == -1 && PyErr_Occurred()) return nullptr;
  // A negative overflow or a value below 1 is invalid; a positive overflow is accepted.
  if (overflow < 0 || (overflow == 0 && n < 1)) return py::raise(PyExc_ValueError, "memory limit must be positive");
  // A limit past what an address space holds limits nothing more than the largest one.
  m.set_memory_limit(overflow > 0 ? SIZE_MAX : static_cast<size_t>(n));
  Py_RETURN_NONE;
}

// The machine's byte count in use, as a Python int.
PyObject* used(vm::VM& m) { return PyLong_FromSize_t(m.memory_used()); }

}  // namespace varneth::embed::memory
