// Effect definitions, perform, effect-operation calls (Eff/op ...) and assert.
#include "compiler/compiler.h"
#include "vm/vm.h"

namespace varneth::vm {

// Leaves an effect value on the stack. For each operation it pushes the name symbol, then the
// arity integer, packs all of them into one vector and calls the global __make_effect__ with that
// vector as its only argument. For (effect (get [k]) (put [k v])) the vector is [get 1 put 2].
CompileStatus Compiler::compile_effect(const List& list, const std::optional<varneth::Span>&) {
  size_t ops = list.len() - 1;
  // Each operation adds two vector elements, so the literal limit is checked against twice the
  // operation count before anything is emitted.
  if (2 * ops > kMaxLiteralElements) return syntax_failure("too many operations", head_span(list));
  for (size_t i = 1; i < list.len(); ++i) {
    auto [spec, span] = list[i].split_meta();
    if (!spec.is(varneth::ValueKind::List)) return syntax_failure("effect operation must be a list", span);
    const List& op = spec.as_list();
    if (op.is_empty()) return syntax_failure("empty operation definition", span);
    auto [name, name_span] = op[0].split_meta();
    if (!name.is(varneth::ValueKind::Symbol) || name.as_symbol().has_ns())
      return syntax_failure("operation name must be an unqualified symbol", name_span);
    size_t arity = 0;
    if (op.len() > 1) {
      auto [params, params_span] = op[1].split_meta();
      // If the second element is not a vector, the arity stays 0, as it does for an operation
      // written as a name alone, such as (tick).
      if (params.is(varneth::ValueKind::Vector)) arity = params.as_vector().size();
      if (arity > kMaxCallArgs) return syntax_failure("too many parameters (max 255)", params_span);
    }
    COMPILE_CHECK(emit_constant(VMValue::symbol(intern(name.as_symbol().name()))));
    COMPILE_CHECK(emit_constant(VMValue::integer(static_cast<int64_t>(arity))));
  }
  emit_u16(OpCode::MakeVector, static_cast<uint16_t>(2 * ops));
  // The argument vector is pushed before the function, the same order compile_call_with_span uses
  // for ordinary calls.
  COMPILE_TRY(k, add_constant(VMValue::symbol(intern("__make_effect__"))));
  emit_u16(OpCode::GetGlobal, k);
  emit(OpCode::Call, 1);
  return {};
}

// For (perform Eff a b) the arguments are compiled left to right. Then a single Perform carries
// the constant index of the Eff symbol and argc 2.
CompileStatus Compiler::compile_perform(const List& list, const std::optional<varneth::Span>&) {
  std::optional<varneth::Span> hspan = head_span(list);
  if (list.len() < 2) return syntax_failure("perform requires an effect", hspan);
  auto [eff, eff_span] = list[1].split_meta();
  if (!eff.is(varneth::ValueKind::Symbol)) return syntax_failure("perform effect must be a symbol", eff_span);
  InternId name = intern(eff.as_symbol().name());
  size_t argc = list.len() - 2;
  if (argc > kMaxCallArgs) return syntax_failure("too many arguments (max 255)");
  {
    // The arguments' values are not what the function returns.
    TailScope tail(*this, false);
    for (size_t i = 2; i < list.len(); ++i) COMPILE_CHECK(compile_expr(list[i]));
  }
  COMPILE_TRY(k, add_constant(VMValue::symbol(name)));
  // The span is recorded just before Perform, so a failure at run time points at this form.
  record_span(hspan);
  emit_u16(OpCode::Perform, k, static_cast<uint8_t>(argc));
  return {};
}

// Reached for any call whose head symbol has a namespace. (State/get k) compiles k, then emits
// PerformOp with the constant indexes of State and get and argc 1. head.ns() holds a value because
// the caller tests has_ns first.
CompileStatus Compiler::compile_effect_op_call(const Symbol& head, const List& list,
                                               const std::optional<varneth::Span>& span) {
  size_t argc = list.len() - 1;
  if (argc > kMaxCallArgs) return syntax_failure("too many arguments (max 255)");
  {
    TailScope tail(*this, false);
    COMPILE_CHECK(compile_args(list));
  }
  COMPILE_TRY(effect, add_constant(VMValue::symbol(intern(*head.ns()))));
  COMPILE_TRY(op, add_constant(VMValue::symbol(intern(head.name()))));
  // PerformOp gives each constant index a single byte, so an index above 255 fails with
  // TooManyConstants instead of being truncated.
  if (effect > UINT8_MAX || op > UINT8_MAX)
    return fail(CompileError::make(CompileErrorKind::TooManyConstants).with_span(span));
  record_span(span);
  emit(OpCode::PerformOp, static_cast<uint8_t>(effect), static_cast<uint8_t>(op), static_cast<uint8_t>(argc));
  return {};
}

// A truthy test jumps past the failure path, and the form yields nil. Otherwise the message (the
// default string or the compiled third form) is passed to the global assert-failed, and its result
// becomes the form's value.
CompileStatus Compiler::compile_assert(const List& list, const std::optional<varneth::Span>& form_span) {
  std::optional<varneth::Span> span = form_span ? form_span : head_span(list);
  if (list.len() < 2) return syntax_failure("assert requires an expression", span);
  // Neither the test nor the message is the value the function returns.
  TailScope tail(*this, false);
  COMPILE_CHECK(compile_expr(list[1]));
  size_t to_pass = emit_jump(OpCode::JumpIfTrue);
  if (list.len() == 2) {
    COMPILE_TRY(msg, add_string_constant("assertion failed"));
    emit_const(msg);
  } else {
    COMPILE_CHECK(compile_expr(list[2]));
  }
  COMPILE_TRY(k, add_constant(VMValue::symbol(intern("assert-failed"))));
  emit_u16(OpCode::GetGlobal, k);
  record_span(span);
  emit(OpCode::Call, 1);
  size_t to_end = emit_jump(OpCode::Jump);
  COMPILE_CHECK(patch_jump(to_pass));
  COMPILE_CHECK(emit_constant(VMValue::nil()));
  return patch_jump(to_end);
}

}  // namespace varneth::vm
