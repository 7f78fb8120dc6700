// What compiling one top-level form produces, and what the machine loads (VM::load_unit).
#pragma once
#include <vector>

#include "vm/heap.h"
#include "vm/prototype.h"

namespace varneth::vm {

struct CompilationUnit {
  std::vector<Prototype> prototypes;  // unit order; the entry prototype is the last
  Heap heap;                          // the unit's constants, never collected
  DocMap docs;                        // documentation by name
};

}  // namespace varneth::vm
