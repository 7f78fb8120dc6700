// Our small RAII layer over the Python C API.
#include "embed/python.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

namespace varneth::embed::py {

Ref str(std::string_view text) {
  return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

bool text_of(PyObject* obj, std::string_view& out) {
  if (!PyUnicode_Check(obj)) {
    std::string msg = "'";
    msg += Py_TYPE(obj)->tp_name;
    msg += "' object cannot be converted to 'str'";
    raise(PyExc_TypeError, msg);
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (!data) return false;
  out = std::string_view(data, static_cast<size_t>(size));
  return true;
}

std::nullptr_t raise(PyObject* type, std::string_view message) {
  Ref msg = str(message);
  if (msg) PyErr_SetObject(type, msg.get());
  return nullptr;
}

// ---- fetched exceptions -----------------------------------------------------------------------

Fetched fetch_error() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type) calling_python([&] { PyErr_NormalizeException(&type, &value, &tb); });  // may make the exception
  Fetched f;
  f.type = Ref::steal(type);
  f.value = Ref::steal(value);
  f.traceback = Ref::steal(tb);
  return f;
}

void Fetched::restore() { PyErr_Restore(type.release(), value.release(), traceback.release()); }

bool Fetched::is_exception() const {
  return type && PyErr_GivenExceptionMatches(type.get(), PyExc_Exception);
}

namespace {

std::string qualified_name(PyObject* type) {
  Ref name = owned([&] { return PyObject_GetAttrString(type, "__qualname__"); });
  std::string_view text;
  if (name && PyUnicode_Check(name.get()) && text_of(name.get(), text)) return std::string(text);
  PyErr_Clear();
  return PyType_Check(type) ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "<unknown>";
}

}  // namespace

std::string error_text(const Fetched& err) {
  if (!err) return "<no exception>";
  std::string out = qualified_name(err.type.get());
  out += ": ";
  Ref s = err.value ? owned([&] { return PyObject_Str(err.value.get()); }) : str("");
  std::string_view text;
  if (s && text_of(s.get(), text)) {
    out += text;
  } else {
    PyErr_Clear();
    out += "<exception str() failed>";
  }
  return out;
}

// ---- signals ----------------------------------------------------------------------------------

namespace {

// PyPy's PyErr_CheckSignals runs no handlers; its interpreter runs them at the backward jump of a
// Python loop. CPython's, at that jump, also hands the interpreter lock to a thread waiting for it
// and raises an exception another thread asked for (PyThreadState_SetAsyncExc): without that, an
// evaluation on one thread that never ends would freeze every other thread, the main thread with
// its signal handlers too, and nothing could stop it. This function is such a loop, made on first
// use; when making it fails (a signal handler run meanwhile raised, or memory ran out), null with
// that exception set, and made again next time.
PyObject* signal_poll_function() {
  static PyObject* fn = nullptr;
  if (fn) return fn;
  Ref globals = Ref::steal(PyDict_New());
  if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) return nullptr;
  Ref done = Ref::steal(
      PyRun_String("def poll():\n    for _ in (0,):\n        pass\n", Py_file_input, globals.get(), globals.get()));
  if (!done) return nullptr;
  if (!fn) {  // another thread may have made it meanwhile
    fn = PyDict_GetItemString(globals.get(), "poll");
    Py_XINCREF(fn);  // kept for the life of the process
  }
  return fn;
}

// The thread's held error (see hold_error). Plain pointers: a thread may end without the interpreter.
struct Held {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
};
thread_local Held held;

bool raise_held() {
  if (!held.type) return false;
  PyErr_Restore(held.type, held.value, held.traceback);
  held = Held{};
  return true;
}

}  // namespace

bool prepare_signal_poll() { return signal_poll_function() != nullptr; }

void hold_error() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) return;
  if (held.type) {
    release(type);
    release(value);
    release(traceback);
    return;
  }
  held = Held{type, value, traceback};
}

HeldError::HeldError() : type_(held.type), value_(held.value), traceback_(held.traceback) { held = Held{}; }

HeldError::~HeldError() {
  release(held.type);
  release(held.value);
  release(held.traceback);
  held = Held{type_, value_, traceback_};
}

bool HeldError::raise() { return raise_held(); }

