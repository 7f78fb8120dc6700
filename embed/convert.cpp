// Conversions between Python objects and values, and the class varneth.Keyword.
#include "embed/convert.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "embed/limits.h"
#include "embed/packed.h"
#include "platform/stack_guard.h"
#include "vm/native_context.h"

namespace varneth::embed::convert {

using py::Ref;
using value::Value;
using vm::VMValue;

// ---- cached look-ups of standard modules ------------------------------------------------------

namespace {

PyObject* cached_attr(PyObject*& slot, const char* module, const char* attr) {
  if (slot) return slot;
  Ref mod = py::owned([&] { return PyImport_ImportModule(module); });
  if (!mod) return nullptr;
  slot = py::calling_python([&] { return PyObject_GetAttrString(mod.get(), attr); });  // kept for the process
  return slot;
}

PyObject* fractions_class() {
  static PyObject* slot = nullptr;
  return cached_attr(slot, "fractions", "Fraction");
}

PyObject* re_compile() {
  static PyObject* slot = nullptr;
  return cached_attr(slot, "re", "compile");
}

}  // namespace

// ---- varneth.Keyword --------------------------------------------------------------------------

namespace {

PyObject* keyword_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&]() -> PyObject* {
    PyObject* arg[1];
    if (!py::parse_args("Keyword", args, kwargs, {"name"}, arg)) return nullptr;
    std::string_view name;
    if (!py::text_arg("name", arg[0], name)) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    reinterpret_cast<PyKeyword*>(self)->name = new std::string(name);
    return self;
  });
}

void keyword_dealloc(PyObject* self) {
  delete reinterpret_cast<PyKeyword*>(self)->name;
  py::free_instance(self);
}

std::string_view name_of(PyObject* self) { return *reinterpret_cast<PyKeyword*>(self)->name; }

PyObject* keyword_str(PyObject* self) {
  return py::entry([&] { return py::str(name_of(self)).release(); });
}

PyObject* keyword_repr(PyObject* self) {
  return py::entry([&] {
    std::string text = "Keyword(\"";
    text += name_of(self);
    text += "\")";
    return py::str(text).release();
  });
}

Py_hash_t keyword_tp_hash(PyObject* self) { return keyword_hash(name_of(self)); }

PyObject* keyword_richcompare(PyObject* self, PyObject* other, int op) {
  if ((op != Py_EQ && op != Py_NE) || !is_keyword(other)) Py_RETURN_NOTIMPLEMENTED;
  bool equal = name_of(self) == name_of(other);
  if (equal == (op == Py_EQ)) Py_RETURN_TRUE;
  Py_RETURN_FALSE;
}

PyObject* keyword_get_name(PyObject* self, void*) {
  return py::entry([&] { return py::str(name_of(self)).release(); });
}

