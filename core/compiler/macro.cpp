// Macros: defmacro, expansion of macro calls by running the macro closure on the machine, and
// macroexpand / macroexpand-1.
//
// A macro body is compiled as a small unit of its own (its own constant heap and prototype list,
// swapped in while the body compiles) and loaded into the machine at once, the way the runtime
// loads a whole form: the macro can then run later in this same form. Its closure lives in the
// machine's heap; until the runtime makes the closures of its macro table collector roots, every
// collection that can run while this form compiles is given this compiler's macros as extra roots.
#include "compiler/compiler.h"
#include "vm/vm.h"

namespace varneth::vm {

namespace {

// The plain symbol heading a list form, if any.
const Symbol* plain_head(const Value& form) {
  const Value& v = form.strip_meta();
  if (!v.is(varneth::ValueKind::List) || v.as_list().is_empty()) return nullptr;
  const Value& h = v.as_list()[0].strip_meta();
  if (!h.is(varneth::ValueKind::Symbol) || h.as_symbol().has_ns()) return nullptr;
  return &h.as_symbol();
}

std::vector<Value> args_of(const List& list) {
  std::vector<Value> out;
  for (size_t i = 1; i < list.len(); ++i) out.push_back(list[i]);
  return out;
}

// Expansions that `macroexpand` performs before it gives up on a macro that never ends.
constexpr size_t kMaxExpansions = kMaxCompileDepth;

}  // namespace

CompileFailure Compiler::nesting_failure(const std::optional<varneth::Span>& span) const {
  if (expansions_ == 0) return syntax_failure("form nested too deeply", span);
  return compile_failure(CompileErrorKind::MacroExpansionError, "expansion nested too deeply", expansion_span_);
}

std::vector<HeapKey> Compiler::macro_roots() const {
  std::vector<HeapKey> roots = vm_->external_roots;
  for (const auto& [name, key] : macros_) roots.push_back(key);
  return roots;
}

// ---- defmacro ----

CompileStatus Compiler::declare_params(const std::vector<InternId>& required, std::optional<InternId> rest) {
  for (InternId p : required) COMPILE_CHECK(declare_local(p));
  if (rest) COMPILE_CHECK(declare_local(*rest));
  return {};
}

CompileStatus Compiler::compile_defmacro(const List& list, const std::optional<varneth::Span>&) {
  std::optional<varneth::Span> hspan = head_span(list);
  if (list.len() < 3) return fail(CompileError::syntax("defmacro requires a name and parameter vector", hspan));
  auto [name_form, name_span] = list[1].split_meta();
  if (!name_form.is(varneth::ValueKind::Symbol)) return fail(CompileError::syntax("defmacro name must be a symbol", name_span));
  InternId name = intern(name_form.as_symbol().name());

  size_t params_at = 2;
  if (const Value& second = list[2].strip_meta(); second.is(varneth::ValueKind::String)) {
    add_doc(name, second.as_string(), DefKind::Defmacro, hspan);
    params_at = 3;
  }
  if (params_at >= list.len()) return fail(CompileError::syntax("defmacro parameters must be a vector"));
  auto [params, params_span] = list[params_at].split_meta();
  if (!params.is(varneth::ValueKind::Vector))
    return fail(CompileError::syntax("defmacro parameters must be a vector", params_span));

  std::vector<InternId> required;
  std::optional<InternId> rest;
  bool amp = false;
  for (const Value& p : params.as_vector()) {
    auto [v, pspan] = p.split_meta();
    if (is_plain_symbol(v, "&")) {
      if (amp) return fail(CompileError::syntax("multiple & in parameters", pspan));
      amp = true;
    } else if (v.is(varneth::ValueKind::Symbol)) {
      InternId id = intern(v.as_symbol().name());
      if (!amp) {
        required.push_back(id);
      } else {
        if (rest) return fail(CompileError::syntax("only one rest parameter allowed", pspan));
        rest = id;
      }
    } else {
      return fail(CompileError::syntax("defmacro parameter must be a symbol", pspan));
    }
  }
  if (amp && !rest) return fail(CompileError::syntax("missing rest parameter after &", params_span));
  if (required.size() > kMaxCallArgs) return fail(CompileError::syntax("too many parameters (max 255)", params_span));

  // The body goes into a unit of its own: its constants and nested functions must be in the
  // machine before the macro first runs.
  Heap outer_heap = std::exchange(heap_, Heap{});
  std::vector<Prototype> outer_protos = std::exchange(prototypes_, {});
  auto restore = [&] {
    heap_ = std::move(outer_heap);
    prototypes_ = std::move(outer_protos);
  };
  push_function(name);
  current_fn().arity = static_cast<uint8_t>(required.size());
  current_fn().is_variadic = rest.has_value();
  begin_scope();
  CompileStatus st = declare_params(required, rest);
  if (st.ok()) st = compile_body(list, params_at + 1);
  if (!st.ok()) {
    restore();
    return st;
  }
  emit(OpCode::Return);
  Prototype proto = finish_function();
  const auto upvalue_count = proto.upvalue_desc.size();
  const uint16_t arity = proto.arity;
  const bool variadic = proto.is_variadic;
  CompilationUnit body;
  prototypes_.push_back(std::move(proto));
  body.prototypes = std::move(prototypes_);
  body.heap = std::move(heap_);
  restore();
  auto loaded = vm_->load_unit(std::move(body));
  if (!loaded.ok()) return fail(CompileError::syntax(loaded.error().display(), hspan));

  auto clauses = ClauseList::make();
  clauses->push_back(ClauseInfo{loaded.value(), arity, variadic, {}, std::nullopt});
  Closure closure{std::move(clauses), std::vector<VMValue>(upvalue_count, VMValue::nil())};
  if (vm_->heap.needs_gc()) vm_->collect_due(macro_roots());
  HeapKey key = vm_->heap.emplace_no_gc<Closure>(std::move(closure));
  // From here the closure holds the body's prototypes alive (while the macro is kept).
  vm_->unpin_unit(loaded.value());
  auto old = macros_.find(name);
  macro_undo_.emplace_back(name, old == macros_.end() ? std::nullopt : std::optional<HeapKey>(old->second));
  macros_[name] = key;
  return emit_constant(VMValue::nil());
}

MacroTable Compiler::take_macros(bool keep_new) {
  if (!keep_new)
    for (auto it = macro_undo_.rbegin(); it != macro_undo_.rend(); ++it) {
      if (it->second)
        macros_[it->first] = *it->second;
      else
        macros_.erase(it->first);
    }
  macro_undo_.clear();
  return std::move(macros_);
}

// ---- Expansion ----

CompileResult<Value> Compiler::expand_macro(InternId name, const std::vector<Value>& args,
                                            const std::optional<varneth::Span>& span) {
  auto it = macros_.find(name);
  if (it == macros_.end())
    return fail(CompileError::make(CompileErrorKind::UndefinedMacro, std::string(text_of(name))).with_span(span));
  const HeapKey closure = it->second;

  // No collection between the first converted argument and the call, where the arguments become
  // reachable from the value stack.
  std::vector<VMValue> values;
  values.reserve(args.size());
  vm_->heap.inhibit_gc();
  for (const Value& a : args) {
    auto v = value_to_vm_constant(vm_->interner, *vm_, a);
    if (!v.ok()) {
      vm_->heap.allow_gc();
      return fail(std::move(v).error());
    }
    values.push_back(v.value());
  }
  vm_->heap.allow_gc();

  // Macros defined earlier in this form are not roots yet; they must outlive this run.
  std::vector<HeapKey> saved_roots = vm_->external_roots;
  vm_->external_roots = macro_roots();
  auto result = vm_->apply(VMValue::heap_ref(closure), values);
  vm_->external_roots = std::move(saved_roots);
  if (!result.ok())
    return fail(CompileError::make(CompileErrorKind::MacroExpansionError, result.error().display()).with_span(span));

  auto form = vmvalue_to_value(result.value());
  if (!form.ok()) return fail(std::move(form).error().with_span(span));
  if (span) return Value::meta(std::move(form).value(), *span);
  return form;
}

CompileStatus Compiler::compile_macro_call(const List& list, bool& handled) {
  handled = false;
  if (macros_.empty()) return {};
  const Value& h = list[0].strip_meta();
  if (!h.is(varneth::ValueKind::Symbol) || h.as_symbol().has_ns()) return {};
  InternId name = intern(h.as_symbol().name());
  if (!macros_.count(name)) return {};
  handled = true;
  std::optional<varneth::Span> span = list[0].meta_span();
  COMPILE_TRY(expanded, expand_macro(name, args_of(list), span));
  // A macro whose expansion is again a macro call recurses here; the depth bound of compile_expr
  // ends a runaway one.
  if (expansions_++ == 0) expansion_span_ = span;
  CompileStatus st = compile_expr(expanded);
  --expansions_;
  return st;
}

// ---- macroexpand, macroexpand-1 ----

CompileStatus Compiler::compile_macroexpand_1(const List& list, const std::optional<varneth::Span>& span) {
  return compile_macroexpand_impl(list, span, false);
}

CompileStatus Compiler::compile_macroexpand(const List& list, const std::optional<varneth::Span>& span) {
  return compile_macroexpand_impl(list, span, true);
}

CompileStatus Compiler::compile_macroexpand_impl(const List& list, const std::optional<varneth::Span>& span,
                                                 bool recursive) {
  if (list.len() != 2) return fail(CompileError::syntax("macroexpand expects exactly 1 argument", span));
  // The argument is never evaluated: a quoted form and the form itself expand alike.
  Value form = list[1];
  if (const Value& arg = list[1].strip_meta(); arg.is(varneth::ValueKind::List) && arg.as_list().len() == 2) {
    const Value& h = arg.as_list()[0].strip_meta();
    if (h.is(varneth::ValueKind::Symbol) && h.as_symbol().name() == "quote") form = Value(arg.as_list()[1]);
  }
  for (size_t n = 0;; ++n) {
    const Symbol* head = plain_head(form);
    if (!head) break;
    InternId name = intern(head->name());
    if (!macros_.count(name)) break;
    if (n == kMaxExpansions)
      return compile_failure(CompileErrorKind::MacroExpansionError,
                             "expansion does not end after " + std::to_string(kMaxExpansions) + " steps", span);
    COMPILE_TRY(expanded, expand_macro(name, args_of(form.strip_meta().as_list()), span));
    form = std::move(expanded);
    if (!recursive) break;
  }
  COMPILE_TRY(v, value_to_constant(form));
  return emit_constant(v);
}

}  // namespace varneth::vm