bool check_signals() {
  if (raise_held()) return false;
#ifndef PYPY_VERSION
  if (calling_python(PyErr_CheckSignals) != 0) return false;  // runs the handlers
#endif
  // A call into Python costs far more than a check of CPython's flag: at most one every 5 ms.
  using clock = std::chrono::steady_clock;
  thread_local clock::time_point last;
  const clock::time_point now = clock::now();
  if (now - last < std::chrono::milliseconds(5)) return true;
  last = now;
  PyObject* fn = signal_poll_function();
  if (!fn) return !PyErr_Occurred();
#ifdef PYPY_VERSION
  // PyPy's loop does not hand the interpreter lock over. Off the process's first thread, the lock
  // is let go a moment, so the threads waiting for it (the main thread with its signal handlers)
  // run.
  thread_local const bool first_thread = syscall(SYS_gettid) == getpid();
  if (!first_thread)
    calling_python([] {
      Py_BEGIN_ALLOW_THREADS
      usleep(200);
      Py_END_ALLOW_THREADS
      return 0;
    });
#endif
  Ref r = owned([fn] { return PyObject_CallObject(fn, nullptr); });
  return static_cast<bool>(r);
}

// ---- internal failures ------------------------------------------------------------------------

PyObject* internal_failure_type() {
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "varneth.InternalFailure", "Raised when the interpreter meets a broken invariant.", PyExc_BaseException, nullptr);
  return type;
}

std::nullptr_t internal_failure(std::string_view message) {
  std::fprintf(stderr, "varneth: internal failure: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  PyObject* type = internal_failure_type();
  if (!type) std::abort();
  Ref msg = str(message);
  if (!msg) std::abort();
  PyErr_SetObject(type, msg.get());
  return nullptr;
}

void prepare_thread() {
  thread_local bool ready = false;
  if (ready) return;
  volatile int pending = std::uncaught_exceptions();  // a pure function: its result is kept, so it runs
  (void)pending;
  ready = true;
}

void wait_for_exit() {
  for (;;) pause();
}

namespace {

struct alignas(64) Turn {
  // Odd while held; each taking moves it on, so a waiter sees whether the holder changed.
  std::atomic<uint64_t> count{0};
  // The count of a holding whose holder has the interpreter lock (till then it waits for the lock,
  // which a thread outside the turn holds).
  std::atomic<uint64_t> locked{0};
  // A holding that a waiter gave up on: later waiters take the interpreter lock the usual way at
  // once while it lasts.
  std::atomic<uint64_t> given_up{0};
};
Turn turn;  // a cache line of its own
// Threads between wanting the lock back (a Locked) and having it: a thread that keeps the lock past
// a Locked lets it go after a batch of kBatch (from when it first saw one waiting) while any wait,
// else at the next poll. A batch is long against a pass of the lock to another core, which takes
// microseconds: the lock's state and the Python objects that the calls touch move between caches.
alignas(64) std::atomic<uint32_t> wanting{0};
constexpr std::chrono::nanoseconds kBatch = std::chrono::microseconds(50);
constexpr uint32_t kScopesPerLook = 8;
// A run of the machine between two host calls longer than this is not bridged while others wait:
// about what a pass of the lock to another core costs.
constexpr std::chrono::nanoseconds kShortGap = std::chrono::microseconds(1);
// How long a waiter spins while one holder keeps the turn with the lock: a batch, and then some (a
// host call's Python work is well under a microsecond as a rule). While the holder waits for the
// lock (a thread outside the turn holds it: a host call of a thread that gave up, or Python's own
// threads, for up to its switch interval), a waiter could not have the lock any sooner: it waits
// on, spinning for kSpinning and sleeping a while between looks after that, up to kLockWait.
constexpr auto kTurnPatience = std::chrono::microseconds(200);
constexpr auto kSpinning = std::chrono::microseconds(200);
constexpr auto kNap = std::chrono::microseconds(50);
constexpr auto kLockWait = std::chrono::milliseconds(20);

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The turn's count as taken (odd), or 0 when the wait was given up.
uint64_t take_turn() {
  using clock = std::chrono::steady_clock;
  uint64_t seen = turn.count.load(std::memory_order_relaxed);
  clock::time_point since{}, since_locked{};  // this holder first seen, first seen with the lock
  clock::time_point began{};                  // the wait's first look at the clock
  unsigned spins = 0;
  for (;;) {
    if (!(seen & 1)) {
      if (turn.count.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire, std::memory_order_relaxed))
        return seen + 1;
      since = since_locked = {};
      spins = 0;
      continue;
    }
    if (seen == turn.given_up.load(std::memory_order_relaxed)) return 0;
    if (spins++ % 64 == 0) {
      const clock::time_point now = clock::now();
      if (since == clock::time_point{}) since = now;
      if (began == clock::time_point{}) began = now;
      if (turn.locked.load(std::memory_order_relaxed) == seen) {
        if (since_locked == clock::time_point{}) since_locked = now;
      } else if (now - since >= kSpinning) {
        std::this_thread::sleep_for(kNap);
      }
      // The whole wait is bounded too: the turn is not fair, and a waiter that keeps losing it to
      // others takes the lock the usual way after kLockWait.
      if ((since_locked != clock::time_point{} && now - since_locked >= kTurnPatience) || now - began >= kLockWait) {
        turn.given_up.store(seen, std::memory_order_relaxed);
        return 0;
      }
    }
    spin_pause();
    const uint64_t now_seen = turn.count.load(std::memory_order_relaxed);
    if (now_seen != seen) {
      seen = now_seen;
      since = since_locked = {};  // a new holder: patience again
      spins = 0;
    }
  }
}

}  // namespace

