/*
 * Packs exact lists and tuples of ints or floats into 64-bit words, and dicts into their keys
 * (NUL-joined UTF-8 text, or number words) plus their values, and rebuilds lists and dicts from
 * those. All of this is done by Python helpers compiled once from the embedded source. prepare
 * must succeed first: until then helper finds nothing and the entry points give nothing or a null
 * Ref. Each answer tuple from Python is held by a `keep` Ref so that pointers into it stay valid.
 * A buffer lent by cffi's allocator is tied to a Lease, which hands it back through `release` when
 * the Lease is destroyed.
 */
#include "embed/packed.h"

// Only PyPy takes this path (see the header); CPython builds leave it out.
#ifdef PYPY_VERSION

namespace varneth::embed::packed {

using py::Ref;

namespace {

// pack answers (code, address or bytes, word count, owner); pack_dict answers (text address, bytes
// or packed keys, text size, key count, packed values, values list, lent buffer). _alloc rounds a
// request up to a power of two of at least 4096 bytes: 5000 bytes gives (4999).bit_length() = 13,
// so 8192. Only buffers of up to 1 << 22 bytes return to _idle. Keys holding a NUL are refused by
// the count check: 'a' and 'b' join to 'a\0b', with 1 NUL for 2 keys. unpack_dict checks the
// dict's growth, so repeated or already present keys give None.
constexpr const char* kSource = R"(
from array import array
try:
    from __pypy__ import strategy as _strategy
except ImportError:
    _strategy = None
try:
    # cffi's own backend: it reads the few C types used here itself, where cffi's FFI would import
    # and run a C parser on first use.
    from _cffi_backend import FFI
    _ffi = FFI()
    _fresh = _ffi.new_allocator(should_clear_after_alloc=False)
    # Words are written into buffers used again and again: a fresh buffer per call costs more in
    # page faults than the copy itself. A buffer is lent from `_alloc` until the C side has read it
    # and released it (or until the collector frees an unreleased one); only modest ones are kept.
    _idle = []
    _lent = {}

    def _alloc(size):
        b = None
        try:  # the last idle buffer that is large enough (a thread may take one meanwhile)
            for i in range(len(_idle) - 1, -1, -1):
                if len(_idle[i]) >= size:
                    b = _idle.pop(i)
                    break
        except IndexError:
            pass
        if b is None or len(b) < size:
            if b is not None:
                _idle.append(b)
            b = _fresh('char[]', 1 << max(12, (size - 1).bit_length()))
        p = _ffi.cast('void *', b)
        _lent[int(_ffi.cast('uintptr_t', p))] = b
        return p

    def _free(p):
        b = _lent.pop(int(_ffi.cast('uintptr_t', p)))
        if len(b) <= 1 << 22:
            _idle.append(b)

