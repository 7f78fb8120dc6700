// The runtime facade and the evaluation pipeline: read, compile, merge, run.
#include "runtime/runtime.h"

#include "reader/reader.h"
#include "natives/natives.h"
#include "natives/stdout_writer.h"
#include "vm/vm.h"

namespace varneth::vm {

// ---- EvalError ----

EvalError::Kind EvalError::kind() const {
  if (std::holds_alternative<varneth::Error>(v_)) return Kind::Parse;
  if (std::holds_alternative<CompileError>(v_)) return Kind::Compile;
  return Kind::Runtime;
}

std::string EvalError::to_string() const {
  if (const auto* e = parse_error()) return e->to_string();
  if (const auto* e = compile_error()) return "compile error: " + e->to_string();
  if (const auto* e = runtime_error()) return e->display();
  return {};
}

// ---- Runtime ----

Runtime::Runtime()
    : vm_(std::make_unique<VM>(natives::standard_native_table())), eval_source_(vm_->interner.intern("<eval>")) {}
// Text the printing natives still hold in the shared output buffer goes out with the engine.
Runtime::~Runtime() { natives::stdout_flush(); }
Runtime::Runtime(Runtime&&) noexcept = default;
Runtime& Runtime::operator=(Runtime&&) noexcept = default;

EvalResult<Runtime> Runtime::with_stdlib() {
  Runtime rt;
  EvalStatus st = rt.load_stdlib();
  if (!st.ok()) return fail(std::move(st).error());
  return rt;
}

EvalStatus Runtime::load_stdlib() {
  auto r = eval_str_with_source(stdlib_source(), intern("<stdlib>"));
  if (!r.ok()) return fail(std::move(r).error());
  if (auto id = vm_->interner.lookup("ReduceSignal")) {
    if (auto it = vm_->type_registry.name_to_id.find(*id); it != vm_->type_registry.name_to_id.end())
      vm_->reduced_tag = uint32_t{it->second} << 8;
  }
  vm_->record_stdlib_fns();
  return {};
}

InternId Runtime::intern(std::string_view text) { return vm_->interner.intern(text); }

EvalResult<VMValue> Runtime::eval_str(std::string_view text) { return eval_str_with_source(text, eval_source_); }

EvalResult<VMValue> Runtime::eval_str_with_source(std::string_view text, InternId source_id) {
  // The form list and the reader's scratch keep their room from one text to the next; a text
  // evaluated while another's forms run finds them taken and gets its own.
  std::vector<Value> forms = std::move(spare_forms_);
  Reader reader(text, std::move(spare_scratch_));
  reader.with_source_id(source_id);
  auto read = reader.read_all_into(forms);
  if (std::vector<Value> scratch = reader.take_scratch(); scratch.capacity() <= kSpareRoom)
    spare_scratch_ = std::move(scratch);
  auto give_back = [&] {
    forms.clear();
    if (forms.capacity() <= kSpareRoom) spare_forms_ = std::move(forms);
  };
  if (!read.ok()) {
    give_back();
    return fail(EvalError::parse(std::move(read).error()));
  }
  VMValue last = VMValue::nil();
  for (const Value& form : forms) {
    auto r = eval_expr(form);
    if (!r.ok()) {
      give_back();
      return r;
    }
    last = r.value();
  }
  give_back();
  return last;
}

EvalResult<VMValue> Runtime::eval_expr(const Value& form) {
  // Every form is an allocation point: merging its unit counts as allocation, and forms that
  // allocate nothing as they run would otherwise never collect the constants of those before.
  vm_->maybe_collect();
  Compiler compiler = Compiler::with_vm(*vm_);
  compiler.set_macros(std::move(macros_));
  compiler.use_room(std::move(spare_functions_), std::move(spare_prototypes_));
  auto entry = compiler.compile(form);
  const bool defined = compiler.defined_macros();
  macros_ = compiler.take_macros(entry.ok());
  if (std::vector<FunctionBuilder> room = compiler.take_function_room(); room.capacity() <= kSpareRoom)
    spare_functions_ = std::move(room);
  if (!entry.ok()) return fail(EvalError::compile(std::move(entry).error()));
  // A form that compiled keeps the macros it defined, also when it then fails at run time.
  if (defined || !macro_roots_set_) {
    std::vector<HeapKey> roots;
    roots.reserve(macros_.size());
    for (const auto& [name, key] : macros_) roots.push_back(key);
    vm_->set_external_roots(std::move(roots));
    macro_roots_set_ = true;
  }
  CompilationUnit unit = std::move(compiler).finish();
  auto loaded = vm_->load_unit(std::move(unit));
  // The unit's prototypes have moved into the machine: the list keeps its room for the next form.
  unit.prototypes.clear();
  if (unit.prototypes.capacity() <= kSpareRoom) spare_prototypes_ = std::move(unit.prototypes);
  if (!loaded.ok()) return fail(EvalError::runtime(RichVMError{std::move(loaded).error(), std::nullopt, {}}));
  auto value = vm_->run(loaded.value());
  vm_->release_entry(loaded.value());
  vm_->release_freed_host_functions();
  if (!value.ok()) return fail(EvalError::runtime(std::move(value).error()));
  return value.value();
}

void Runtime::define(std::string_view name, VMValue value) { vm_->set_global(intern(name), value); }

EvalStatus Runtime::define_fn(std::string_view name, DynamicNativeFunc fn) {
  auto r = vm_->register_dynamic_native(name, std::move(fn));
  if (!r.ok()) return fail(EvalError::runtime(RichVMError{std::move(r).error(), std::nullopt, {}}));
  return {};
}

std::optional<std::string> Runtime::unbindable_reason(std::string_view name) {
  if (Compiler::names_special_form(name)) return std::string("it names a special form");
  if (macros_.contains(intern(name))) return std::string("it names a macro, which calls of it expand");
  if (Compiler::names_operator(name)) return std::string("calls of it compile to the operator");
  if (vm_->native_rows.contains(name)) return std::string("calls of it compile to the built-in native function");
  return std::nullopt;
}

std::optional<EffectId> Runtime::get_effect_id(std::string_view name) const { return vm_->get_effect_id(name); }

EvalStatus Runtime::register_native_handler_by_name(std::string_view name, NativeHandler handler) {
  auto id = get_effect_id(name);
  if (!id) return fail(EvalError::runtime(RichVMError{VMError::type_error("effect not found"), std::nullopt, {}}));
  vm_->register_native_handler(*id, std::move(handler));
  return {};
}

}  // namespace varneth::vm
