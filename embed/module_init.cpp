// The extension module varneth: its classes, the function parse_edn and the exception classes.
#include <memory>
#include <new>
#include <optional>

#include "embed/callbacks.h"
#include "embed/convert.h"
#include "embed/edn.h"
#include "embed/engine.h"
#include "embed/error.h"
#include "embed/limits.h"
#include "embed/memory.h"
#include "embed/packed.h"
#include "embed/python.h"
#include "natives/stdout_writer.h"
#include "platform/stack_guard.h"
#include "vm/vm.h"

namespace varneth::embed {
namespace {

using py::Ref;


// ---- varneth.Engine ---------------------------------------------------------------------------

constexpr const char* kEngineTypeName = "varneth_embed::python::PyEngine";

// Every engine gets a serial number; a journal is bound to the engine that first used it.
uint64_t next_engine_serial() {
  static uint64_t serial = 0;
  return ++serial;
}

// The per-engine state behind a varneth.Engine object. It is allocated with new and reached only
// through a pointer, because poll_context keeps addresses of its own pending and engine members,
// and a copy would still point into the original.
struct EngineState {
  py::HoldFlag hold;
  py::ThreadBound thread;
  // The default initializer runs once for each EngineState made, so the first engine gets serial
  // 1, the second 2, and so on. Two live engines never share a serial within the process.
  uint64_t serial = next_engine_serial();
  engine::Engine engine;
  // A shared_ptr because define_fn, register_handler and the stream adapters each take a copy. An
  // exception kept by any of them lands in this one slot, where eval_result and run_agent look for
  // it.
  std::shared_ptr<callbacks::PendingInterrupt> pending = std::make_shared<callbacks::PendingInterrupt>();
  limits::TimeLimit time_limit;
  // Callbacks and converters share this object rather than copying it. A later set_keyword_keys
  // therefore changes conversion for functions and handlers registered before it, too.
  std::shared_ptr<convert::Options> options = std::make_shared<convert::Options>();
  std::unique_ptr<callbacks::PythonOutput> output;  // the machine's host output, if set
  std::unique_ptr<callbacks::PythonInput> input;    // the machine's host input, if set
  // Declared after pending and engine so that both already exist when this initializer takes their
  // addresses.
  limits::PollContext poll_context{pending.get(), &engine.machine()};
  // The constructor points the context at the moved-in engine's machine and installs limits::poll
  // with it. Every poll the machine makes then sees this state's pending slot and machine.
  explicit EngineState(engine::Engine e) : engine(std::move(e)) {
    poll_context.machine = &engine.machine();
    engine.machine().set_poll_hook(limits::poll, &poll_context);
  }
};

// The Python object layout of varneth.Engine. The state it points to is owned by the object and
// deleted in engine_dealloc.
struct PyEngine {
  PyObject_HEAD
  EngineState* state;
};

// Declared ahead because the static constructors and take_journal need the types before their
// specs are defined further down.
PyObject* engine_type();
PyObject* journal_type();

constexpr const char* kJournalTypeName = "varneth_embed::python::PyAgentJournal";

// The state of a varneth.AgentJournal. It carries its own hold and thread binding, so a journal is
// checked separately from the engine that evaluates with it.
struct JournalState {
  py::HoldFlag hold;
  py::ThreadBound thread;
  vm::AgentJournal journal;
  // Empty until take_journal first binds it. After that, every engine with a different serial is
  // refused.
  std::optional<uint64_t> engine_serial;  // the engine that first used it
};

struct PyAgentJournal {
  PyObject_HEAD
  JournalState* state;
};

// Casts without a type check. It relies on being called only with receivers of the Engine type,
// which is how the method table and engine_dealloc reach it.
EngineState* state_of(PyObject* self) { return reinterpret_cast<PyEngine*>(self)->state; }

// Releases the state of an object being deallocated. Finalised on another thread (PyPy collects on
// whichever thread runs), the object is reported and still released: nothing else can reach it any
// more. The nodes it held then went to this thread's free lists, which hand them on to every
// thread.
template <class State>
void release_state(State* st, const char* type_name) {
  // An object whose state was never set has nothing to release.
  if (!st) return;
  // Decided before the delete, because afterwards st cannot be read.
  const bool elsewhere = !st->thread.on_owner_thread();
  if (elsewhere) py::dropped_on_other_thread(type_name);
  py::guarded<int>(0, [&] {
    {
      // The inner braces end this scope before the node pool hand-back. The frees are therefore
      // finished when the nodes are passed on.
      vm::HostWork dropped;  // what the state frees was no running machine's
      delete st;
    }
    // Needed only off the owner thread: there the freed nodes sit in this thread's free lists
    // rather than the owner's.
    if (elsewhere) platform::node_pool_hand_back();
    return 0;
  });
}

// A new engine object of `type` around the engine `make` builds (without the interpreter lock), or
// the engine's construction error. What the building allocates counts for the new engine alone.
template <class Make>
PyObject* new_engine(PyTypeObject* type, Make make) {
  // Kept in scope until the state owns the engine and foreign work has begun. Everything allocated
  // while building and wrapping therefore falls under it.
  vm::HostWork building;
  // Building runs with the interpreter lock released. No Python object exists yet, so nothing
  // Python-side can see a half-made engine.
  error::Result<engine::Engine> made = py::unlocked(make);
  if (!made) return error::to_py_err(made.error());
  // The Python object is allocated only after the engine was built, so a failed build never leaves
  // an Engine object without a state.
  PyObject* self = type->tp_alloc(type, 0);
  // On allocation failure, `made` still owns the engine, and it is destroyed on return.
  if (!self) return nullptr;
  reinterpret_cast<PyEngine*>(self)->state = new EngineState(std::move(made).value());
  reinterpret_cast<PyEngine*>(self)->state->engine.machine().heap.begin_foreign_work();  // the start counts
  return self;
}

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&]() -> PyObject* {
    // Engine() takes no arguments. Any positional or keyword argument fails here with the
    // exception set by parse_no_args.
    if (!py::parse_no_args("Engine", args, kwargs)) return nullptr;
    return new_engine(type, [] { return engine::Engine::with_default_handlers(); });
  });
}