    _new = _ffi.new_allocator(_alloc, _free, should_clear_after_alloc=False)  # every word is written
except ImportError:
    _ffi = None
_array_types = {'q': 'int64_t[]', 'd': 'double[]'}
_pointer_types = {'q': 'int64_t *', 'd': 'double *'}

_codes = {'IntegerListStrategy': 'q', 'FloatListStrategy': 'd'}

def pack(seq):
    if not seq:
        return None
    # A list stored as machine ints or floats holds only exact ints or floats: nothing to check.
    code = _codes.get(_strategy(seq)) if _strategy is not None and type(seq) is list else None
    if code is None:
        kind = type(seq[0])
        if kind is int:
            code = 'q'
        elif kind is float:
            code = 'd'
        else:
            return None
        for x in seq:
            if type(x) is not kind:
                return None
    try:
        # The count is the words', not the sequence's: a signal handler may change a list meanwhile.
        if _ffi is None:
            words = array(code, seq).tobytes()
            return code, words, len(words) // 8, words
        words = _new(_array_types[code], seq)
        return code, int(_ffi.cast('uintptr_t', words)), len(words), words
    except OverflowError:
        return None

def exact(x, kind):
    if kind == 'l':
        return list.copy(x)
    if kind == 'd':
        return dict.copy(x)
    return tuple.__getitem__(x, slice(None))

def release(words):
    _ffi.release(words)

def unpack(code, address, words, count):
    if _ffi is None:
        return array(code, words).tolist()
    return _ffi.unpack(_ffi.cast(_pointer_types[code], address), count)

def pack_dict(d):
    keys = list(d)
    if not keys:
        return None
    if _strategy is None or _strategy(keys) not in ('AsciiListStrategy', 'UnicodeListStrategy'):
        for k in keys:
            if type(k) is not str:
                return _pack_number_keys(d, keys)
    text = '\0'.join(keys)
    if text.count('\0') != len(keys) - 1:
        return None
    try:
        text = text.encode()
    except UnicodeEncodeError:
        return None
    values = list(d.values())
    if _ffi is None:
        return text, len(text), len(keys), pack(values), values, None
    # The text is read in place from a lent buffer, not copied again into a C-level bytes object.
    lent = _new('char[]', text)
    return int(_ffi.cast('uintptr_t', lent)), len(text), len(keys), pack(values), values, lent

def _pack_number_keys(d, keys):
    packed = pack(keys)
    if packed is None:
        return None
    values = list(d.values())
    return packed, 0, len(keys), pack(values), values, None

def unpack_dict(text, size, count, values, d):
    if type(text) is int:
        text = _ffi.unpack(_ffi.cast('char *', text), size)
    if d is None:
        d = {k: v for k, v in zip(text.decode().split('\0'), values)}  # PyPy fills it faster than dict(zip())
        return d if len(d) == count else None
    before = len(d)
    for k, v in zip(text.decode().split('\0'), values):
        d[k] = v
    return d if len(d) == before + count else None
)";

// The helpers, made when the module is imported (see prepare) and kept for the life of the process.
PyObject* ns = nullptr;

// Null until prepare has stored the namespace; the dict lookup sets no error when the name is
// absent.
PyObject* helper(const char* name) {
  return ns ? PyDict_GetItemString(ns, name) : nullptr;  // borrowed; the namespace lives on
}

// Words from pack's answer (code, address or bytes, count, owner); nothing when it is None.
std::optional<Words> words_of(PyObject* r) {
  // None (nothing packable) gives nothing with no Python error set.
  if (r == Py_None || !PyTuple_Check(r) || PyTuple_Size(r) != 4) return std::nullopt;
  PyObject* code = PyTuple_GET_ITEM(r, 0);
  PyObject* where = PyTuple_GET_ITEM(r, 1);
  std::string_view code_text;
  if (!py::text_of(code, code_text) || code_text.size() != 1) return std::nullopt;
  Words w;
  w.code = code_text[0];
  // The borrowed tuple keeps the bytes, or the cffi owner in slot 3, alive for as long as the
  // Words exist.
  w.keep = Ref::borrow(r);
  // The count is the number of words made, which may differ from the sequence's current length.
  w.count = static_cast<size_t>(PyLong_AsSsize_t(PyTuple_GET_ITEM(r, 2)));
  // Without cffi the words sit in a bytes object and are read in place; otherwise slot 1 is an
  // integer address and slot 3 is the lent cdata.
  if (PyBytes_Check(where)) {
    w.data = PyBytes_AS_STRING(where);
  } else {
    w.data = static_cast<const char*>(PyLong_AsVoidPtr(where));
    // PyLong_AsVoidPtr gives null with an error set when it fails.
    if (!w.data) return std::nullopt;
    // Leasing the owner makes the Words' destruction release the buffer, so _free can put it back
    // in the idle pool.
    w.lease = Lease(Ref::borrow(PyTuple_GET_ITEM(r, 3)));
  }
  return w;
}

}  // namespace

