// Python callables as host functions and host effect handlers of an engine.
#include "embed/callbacks.h"

#include <chrono>
#include <optional>
#include <vector>

#include "embed/convert.h"
#include "embed/limits.h"
#include "vm/native_context.h"

namespace varneth::embed::callbacks {

using error::Error;
using py::Ref;
using vm::VMValue;

namespace {

// The pending Python exception as the machine error of a failed callback. Past the evaluation's
// deadline the callback's failure is the time limit's.
vm::VMError callback_error(PendingInterrupt& pending) {
  py::Fetched exc = py::fetch_error();
  if (exc && !exc.is_exception()) {
    std::string text = py::error_text(exc);
    pending.keep(std::move(exc));
    return engine::host_error(Error::interrupt(std::move(text)));
  }
  if (limits::deadline_passed()) return limits::time_limit_error();
  uint64_t tag = pending.keep_cause(exc);
  return engine::host_error(Error::handler(py::error_text(exc))).with_host_cause(tag);
}

// A host handler's reply of the wrong shape: a TypeError for the host's caller (with the error that
// reading the reply raised, if any, as its cause), which ends the evaluation out of the language's
// reach.
vm::VMError reply_error(PendingInterrupt& pending, const std::string& effect, std::string_view op,
                        const std::string& got) {
  py::Fetched cause = py::fetch_error();
  if (cause && !cause.is_exception()) {
    cause.restore();
    return callback_error(pending);
  }
  const std::string text = "handler of effect '" + effect + "' answered operation '" + std::string(op) + "' with " +
                           got + ": expected a pair ('resume', value) or ('abort', value)";
  py::raise(PyExc_TypeError, text);
  py::Fetched exc = py::fetch_error();
  if (exc && cause && exc.value && cause.value) PyException_SetCause(exc.value.get(), cause.value.release());
  pending.keep(std::move(exc));
  return engine::host_error(Error::interrupt(text));
}

// "a NoneType", the kind of object a reply is.
std::string kind_of(PyObject* obj) { return std::string("a ") + Py_TYPE(obj)->tp_name; }

// The converted arguments of one call, kept on the stack for the usual small counts.
class Args {
 public:
  // False with the Python exception set when an argument cannot be converted.
  bool convert(const vm::NativeContext& m, std::span<const VMValue> args, const convert::Options& options) {
    if (args.size() > kInline) {
      heap_.resize(args.size());
      refs_ = heap_.data();
    }
    for (VMValue a : args) {
      Ref o = convert::vm_to_py(m, a, options);
      if (!o) return false;
      refs_[n_++] = o.release();
    }
    return true;
  }
  ~Args() {
    for (size_t i = 0; i < n_; ++i) py::release(refs_[i]);
  }
  PyObject* const* data() const { return refs_; }
  size_t size() const { return n_; }
  // Moves the references into a new list; null with the exception set on failure.
  Ref into_list() {
    Ref list = py::owned([&] { return PyList_New(static_cast<Py_ssize_t>(n_)); });
    if (!list) return list;
    for (size_t i = 0; i < n_; ++i) PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), refs_[i]);
    n_ = 0;
    return list;
  }

 private:
  static constexpr size_t kInline = 8;
  PyObject* inline_[kInline];
  std::vector<PyObject*> heap_;
  PyObject** refs_ = inline_;
  size_t n_ = 0;
};

Ref item(PyObject* reply, long index) {
  Ref i = Ref::steal(PyLong_FromLong(index));
  return i ? py::owned([&] { return PyObject_GetItem(reply, i.get()); }) : Ref();
}

// A callback refused for want of stack (py::with_stack_room).
vm::VMError no_stack_room() { return vm::VMError::value_error("stack overflow: too many nested native calls"); }

}  // namespace

uint64_t PendingInterrupt::keep_cause(const py::Fetched& exc) {
  if (!exc.value) return 0;
  if (exc.traceback) PyException_SetTraceback(exc.value.get(), exc.traceback.get());
  cause_ = error::HostCause{++next_tag_, exc.value};
  return cause_.tag;
}

