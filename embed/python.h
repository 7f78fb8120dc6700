// Our small RAII layer over the Python C API: owned references, error translation, argument
// parsing by keyword, per-object holds, the creating-thread check and the entry wrapper that keeps
// C++ exceptions from ever crossing into Python.
//
// Only API functions that PyPy's C API layer also provides are used here and in every file that
// includes this one; no borrowed reference is kept across a call that may run Python code.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/stack_guard.h"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#define VARNETH_FORCED_UNWIND 1
#endif

namespace varneth::embed::py {

// ---- Python code run on behalf of the machine ------------------------------------------------

// A daemon thread that takes the interpreter lock again while the interpreter shuts down is ended
// by CPython (before 3.14) with pthread_exit, which unwinds its stack. Our frames cannot be unwound
// so (references would be dropped without the lock, the entry point catches everything, a callback
// may run on a stack segment of its own): the thread waits here for the process to end instead,
// as later CPythons make it do.
[[noreturn]] void wait_for_exit();

#if defined(VARNETH_FORCED_UNWIND)
// Inside a `catch (...)` handler: whether what is caught is such an unwinding. It carries no C++
// object (a handler naming its type would bind a reference to null): it is the one thing caught
// here that std::current_exception cannot hold.
inline bool thread_exit_unwinding() { return std::current_exception() == nullptr; }
#endif

// ---- the interpreter lock ---------------------------------------------------------------------

// An evaluation runs the machine without the interpreter lock (Unlocked), so engines on several
// threads run at once; wherever Python is touched meanwhile (a host function or handler, a poll, a
// reference dropped) the lock is taken back for that while (Locked).
//
// Threads that take the lock back for a while queue for a turn first, a spinning lock of our own:
// the holder of the turn gives the interpreter lock up before the turn, so the next holder finds
// it free and takes it at once, where waiting for it inside the interpreter means sleeping until
// woken, microseconds per host call. The wait for a turn is bounded: a thread that sees one holder
// keep it with the lock too long (a callback that blocks or runs long) takes the interpreter lock
// the usual way, so the turn never adds a wait of its own to whatever the interpreter lock orders.
// While the holder still waits for the lock (held outside the turn) a waiter waits on, within a
// longer bound. A thread that took the lock the usual way keeps it for no later Locked.
namespace lock_detail {
struct ThreadLock {
  // The thread's state while an Unlocked on this thread has let the lock go and no Locked took it
  // back; null otherwise.
  PyThreadState* let_go = nullptr;
  uint64_t turn = 0;  // the turn's count while this thread holds it (odd), else 0
  // Inside an Unlocked with let_go set, the lock is still held, kept from the last Locked for the
  // next (see Locked); `waited_from` is when another thread was first seen waiting meanwhile
  // (steady clock, ns; 0 while none was).
  bool lingering = false;
  int64_t waited_from = 0;
  // While others wait, every few Locked scopes (counted by `looks`): when the last one ended (ns; 0
  // when not looked at), and the machine's run between two of them as last seen.
  uint32_t looks = 0;
  int64_t left_at = 0;
  int64_t gap = 0;
};
inline thread_local ThreadLock here;
// Takes the lock again (a daemon thread ended at exit waits there for the process to end).
void take_back(PyThreadState* state) noexcept;
// The same, in a turn when one can be had (ThreadLock::turn tells).
void take_back_in_turn(ThreadLock& t, PyThreadState* state) noexcept;
// Lets the lock go, and then the turn when this thread holds it.
PyThreadState* let_go_all(ThreadLock& t) noexcept;
// At the end of a Locked: whether the lock is kept for the next one (true) or let go.
bool keep_for_next(ThreadLock& t) noexcept;
// Notes how long the machine ran since the last Locked ended, when that was looked at.
void note_gap(ThreadLock& t) noexcept;
// Lets go a lock kept past a Locked (ThreadLock::lingering).
void end_lingering(ThreadLock& t) noexcept;
// Gives back the turn that a thread leaving an Unlocked with the lock kept still holds.
void give_turn_back(ThreadLock& t) noexcept;
}  // namespace lock_detail

// Lets the lock go for its scope; the caller holds it and touches no Python object inside.
class Unlocked {
 public:
  Unlocked() : thread_(lock_detail::here), outer_(thread_.let_go) { thread_.let_go = lock_detail::let_go_all(thread_); }
  ~Unlocked() {
    PyThreadState* state = thread_.let_go;
    thread_.let_go = outer_;
    if (thread_.lingering) {
      thread_.lingering = false;
      lock_detail::give_turn_back(thread_);
      return;
    }
    lock_detail::take_back(state);
  }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  lock_detail::ThreadLock& thread_;  // this thread's
  PyThreadState* outer_;             // null: an Unlocked runs with the lock held
};

// Holds the lock for its scope: takes it back when an Unlocked on this thread let it go, and lets
// it go again at the end; nothing otherwise (the caller holds it).
//
// Between the host calls of a loop the machine runs a short while: the lock is kept over such gaps
// (lingering), while another thread waits for a batch of tens of microseconds, so that threads
// calling host functions hand it over once per batch, not once per call. Where the machine runs
// long between calls (longer than a pass of the lock to another core), keeping the lock would keep
// the waiting threads from running: while others wait, it is let go at each Locked's end instead.
// A kept lock is let go at the latest at the machine's next poll (end_lingering), before anything
// that may block, and at the Unlocked's end.
class Locked {
 public:
  Locked() : thread_(lock_detail::here), state_(thread_.let_go) {
    if (!state_) return;
    thread_.let_go = nullptr;
    if (thread_.left_at) lock_detail::note_gap(thread_);
    if (thread_.lingering) {
      thread_.lingering = false;
      return;
    }
    lock_detail::take_back_in_turn(thread_, state_);
  }
  ~Locked() {
    if (!state_) return;
    if (lock_detail::keep_for_next(thread_)) {
      thread_.lingering = true;
      thread_.let_go = state_;
      return;
    }
    thread_.let_go = lock_detail::let_go_all(thread_);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  lock_detail::ThreadLock& thread_;  // this thread's
  PyThreadState* state_;
};

// `run()` with the lock let go (an evaluation, the making of an engine).
template <class F>
auto unlocked(F&& run) {
  Unlocked unlocked;
  return run();
}

// Whether this thread runs without the lock (inside an Unlocked and no Locked), or keeps it only
// till the next poll.
inline bool lock_let_go() { return lock_detail::here.let_go != nullptr; }

// Lets go the lock kept past a Locked, if any: at the machine's polls and before a wait.
inline void end_lingering() {
  if (lock_detail::here.lingering) lock_detail::end_lingering(lock_detail::here);
}

// Runs `call(args...)`, a call of the Python API that may run Python code and so let the lock go
// and take it again: a call, str() or repr(), an attribute, an item, a test, hash or comparison
// that an object of a class written in Python answers, an import, an allocation whose collection
// runs finalisers, a release that runs __del__. Every such call goes through here, so that a
// thread ended at exit ends in it, not in our frames: through calling_python, which holds the lock
// for the call, or inside a Locked of the caller's through calling_python_locked.
template <class F, class... A>
auto calling_python_locked(F&& call, A&&... args) -> decltype(call(std::forward<A>(args)...)) {
#if defined(VARNETH_FORCED_UNWIND)
  try {
    return call(std::forward<A>(args)...);
  } catch (...) {
    if (thread_exit_unwinding()) wait_for_exit();
    throw;
  }
#else
  return call(std::forward<A>(args)...);
#endif
}
template <class F, class... A>
auto calling_python(F&& call, A&&... args) -> decltype(call(std::forward<A>(args)...)) {
  Locked lock;
  return calling_python_locked(std::forward<F>(call), std::forward<A>(args)...);
}

// Drops a reference (null is allowed) through calling_python.
inline void release(PyObject* p) {
  if (p) calling_python([p] { Py_DECREF(p); });
}

// An owned (strong) reference; null means "a Python exception is set" wherever a function returns one.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* p) { return Ref(p); }
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { py::release(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// The new reference a call through calling_python gives (null with the exception set).
template <class F>
Ref owned(F&& call) {
  return Ref::steal(calling_python(std::forward<F>(call)));
}

// ---- texts and errors --------------------------------------------------------------------------

// A new str from UTF-8 text.
Ref str(std::string_view text);
// The UTF-8 text of a str object; false (with the Python exception set) when `obj` is no str or
// cannot be encoded. The view lives as long as the object.
bool text_of(PyObject* obj, std::string_view& out);

// Raises `type` with a formatted message; always returns null so callers can `return raise(...)`.
std::nullptr_t raise(PyObject* type, std::string_view message);

// The pending Python exception, taken out of the interpreter's error state (normalised).
struct Fetched {
  Ref type, value, traceback;
  explicit operator bool() const { return static_cast<bool>(type); }
  void restore();  // puts it back as the pending exception, giving up the references
  bool is_exception() const;  // an instance of Exception (not only of BaseException)
};
Fetched fetch_error();

// "QualName: message" of an exception, or "QualName: <exception str() failed>".
std::string error_text(const Fetched& err);

// Runs the handlers of signals that arrived since the last check (on the main thread only); false
// with the exception set when a handler raised (KeyboardInterrupt for SIGINT by default).
bool check_signals();

// Python code run from the machine (a callback, a signal handler) may need far more of the C stack
// than the machine's own walks: a repr or a json dump of deep data recurses in C, as far as Python's
// recursion limit lets it, and CPython (before 3.14) checks none of the stack. Such code runs with
// about as much stack as at the thread's start: deep in natives that call back, or on a segment of
// the machine's, on a fresh segment the size of the thread's stack (run_with_whole_stack).
// Nothing (the call not run) when no such segment can be had.
template <class R, class F>
std::optional<R> with_stack_room(F&& call) {
  if (whole_stack_here()) return call();
  struct Pending {
    F* call;
    std::optional<R> result;
  } p{&call, std::nullopt};
  auto body = [](void* arg) {
    auto* q = static_cast<Pending*>(arg);
    q->result.emplace((*q->call)());
  };
  if (!run_with_whole_stack(body, &p)) return std::nullopt;
  return std::move(p.result);
}

// Makes the Python function check_signals calls; false with the exception set when that failed.
// Called when the module is imported: a compiler may drop the exception of a signal handler that
// runs while it works (PyPy's does), so a poll, which must report it, compiles nothing.
bool prepare_signal_poll();

// Python code the module runs for its own ends (giving back a lent buffer, a test whose failure only
// decides the path taken) may run a signal handler there: PyPy runs them in any Python code, CPython
// at the jumps and calls of its interpreter. A handler's exception must not be dropped with the
// error such code is allowed to drop: hold_error takes the pending exception out and holds it for
// the thread (the first one held stays), and the next check_signals raises it. A conversion that
// can hold one raises it at its end at the latest (HeldError::raise).
void hold_error();
class HeldError {
 public:
  HeldError();   // holds for this scope; an outer scope's held error waits
  ~HeldError();  // drops what is still held and gives the outer scope's back
  HeldError(const HeldError&) = delete;
  HeldError& operator=(const HeldError&) = delete;
  // Raises the error held in this scope, if any (it replaces a pending one); true when it did.
  bool raise();

 private:
  PyObject *type_ = nullptr, *value_ = nullptr, *traceback_ = nullptr;  // the outer scope's
};

// check_signals with room on the stack, or where it is when none can be had: a handler is small as a
// rule, and an evaluation must stay open to interrupts at any depth.
inline bool check_signals_with_room() {
  if (auto done = with_stack_room<bool>([] { return check_signals(); })) return *done;
  return check_signals();
}

// ---- internal failures ------------------------------------------------------------------------

// The exception for internal failures (a broken invariant): derived from BaseException, created
// once per process. Not one of the module's names.
PyObject* internal_failure_type();
// Writes the message to standard error and raises the internal-failure exception with it; when
// even that fails the process aborts. Returns null.
std::nullptr_t internal_failure(std::string_view message);
// Raises MemoryError for memory exhausted in C++ code. Returns null.
std::nullptr_t out_of_memory();

// A thread's data of the C++ runtime (the exception bookkeeping) and of this module (its
// thread-locals) is made when the thread first needs it, and the process ends when that fails: the
// first exception a thread throws could be the one for memory exhausted. Every entry makes it first.
void prepare_thread();

// Runs `body` (returning PyObject*, int or similar) so that no C++ exception escapes into Python:
// std::bad_alloc is MemoryError, any other exception is an internal failure.
template <class R, class F>
R guarded(R failure, F&& body) noexcept {
  prepare_thread();
  try {
    return body();
  } catch (const std::bad_alloc&) {
    out_of_memory();
  } catch (const std::exception& e) {
    internal_failure(e.what());
  } catch (...) {
#if defined(VARNETH_FORCED_UNWIND)
    if (thread_exit_unwinding()) wait_for_exit();
#endif
    internal_failure("unknown C++ exception");
  }
  return failure;
}
template <class F>
PyObject* entry(F&& body) noexcept {
  return guarded<PyObject*>(nullptr, std::forward<F>(body));
}

// ---- argument parsing -------------------------------------------------------------------------

// Matches a call's positional and keyword arguments against the parameter names (all required,
// each by position or by keyword). On success out[i] holds a borrowed reference for parameter i,
// valid while the call's argument tuple and dict live. Raises TypeError otherwise.
bool parse_args(const char* func, PyObject* args, PyObject* kwargs, std::initializer_list<const char*> names,
                PyObject** out);
// A call that takes no arguments at all.
bool parse_no_args(const char* func, PyObject* args, PyObject* kwargs);

// Reads a text parameter; a non-str raises TypeError "argument '{name}': {message}".
bool text_arg(const char* name, PyObject* obj, std::string_view& out);
// Re-raises the pending exception as TypeError "argument '{name}': {its message}".
std::nullptr_t argument_error(const char* name);

// ---- holds and thread identity ----------------------------------------------------------------

// The per-object hold flag: free (0), held shared by a count of holders (> 0), or held exclusively.
struct HoldFlag {
  static constexpr intptr_t kExclusive = -1;
  intptr_t state = 0;
};

// A hold taken for the duration of one method call; released on destruction.
class Hold {
 public:
  // Takes an exclusive hold; refused with RuntimeError "Already borrowed".
  static bool exclusive(HoldFlag& flag, Hold& out);
  // Takes a shared hold; refused with RuntimeError "Already mutably borrowed".
  static bool shared(HoldFlag& flag, Hold& out);
  Hold() = default;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold();

 private:
  HoldFlag* flag_ = nullptr;
};

// Identity of the thread that created an object that may be used only there.
struct ThreadBound {
  std::thread::id owner = std::this_thread::get_id();
  bool on_owner_thread() const { return owner == std::this_thread::get_id(); }
};
// Refuses a call from another thread: an internal failure "{type} is unsendable, but sent to another thread".
std::nullptr_t unsendable(const char* type_name);
// Reports an object being finalised on another thread as an unraisable RuntimeError
// "{type} is unsendable, but is being dropped on another thread".
void dropped_on_other_thread(const char* type_name);

// ---- type objects -----------------------------------------------------------------------------

// A heap type made from a spec; null on failure (exception set).
PyObject* make_type(PyType_Spec& spec);
// Frees an instance of a heap type made by make_type and drops the instance's reference to its type.
void free_instance(PyObject* self);

}  // namespace varneth::embed::py