// The kind travels as a one-character str. exact builds the copy with list.copy, dict.copy or a
// tuple slice, so a subclass's overrides are not called.
Ref exact_copy(PyObject* obj, char kind) {
  PyObject* fn = helper("exact");
  Ref k = Ref::steal(PyUnicode_FromStringAndSize(&kind, 1));
  return fn && k ? py::owned([&] { return PyObject_CallFunctionObjArgs(fn, obj, k.get(), nullptr); }) : Ref();
}

// Safe to call again: after a failure ns stays null and the next call compiles and runs the source
// anew.
bool prepare() {
  if (ns) return true;
  Ref code = py::owned([] { return Py_CompileString(kSource, "<varneth packing>", Py_file_input); });
  Ref globals = Ref::steal(PyDict_New());
  // The fresh globals need `__builtins__`, or the source's imports and builtins such as len would
  // not resolve.
  if (!code || !globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) return false;
  if (!py::owned([&] { return PyEval_EvalCode(code.get(), globals.get(), globals.get()); })) return false;
  // Ownership passes to ns, which is never released.
  ns = globals.release();
  return true;
}

void Lease::give_back() {
  // An empty or moved-from Lease has nothing to give back.
  if (!buffer_) return;
  PyObject *type, *value, *trace;
  // A Lease may be destroyed while an error is pending, for example on a failure path, and calling
  // release would otherwise disturb that error.
  PyErr_Fetch(&type, &value, &trace);  // a pending error stays as it was
  PyObject* fn = helper("release");
  Ref done = fn ? py::owned([&] { return PyObject_CallOneArg(fn, buffer_.get()); }) : Ref();
  // hold_error keeps this error for the thread's next check_signals.
  if (!done) py::hold_error();  // a signal handler's (or memory exhausted): the caller's next poll raises it
  PyErr_Restore(type, value, trace);
  // Cleared so that a later destruction or move-assignment does not release the buffer twice.
  buffer_ = Ref();
}

std::optional<Words> pack(PyObject* seq) {
  // Subclasses are refused here, before any Python runs.
  if (!PyList_CheckExact(seq) && !PyTuple_CheckExact(seq)) return std::nullopt;
  PyObject* fn = helper("pack");
  Ref r = fn ? py::owned([&] { return PyObject_CallOneArg(fn, seq); }) : Ref();
  // A failed call leaves its error set; a None answer gives nothing without one.
  return r ? words_of(r.get()) : std::nullopt;
}

namespace {

// The words as the list unpack makes.
Ref word_list(char code, const void* data, size_t count) {
  PyObject* fn = helper("unpack");
  if (!fn) return Ref();
  // The code as a NUL-terminated one-character string.
  const char code_text[2] = {code, 0};
  Ref c = Ref::steal(PyUnicode_FromString(code_text));
  Ref a = Ref::steal(PyLong_FromVoidPtr(const_cast<void*>(data)));
  Ref n = Ref::steal(PyLong_FromSize_t(count));
  // A copy of the words only for the array module; cffi reads them in place.
  static const bool copy = helper("_ffi") == Py_None;
  // Each word is 8 bytes, so 3 words copy 24 bytes.
  Ref b = copy ? Ref::steal(PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(count * 8)))
               : Ref::borrow(Py_None);
  // A failed allocation leaves its MemoryError set.
  if (!c || !a || !n || !b) return Ref();
  return py::owned([&] { return PyObject_CallFunctionObjArgs(fn, c.get(), a.get(), b.get(), n.get(), nullptr); });
}

}  // namespace

// A plain wrapper over word_list.
Ref unpack(char code, const void* data, size_t count) { return word_list(code, data, count); }