PyGetSetDef keyword_getset[] = {
    {"name", keyword_get_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot keyword_slots[] = {
    {Py_tp_doc, const_cast<char*>("Keyword(name)\n--\n\nA keyword of the language (:name), as it crosses to and "
                                  "from Python. Immutable; equal to keywords of the same name only.")},
    {Py_tp_new, reinterpret_cast<void*>(keyword_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(keyword_dealloc)},
    {Py_tp_str, reinterpret_cast<void*>(keyword_str)},
    {Py_tp_repr, reinterpret_cast<void*>(keyword_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(keyword_tp_hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(keyword_richcompare)},
    {Py_tp_getset, keyword_getset},
    {0, nullptr},
};

PyType_Spec keyword_spec = {"varneth.Keyword", sizeof(PyKeyword), 0, Py_TPFLAGS_DEFAULT, keyword_slots};

}  // namespace

PyObject* keyword_type() {
  static PyObject* type = py::make_type(keyword_spec);
  return type;
}

bool is_keyword(PyObject* obj) {
  PyObject* type = keyword_type();
  return type && PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type));
}

Ref new_keyword(std::string_view name) {
  auto* type = reinterpret_cast<PyTypeObject*>(keyword_type());
  if (!type) return Ref();
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return Ref();
  reinterpret_cast<PyKeyword*>(self)->name = new std::string(name);
  return Ref::steal(self);
}

Py_hash_t keyword_hash(std::string_view name) {
  platform::SipHasher13 h;
  h.write_str(name);
  auto hash = static_cast<Py_hash_t>(h.finish());
  return hash == -1 ? -2 : hash;
}

// ---- Python to runtime value ------------------------------------------------------------------

namespace {

bool read_i64(PyObject* obj, int64_t& out) {
  Ref index = py::owned([&] { return PyNumber_Index(obj); });
  if (!index) return false;
  long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

// The members of any iterable, each as an owned reference, taken before any of them is converted
// (each a step of the poll).
bool collect(PyObject* iterable, std::vector<Ref>& out, value::ItemPoll& poll) {
  Ref it = py::owned([&] { return PyObject_GetIter(iterable); });
  if (!it) return false;
  while (Ref item = py::owned([&] { return PyIter_Next(it.get()); })) {
    out.push_back(std::move(item));
    if (!poll.item()) return false;
  }
  return !PyErr_Occurred();
}

// A fractions.Fraction as a ratio. Returns false when `obj` is no Fraction (a failure of the test
// itself is held, py::hold_error: it may be a signal handler's); otherwise `out` is the ratio, or
// nothing when reading its parts raised.
bool fraction_to_vm(PyObject* obj, std::optional<VMValue>& out) {
  PyObject* fraction = fractions_class();
  int is = fraction ? py::calling_python(PyObject_IsInstance, obj, fraction) : -1;
  if (is <= 0) {
    if (is < 0) py::hold_error();
    return false;
  }
  int64_t parts[2];
  const char* names[2] = {"numerator", "denominator"};
  for (int i = 0; i < 2; ++i) {
    Ref attr = py::owned([&] { return PyObject_GetAttrString(obj, names[i]); });
    if (!attr || !read_i64(attr.get(), parts[i])) return true;
  }
  if (parts[1] > 0) {
    out = VMValue::ratio(parts[0], parts[1]);  // as the fraction gives it
    return true;
  }
  // Only an odd Fraction subclass gets here; a machine ratio needs a positive denominator.
  auto normal = vm::NativeContext::ratio_from_i128(parts[0], parts[1]);
  if (!normal.ok())
    py::raise(PyExc_ZeroDivisionError, "fraction with a zero denominator");
  else
    out = normal.value();
  return true;
}

class ToVm {
 public:
  ToVm(vm::NativeContext& m, const Options& options) : m_(m), keyword_keys_(options.keyword_keys) {}

  // Each level of nesting takes a frame of convert and one of the function for its kind of
  // container: what only some values need is done in functions of their own, so that deep values
  // fit the stack.
  std::optional<VMValue> convert(PyObject* obj, size_t depth) {
    if (!poll_.item()) return std::nullopt;
    std::optional<VMValue> v;
    if (scalar(obj, v)) return v;
    const bool list = PyList_Check(obj), tuple = !list && PyTuple_Check(obj), dict = PyDict_Check(obj),
               set = PyAnySet_Check(obj);
    if (!list && !tuple && !dict && !set) return other(obj);
    if (++depth > value::kMaxDepth || stack_nearly_exhausted()) {
      py::raise(PyExc_ValueError, value::kTooDeep);
      return std::nullopt;
    }
#ifdef PYPY_VERSION
    // A subclass crosses by what it stores, as CPython reads it: PyPy's C functions would call
    // its own methods (and end the process when its slicing gives no list).
    Ref exact;
    if ((list && !PyList_CheckExact(obj)) || (tuple && !PyTuple_CheckExact(obj)) || (dict && !PyDict_CheckExact(obj))) {
      exact = packed::exact_copy(obj, list ? 'l' : tuple ? 't' : 'd');
      if (!exact) return std::nullopt;
      obj = exact.get();
    }
    if (dict ? packed_dict(obj, depth, v) : !set && packed_items(obj, v)) return v;
#endif
    if (dict) return map(obj, depth);
    if (set) return members(obj, depth);
    return sequence(obj, list, depth);
  }

 private:
  [[gnu::noinline]] std::optional<VMValue> sequence(PyObject* obj, bool list, size_t depth) {
    std::vector<Ref> items;
    vm::PersistentVector::Builder b;
#ifdef PYPY_VERSION
    if (!held_items(obj, list, items)) return std::nullopt;
    b.reserve(items.size());
#else
    // Leading items that convert without running Python code go straight into the vector; the
    // items from the first other one on are held first, since converting it may change the list.
    // Meanwhile only the poll runs Python code (a signal handler may empty the list), so the list
    // is read afresh after each poll.
    b.reserve(static_cast<size_t>(Py_SIZE(obj)));
    Py_ssize_t i = 0;
    for (std::optional<VMValue> v;; ++i) {
      if (!poll_.item()) return std::nullopt;
      if (i >= Py_SIZE(obj)) break;
      PyObject* item = list ? PyList_GET_ITEM(obj, i) : PyTuple_GET_ITEM(obj, i);
      if (!scalar(item, v)) break;
      if (!v) return std::nullopt;
      b.push_back(*v);
    }
    const Py_ssize_t n = Py_SIZE(obj);
    if (i < n) items.reserve(static_cast<size_t>(n - i));
    for (; i < n; ++i) items.push_back(Ref::borrow(list ? PyList_GET_ITEM(obj, i) : PyTuple_GET_ITEM(obj, i)));
#endif
    for (const Ref& item : items) {
      auto v = convert(item.get(), depth);
      if (!v) return std::nullopt;
      b.push_back(*v);
    }
    return plain(vm::HeapObject(vm::SeqData{b.finish(), vm::SeqKind::Vector}));
  }

  // Any object that is no scalar and no container: a Fraction as a ratio, else its str.
  [[gnu::noinline]] std::optional<VMValue> other(PyObject* obj) {
    std::optional<VMValue> ratio;
    if (fraction_to_vm(obj, ratio)) return ratio;
    Ref str = py::owned([&] { return PyObject_Str(obj); });
    if (!str) return std::nullopt;
    return text(str.get());
  }

#ifdef PYPY_VERSION
  // A list or tuple of plain numbers as one vector, packed: `out` is the vector (nothing when the
  // packing raised). False for a sequence of another shape.
  [[gnu::noinline]] bool packed_items(PyObject* seq, std::optional<VMValue>& out) {
    auto w = packed::pack(seq);
    if (!w && !PyErr_Occurred()) return false;
    out = w ? words(*w) : std::nullopt;
    return true;
  }

  // The items of a list or tuple, each held. A list's are borrowed from runs of a copy: borrowing an
  // item of a list makes PyPy move all of that list to a slower storage for good, at once, and the
  // caller's list keeps its own (and a pending signal is seen between runs). The copy is taken after
  // the packing, whose Python code may have changed the list.
  [[gnu::noinline]] bool held_items(PyObject* seq, bool list, std::vector<Ref>& items) {
    Ref copy = list ? py::owned([&] { return PyList_GetSlice(seq, 0, PY_SSIZE_T_MAX); }) : Ref::borrow(seq);
    if (!copy) return false;
    const Py_ssize_t n = list ? PyList_GET_SIZE(copy.get()) : PyTuple_GET_SIZE(copy.get());
    items.reserve(static_cast<size_t>(n));
    constexpr Py_ssize_t kRun = Py_ssize_t{1} << 14;
    for (Py_ssize_t start = 0; start < n; start += kRun) {
      const Py_ssize_t end = std::min(n, start + kRun);
      Ref run = list ? py::owned([&] { return PyList_GetSlice(copy.get(), start, end); }) : Ref::borrow(copy.get());
      if (!run) return false;
      for (Py_ssize_t i = start; i < end; ++i) {
        items.push_back(Ref::borrow(list ? PyList_GET_ITEM(run.get(), i - start) : PyTuple_GET_ITEM(run.get(), i)));
        if (!poll_.item()) return false;
      }
    }
    return true;
  }
#endif

  [[gnu::noinline]] std::optional<VMValue> text(PyObject* str) {
    std::string_view view;
    if (!py::text_of(str, view)) return std::nullopt;
    return plain(vm::HeapObject(platform::SharedString(view)));
  }

  // Values are made as plain objects: nothing is hashed or interned until a value is used as a key
  // or member. Collection is held off meanwhile (py_to_vm).
  VMValue plain(vm::HeapObject obj) { return VMValue::heap_ref(m_.alloc_no_gc(std::move(obj))); }

  // A map key or set member: the canonical object of its content (a string is interned directly).
  std::optional<VMValue> key_of(PyObject* obj, size_t depth) {
    if (PyUnicode_Check(obj)) {
      std::string_view view;
      if (!py::text_of(obj, view)) return std::nullopt;
      return m_.intern_string_no_gc(view);
    }
    auto v = convert(obj, depth);
    if (v && v->is_heap_ref()) return m_.canonicalize_key(*v);
    return v;
  }

#ifdef PYPY_VERSION
  static VMValue word(const packed::Words& w, size_t i) {
    uint64_t bits;
    std::memcpy(&bits, w.data + 8 * i, 8);
    return w.code == 'q' ? VMValue::integer(static_cast<int64_t>(bits)) : VMValue::from_float(std::bit_cast<double>(bits));
  }

  std::optional<VMValue> words(const packed::Words& w) {
    vm::PersistentVector::Builder b;
    b.reserve(w.count);
    for (size_t i = 0; i < w.count; ++i) b.push_back(word(w, i));
    return plain(vm::HeapObject(vm::SeqData{b.finish(), vm::SeqKind::Vector}));
  }

  // A dict whose keys are all str, or all ints or all floats, packed: `out` is the map (nothing when
  // the packing or a value's conversion raised). False for a dict of another shape.
  [[gnu::noinline]] bool packed_dict(PyObject* dict, size_t depth, std::optional<VMValue>& out) {
    auto e = packed::pack_dict(dict);
    if (!e && !PyErr_Occurred()) return false;
    out = e ? packed_map(*e, depth) : std::nullopt;
    return true;
  }

  std::optional<VMValue> packed_map(const packed::Entries& e, size_t depth) {
    std::vector<vm::PersistentMap::Entry> converted;
    converted.reserve(e.count);
    size_t at = 0;
    for (size_t i = 0; i < e.count; ++i) {
      if (!poll_.item()) return std::nullopt;
      VMValue key;
      if (e.key_words) {
        key = word(*e.key_words, i);
      } else {
        size_t end = std::min(e.keys.find('\0', at), e.keys.size());
        const std::string_view text = e.keys.substr(at, end - at);
        key = keyword_keys_ ? VMValue::keyword(m_.intern(text)) : m_.intern_string_no_gc(text);
        at = end + 1;
      }
      if (e.words) {
        converted.emplace_back(key, word(*e.words, i));
        continue;
      }
      auto v = convert(PyList_GET_ITEM(e.values, static_cast<Py_ssize_t>(i)), depth);
      if (!v) return std::nullopt;
      converted.emplace_back(key, *v);
    }
    auto built = vm::PersistentMap::from_entries(converted, poll_);
    if (!built) return std::nullopt;
    return plain(vm::HeapObject(std::move(*built)));
  }
#endif

 public:
  // None, a bool, an int, a float, a str (of a subclass too) or a Keyword: `out` is its value, or
  // nothing when it cannot cross (an int outside 64 bits). False for any other object. Runs no
  // Python code.
  bool scalar(PyObject* obj, std::optional<VMValue>& out) {
    if (plain_from_py(obj, out)) return true;
    if (PyLong_Check(obj)) {  // a subclass of int (bool is none: its two objects are plain)
      long long x = PyLong_AsLongLong(obj);
      out = x == -1 && PyErr_Occurred() ? std::nullopt : std::optional(VMValue::integer(x));
    } else if (PyFloat_Check(obj)) {
      out = VMValue::from_float(PyFloat_AS_DOUBLE(obj));
    } else if (PyUnicode_Check(obj)) {
      out = text(obj);
    } else if (is_keyword(obj)) {
      out = VMValue::keyword(m_.intern(name_of(obj)));
    } else {
      return false;
    }
    return true;
  }

 private:
  [[gnu::noinline]] std::optional<VMValue> members(PyObject* set, size_t depth) {
    std::vector<Ref> items;
    if (!collect(set, items, poll_)) return std::nullopt;
    vm::PersistentSet::Builder b;
    for (const Ref& item : items) {
      auto v = key_of(item.get(), depth);
      if (!v || !poll_.item()) return std::nullopt;
      b.insert(*v);
    }
    return plain(vm::HeapObject(b.finish()));
  }

  [[gnu::noinline]] std::optional<VMValue> map(PyObject* obj, size_t depth) {
    // Entries are taken first, so converting one (which may run Python code) cannot disturb the walk.
    // A poll may run Python code that changes the dict: a change of its size ends the conversion,
    // as it ends Python's own iteration.
    std::vector<std::pair<Ref, Ref>> entries;
    const Py_ssize_t size = PyDict_Size(obj);
    entries.reserve(static_cast<size_t>(size));
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (PyDict_Next(obj, &pos, &k, &v)) {
      entries.emplace_back(Ref::borrow(k), Ref::borrow(v));
      if (!poll_.item()) return std::nullopt;
      if (PyDict_Size(obj) != size) {
        py::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        return std::nullopt;
      }
    }
    std::vector<vm::PersistentMap::Entry> converted;
    converted.reserve(entries.size());
    for (const auto& [key, val] : entries) {
      auto ck = keyword_keys_ && PyUnicode_Check(key.get()) ? keyword_of(key.get()) : key_of(key.get(), depth);
      if (!ck) return std::nullopt;
      auto cv = convert(val.get(), depth);
      if (!cv) return std::nullopt;
      converted.emplace_back(*ck, *cv);
    }
    // An equal key replaces the earlier entry's value.
    auto built = vm::PersistentMap::from_entries(converted, poll_);
    if (!built) return std::nullopt;
    return plain(vm::HeapObject(std::move(*built)));
  }

  // A str dict key as a keyword (keyword_keys).
  std::optional<VMValue> keyword_of(PyObject* str) {
    std::string_view view;
    if (!py::text_of(str, view)) return std::nullopt;
    return VMValue::keyword(m_.intern(view));
  }

  vm::NativeContext& m_;
  const bool keyword_keys_;
  // The values made count against the engine's memory limit.
  value::ItemPoll poll_{limits::poll_conversion,
                        [](void* m) { static_cast<vm::NativeContext*>(m)->check_memory_limit(); }, &m_};
};

}  // namespace

std::optional<VMValue> py_to_vm(PyObject* obj, vm::NativeContext& m, const Options& options) {
  // An int, None, a bool or a float (a host function's usual result) makes no object and runs no
  // Python code.
  if (std::optional<VMValue> v; plain_from_py(obj, v)) return v;
  // The objects made are reached by nothing else until the conversion ends.
  vm::GcHold hold(m);
  py::HeldError held;
  auto v = ToVm(m, options).convert(obj, 0);
  if (v && held.raise()) return std::nullopt;
  return v;
}

// ---- values to Python -------------------------------------------------------------------------

namespace {

Ref call(PyObject* callable, std::initializer_list<PyObject*> args) {
  if (!callable) return Ref();
  Ref tuple = py::owned([&] { return PyTuple_New(static_cast<Py_ssize_t>(args.size())); });
  if (!tuple) return Ref();
  Py_ssize_t i = 0;
  for (PyObject* a : args) {
    if (!a) return Ref();
    Py_INCREF(a);
    PyTuple_SET_ITEM(tuple.get(), i++, a);
  }
  return py::owned([&] { return PyObject_Call(callable, tuple.get(), nullptr); });
}

Ref fraction(int64_t numer, int64_t denom) {
  Ref n = Ref::steal(PyLong_FromLongLong(numer));
  Ref d = Ref::steal(PyLong_FromLongLong(denom));
  return call(fractions_class(), {n.get(), d.get()});
}

Ref pattern(std::string_view text) {
  Ref p = py::str(text);
  return call(re_compile(), {p.get()});
}

bool too_deep(size_t& depth) {
  if (++depth <= value::kMaxDepth && !stack_nearly_exhausted()) return false;
  py::raise(PyExc_ValueError, value::kTooDeep);
  return true;
}


// Converts every element first, then makes the list. The converted elements wait on a stack kept
// by the thread (nested lists take the places above), so a large list does not allocate and free
// a block of its size each time. Its room grows by doubling, whichever list asks for more, and the
// outermost conversion gives a large room back when it ends (ElementRoom).
[[gnu::noinline]] std::vector<Ref>& element_stack() {
  thread_local std::vector<Ref> stack;
  return stack;
}

class ElementRoom {
 public:
  ElementRoom() = default;
  ElementRoom(const ElementRoom&) = delete;
  ElementRoom& operator=(const ElementRoom&) = delete;
  ~ElementRoom() {
    std::vector<Ref>& stack = element_stack();
    if (stack.empty() && stack.capacity() > (size_t{1} << 20)) std::vector<Ref>().swap(stack);
  }
};

template <class Range, class Conv>
Ref list_of(const Range& items, Conv conv) {
  std::vector<Ref>& stack = element_stack();  // looked up once, not after every element
  const size_t mark = stack.size();
  struct Unwind {
    std::vector<Ref>& stack;
    size_t mark;
    ~Unwind() { stack.resize(mark); }
  } unwind{stack, mark};
  const size_t need = mark + items.size();
  if (need > stack.capacity()) stack.reserve(std::max(need, 2 * stack.capacity()));
  for (const auto& item : items) {
    Ref o = conv(item);
    if (!o) return Ref();
    stack.push_back(std::move(o));
  }
  Ref list = py::owned([&] { return PyList_New(static_cast<Py_ssize_t>(stack.size() - mark)); });
  if (!list) return Ref();
  for (size_t i = mark; i < stack.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i - mark), stack[i].release());
  return list;
}

// Two keys or members that differ in the language but are equal in Python (1 and 1.0, true and 1,
// a symbol and a string of the same text): ValueError naming both, since one entry would be lost.
Ref collision(const char* what, PyObject* earlier, PyObject* later) {
  auto repr = [](PyObject* o) {
    Ref r = py::owned([&] { return PyObject_Repr(o); });
    std::string_view text;
    if (r && py::text_of(r.get(), text)) return std::string(text);
    PyErr_Clear();
    return std::string("<unprintable>");
  };
  return py::raise(PyExc_ValueError,
                   std::string(what) + " " + repr(earlier) + " and " + repr(later) + " are equal in Python"), Ref();
}

// The object in `container` (a dict or a set) equal to `key`; `key` itself when none is found.
Ref stored_equal(PyObject* container, PyObject* key) {
  Ref it = py::owned([&] { return PyObject_GetIter(container); });
  while (it) {
    Ref o = py::owned([&] { return PyIter_Next(it.get()); });
    if (!o) break;
    if (py::calling_python(PyObject_RichCompareBool, o.get(), key, Py_EQ) == 1) return o;
  }
  PyErr_Clear();
  return Ref::borrow(key);
}

// Converts every member first, then adds them one by one (each a step of the poll) to a set that
// becomes the new frozenset.
template <class Range, class Conv>
Ref frozenset_of(const Range& members, Conv conv, value::ItemPoll& poll) {
  Ref list = list_of(members, conv);
  if (!list) return Ref();
  Ref set = py::owned([] { return PySet_New(nullptr); });
  if (!set) return Ref();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    if (!poll.item()) return Ref();
    PyObject* m = PyList_GET_ITEM(list.get(), i);
    const Py_ssize_t before = PySet_GET_SIZE(set.get());
    if (py::calling_python(PySet_Add, set.get(), m) < 0) return Ref();
    // An add that did not grow the set met an equal member.
    if (PySet_GET_SIZE(set.get()) == before) return collision("set members", stored_equal(set.get(), m).get(), m);
  }
  return py::owned([&] { return PyFrozenSet_New(set.get()); });
}

// For each entry the key is converted (by `key_conv`), then the value, and the pair stored.
template <class Range, class Conv, class KeyConv>
Ref dict_of(const Range& entries, Conv conv, KeyConv key_conv) {
  Ref dict = py::owned(PyDict_New);
  if (!dict) return Ref();
  for (const auto& [k, v] : entries) {
    Ref key = key_conv(k);
    if (!key) return Ref();
    Ref val = conv(v);
    const Py_ssize_t before = PyDict_Size(dict.get());
    if (!val || py::calling_python(PyDict_SetItem, dict.get(), key.get(), val.get()) < 0) return Ref();
    // A store that did not grow the dict replaced the value of an equal key.
    if (PyDict_Size(dict.get()) == before)
      return collision("map keys", stored_equal(dict.get(), key.get()).get(), key.get());
  }
  return dict;
}

// Runtime values of one machine as Python objects, polling the host as it goes.
class FromVm {
 public:
  FromVm(const vm::NativeContext& m, const Options& options) : m_(m), keyword_keys_(options.keyword_keys) {}
  Ref convert(VMValue v, size_t depth);

 private:
  [[gnu::noinline]] Ref scalar(VMValue v);
  [[gnu::noinline]] Ref compound(const vm::HeapObject& obj, size_t depth);
#ifdef PYPY_VERSION
  [[gnu::noinline]] Ref packed_list(const vm::PersistentVector& items);
  Ref packed_dict(const vm::PersistentMap& map, size_t depth);
  Ref packed_run(std::string_view keys, const std::vector<VMValue>& values, char code, PyObject* into, size_t depth);
#endif
  const vm::NativeContext& m_;
  const bool keyword_keys_;
  value::ItemPoll poll_{limits::poll_conversion};
};

#ifdef PYPY_VERSION
// A sequence of only ints or only floats as a list made from packed arrays, a run of items at a time
// (so that a pending signal is seen between runs); null without a Python error when the sequence is
// of another shape.
Ref FromVm::packed_list(const vm::PersistentVector& items) {
  if (items.size() == 0) return Ref();
  const bool ints = items[0].is_int();
  if (!ints && !items[0].is_float()) return Ref();
  for (const VMValue& x : items)
    if (ints ? !x.is_int() : !x.is_float()) return Ref();
  constexpr size_t kRun = size_t{1} << 18;
  Ref list;
  std::vector<uint64_t> bits;
  bits.reserve(std::min(items.size(), kRun));
  for (auto it = items.begin(), end = items.end(); it != end;) {
    bits.clear();
    for (; it != end && bits.size() < kRun; ++it) {
      if (!poll_.item()) return Ref();
      const VMValue x = *it;
      bits.push_back(ints ? static_cast<uint64_t>(x.int_val()) : std::bit_cast<uint64_t>(x.float_val()));
    }
    Ref run = packed::unpack(ints ? 'q' : 'd', bits.data(), bits.size());
    if (!run) return Ref();
    if (!list) {
      list = std::move(run);
      continue;
    }
    const Py_ssize_t at = PyList_GET_SIZE(list.get());
    if (py::calling_python(PyList_SetSlice, list.get(), at, at, run.get()) < 0) return Ref();
  }
  return list;
}

// A map whose keys are all strings (none holding a NUL) as a dict made a run of entries at a time,
// so that a pending signal is seen between runs; null without a Python error when the map is of
// another shape.
Ref FromVm::packed_dict(const vm::PersistentMap& map, size_t depth) {
  const vm::NativeContext& m = m_;
  if (map.size() == 0) return Ref();
  for (const auto& [k, v] : map) {
    const platform::SharedString* s = m.heap_as<platform::SharedString>(k);
    if (!s || s->view().find('\0') != std::string_view::npos) return Ref();
    if (!poll_.item()) return Ref();
  }
  constexpr size_t kRun = size_t{1} << 16;
  Ref dict;
  std::string keys;
  std::vector<VMValue> values;
  for (auto it = map.begin(), end = map.end(); it != end;) {
    keys.clear();
    values.clear();
    bool ints = true, floats = true;
    for (; it != end && values.size() < kRun; ++it) {
      const auto& [k, v] = *it;
      if (!values.empty()) keys += '\0';
      keys += m.heap_as<platform::SharedString>(k)->view();
      values.push_back(v);
      ints = ints && v.is_int();
      floats = floats && v.is_float();
    }
    dict = packed_run(keys, values, ints ? 'q' : floats ? 'd' : 0, dict.get(), depth);
    if (!dict) return Ref();
  }
  return dict;
}

// One run of packed_dict, into `into` (or a new dict when it is null): its values as words of kind
// `code`, or converted one by one when it is 0.
Ref FromVm::packed_run(std::string_view keys, const std::vector<VMValue>& values, char code, PyObject* into,
                       size_t depth) {
  if (code) {
    std::vector<uint64_t> bits;
    bits.reserve(values.size());
    for (VMValue v : values)
      bits.push_back(code == 'q' ? static_cast<uint64_t>(v.int_val()) : std::bit_cast<uint64_t>(v.float_val()));
    return packed::unpack_dict(keys, values.size(), nullptr, code, bits.data(), into);
  }
  Ref list = py::owned([&] { return PyList_New(static_cast<Py_ssize_t>(values.size())); });
  if (!list) return Ref();
  for (size_t i = 0; i < values.size(); ++i) {
    Ref o = convert(values[i], depth);
    if (!o) return Ref();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), o.release());
  }
  return packed::unpack_dict(keys, values.size(), list.get(), 0, nullptr, into);
}
#endif