void lock_detail::take_back_in_turn(ThreadLock& t, PyThreadState* state) noexcept {
  wanting.fetch_add(1, std::memory_order_relaxed);
  t.turn = take_turn();
  take_back(state);
  if (t.turn) turn.locked.store(t.turn, std::memory_order_relaxed);
  wanting.fetch_sub(1, std::memory_order_relaxed);
  t.waited_from = 0;
}

namespace {
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void lock_detail::note_gap(ThreadLock& t) noexcept {
  t.gap = now_ns() - t.left_at;
  t.left_at = 0;
}

bool lock_detail::keep_for_next(ThreadLock& t) noexcept {
  if (!t.turn) return false;  // taken the usual way: the turn's holder may wait for it
  if (wanting.load(std::memory_order_relaxed) == 0) return true;
  // Another thread waits. Every kScopesPerLook scopes the clock is read: the run up to the next
  // Locked is timed, and a batch of kBatch counts from when a waiter was first seen. The lock is
  // kept over short runs till the batch ends, then handed on; after a long run it is let go at once.
  const bool look = ++t.looks % kScopesPerLook == 0;
  if (t.gap > kShortGap.count()) {
    if (look) t.left_at = now_ns();
    return false;
  }
  if (!look) return true;
  const int64_t now = now_ns();
  t.left_at = now;
  if (!t.waited_from) t.waited_from = now;
  return now - t.waited_from < kBatch.count();
}

void lock_detail::end_lingering(ThreadLock& t) noexcept {
  t.lingering = false;
  let_go_all(t);
}

void lock_detail::give_turn_back(ThreadLock& t) noexcept {
  if (!t.turn) return;
  turn.count.store(t.turn + 1, std::memory_order_release);
  t.turn = 0;
}

PyThreadState* lock_detail::let_go_all(ThreadLock& t) noexcept {
  PyThreadState* state = PyEval_SaveThread();
  // Only the holder writes the count: a plain store hands the turn on without waiting for the line
  // the waiters read.
  give_turn_back(t);
  return state;
}

void lock_detail::take_back(PyThreadState* state) noexcept {
#if defined(VARNETH_FORCED_UNWIND)
  try {
    PyEval_RestoreThread(state);
  } catch (...) {  // nothing but the unwinding of a thread ended at exit comes out of it
    wait_for_exit();
  }
#else
  PyEval_RestoreThread(state);
#endif
}

std::nullptr_t out_of_memory() {
  PyErr_SetString(PyExc_MemoryError, "varneth: memory exhausted");
  return nullptr;
}

// ---- argument parsing -------------------------------------------------------------------------

namespace {

std::string call_name(const char* func) { return std::string(func) + "()"; }

}  // namespace

bool parse_args(const char* func, PyObject* args, PyObject* kwargs, std::initializer_list<const char*> names,
                PyObject** out) {
  const Py_ssize_t n = static_cast<Py_ssize_t>(names.size());
  const Py_ssize_t npos = args ? PyTuple_Size(args) : 0;
  if (npos < 0) return false;
  if (npos > n) {
    raise(PyExc_TypeError, call_name(func) + " takes " + std::to_string(n) + " positional argument" +
                               (n == 1 ? "" : "s") + " but " + std::to_string(npos) +
                               (npos == 1 ? " was" : " were") + " given");
    return false;
  }
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < npos ? PyTuple_GetItem(args, i) : nullptr;
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      std::string_view k;
      if (!text_of(key, k)) {
        PyErr_Clear();
        raise(PyExc_TypeError, call_name(func) + " keywords must be strings");
        return false;
      }
      Py_ssize_t i = 0;
      for (const char* name : names) {
        if (k == name) break;
        ++i;
      }
      if (i == n) {
        raise(PyExc_TypeError, call_name(func) + " got an unexpected keyword argument '" + std::string(k) + "'");
        return false;
      }
      if (out[i]) {
        raise(PyExc_TypeError, call_name(func) + " got multiple values for argument '" + std::string(k) + "'");
        return false;
      }
      out[i] = value;
    }
  }
  std::string missing;
  Py_ssize_t nmissing = 0, i = 0;
  for (const char* name : names) {
    if (!out[i++]) {
      if (nmissing++) missing += ", ";
      missing += "'";
      missing += name;
      missing += "'";
    }
  }
  if (nmissing) {
    raise(PyExc_TypeError, call_name(func) + " missing " + std::to_string(nmissing) + " required argument" +
                               (nmissing == 1 ? "" : "s") + ": " + missing);
    return false;
  }
  return true;
}

