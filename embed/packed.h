// Lists of plain numbers crossing as one array of machine words. On PyPy every item handed to C
// becomes a C-level object of its own, and borrowing the items of a list moves that list to a slower
// storage for good; a list of only ints (or only floats) is packed and unpacked by the
// interpreter's own array type instead. CPython reads and writes items directly and never uses this.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "embed/python.h"

namespace varneth::embed::packed {

// The items of a list or tuple packed as 64-bit ints ('q') or doubles ('d'); nothing when the items
// are not all exact ints fitting 64 bits or all exact floats (or on any Python error, cleared: the
// caller then takes the general path, which reports it).
struct Words {
  char code = 0;
  py::Ref bytes;
  const char* data = nullptr;
  size_t count = 0;
};
std::optional<Words> pack(PyObject* seq);

// A new Python list of `count` words of kind `code` ('q' or 'd') read from `data`.
py::Ref unpack(char code, const void* data, size_t count);

}  // namespace varneth::embed::packed
