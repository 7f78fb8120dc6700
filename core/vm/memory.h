// The end of an evaluation that would take its machine past the memory limit its host set.
#pragma once
#include <new>

namespace varneth::vm {

// Thrown where the machine finds itself over its limit (VM::set_memory_limit) with nothing left to
// collect: it unwinds like exhausted memory (the evaluation is abandoned, beyond the language's
// reach), and the host tells it apart from that by its type.
struct MemoryLimitReached : std::bad_alloc {
  const char* what() const noexcept override { return "memory limit exceeded"; }
};

}  // namespace varneth::vm
