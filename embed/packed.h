// Lists of plain numbers and str-keyed dicts crossing in bulk. On PyPy every item handed to C
// becomes a C-level object of its own, and borrowing the items of a list moves that list to a slower
// storage for good; so numbers cross as one array of machine words (made and read by cffi, which
// PyPy ships, else by the array module), and the keys of a dict as one UTF-8 text. CPython reads
// and writes items directly and never uses this.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "embed/python.h"

namespace varneth::embed::packed {

// Compiles and runs the Python code of the packing; false with the exception set when that failed.
// Called when the module is imported, so that a conversion, which must report a signal handler's
// exception, neither compiles nor imports: PyPy's compiler may drop such an exception, and the
// garbage of an import runs weak-reference callbacks later, at any point, where one is dropped too.
bool prepare();

// A list ('l'), tuple ('t') or dict ('d') of a subclass as a copy of exactly that type, made by the
// base type's own methods from what `obj` stores; null with the exception set on failure.
py::Ref exact_copy(PyObject* obj, char kind);

// A reused buffer lent to hold words, given back as soon as they have been read.
class Lease {
 public:
  Lease() = default;
  explicit Lease(py::Ref buffer) : buffer_(std::move(buffer)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& o) noexcept {
    give_back();
    buffer_ = std::move(o.buffer_);
    return *this;
  }
  ~Lease() { give_back(); }

 private:
  void give_back();
  py::Ref buffer_;
};

struct Words {
  char code = 0;
  py::Ref keep;  // owns the words
  const char* data = nullptr;
  size_t count = 0;
  Lease lease;
};
// The items of a list or tuple of exactly that type packed as 64-bit ints ('q') or doubles ('d');
// nothing when the items are not all exact ints fitting 64 bits or all exact floats, or when `seq`
// is of a subclass (whose own methods are not called: the items are read as CPython reads them).
// The packing runs no code of the caller's, so a Python error there is a signal handler's or memory
// exhausted: nothing then too, with the error set.
std::optional<Words> pack(PyObject* seq);

// A new Python list of `count` words of kind `code` ('q' or 'd') read from `data`.
py::Ref unpack(char code, const void* data, size_t count);

// A dict whose keys are all exact str: the keys' UTF-8 texts joined by NUL (none holds one); or one
// whose keys pack as words (all exact ints fitting 64 bits, or all exact floats): those words. Its
// values in the same order, packed as words when they can be, else as a list. Nothing otherwise,
// for a subclass of dict, or on a Python error (then set, as by pack).
struct Entries {
  py::Ref keep;
  std::string_view keys;
  Lease keys_lease;  // the buffer holding `keys`, when lent
  std::optional<Words> key_words;  // the keys, when they are numbers (`keys` is then empty)
  size_t count = 0;
  std::optional<Words> words;
  PyObject* values = nullptr;  // a list, when `words` is empty (kept by `keep`)
};
std::optional<Entries> pack_dict(PyObject* dict);

// A dict of `count` str keys (UTF-8 texts joined by NUL) and the values: the list `values`, or the
// words `data` of kind `code` when `values` is null. The entries go into `into` when it is given (a
// dict without any of these keys, which is returned), else into a new dict. Null with no Python
// error set when the keys do not give `count` new distinct str keys (the caller then takes the
// general path); null with the error set when making the dict raised.
py::Ref unpack_dict(std::string_view keys, size_t count, PyObject* values, char code, const void* data,
                    PyObject* into = nullptr);

}  // namespace varneth::embed::packed