// The state (and the engine with it) is released first, then standard output is flushed, and only
// then is the Python object's memory freed.
void engine_dealloc(PyObject* self) {
  release_state(state_of(self), kEngineTypeName);
  vm::natives::stdout_flush();
  py::free_instance(self);
}

// A static method: with METH_NOARGS | METH_STATIC both arguments are null, so the type comes from
// engine_type() rather than from a receiver.
PyObject* engine_bare(PyObject*, PyObject*) {
  return py::entry([&] {
    return new_engine(reinterpret_cast<PyTypeObject*>(engine_type()), [] { return engine::Engine::bare(); });
  });
}

PyObject* engine_with_defaults(PyObject*, PyObject*) {
  return py::entry([&] {
    return new_engine(reinterpret_cast<PyTypeObject*>(engine_type()),
                      [] { return engine::Engine::with_default_handlers(); });
  });
}

// Steps common to every instance method: arguments matched to the parameters, the receiver checked
// for its thread and held, then the text parameters read. `body` gets the state and the arguments.
template <size_t N, class Body>
PyObject* engine_method(const char* name, bool shared, PyObject* self, PyObject* args, PyObject* kwargs,
                        std::initializer_list<const char*> params, Body body) {
  // The whole method runs inside py::entry, including the catch clauses below. A C++ exception
  // that escapes them is left to entry.
  return py::entry([&]() -> PyObject* {
    // A zero-length array is ill-formed in C++. Zero-parameter methods such as memory_used
    // therefore still get one slot, which the loop below never touches.
    PyObject* argv[N > 0 ? N : 1];
    if (!py::parse_args(name, args, kwargs, params, argv)) return nullptr;
    Ref held[N > 0 ? N : 1];  // strong references for the whole call, which may run Python code
    // For N = 2, as in define, held[0] and held[1] keep name and val alive even if a callback run
    // by the body drops the caller's references.
    for (size_t i = 0; i < N; ++i) held[i] = Ref::borrow(argv[i]);
    EngineState* st = state_of(self);
    // The thread is checked before any hold is taken, so a call from another thread changes
    // nothing on the engine.
    if (!st->thread.on_owner_thread()) return py::unsendable(kEngineTypeName);
    py::Hold hold;
    // Only effect_id asks for a shared hold; every other method holds the engine exclusively. When
    // the hold cannot be taken, the call returns null without running the body.
    if (!(shared ? py::Hold::shared(st->hold, hold) : py::Hold::exclusive(st->hold, hold))) return nullptr;
    // Declared before the try, so the machine stays entered while the catch clauses reset it as
    // well as while the body runs.
    vm::MachineEntered entered(st->engine.machine());
    try {
      return body(*st, argv);
    } catch (const std::bad_alloc& e) {
      // Memory exhausted, or the engine's limit reached: the evaluation is abandoned and the engine
      // goes on as after any failed evaluation, what it had built freed and given back.
      st->engine.reset_after_abandoned_run();
      // A callback's exception kept in the pending slot is taken out here, so it does not surface
      // in a later call. PyErr_Clear then drops whatever it set, and the memory error alone is
      // raised.
      st->pending->raise_if_pending();
      PyErr_Clear();
      // raise_abandoned returns std::nullptr_t, which converts to the null PyObject* that signals
      // the raised exception.
      return memory::raise_abandoned(e, st->engine.machine());
    } catch (const vm::natives::StdoutFailure& e) {
      // Printing failed: the evaluation ends as an internal failure, and the engine goes on.
      st->engine.reset_after_abandoned_run();
      // Any exception already set is discarded so that the internal failure alone reaches the
      // caller.
      PyErr_Clear();
      return py::internal_failure(e.what());
    }
  });
}