vm::Status check_signals(void* ctx) {
  // Running without the interpreter lock, the machine takes it for a poll every few milliseconds:
  // taking it may wait for another thread's turn. A lock kept since the last host call is let go
  // at every poll.
  if (py::lock_let_go()) {
    py::end_lingering();
    using clock = std::chrono::steady_clock;
    thread_local clock::time_point next;
    const clock::time_point now = clock::now();
    if (now < next) return {};
    next = now + std::chrono::milliseconds(5);
  }
  py::Locked lock;
  if (py::check_signals_with_room()) return {};
  py::Fetched exc = py::fetch_error();
  std::string text = py::error_text(exc);
  static_cast<PendingInterrupt*>(ctx)->keep(std::move(exc));
  return engine::host_error(Error::interrupt(std::move(text)));
}

namespace {

// A host function's call with arguments of any kind (call_plain takes the usual ones).
vm::Result<VMValue> call_any(PyObject* callable, PendingInterrupt& pending, const convert::Options& options,
                             vm::NativeContext& m, std::span<const VMValue> args) {
  py::Locked lock;
  Args argv;
  if (!argv.convert(m, args, options)) return callback_error(pending);
  Ref result;
  {
    vm::HostWork host;
    result = py::owned([&] { return PyObject_Vectorcall(callable, argv.data(), argv.size(), nullptr); });
  }
  if (!result) return callback_error(pending);
  if (limits::deadline_passed()) return limits::time_limit_error();
  auto v = convert::py_to_vm(result.get(), m, options);
  if (!v) return callback_error(pending);
  return *v;
}

constexpr size_t kPlainArgs = 8;

// A host function's call whose arguments are all plain (convert::is_plain, at most kPlainArgs),
// the usual case. Under the lock only the Python work: the objects made for the arguments, the
// call, a plain result read, the references dropped (freeing an exact int, float, bool or None runs
// no Python code, so they are dropped directly). The machine makes nothing meanwhile, so that is
// host work as a whole, counted for no machine (vm::HostWork), with its bookkeeping outside the
// lock. A result of another kind, or a failure, is taken up under the lock again afterwards.
vm::Result<VMValue> call_plain(PyObject* callable, PendingInterrupt& pending, const convert::Options& options,
                               vm::NativeContext& m, std::span<const VMValue> args) {
  const size_t n = args.size();
  std::optional<VMValue> v;
  PyObject* other = nullptr;  // a result that is not plain
  {
    vm::HostWork host;
    py::Locked lock;
    PyObject* argv[kPlainArgs];
    size_t made = 0;
    for (; made < n; ++made)
      if (!(argv[made] = convert::plain_to_py(args[made]))) break;
    PyObject* result =
        made < n ? nullptr
                 : py::calling_python_locked([&] { return PyObject_Vectorcall(callable, argv, n, nullptr); });
    for (size_t i = 0; i < made; ++i) Py_DECREF(argv[i]);
    if (result && convert::plain_from_py(result, v))
      Py_DECREF(result);
    else
      other = result;
  }
  if (other) {
    py::Locked lock;
    Ref result = Ref::steal(other);
    if (limits::deadline_passed()) return limits::time_limit_error();
    v = convert::py_to_vm(result.get(), m, options);
    if (!v) return callback_error(pending);
    return *v;
  }
  if (!v) {  // the Python exception is set (past the deadline the failure is the time limit's)
    py::Locked lock;
    return callback_error(pending);
  }
  if (limits::deadline_passed()) return limits::time_limit_error();
  return *v;
}

}  // namespace

vm::DynamicNativeFunc python_function(Ref callable, std::shared_ptr<PendingInterrupt> pending,
                                     std::shared_ptr<const convert::Options> options) {
  return vm::make_dynamic_native([callable = std::move(callable), pending = std::move(pending),
                                  options = std::move(options)](
                                     vm::NativeContext& m, std::span<const VMValue> args) -> vm::Result<VMValue> {
    // Which way the call goes is chosen before the lock is taken.
    bool plain = args.size() <= kPlainArgs;
    for (size_t i = 0; plain && i < args.size(); ++i) plain = convert::is_plain(args[i]);
    auto done = py::with_stack_room<vm::Result<VMValue>>([&] {
      return plain ? call_plain(callable.get(), *pending, *options, m, args)
                   : call_any(callable.get(), *pending, *options, m, args);
    });
    if (!done) return no_stack_room();
    return std::move(*done);
  });
}