// Each level of nesting takes a frame of convert and one of list_of (or of compound, for other
// containers): what only some values need is done in functions of their own, so that deep values
// fit the stack.
Ref FromVm::convert(VMValue v, size_t depth) {
  if (!poll_.item()) return Ref();
  if (v.kind() != vm::ValueKind::HeapRef) return scalar(v);
  const vm::HeapObject* obj = m_.object_of(v.heap_key());
  if (!obj) return Ref::borrow(Py_None);
  if (obj->kind() != vm::HeapKind::Seq) return compound(*obj, depth);
  if (too_deep(depth)) return Ref();
#ifdef PYPY_VERSION
  if (Ref words = packed_list(obj->as_seq()->data)) return words;
  if (PyErr_Occurred()) return Ref();  // raised by the unpacking's Python code (a signal handler)
#endif
  return list_of(obj->as_seq()->data, [&](VMValue x) { return convert(x, depth); });
}

Ref FromVm::scalar(VMValue v) {
  if (is_plain(v)) return Ref::steal(plain_to_py(v));
  switch (v.kind()) {
    case vm::ValueKind::Ratio: return fraction(v.ratio_numer(), v.ratio_denom());
    case vm::ValueKind::Symbol: return py::str(m_.resolve(v.intern_id()));
    case vm::ValueKind::Keyword: return new_keyword(m_.resolve(v.intern_id()));
    case vm::ValueKind::NativeFn: return py::str("native-fn");
    default: break;
  }
  return Ref::borrow(Py_None);
}