// The value of an evaluation as a Python object; a Python exception kept by a callback wins, then
// the time limit.
PyObject* eval_result(EngineState& st, const limits::DeadlineScope& deadline, error::Result<vm::VMValue> r) {
  // The cause is taken before the pending check so the slot is emptied either way. It is used only
  // when the evaluation's own error is converted below.
  error::HostCause cause = st.pending->take_cause();
  // The order decides which failure is reported. An evaluation that passed its deadline while a
  // callback had raised reports the callback's exception, and a timeout outranks the engine's own
  // error.
  if (st.pending->raise_if_pending()) return nullptr;
  if (deadline.hit()) return deadline.raise();
  if (!r) return error::to_py_err(r.error(), cause);
  // release hands the new reference to the caller.
  return convert::vm_to_py(st.engine.machine(), *r, *st.options).release();
}

// A name whose global calls would not reach (a special form's, a macro's, or one that calls
// compile to an operator or native for): ValueError, and false.
bool bindable(EngineState& st, std::string_view name) {
  // An empty optional means the name can be bound. Otherwise it holds the reason that goes into
  // the message.
  auto why = st.engine.runtime().unbindable_reason(name);
  if (!why) return true;
  // For a refused name x the message reads "cannot define 'x': " followed by the runtime's reason.
  py::raise(PyExc_ValueError, "cannot define '" + std::string(name) + "': " + *why);
  return false;
}

PyObject* engine_eval(PyObject* self, PyObject* args, PyObject* kwargs) {
  return engine_method<1>("eval", false, self, args, kwargs, {"src"}, [](EngineState& st, PyObject** a) -> PyObject* {
    std::string_view src;
    // The view refers to the argument's text. It stays valid for the call because engine_method
    // holds a strong reference to the argument.
    if (!py::text_arg("src", a[0], src)) return nullptr;
    // Created per call, so each evaluation's limit counts from its own start, as set_time_limit
    // documents.
    limits::DeadlineScope deadline(st.time_limit, st.engine.machine());
    // The evaluation runs without the interpreter lock. Its outcome, together with the pending
    // slot and the deadline, is sorted out only after the lock is back.
    return eval_result(st, deadline, py::unlocked([&] { return st.engine.eval(src); }));
  });
}

PyObject* engine_eval_with_source(PyObject* self, PyObject* args, PyObject* kwargs) {
  return engine_method<2>("eval_with_source", false, self, args, kwargs, {"src", "source_name"},
                          [](EngineState& st, PyObject** a) -> PyObject* {
                            std::string_view src, source;
                            // Both names are read before the deadline starts, so a wrong argument
                            // type raises TypeError without touching the engine.
                            if (!py::text_arg("src", a[0], src) || !py::text_arg("source_name", a[1], source))
                              return nullptr;
                            limits::DeadlineScope deadline(st.time_limit, st.engine.machine());
                            return eval_result(st, deadline,
                                               py::unlocked([&] { return st.engine.eval_with_source(src, source); }));
                          });
}

PyObject* engine_define(PyObject* self, PyObject* args, PyObject* kwargs) {
  return engine_method<2>("define", false, self, args, kwargs, {"name", "val"},
                          [](EngineState& st, PyObject** a) -> PyObject* {
                            std::string_view name;
                            // The name is checked before val is converted, so a refused name
                            // allocates nothing in the machine.
                            if (!py::text_arg("name", a[0], name) || !bindable(st, name)) return nullptr;
                            // Values cross as new objects: what earlier ones left goes first.
                            st.engine.machine().maybe_collect();
                            // An empty result means conversion failed with a Python exception set.
                            // Nothing is bound in that case.
                            auto v = convert::py_to_vm(a[1], st.engine.machine(), *st.options);
                            if (!v) return nullptr;
                            st.engine.define(name, *v);
                            Py_RETURN_NONE;
                          });
}

PyObject* engine_define_fn(PyObject* self, PyObject* args, PyObject* kwargs) {
  return engine_method<2>("define_fn", false, self, args, kwargs, {"name", "func"},
                          [](EngineState& st, PyObject** a) -> PyObject* {
                            std::string_view name;
                            if (!py::text_arg("name", a[0], name) || !bindable(st, name)) return nullptr;
                            // The callback gets the shared pending slot and options. An exception
                            // it raises during a later evaluation is kept there and reported by
                            // eval_result in place of the language error.
                            auto s = st.engine.define_fn(
                                name, callbacks::python_function(Ref::borrow(a[1]), st.pending, st.options));
                            // Registration failure comes back as an engine error and is converted
                            // to the matching Python exception.
                            if (!s) return error::to_py_err(s.error());
                            Py_RETURN_NONE;
                          });
}

PyObject* engine_set_memory_limit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return engine_method<1>("set_memory_limit", false, self, args, kwargs, {"limit"},
                          [](EngineState& st, PyObject** a) { return memory::set_limit(st.engine.machine(), a[0]); });
}

