// The runtime facade: the one object through which a host uses the language.
//
// A Runtime owns the machine and the macro table. Evaluating text reads all of it first (a reading
// error fails the whole text), then takes each top-level form through compile, merge and run; the
// first failing form stops the text, while the forms before it keep their effects.
//
//   vm::Runtime rt;                                  // bare: natives and built-in effects only
//   auto full = vm::Runtime::with_stdlib();          // with the stdlib loaded
//   auto r = rt.eval_str("(+ 1 2)");                 // Result<VMValue, EvalError>
//   if (!r.ok()) std::puts(r.error().to_string().c_str());
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "reader/error.h"
#include "platform/result.h"
#include "reader/form.h"
#include "compiler/compiler.h"
#include "vm/error.h"
#include "vm/native.h"
#include "vm/value.h"

namespace varneth::vm {

class VM;

// The failure of an evaluation: reading, compiling or running.
class EvalError {
 public:
  enum class Kind : uint8_t { Parse, Compile, Runtime };

  EvalError() = default;
  static EvalError parse(varneth::Error e) { return EvalError(std::move(e)); }
  static EvalError compile(CompileError e) { return EvalError(std::move(e)); }
  static EvalError runtime(RichVMError e) { return EvalError(std::move(e)); }

  Kind kind() const;
  // The payload of the matching kind, or null.
  const varneth::Error* parse_error() const { return std::get_if<varneth::Error>(&v_); }
  const CompileError* compile_error() const { return std::get_if<CompileError>(&v_); }
  const RichVMError* runtime_error() const { return std::get_if<RichVMError>(&v_); }

  // Parse: the reading error's text. Compile: "compile error: " and the compile error's text.
  // Runtime: the runtime error's text (no span, no stack trace).
  std::string to_string() const;

 private:
  template <class T>
  explicit EvalError(T e) : v_(std::move(e)) {}
  std::variant<std::monostate, varneth::Error, CompileError, RichVMError> v_;
};

template <class T>
using EvalResult = varneth::Result<T, EvalError>;
using EvalStatus = varneth::Status<EvalError>;

// The stdlib text, embedded at build time.
std::string_view stdlib_source();

class Runtime {
 public:
  // A runtime over a new machine with the standard native table and an empty macro table; no stdlib.
  Runtime();
  ~Runtime();
  Runtime(Runtime&&) noexcept;
  Runtime& operator=(Runtime&&) noexcept;

  // A new runtime with the stdlib loaded, or the stdlib's error.
  static EvalResult<Runtime> with_stdlib();
  // Evaluates the stdlib under "<stdlib>" and records the tag of its Reduced variant.
  EvalStatus load_stdlib();

  // The value of the text's last form (nil for a text without forms), read under "<eval>".
  EvalResult<VMValue> eval_str(std::string_view text);
  EvalResult<VMValue> eval_str_with_source(std::string_view text, InternId source_id);
  // Compiles, merges and runs one form.
  EvalResult<VMValue> eval_expr(const Value& form);

  // Binds a global (an existing one is overwritten in its slot).
  void define(std::string_view name, VMValue value);
  // Registers a host function and binds the name to it; a name registered again refers to the
  // newest function. Fails only when host-function numbers run out.
  EvalStatus define_fn(std::string_view name, DynamicNativeFunc fn);
  // Why calls of a global of this name would not reach it, or nothing: the name is a special
  // form's or a macro's, or calls of it compile to an operator or to a row of the native table.
  std::optional<std::string> unbindable_reason(std::string_view name);
  // The id of the effect bound to the global of that name.
  std::optional<EffectId> get_effect_id(std::string_view name) const;
  // Installs (or replaces) the host handler of the named effect; an unknown effect fails with the
  // type error "effect not found".
  EvalStatus register_native_handler_by_name(std::string_view name, NativeHandler handler);

  InternId intern(std::string_view text);
  // The source name of eval_str ("<eval>").
  InternId eval_source() const { return eval_source_; }
  VM& vm() { return *vm_; }
  const VM& vm() const { return *vm_; }
  const MacroTable& macros() const { return macros_; }

 private:
  std::unique_ptr<VM> vm_;
  MacroTable macros_;
  bool macro_roots_set_ = false;  // the machine's external roots hold every macro closure
  InternId eval_source_;          // the source name of eval_str, interned once
  // Buffers of reading kept between texts while their room is at most kSpareRoom items.
  static constexpr size_t kSpareRoom = 64;
  std::vector<Value> spare_forms_;
  std::vector<Value> spare_scratch_;
  // The same for compiling: the function stack's and the prototype list's.
  std::vector<FunctionBuilder> spare_functions_;
  std::vector<Prototype> spare_prototypes_;
};

}  // namespace varneth::vm