Ref FromVm::compound(const vm::HeapObject& obj, size_t depth) {
  const vm::NativeContext& m = m_;
  auto conv = [&](VMValue x) { return convert(x, depth); };
  switch (obj.kind()) {
    case vm::HeapKind::String: return py::str(obj.as_string()->view());
    case vm::HeapKind::Set:
      if (too_deep(depth)) return Ref();
      return frozenset_of(*obj.as_set(), conv, poll_);
    case vm::HeapKind::Map:
      if (too_deep(depth)) return Ref();
#ifdef PYPY_VERSION
      if (Ref d = packed_dict(*obj.as_map(), depth)) return d;
      if (PyErr_Occurred()) return Ref();
#endif
      return dict_of(*obj.as_map(), conv, [&](VMValue k) {
        return keyword_keys_ && k.kind() == vm::ValueKind::Keyword ? py::str(m.resolve(k.intern_id())) : conv(k);
      });
    case vm::HeapKind::Regex: return pattern(obj.as<vm::RegexObj>()->regex->pattern());
    default: {
      auto label = value::opaque_label(obj);
      return py::str(label);
    }
  }
}

// Exchange values as Python objects, polling the host as it goes.
class FromValue {
 public:
  explicit FromValue(const Options& options) : options_(options) {}
  Ref convert(const Value& v, size_t depth);

