// Conversions between Python objects and exchange values, and the class varneth.Keyword.
#include "convert.h"

#include <utility>
#include <vector>

namespace varneth::embed::convert {

using py::Ref;
using value::Items;
using value::Value;

// ---- cached look-ups of standard modules ------------------------------------------------------

namespace {

// Returns the cached object when there is one; otherwise imports and looks it up. A failed import
// or look-up leaves the slot null with the exception set, so the next call tries again. A found
// attribute is a new reference that is never dropped.
PyObject* cached_attr(PyObject*& slot, const char* module, const char* attr) {
  if (slot) return slot;
  Ref mod = Ref::steal(PyImport_ImportModule(module));
  if (!mod) return nullptr;
  slot = PyObject_GetAttrString(mod.get(), attr);  // kept for the life of the process
  return slot;
}

}  // namespace

// Each accessor has its own function-local slot, so `fractions` and `re` are imported only on
// their first successful use.
PyObject* fractions_class() {
  static PyObject* slot = nullptr;
  return cached_attr(slot, "fractions", "Fraction");
}

PyObject* re_compile() {
  static PyObject* slot = nullptr;
  return cached_attr(slot, "re", "compile");
}

// ---- varneth.Keyword --------------------------------------------------------------------------

namespace {

// Takes exactly one argument, `name`, by position or keyword, and it must be a str. The name is
// copied to the heap; keyword_dealloc frees it.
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

// The name goes first, while the instance memory still exists; free_instance then releases the
// instance and its type reference.
void keyword_dealloc(PyObject* self) {
  delete reinterpret_cast<PyKeyword*>(self)->name;
  py::free_instance(self);
}

// Assumes `self` is a Keyword whose name was set. richcompare checks `other` with is_keyword
// before calling this.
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

// Hashes only the name, as richcompare compares only names, so equal keywords hash equal.
Py_hash_t keyword_tp_hash(PyObject* self) { return keyword_hash(name_of(self)); }

// Answers only == and != against another Keyword or subclass; anything else gives NotImplemented
// and Python falls back to its defaults. For example, != on two Keywords named "a": `equal` is
// true and op==Py_EQ is false, so they differ and the result is False.
PyObject* keyword_richcompare(PyObject* self, PyObject* other, int op) {
  if ((op != Py_EQ && op != Py_NE) || !is_keyword(other)) Py_RETURN_NOTIMPLEMENTED;
  bool equal = name_of(self) == name_of(other);
  if (equal == (op == Py_EQ)) Py_RETURN_TRUE;
  Py_RETURN_FALSE;
}

PyObject* keyword_get_name(PyObject* self, void*) {
  return py::entry([&] { return py::str(name_of(self)).release(); });
}

// No setter, so assigning `name` raises AttributeError and a keyword's name never changes after
// creation.
PyGetSetDef keyword_getset[] = {
    {"name", keyword_get_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The "--" line in the doc string is CPython's marker for a text signature, which becomes
// `Keyword(name)` for introspection.
PyType_Slot keyword_slots[] = {
    {Py_tp_doc, const_cast<char*>("Keyword(name)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(keyword_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(keyword_dealloc)},
    {Py_tp_str, reinterpret_cast<void*>(keyword_str)},
    {Py_tp_repr, reinterpret_cast<void*>(keyword_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(keyword_tp_hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(keyword_richcompare)},
    {Py_tp_getset, keyword_getset},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the class cannot be subclassed from Python.
PyType_Spec keyword_spec = {"varneth.Keyword", sizeof(PyKeyword), 0, Py_TPFLAGS_DEFAULT, keyword_slots};

}  // namespace

// The static is set once. When make_type fails, null is kept, and every later call returns null
// without setting a new exception.
PyObject* keyword_type() {
  static PyObject* type = py::make_type(keyword_spec);
  return type;
}

// PyObject_TypeCheck also accepts subclasses. When the type could not be made, nothing is a
// Keyword.
bool is_keyword(PyObject* obj) {
  PyObject* type = keyword_type();
  return type && PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type));
}

// Builds the instance directly, skipping argument parsing, with the same owned-name layout as
// keyword_new.
Ref new_keyword(std::string_view name) {
  auto* type = reinterpret_cast<PyTypeObject*>(keyword_type());
  if (!type) return Ref();
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return Ref();
  reinterpret_cast<PyKeyword*>(self)->name = new std::string(name);
  return Ref::steal(self);
}

// CPython treats -1 from a hash slot as an error, so that one value is moved to -2, as CPython
// does for int -1.
Py_hash_t keyword_hash(std::string_view name) {
  platform::SipHasher13 h;
  h.write_str(name);
  auto hash = static_cast<Py_hash_t>(h.finish());
  return hash == -1 ? -2 : hash;
}

// ---- Python to exchange value -----------------------------------------------------------------

namespace {

// PyNumber_Index accepts ints and objects with __index__. Values outside long long raise
// OverflowError. The PyErr_Occurred test separates a real -1 from a failure.
bool read_i64(PyObject* obj, int64_t& out) {
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) return false;
  long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

std::optional<Value> convert(PyObject* obj, size_t depth);

// Converts the items already taken out of a container (each an owned reference).
std::optional<Value> convert_items(const std::vector<Ref>& items, size_t depth) {
  Items::Builder b;
  b.reserve(items.size());
  for (const Ref& item : items) {
    auto v = convert(item.get(), depth);
    if (!v) return std::nullopt;
    b.push_back(std::move(*v));
  }
  return Value::vector(b.finish());
}

// The members of any iterable, each as an owned reference, taken before any of them is converted.
bool collect(PyObject* iterable, std::vector<Ref>& out) {
  // PyIter_Next returns null both at the end and on error, and only PyErr_Occurred tells them
  // apart.
  Ref it = Ref::steal(PyObject_GetIter(iterable));
  if (!it) return false;
  while (PyObject* item = PyIter_Next(it.get())) out.push_back(Ref::steal(item));
  return !PyErr_Occurred();
}

std::optional<Value> convert_dict(PyObject* obj, size_t depth) {
  // Entries are taken first, so converting one (which may run Python code) cannot disturb the walk.
  std::vector<std::pair<Ref, Ref>> entries;
  entries.reserve(static_cast<size_t>(PyDict_Size(obj)));
  Py_ssize_t pos = 0;
  PyObject *k = nullptr, *v = nullptr;
  while (PyDict_Next(obj, &pos, &k, &v)) entries.emplace_back(Ref::borrow(k), Ref::borrow(v));
  value::Map::Builder b;
  for (const auto& [key, val] : entries) {
    auto ck = convert(key.get(), depth);
    if (!ck) return std::nullopt;
    auto cv = convert(val.get(), depth);
    if (!cv) return std::nullopt;
    b.insert(std::move(*ck), std::move(*cv));
  }
  return Value::map(b.finish());
}

// Goes through the iterator protocol, so it serves set and frozenset alike. Members come in
// iteration order.
std::optional<Value> convert_set(PyObject* obj, size_t depth) {
  std::vector<Ref> members;
  if (!collect(obj, members)) return std::nullopt;
  value::Set::Builder b;
  for (const Ref& m : members) {
    auto cm = convert(m.get(), depth);
    if (!cm) return std::nullopt;
    b.insert(std::move(*cm));
  }
  return Value::set(b.finish());
}

// Step 12: a fractions.Fraction becomes a ratio. Returns false when `obj` is no Fraction (or the
// test itself failed, which is discarded); `failed` is set when reading its parts raised.
bool convert_fraction(PyObject* obj, std::optional<Value>& out, bool& failed) {
  PyObject* fraction = fractions_class();
  if (!fraction) {
    PyErr_Clear();
    return false;
  }
  int is = PyObject_IsInstance(obj, fraction);
  if (is <= 0) {
    if (is < 0) PyErr_Clear();
    return false;
  }
  // Both parts must fit in int64; Fraction(3, 4) gives parts {3, 4}. A part that does not fit sets
  // `failed` and leaves its OverflowError pending.
  int64_t parts[2];
  const char* names[2] = {"numerator", "denominator"};
  for (int i = 0; i < 2; ++i) {
    Ref attr = Ref::steal(PyObject_GetAttrString(obj, names[i]));
    if (!attr || !read_i64(attr.get(), parts[i])) {
      failed = true;
      return true;
    }
  }
  out = Value::ratio(parts[0], parts[1]);
  return true;
}

// Bool is tested by exact type before PyLong_Check, because True also passes PyLong_Check and
// would otherwise become the integer 1. Ints must fit in int64: 2**63 fails with OverflowError.
std::optional<Value> convert(PyObject* obj, size_t depth) {
  if (obj == Py_None) return Value();
  if (Py_TYPE(obj) == &PyBool_Type) return Value::boolean(obj == Py_True);
  if (PyLong_Check(obj)) {
    long long v = PyLong_AsLongLong(obj);
    if (v == -1 && PyErr_Occurred()) return std::nullopt;
    return Value::integer(v);
  }
  if (PyFloat_Check(obj)) return Value::floating(PyFloat_AsDouble(obj));
  if (PyUnicode_Check(obj)) {
    std::string_view text;
    if (!py::text_of(obj, text)) return std::nullopt;
    return Value::string(text);
  }
  if (is_keyword(obj)) return Value::keyword(name_of(obj));
  // The Check macros accept subclasses too, so a dict subclass converts as a map.
  const bool list = PyList_Check(obj), tuple = !list && PyTuple_Check(obj), dict = PyDict_Check(obj),
             set = PyAnySet_Check(obj);
  if (list || tuple || dict || set) {
    // Each nested container adds one level, and the outermost container is level 1. For example,
    // [[1]] reaches depth 2; a container nested deeper than kMaxDepth raises ValueError.
    if (++depth > value::kMaxDepth) {
      py::raise(PyExc_ValueError, value::kTooDeep);
      return std::nullopt;
    }
    if (dict) return convert_dict(obj, depth);
    if (set) return convert_set(obj, depth);
    std::vector<Ref> items;
    // Every item is taken as an owned reference before any is converted. Converting an item may
    // run Python code, such as str(), which could shrink or change the sequence.
    Py_ssize_t n = list ? PyList_Size(obj) : PyTuple_Size(obj);
    items.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) items.push_back(Ref::borrow(list ? PyList_GetItem(obj, i) : PyTuple_GetItem(obj, i)));
    return convert_items(items, depth);
  }
  // Any other object that is not a Fraction crosses as the text of its str(). A Fraction whose
  // parts failed to read returns nullopt with the exception set.
  std::optional<Value> ratio;
  bool failed = false;
  if (convert_fraction(obj, ratio, failed)) return failed ? std::nullopt : ratio;
  Ref text = Ref::steal(PyObject_Str(obj));
  std::string_view view;
  if (!text || !py::text_of(text.get(), view)) return std::nullopt;
  return Value::string(view);
}

}  // namespace

std::optional<Value> py_to_value(PyObject* obj) { return convert(obj, 0); }

// ---- exchange value to Python -----------------------------------------------------------------

namespace {

Ref to_py(const Value& v, size_t depth);

// Every element is converted before the list is made, so a failure never leaves a new list with
// empty slots. PyList_SET_ITEM steals, hence release().
Ref items_to_py(const Items& items, size_t depth) {
  // All elements are converted first, then the list is made.
  std::vector<Ref> converted;
  converted.reserve(items.size());
  for (const Value& item : items) {
    Ref o = to_py(item, depth);
    if (!o) return Ref();
    converted.push_back(std::move(o));
  }
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(converted.size())));
  if (!list) return Ref();
  for (size_t i = 0; i < converted.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), converted[i].release());
  return list;
}

// PyDict_SetItem does not steal, so the Refs drop their own references. A vector key becomes a
// list and fails with TypeError as unhashable. Two keys with the same text, such as a string and a
// symbol, collapse, and the later value wins.
Ref map_to_py(const value::Map& map, size_t depth) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return Ref();
  for (const auto& [k, v] : map) {
    Ref key = to_py(k, depth);
    if (!key) return Ref();
    Ref val = to_py(v, depth);
    if (!val || PyDict_SetItem(dict.get(), key.get(), val.get()) < 0) return Ref();
  }
  return dict;
}

// Members are copied into Items to reuse items_to_py. The result is a frozenset, so it is hashable
// and can serve as a dict key. Members that became equal in Python merge.
Ref set_to_py(const value::Set& set, size_t depth) {
  Items::Builder members;
  for (const Value& m : set) members.push_back(m);
  Ref list = items_to_py(members.finish(), depth);
  if (!list) return Ref();
  return Ref::steal(PyFrozenSet_New(list.get()));
}

// A null callable or argument means an earlier look-up or conversion failed with its exception
// set, so null is passed on. Arguments are increfed because PyTuple_SET_ITEM steals while the
// caller's Refs still own them.
Ref call(PyObject* callable, std::initializer_list<PyObject*> args) {
  if (!callable) return Ref();
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  if (!tuple) return Ref();
  Py_ssize_t i = 0;
  for (PyObject* a : args) {
    if (!a) return Ref();
    Py_INCREF(a);
    PyTuple_SET_ITEM(tuple.get(), i++, a);
  }
  return Ref::steal(PyObject_Call(callable, tuple.get(), nullptr));
}

// Some tags do not come back unchanged. Strings, symbols and opaques all become str and return as
// strings. Lists and vectors both become Python lists and return as vectors. A ratio becomes a
// fractions.Fraction and a regex becomes a compiled re pattern.
Ref to_py(const Value& v, size_t depth) {
  switch (v.tag()) {
    case Value::Tag::Nil: return Ref::borrow(Py_None);
    case Value::Tag::Bool: return Ref::borrow(v.as_bool() ? Py_True : Py_False);
    case Value::Tag::Int: return Ref::steal(PyLong_FromLongLong(v.as_int()));
    case Value::Tag::Float: return Ref::steal(PyFloat_FromDouble(v.as_float()));
    case Value::Tag::Ratio: {
      Ref n = Ref::steal(PyLong_FromLongLong(v.numer()));
      Ref d = Ref::steal(PyLong_FromLongLong(v.denom()));
      return call(fractions_class(), {n.get(), d.get()});
    }
    case Value::Tag::String:
    case Value::Tag::Symbol:
    case Value::Tag::Opaque: return py::str(v.text());
    case Value::Tag::Keyword: return new_keyword(v.text());
    case Value::Tag::List:
    case Value::Tag::Vector:
    case Value::Tag::Map:
    case Value::Tag::Set:
      if (++depth > value::kMaxDepth) {
        py::raise(PyExc_ValueError, value::kTooDeep);
        return Ref();
      }
      if (v.is(Value::Tag::Map)) return map_to_py(v.map(), depth);
      if (v.is(Value::Tag::Set)) return set_to_py(v.set(), depth);
      return items_to_py(v.items(), depth);
    case Value::Tag::Regex: {
      Ref pattern = py::str(v.regex()->pattern());
      return call(re_compile(), {pattern.get()});
    }
  }
  return Ref();
}

}  // namespace

// Starts at depth 0, the same way py_to_value does.
Ref value_to_py(const Value& v) { return to_py(v, 0); }

}  // namespace varneth::embed::convert