bool parse_no_args(const char* func, PyObject* args, PyObject* kwargs) {
  return parse_args(func, args, kwargs, {}, nullptr);
}

std::nullptr_t argument_error(const char* name) {
  Fetched err = fetch_error();
  std::string msg = "argument '";
  msg += name;
  msg += "': ";
  std::string inner = error_text(err);
  // error_text gives "QualName: message"; the argument error carries the message alone.
  size_t colon = inner.find(": ");
  msg += colon == std::string::npos ? inner : inner.substr(colon + 2);
  return raise(PyExc_TypeError, msg);
}

bool text_arg(const char* name, PyObject* obj, std::string_view& out) {
  if (text_of(obj, out)) return true;
  argument_error(name);
  return false;
}

// ---- holds and threads ------------------------------------------------------------------------

bool Hold::exclusive(HoldFlag& flag, Hold& out) {
  if (flag.state != 0) {
    raise(PyExc_RuntimeError, "Already borrowed");
    return false;
  }
  flag.state = HoldFlag::kExclusive;
  out.flag_ = &flag;
  return true;
}

bool Hold::shared(HoldFlag& flag, Hold& out) {
  if (flag.state == HoldFlag::kExclusive) {
    raise(PyExc_RuntimeError, "Already mutably borrowed");
    return false;
  }
  ++flag.state;
  out.flag_ = &flag;
  return true;
}

Hold::~Hold() {
  if (!flag_) return;
  if (flag_->state == HoldFlag::kExclusive)
    flag_->state = 0;
  else
    --flag_->state;
}

std::nullptr_t unsendable(const char* type_name) {
  return internal_failure(std::string(type_name) + " is unsendable, but sent to another thread");
}

void dropped_on_other_thread(const char* type_name) {
  Fetched saved = fetch_error();
  raise(PyExc_RuntimeError, std::string(type_name) + " is unsendable, but is being dropped on another thread");
  calling_python([] { PyErr_WriteUnraisable(nullptr); });  // runs the hook
  saved.restore();
}

// ---- type objects -----------------------------------------------------------------------------

PyObject* make_type(PyType_Spec& spec) { return PyType_FromSpec(&spec); }

void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto tp_free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  if (tp_free)
    tp_free(self);
  else
    PyObject_Free(self);
  Py_DECREF(type);
}

}  // namespace varneth::embed::py