 private:
  const Options& options_;
  value::ItemPoll poll_{limits::poll_conversion};
};

Ref FromValue::convert(const Value& v, size_t depth) {
  if (!poll_.item()) return Ref();
  auto conv = [&](const Value& x) { return convert(x, depth); };
  const Options& options = options_;
  switch (v.tag()) {
    case Value::Tag::Nil: return Ref::borrow(Py_None);
    case Value::Tag::Bool: return Ref::borrow(v.as_bool() ? Py_True : Py_False);
    case Value::Tag::Int: return Ref::steal(PyLong_FromLongLong(v.as_int()));
    case Value::Tag::Float: return Ref::steal(PyFloat_FromDouble(v.as_float()));
    case Value::Tag::Ratio: return fraction(v.numer(), v.denom());
    case Value::Tag::String:
    case Value::Tag::Symbol:
    case Value::Tag::Opaque: return py::str(v.text());
    case Value::Tag::Keyword: return new_keyword(v.text());
    case Value::Tag::List:
    case Value::Tag::Vector:
      if (too_deep(depth)) return Ref();
      return list_of(v.items(), conv);
    case Value::Tag::Map:
      if (too_deep(depth)) return Ref();
      return dict_of(v.map(), conv, [&](const Value& k) {
        return options.keyword_keys && k.tag() == Value::Tag::Keyword ? py::str(k.text()) : conv(k);
      });
    case Value::Tag::Set:
      if (too_deep(depth)) return Ref();
      return frozenset_of(v.set(), conv, poll_);
    case Value::Tag::Regex: return pattern(v.regex()->pattern());
  }
  return Ref();
}

}  // namespace

Ref vm_to_py(const vm::NativeContext& m, VMValue v, const Options& options) {
  if (is_plain(v)) return Ref::steal(plain_to_py(v));
  // A value held in no heap object makes no list: the element stack is left alone.
  if (v.kind() != vm::ValueKind::HeapRef) return FromVm(m, options).convert(v, 0);
  ElementRoom room;
  return FromVm(m, options).convert(v, 0);
}

Ref value_to_py(const Value& v, const Options& options) {
  ElementRoom room;
  return FromValue(options).convert(v, 0);
}

}  // namespace varneth::embed::convert