PyObject* engine_memory_used(PyObject* self, PyObject* args, PyObject* kwargs) {
  return engine_method<0>("memory_used", false, self, args, kwargs, {},
                          [](EngineState& st, PyObject**) { return memory::used(st.engine.machine()); });
}

PyObject* engine_register_handler(PyObject* self, PyObject* args, PyObject* kwargs) {
  return engine_method<2>("register_handler", false, self, args, kwargs, {"effect", "handler"},
                          [](EngineState& st, PyObject** a) -> PyObject* {
                            std::string_view effect;
                            // The effect is read before the handler is built. The name is then
                            // copied into a std::string, because the view lives only as long as
                            // the argument.
                            if (!py::text_arg("effect", a[0], effect)) return nullptr;
                            auto s = st.engine.register_handler(
                                effect, callbacks::python_handler(Ref::borrow(a[1]), std::string(effect),
                                                                  st.pending, st.options));
                            // An effect with no binding yields EffectNotFoundError through this
                            // conversion, as the docstring states.
                            if (!s) return error::to_py_err(s.error());
                            Py_RETURN_NONE;
                          });
}

PyObject* engine_effect_id(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The true argument makes this the one method that takes a shared hold on the engine.
  return engine_method<1>("effect_id", true, self, args, kwargs, {"name"}, [](EngineState& st, PyObject** a) -> PyObject* {
    std::string_view name;
    if (!py::text_arg("name", a[0], name)) return nullptr;
    auto id = st.engine.effect_id(name);
    // A name with no effect bound gives None rather than an exception.
    if (!id) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(*id);
  });
}

// The journal argument of eval_agent and eval_text, checked and held exclusively.
JournalState* take_journal(PyObject* obj, EngineState& st, py::Hold& hold) {
  // Null with the exception set when the type could not be made.
  PyObject* type = journal_type();
  if (!type) return nullptr;
  // PyObject_TypeCheck also accepts subclasses. The message otherwise names the actual type, as in
  // "argument 'journal': 'dict' object cannot be converted to 'AgentJournal'".
  if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type))) {
    py::raise(PyExc_TypeError, std::string("argument 'journal': '") + Py_TYPE(obj)->tp_name +
                                   "' object cannot be converted to 'AgentJournal'");
    return nullptr;
  }
  JournalState* js = reinterpret_cast<PyAgentJournal*>(obj)->state;
  // A journal is bound to its creating thread just as an engine is, and is checked the same way.
  if (!js->thread.on_owner_thread()) return py::unsendable(kJournalTypeName);
  // The journal is held exclusively through the caller's hold, so two evaluations can never record
  // into one journal at the same time.
  if (!py::Hold::exclusive(js->hold, hold)) return nullptr;
  // Example: a journal first used by the engine with serial 1 is refused when the engine with
  // serial 2 passes it.
  if (js->engine_serial && *js->engine_serial != st.serial)
    return py::raise(PyExc_ValueError, "this AgentJournal belongs to another Engine");
  // The binding happens before evaluation, so even an evaluation that then fails ties the journal
  // to this engine.
  js->engine_serial = st.serial;
  return js;
}

// Agent evaluation with its results as exchange values; false with a Python exception set.
bool run_agent(EngineState& st, PyObject** a, const limits::DeadlineScope& deadline,
               std::vector<engine::AgentResult>& out) {
  // src is read before the journal is checked, so a bad src raises without binding the journal.
  std::string_view src;
  if (!py::text_arg("src", a[0], src)) return false;
  // Lives until run_agent returns, covering both the evaluation and the conversion of its results.
  py::Hold journal_hold;
  JournalState* js = take_journal(a[1], st, journal_hold);
  if (!js) return false;
  // Runs without the interpreter lock, while the journal and engine holds stay in place.
  auto r = py::unlocked([&] { return st.engine.eval_agent(src, js->journal); });
  // The same ranking as eval_result: a callback's exception first, then the deadline, then the
  // engine's error.
  error::HostCause cause = st.pending->take_cause();
  if (st.pending->raise_if_pending()) return false;
  // The comma discards the raise's null result so that false is returned with the exception set.
  if (deadline.hit()) return deadline.raise(), false;
  if (!r) return error::to_py_err(r.error(), cause), false;
  for (const vm::AgentEvalResult& res : *r) {
    // Values become exchange values while the lock is held. limits::poll_conversion lets a long
    // conversion be interrupted.
    auto v = value::from_vm(st.engine.machine(), res.value, limits::poll_conversion);
    if (!v) {
      // A failure with no exception set means the value nested too deeply.
      if (!PyErr_Occurred()) py::raise(PyExc_ValueError, value::kTooDeep);  // else the host's poll raised
      return false;
    }
    // The exchange value is moved into the result rather than copied.
    out.push_back(engine::AgentResult{std::move(*v), res.lineage_message});
  }
  return true;
}