vm::NativeHandler python_handler(Ref callable, std::string effect, std::shared_ptr<PendingInterrupt> pending,
                                 std::shared_ptr<const convert::Options> options) {
  return vm::make_native_handler([callable = std::move(callable), effect = std::move(effect),
                                  pending = std::move(pending), options = std::move(options)](
                                     vm::NativeContext& m, InternId op, std::vector<VMValue> args)
                                     -> vm::Result<vm::HandlerAction> {
    auto done = py::with_stack_room<vm::Result<vm::HandlerAction>>([&]() -> vm::Result<vm::HandlerAction> {
      py::Locked lock;
      const std::string op_name(m.resolve(op));
      Ref name = py::str(op_name);
      if (!name) return callback_error(*pending);
      Args argv;
      if (!argv.convert(m, args, *options)) return callback_error(*pending);
      Ref list = argv.into_list();
      if (!list) return callback_error(*pending);
      Ref reply;
      {
        vm::HostWork host;
        PyObject* argv[] = {name.get(), list.get()};
        reply = py::owned([&] { return PyObject_Vectorcall(callable.get(), argv, 2, nullptr); });
      }
      if (!reply) return callback_error(*pending);
      if (limits::deadline_passed()) return limits::time_limit_error();
      // Item 0 is read as a str and item 1 converted; only then is the kind compared.
      Ref kind_obj = item(reply.get(), 0);
      if (!kind_obj) return reply_error(*pending, effect, op_name, kind_of(reply.get()));
      std::string_view kind;
      if (!PyUnicode_Check(kind_obj.get()) || !py::text_of(kind_obj.get(), kind))
        return reply_error(*pending, effect, op_name, "a first item of type " + std::string(Py_TYPE(kind_obj.get())->tp_name));
      Ref value_obj = item(reply.get(), 1);
      if (!value_obj) return reply_error(*pending, effect, op_name, kind_of(reply.get()));
      auto v = convert::py_to_vm(value_obj.get(), m, *options);
      if (!v) return callback_error(*pending);
      if (kind == "resume") return vm::HandlerAction::resume(*v);
      if (kind == "abort") return vm::HandlerAction::abort(*v);
      return reply_error(*pending, effect, op_name, "the kind '" + std::string(kind) + "'");
    });
    if (!done) return no_stack_room();
    return std::move(*done);
  });
}

// ---- output and input ---------------------------------------------------------------------------

vm::Status PythonOutput::write(vm::NativeContext& m, std::string_view text) {
  auto done = py::with_stack_room<vm::Status>([&]() -> vm::Status {
    py::Locked lock;
    Ref piece = py::str(text);
    if (!piece) return callback_error(*pending_);
    Ref result;
    {
      vm::HostWork host;
      result = py::owned([&] { return PyObject_CallOneArg(callable_.get(), piece.get()); });
    }
    if (!result) return callback_error(*pending_);
    if (limits::deadline_passed()) return limits::time_limit_error();
    return {};
  });
  if (!done) return no_stack_room();
  return std::move(*done);
}

vm::Result<std::optional<std::string>> PythonInput::read_line(vm::NativeContext& m) {
  using Line = vm::Result<std::optional<std::string>>;
  auto done = py::with_stack_room<Line>([&]() -> Line {
    py::Locked lock;
    Ref line;
    {
      vm::HostWork host;
      line = py::owned([&] { return PyObject_CallNoArgs(callable_.get()); });
    }
    if (!line) return callback_error(*pending_);
    if (limits::deadline_passed()) return limits::time_limit_error();
    if (line.get() == Py_None) return std::optional<std::string>();
    std::string_view text;
    if (!py::text_of(line.get(), text)) return callback_error(*pending_);
    return std::optional<std::string>(std::string(text));
  });
  if (!done) return no_stack_room();
  return std::move(*done);
}

}  // namespace varneth::embed::callbacks
