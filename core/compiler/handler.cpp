// with-handler in its short form `(with-handler Eff handler body...)` and its clause form
// `(with-handler [Eff] body... :handle (op [params] body...) ...)`. The effect is named by the
// global that holds it; the machine looks it up when PushHandler runs.
#include <string>

#include "compiler/compiler.h"
#include "vm/vm.h"

namespace varneth::vm {

namespace {

constexpr const char* kNamedEffect =
    "with-handler requires a named effect; local effects from let bindings are not supported \u2014 use def instead";

bool is_handle_keyword(const Value& form) {
  const Value& v = form.strip_meta();
  return v.is(varneth::ValueKind::Keyword) && v.as_keyword().name() == "handle";
}

// The parts of the clause form: `(with-handler [Eff] body... :handle (op [params] body...) ...)`.
struct HandlerForm {
  InternId effect = 0;
  std::vector<Value> body;
  std::vector<const List*> clauses;
};

}  // namespace

CompileStatus Compiler::compile_with_handler(const List& list, const std::optional<varneth::Span>&) {
  if (list.len() < 3) return fail(CompileError::syntax("with-handler requires at least effect and body", head_span(list)));
  auto [first, first_span] = list[1].split_meta();

  // Installs the handler value on the stack around the body and removes it after.
  auto around_body = [&](InternId effect, const std::vector<Value>& body) -> CompileStatus {
    COMPILE_TRY(k, add_constant(VMValue::symbol(effect)));
    emit_u16(OpCode::PushHandler, k);
    {
      TailScope tail(*this, false);
      COMPILE_CHECK(compile_do(body));
    }
    emit(OpCode::PopHandler);
    return {};
  };

  if (!first.is(varneth::ValueKind::Vector)) {
    if (!first.is(varneth::ValueKind::Symbol)) return fail(CompileError::syntax(kNamedEffect, first_span));
    {
      TailScope tail(*this, false);
      COMPILE_CHECK(compile_expr(list[2]));
    }
    std::vector<Value> body;
    for (size_t i = 3; i < list.len(); ++i) body.push_back(list[i]);
    return around_body(intern(first.as_symbol().name()), body);
  }

  const varneth::PersistentVector& binding = first.as_vector();
  if (binding.size() != 1)
    return fail(CompileError::syntax("with-handler effect binding must contain exactly one expression", first_span));
  HandlerForm form;
  bool in_clauses = false;
  std::vector<Value> clause_forms;
  for (size_t i = 2; i < list.len(); ++i) {
    if (is_handle_keyword(list[i])) {
      in_clauses = true;
    } else if (in_clauses) {
      clause_forms.push_back(list[i]);
    } else {
      form.body.push_back(list[i]);
    }
  }
  if (clause_forms.empty())
    return fail(CompileError::syntax("with-handler requires at least one :handle clause", first_span));
  auto [eff, eff_span] = binding[0].split_meta();
  if (!eff.is(varneth::ValueKind::Symbol)) return fail(CompileError::syntax(kNamedEffect, eff_span));
  form.effect = intern(eff.as_symbol().name());
  for (const Value& c : clause_forms) {
    auto [clause, clause_span] = c.split_meta();
    if (!clause.is(varneth::ValueKind::List)) return fail(CompileError::syntax(":handle clause must be a list", clause_span));
    const List& parts = clause.as_list();
    if (parts.len() < 3)
      return fail(CompileError::syntax(":handle clause requires (op-name [params] body...)", clause_span));
    auto [op, op_span] = parts[0].split_meta();
    if (!op.is(varneth::ValueKind::Symbol))
      return fail(CompileError::syntax("handler operation name must be a symbol", op_span));
    auto [params, params_span] = parts[1].split_meta();
    if (!params.is(varneth::ValueKind::Vector)) return fail(CompileError::syntax("handler params must be a vector", params_span));
    form.clauses.push_back(&parts);
  }
  if (form.clauses.size() > kMaxLiteralElements) return fail(CompileError::syntax("map too large", first_span));

  // The dispatch map: operation name -> handler closure, in clause order.
  {
    TailScope tail(*this, false);
    for (const List* clause : form.clauses) {
      COMPILE_CHECK(emit_constant(VMValue::symbol(intern((*clause)[0].strip_meta().as_symbol().name()))));
      COMPILE_CHECK(compile_handler_clause(*clause));
    }
  }
  emit_u16(OpCode::MakeMap, static_cast<uint16_t>(form.clauses.size()));
  return around_body(form.effect, form.body);
}

// One `:handle` clause `(op [params] body...)` as a closure: the operation's arguments, then the
// continuation, in parameter order. A parameter that is not a plain name arrives in a hidden local
// "__arg{i}__" and is taken apart from there.
CompileStatus Compiler::compile_handler_clause(const List& clause) {
  auto [params_form, params_span] = clause[1].split_meta();
  const varneth::PersistentVector& params = params_form.as_vector();
  if (params.size() > kMaxCallArgs) return fail(CompileError::syntax("too many parameters (max 255)", params_span));
  ClauseCompile out;
  out.arity = static_cast<uint8_t>(params.size());
  push_function();
  current_fn().arity = out.arity;
  begin_scope();
  std::vector<std::pair<uint8_t, const Value*>> destructured;
  for (size_t i = 0; i < params.size(); ++i) {
    const Value& p = params[i].strip_meta();
    bool plain = p.is(varneth::ValueKind::Symbol) && !p.as_symbol().has_ns();
    InternId local = plain ? intern(p.as_symbol().name()) : intern("__arg" + std::to_string(i) + "__");
    COMPILE_TRY(slot, declare_local(local));
    out.patterns.push_back(CompiledPattern{CompiledPattern::Node{pattern::Bind{slot}}});
    if (!plain) destructured.emplace_back(slot, &params[i]);
  }
  for (const auto& [slot, target] : destructured) {
    emit(OpCode::GetLocal, slot);
    COMPILE_CHECK(compile_pattern_binding(*target));
  }
  COMPILE_CHECK(compile_body(clause, 2));
  emit(OpCode::Return);
  out.upvalues = current_fn().upvalues;
  out.proto = finish_function();
  std::vector<ClauseCompile> one;
  one.push_back(std::move(out));
  return emit_function(std::move(one), true);
}

}  // namespace varneth::vm
