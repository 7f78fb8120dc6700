// Python callables as host functions and host effect handlers of an engine.
#include "embed/callbacks.h"

#include <optional>
#include <vector>

#include "embed/convert.h"
#include "vm/native_context.h"

namespace varneth::embed::callbacks {

using error::Error;
using py::Ref;
using vm::VMValue;

namespace {

// Takes the interpreter lock for the duration of a callback (the calling thread already holds it,
// so this only nests).
class Gil {
 public:
  Gil() : state_(PyGILState_Ensure()) {}
  ~Gil() { PyGILState_Release(state_); }

 private:
  PyGILState_STATE state_;
};

// The pending Python exception as the machine error of a failed callback.
vm::VMError callback_error(PendingInterrupt& pending) {
  py::Fetched exc = py::fetch_error();
  std::string text = py::error_text(exc);
  if (exc && !exc.is_exception()) {
    pending.keep(std::move(exc));
    return engine::host_error(Error::interrupt(std::move(text)));
  }
  return engine::host_error(Error::handler(std::move(text)));
}

// The converted arguments of one call, kept on the stack for the usual small counts.
class Args {
 public:
  // False with the Python exception set when an argument cannot be converted.
  bool convert(const vm::NativeContext& m, std::span<const VMValue> args) {
    if (args.size() > kInline) {
      heap_.resize(args.size());
      refs_ = heap_.data();
    }
    for (VMValue a : args) {
      Ref o = convert::vm_to_py(m, a);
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

vm::Status check_signals(void* ctx) {
  if (py::check_signals_with_room()) return {};
  py::Fetched exc = py::fetch_error();
  std::string text = py::error_text(exc);
  static_cast<PendingInterrupt*>(ctx)->keep(std::move(exc));
  return engine::host_error(Error::interrupt(std::move(text)));
}

vm::DynamicNativeFunc python_function(Ref callable, std::shared_ptr<PendingInterrupt> pending) {
  return vm::make_dynamic_native([callable = std::move(callable), pending = std::move(pending)](
                                     vm::NativeContext& m, std::span<const VMValue> args) -> vm::Result<VMValue> {
    auto done = py::with_stack_room<vm::Result<VMValue>>([&]() -> vm::Result<VMValue> {
      Gil gil;
      Args argv;
      if (!argv.convert(m, args)) return callback_error(*pending);
      m.begin_foreign_work();
      Ref result = py::owned([&] { return PyObject_Vectorcall(callable.get(), argv.data(), argv.size(), nullptr); });
      m.end_foreign_work();
      if (!result) return callback_error(*pending);
      auto v = convert::py_to_vm(result.get(), m);
      if (!v) return callback_error(*pending);
      return *v;
    });
    if (!done) return no_stack_room();
    return std::move(*done);
  });
}

vm::NativeHandler python_handler(Ref callable, std::shared_ptr<PendingInterrupt> pending) {
  return vm::make_native_handler([callable = std::move(callable), pending = std::move(pending)](
                                     vm::NativeContext& m, InternId op, std::vector<VMValue> args)
                                     -> vm::Result<vm::HandlerAction> {
    auto done = py::with_stack_room<vm::Result<vm::HandlerAction>>([&]() -> vm::Result<vm::HandlerAction> {
      Gil gil;
      Ref name = py::str(m.resolve(op));
      if (!name) return callback_error(*pending);
      Args argv;
      if (!argv.convert(m, args)) return callback_error(*pending);
      Ref list = argv.into_list();
      if (!list) return callback_error(*pending);
      m.begin_foreign_work();
      Ref reply =
          py::owned([&] { return PyObject_CallFunctionObjArgs(callable.get(), name.get(), list.get(), nullptr); });
      m.end_foreign_work();
      if (!reply) return callback_error(*pending);
      // Item 0 is read as a str and item 1 converted; only then is the kind compared.
      Ref kind_obj = item(reply.get(), 0);
      std::string_view kind;
      if (!kind_obj || !py::text_of(kind_obj.get(), kind)) return callback_error(*pending);
      Ref value_obj = item(reply.get(), 1);
      if (!value_obj) return callback_error(*pending);
      auto v = convert::py_to_vm(value_obj.get(), m);
      if (!v) return callback_error(*pending);
      if (kind == "resume") return vm::HandlerAction::resume(*v);
      if (kind == "abort") return vm::HandlerAction::abort(*v);
      return engine::host_error(Error::handler("expected 'resume' or 'abort', got '" + std::string(kind) + "'"));
    });
    if (!done) return no_stack_room();
    return std::move(*done);
  });
}

}  // namespace varneth::embed::callbacks