PyObject* engine_eval_agent(PyObject* self, PyObject* args, PyObject* kwargs) {
  return engine_method<2>("eval_agent", false, self, args, kwargs, {"src", "journal"},
                          [](EngineState& st, PyObject** a) -> PyObject* {
                            limits::DeadlineScope deadline(st.time_limit, st.engine.machine());
                            std::vector<engine::AgentResult> results;
                            if (!run_agent(st, a, deadline, results)) return nullptr;
                            // Results are built only after every value has been converted, so a
                            // conversion failure never leaves a half-filled list.
                            Ref list = py::owned([] { return PyList_New(0); });
                            if (!list) return nullptr;
                            for (const engine::AgentResult& r : results) {
                              Ref dict = py::owned(PyDict_New);
                              Ref value = convert::value_to_py(r.value, *st.options);
                              // On any failure, the Refs for list, dict and value drop their
                              // references as the lambda returns.
                              if (!dict || !value || PyDict_SetItemString(dict.get(), "value", value.get()) < 0)
                                return nullptr;
                              // None is borrowed, so the Ref does not steal a reference that was
                              // never taken.
                              Ref msg = r.lineage_message ? py::str(*r.lineage_message) : Ref::borrow(Py_None);
                              if (!msg || PyDict_SetItemString(dict.get(), "lineage_message", msg.get()) < 0 ||
                                  PyList_Append(list.get(), dict.get()) < 0)
                                return nullptr;
                            }
                            return list.release();
                          });
}

PyObject* engine_eval_text(PyObject* self, PyObject* args, PyObject* kwargs) {
  return engine_method<2>("eval_text", false, self, args, kwargs, {"src", "journal"},
                          [](EngineState& st, PyObject** a) -> PyObject* {
                            limits::DeadlineScope deadline(st.time_limit, st.engine.machine());
                            std::vector<engine::AgentResult> results;
                            if (!run_agent(st, a, deadline, results)) return nullptr;
                            // The same evaluation as eval_agent, with the results formatted into a
                            // single str by engine::agent_text.
                            return py::str(engine::agent_text(results)).release();
                          });
}

// ---- limits, output and input, conversion ----

PyObject* engine_set_time_limit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return engine_method<1>("set_time_limit", false, self, args, kwargs, {"seconds"},
                          [](EngineState& st, PyObject** a) -> PyObject* {
                            // set validates the argument itself and returns false with the
                            // exception set.
                            if (!st.time_limit.set(a[0])) return nullptr;
                            Py_RETURN_NONE;
                          });
}

// A callable argument, or None; TypeError otherwise.
bool callable_or_none(const char* param, PyObject* obj) {
  // PyCallable_Check accepts any object with a call slot, including classes and bound methods.
  if (obj == Py_None || PyCallable_Check(obj)) return true;
  py::raise(PyExc_TypeError, std::string("argument '") + param + "': '" + Py_TYPE(obj)->tp_name +
                                 "' object is not callable (nor None)");
  return false;
}

// Installs a Python callable as the machine's output or input stream (None restores the default):
// `Stream` is the adapter class, `slot` the state member that owns it and `install` the machine's setter.
template <class Stream, class Base>
PyObject* set_host_stream(const char* method, const char* param, PyObject* self, PyObject* args, PyObject* kwargs,
                          std::unique_ptr<Stream> EngineState::*slot, void (vm::NativeContext::*install)(Base*)) {
  // The lambda captures by reference; the arguments it reads outlive the call it is passed to.
  return engine_method<1>(method, false, self, args, kwargs, {param},
                          [&](EngineState& st, PyObject** a) -> PyObject* {
                            if (!callable_or_none(param, a[0])) return nullptr;
                            std::unique_ptr<Stream> stream;
                            // None leaves stream null, and installing null gives the machine its
                            // default stream back.
                            if (a[0] != Py_None) stream = std::make_unique<Stream>(Ref::borrow(a[0]), st.pending);
                            (st.engine.machine().*install)(stream.get());
                            // The machine is switched to the new adapter before the slot is
                            // replaced. The old adapter is destroyed here only after nothing
                            // points at it.
                            st.*slot = std::move(stream);
                            Py_RETURN_NONE;
                          });
}

PyObject* engine_set_output(PyObject* self, PyObject* args, PyObject* kwargs) {
  return set_host_stream("set_output", "output", self, args, kwargs, &EngineState::output, &vm::NativeContext::set_host_output);
}

PyObject* engine_set_input(PyObject* self, PyObject* args, PyObject* kwargs) {
  return set_host_stream("set_input", "input", self, args, kwargs, &EngineState::input, &vm::NativeContext::set_host_input);
}