std::optional<Entries> pack_dict(PyObject* dict) {
  if (!PyDict_CheckExact(dict)) return std::nullopt;
  PyObject* fn = helper("pack_dict");
  Ref r = fn ? py::owned([&] { return PyObject_CallOneArg(fn, dict); }) : Ref();
  // Anything but a 6-tuple, None included, gives nothing; a failed call keeps its error.
  if (!r || r.get() == Py_None || !PyTuple_Check(r.get()) || PyTuple_Size(r.get()) != 6) return std::nullopt;
  PyObject* text = PyTuple_GET_ITEM(r.get(), 0);
  const auto size = static_cast<size_t>(PyLong_AsSsize_t(PyTuple_GET_ITEM(r.get(), 1)));
  Entries e;
  // A tuple in slot 0 comes from _pack_number_keys, which reports a text size of 0, so `keys`
  // stays empty and the size check below still passes.
  if (PyTuple_Check(text)) {
    e.key_words = words_of(text);
    if (!e.key_words) {
      PyErr_Clear();
      return std::nullopt;
    }
  } else if (PyBytes_Check(text)) {
    // The bytes form comes from the path without cffi; the view points into the bytes that `keep`
    // holds.
    e.keys = std::string_view(PyBytes_AS_STRING(text), static_cast<size_t>(PyBytes_GET_SIZE(text)));
  } else {
    const auto* at = static_cast<const char*>(PyLong_AsVoidPtr(text));
    if (!at) {
      PyErr_Clear();
      return std::nullopt;
    }
    e.keys = std::string_view(at, size);
    // The lent char[] buffer in slot 5 is leased so that it is released once `keys` has been read.
    e.keys_lease = Lease(Ref::borrow(PyTuple_GET_ITEM(r.get(), 5)));
  }
  e.count = static_cast<size_t>(PyLong_AsSsize_t(PyTuple_GET_ITEM(r.get(), 2)));
  // When the values are mixed or not numbers, `words` stays empty and `values` (slot 4) serves
  // instead.
  e.words = words_of(PyTuple_GET_ITEM(r.get(), 3));
  if (e.words && e.words->count != e.count) e.words.reset();  // values read while the dict changed
  e.values = PyTuple_GET_ITEM(r.get(), 4);
  // Moved last, after all the borrowed pointers into the tuple have been taken.
  e.keep = std::move(r);
  // An error left by words_of or a size conversion only means the fast path is not used, so it is
  // cleared.
  PyErr_Clear();
  // Every part must agree with the key count; for example, 3 keys need a 3-item values list and,
  // when the keys are numbers, 3 key words.
  if (e.keys.size() != size || !PyList_Check(e.values) || static_cast<size_t>(PyList_GET_SIZE(e.values)) != e.count ||
      (e.key_words && e.key_words->count != e.count))
    return std::nullopt;
  return e;
}

Ref unpack_dict(std::string_view keys, size_t count, PyObject* values, char code, const void* data, PyObject* into) {
  PyObject* fn = helper("unpack_dict");
  // Without a values list, the words are first rebuilt into one by word_list.
  Ref list = values ? Ref::borrow(values) : word_list(code, data, count);
  // cffi reads the text in place; without it the text is copied into bytes.
  static const bool in_place = helper("_ffi") != Py_None;
  // With cffi the helper reads `size` bytes from this address through _ffi.unpack; otherwise the
  // text is copied into bytes.
  Ref text = in_place ? Ref::steal(PyLong_FromVoidPtr(const_cast<char*>(keys.data())))
                      : Ref::steal(PyBytes_FromStringAndSize(keys.data(), static_cast<Py_ssize_t>(keys.size())));
  Ref size = Ref::steal(PyLong_FromSize_t(keys.size()));
  Ref n = Ref::steal(PyLong_FromSize_t(count));
  if (!fn || !list || !text || !size || !n) return Ref();
  Ref d = py::owned(
      [&] { return PyObject_CallFunctionObjArgs(fn, text.get(), size.get(), n.get(), list.get(), into ? into : Py_None, nullptr); });
  if (!d) return Ref();  // the Python error stays set
  // None means the dict did not grow by `count`, so a key repeated after decoding or already
  // present in `into`; no error is set.
  if (d.get() == Py_None) return Ref();
  return d;
}

}  // namespace varneth::embed::packed

#endif  // PYPY_VERSION
