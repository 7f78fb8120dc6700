// An engine's memory as the host sees it: its limit, what it holds, and the exceptions of an
// evaluation that ran out.
#pragma once
#include <new>

#include "embed/python.h"

namespace varneth::vm {
class VM;
}

namespace varneth::embed::memory {

// varneth.MemoryLimitExceeded (a MemoryError); null with the exception set when making it failed.
PyObject* limit_exceeded_type();
// For an evaluation abandoned by `e`: MemoryLimitExceeded when the machine's limit ended it,
// else MemoryError. Returns null.
std::nullptr_t raise_abandoned(const std::bad_alloc& e, const vm::VM& m);
// Engine.set_memory_limit's body: `limit` is a positive int of bytes or None.
PyObject* set_limit(vm::VM& m, PyObject* limit);
// Engine.memory_used's body.
PyObject* used(vm::VM& m);

}  // namespace varneth::embed::memory