PyObject* engine_set_keyword_keys(PyObject* self, PyObject* args, PyObject* kwargs) {
  return engine_method<1>("set_keyword_keys", false, self, args, kwargs, {"enabled"},
                          [](EngineState& st, PyObject** a) -> PyObject* {
                            // PyBool_Check accepts only True and False, so 1 and 0 are refused
                            // with TypeError.
                            if (!PyBool_Check(a[0]))
                              return py::raise(PyExc_TypeError, std::string("argument 'enabled': expected a bool, not '") +
                                                                    Py_TYPE(a[0])->tp_name + "'");
                            // The change goes to the shared options, so callbacks registered
                            // earlier convert with it from now on.
                            st.options->keyword_keys = a[0] == Py_True;
                            Py_RETURN_NONE;
                          });
}

template <class F>
constexpr PyCFunction cfunc(F f) {
  // The keyword-taking functions do not match PyCFunction's type. Casting through void(*)() avoids
  // a direct cast between function pointer types, and the METH_KEYWORDS flag tells Python the real
  // signature.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Engines and journals hold a whole machine (or its revisions) and cannot be copied or pickled.
PyObject* refuse_pickle(PyObject* self, PyObject*) {
  return py::entry([&] {
    // The class's module and name ("varneth.Engine"), as CPython names it on every interpreter.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    // Failed lookups leave null Refs, and the type's tp_name is then used as the fallback name.
    Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
    Ref name = Ref::steal(PyObject_GetAttrString(type, "__qualname__"));
    std::string_view m, n;
    std::string full = Py_TYPE(self)->tp_name;
    if (module && name && py::text_of(module.get(), m) && py::text_of(name.get(), n))
      full = std::string(m) + "." + std::string(n);
    // Drops any error from the lookups or text reads, so the TypeError alone is raised: for
    // example "cannot pickle 'varneth.Engine' object".
    PyErr_Clear();
    return py::raise(PyExc_TypeError, "cannot pickle '" + full + "' object");
  });
}
// __reduce_ex__ takes the protocol as its single argument (METH_O). Both entries reach
// refuse_pickle, which ignores the argument.
#define VARNETH_NO_PICKLE                                                 \
  {"__reduce__", cfunc(refuse_pickle), METH_NOARGS, nullptr},             \
  {"__reduce_ex__", cfunc(refuse_pickle), METH_O, nullptr},

// Python reads this table up to the all-null sentinel.
PyMethodDef engine_methods[] = {
    {"bare", cfunc(engine_bare), METH_NOARGS | METH_STATIC,
     "bare()\n--\n\nA new engine with the native functions only: no stdlib and no effect handlers."},
    {"with_defaults", cfunc(engine_with_defaults), METH_NOARGS | METH_STATIC,
     "with_defaults()\n--\n\nA new engine as Engine() makes it: the stdlib and the default console and "
     "random handlers."},
    {"eval", cfunc(engine_eval), METH_VARARGS | METH_KEYWORDS,
     "eval($self, src)\n--\n\nEvaluates every form of src (source \"<eval>\") and returns the value of the "
     "last one as a Python object (None for none).\nRaises CompileError when src cannot be read or compiled, "
     "EvalError when running fails, TimeLimitExceeded past the time limit."},
    {"eval_with_source", cfunc(engine_eval_with_source), METH_VARARGS | METH_KEYWORDS,
     "eval_with_source($self, src, source_name)\n--\n\nLike eval, with the source named source_name."},
    {"define", cfunc(engine_define), METH_VARARGS | METH_KEYWORDS,
     "define($self, name, val)\n--\n\nBinds the global name to a copy of val.\nRaises ValueError for a name "
     "that calls would not reach: a special form's or macro's, or one calls of which compile to an operator "
     "or a built-in native function."},
    {"define_fn", cfunc(engine_define_fn), METH_VARARGS | METH_KEYWORDS,
     "define_fn($self, name, func)\n--\n\nBinds the global name to a function of the language that calls "
     "func with the converted arguments and converts its result back.\nA Python exception of func becomes "
     "the language error \"handler error: ...\". Raises ValueError for the names define refuses."},
    {"register_handler", cfunc(engine_register_handler), METH_VARARGS | METH_KEYWORDS,
     "register_handler($self, effect, handler)\n--\n\nServes the effect bound to the global effect from "
     "Python when no handler of the language takes an operation: handler(operation, args) answers "
     "('resume', value) or ('abort', value).\nAn answer of another shape raises TypeError from the "
     "evaluation. Raises EffectNotFoundError when there is no such effect."},
    {"effect_id", cfunc(engine_effect_id), METH_VARARGS | METH_KEYWORDS,
     "effect_id($self, name)\n--\n\nThe numeric identity of the effect bound to the global name, or None."},
    {"eval_agent", cfunc(engine_eval_agent), METH_VARARGS | METH_KEYWORDS,
     "eval_agent($self, src, journal)\n--\n\nEvaluates src in agent mode (source \"<agent>\"), recording "
     "each new value of a defined or updated name in journal.\nReturns one dict per form: its \"value\" and "
     "its \"lineage_message\" (a str, or None)."},
    {"set_memory_limit", cfunc(engine_set_memory_limit), METH_VARARGS | METH_KEYWORDS,
     "set_memory_limit($self, limit)\n--\n\nLimits what the engine holds to limit bytes (None: no limit). An "
     "evaluation that would pass it ends with MemoryLimitExceeded; what it made is freed."},
    {"memory_used", cfunc(engine_memory_used), METH_VARARGS | METH_KEYWORDS,
     "memory_used($self)\n--\n\nThe bytes the engine holds, by its own count."},
    {"eval_text", cfunc(engine_eval_text), METH_VARARGS | METH_KEYWORDS,
     "eval_text($self, src, journal)\n--\n\nPorcelain agent eval: text in, text out.\nReturns formatted output "
     "matching the CLI REPL experience."},
    {"set_time_limit", cfunc(engine_set_time_limit), METH_VARARGS | METH_KEYWORDS,
     "set_time_limit($self, seconds)\n--\n\nLimits each later evaluation call (eval, eval_with_source, "
     "eval_agent, eval_text) to seconds of wall-clock time from its start; None for no limit (the default).\n"
     "A call past its limit raises TimeLimitExceeded, which the program cannot catch; the engine stays "
     "usable with what was defined before."},
    {"set_output", cfunc(engine_set_output), METH_VARARGS | METH_KEYWORDS,
     "set_output($self, output)\n--\n\nSends the text of print, println and prn and of the default console "
     "handler to output, called with each piece as a str; None for standard output (the default).\nAn "
     "exception of output fails the printing as a host function's exception does."},
    {"set_input", cfunc(engine_set_input), METH_VARARGS | METH_KEYWORDS,
     "set_input($self, input)\n--\n\nTakes the lines of the default console handler's read-line from "
     "input(), which answers a str without its line end, or None at the end of input; None for standard "
     "input (the default)."},
    {"set_keyword_keys", cfunc(engine_set_keyword_keys), METH_VARARGS | METH_KEYWORDS,
     "set_keyword_keys($self, enabled)\n--\n\nWith True, the str keys of dicts crossing into the engine "
     "(define, host function results, handler answers) become keywords, and keyword keys of maps cross out "
     "as str. Off by default."},
    VARNETH_NO_PICKLE
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot engine_slots[] = {
    {Py_tp_doc, const_cast<char*>("Engine()\n--\n\nAn interpreter of Varneth with its own globals, macros, types "
                                  "and effect handlers.\nEngine() loads the stdlib and installs the default "
                                  "console and random handlers. An engine may be used only on the thread that "
                                  "created it.")},
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
    {Py_tp_methods, engine_methods},
    {0, nullptr},
};

// The flags do not include Py_TPFLAGS_BASETYPE, so Python code cannot subclass Engine.
PyType_Spec engine_spec = {"varneth.Engine", sizeof(PyEngine), 0, Py_TPFLAGS_DEFAULT, engine_slots};

PyObject* engine_type() {
  // Made on the first call and shared by every later call, including the type checks and the
  // module init.
  static PyObject* type = py::make_type(engine_spec);
  return type;
}

// ---- varneth.AgentJournal ---------------------------------------------------------------------

PyObject* journal_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&]() -> PyObject* {
    if (!py::parse_no_args("AgentJournal", args, kwargs)) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    // The state starts unbound to any engine and is owned by the object until journal_dealloc.
    reinterpret_cast<PyAgentJournal*>(self)->state = new JournalState();
    return self;
  });
}

void journal_dealloc(PyObject* self) {
  // The journal is released just as an engine is, but without the output flush, since it drives no
  // machine.
  release_state(reinterpret_cast<PyAgentJournal*>(self)->state, kJournalTypeName);
  py::free_instance(self);
}

// Pickling is refused, as for Engine.
PyMethodDef journal_methods[] = {
    VARNETH_NO_PICKLE
    {nullptr, nullptr, 0, nullptr},
};
#undef VARNETH_NO_PICKLE

PyType_Slot journal_slots[] = {
    {Py_tp_doc, const_cast<char*>("AgentJournal()\n--\n\nThe revisions that agent-mode evaluation records, "
                                  "one numbered sequence per name. A journal belongs to the first engine that "
                                  "uses it.")},
    {Py_tp_new, reinterpret_cast<void*>(journal_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(journal_dealloc)},
    {Py_tp_methods, journal_methods},
    {0, nullptr},
};

PyType_Spec journal_spec = {"varneth.AgentJournal", sizeof(PyAgentJournal), 0, Py_TPFLAGS_DEFAULT, journal_slots};

PyObject* journal_type() {
  static PyObject* type = py::make_type(journal_spec);
  return type;
}

// ---- parse_edn --------------------------------------------------------------------------------

PyObject* parse_edn(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::entry([&]() -> PyObject* {
    // parse_edn needs no engine, thread check or hold. It parses and converts with the lock held.
    PyObject* arg[1];
    if (!py::parse_args("parse_edn", args, kwargs, {"src"}, arg)) return nullptr;
    std::string_view src;
    if (!py::text_arg("src", arg[0], src)) return nullptr;
    auto parsed = edn::parse(src);
    if (!parsed) return error::to_py_err(parsed.error());
    // Without an options argument, conversion uses the value_to_py defaults.
    return convert::value_to_py(*parsed).release();
  });
}

PyMethodDef parse_edn_def = {"parse_edn", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(parse_edn)),
                             METH_VARARGS | METH_KEYWORDS,
                             "parse_edn(src)\n--\n\nReads EDN text into Python values: the last form, None for "
                             "none.\nRaises CompileError \"invalid EDN: ...\" when the text cannot be read."};

// ---- module -----------------------------------------------------------------------------------

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "varneth", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

// PyModule_AddObject steals the reference only on success. On failure it is released here instead.
bool add_object(PyObject* module, const char* name, Ref obj) {
  PyObject* o = obj.release();
  if (PyModule_AddObject(module, name, o) == 0) return true;
  Py_XDECREF(o);
  return false;
}

// Adds `obj` (a new reference, or null when making it failed) under `name` and appends the name
// to __all__.
bool add(PyObject* module, PyObject* all, const char* name, Ref obj) {
  // A null obj arrives with its exception already set, so nothing is appended to __all__ for it.
  if (!obj) return false;
  Ref n = py::str(name);
  // The name goes into __all__ before the object is added, so a failed add can leave a name in
  // __all__ whose object was never added.
  if (!n || PyList_Append(all, n.get()) < 0) return false;
  return add_object(module, name, std::move(obj));
}

PyObject* init() {
#if defined(PYPY_VERSION) || PY_VERSION_HEX >= 0x030E0000
  // These interpreters check the stack pointer against the thread's own stack when called, so
  // recursion through callbacks stays on that stack (and ends with the stack guard's error).
  allow_fresh_stacks(false);
#endif
#ifdef PYPY_VERSION
  // PyPy's compatibility layer checks its own, much smaller stack budget when a callback runs deep
  // inside native calls, and ends the process when it is crossed: nested loops stop well before.
  set_nested_loop_cap(150);
#endif
  // The module's own Python code is compiled now, not while a conversion or a poll runs.
  if (!py::prepare_signal_poll()) return nullptr;
  // A write to a full pipe waits for its reader, which may be a Python thread of this process.
  vm::natives::set_before_stdout_write([] { py::end_lingering(); });
#ifdef PYPY_VERSION
  // PyPy alone needs packed::prepare, and its failure fails the import.
  if (!packed::prepare()) return nullptr;
#endif
  Ref module = Ref::steal(PyModule_Create(&module_def));
  if (!module) return nullptr;
  Ref all = Ref::steal(PyList_New(0));
  // The list is added to the module first. The names appended to `all` afterwards then land in the
  // module's own __all__.
  if (!all || !add_object(module.get(), "__all__", all)) return nullptr;
  // The module name given to parse_edn's function object.
  Ref modname = py::str("varneth");
  if (!modname) return nullptr;
  // The chain stops at the first failure, and __all__ lists the names in this order. __version__
  // goes through add_object, so it is set but not listed in __all__.
  const bool ok = add(module.get(), all.get(), "Engine", Ref::borrow(engine_type())) &&
                  add(module.get(), all.get(), "Keyword", Ref::borrow(convert::keyword_type())) &&
                  add(module.get(), all.get(), "AgentJournal", Ref::borrow(journal_type())) &&
                  add(module.get(), all.get(), "parse_edn",
                      Ref::steal(PyCFunction_NewEx(&parse_edn_def, nullptr, modname.get()))) &&
                  add(module.get(), all.get(), "VarnethError", Ref::borrow(error::varneth_error())) &&
                  add(module.get(), all.get(), "EvalError", Ref::borrow(error::eval_error())) &&
                  add(module.get(), all.get(), "CompileError", Ref::borrow(error::compile_error())) &&
                  add(module.get(), all.get(), "HandlerError", Ref::borrow(error::handler_error())) &&
                  add(module.get(), all.get(), "EffectNotFoundError", Ref::borrow(error::effect_not_found_error())) &&
                  add(module.get(), all.get(), "TimeLimitExceeded", Ref::borrow(limits::time_limit_exceeded())) &&
                  add(module.get(), all.get(), "MemoryLimitExceeded", Ref::borrow(memory::limit_exceeded_type())) &&
                  add_object(module.get(), "__version__", py::str(VARNETH_VERSION));
  // On failure the module Ref drops the half-built module, and the exception set by the failing
  // step is what the import raises.
  if (!ok) return nullptr;
  return module.release();
}

}  // namespace
}  // namespace varneth::embed

// The import entry point runs init inside py::entry, as every method here does.
PyMODINIT_FUNC PyInit_varneth(void) { return varneth::embed::py::entry([] { return varneth::embed::init(); }); }
