// Binding targets of `let`: the value on top of the stack is stored into the target's locals.
#include "src/vm/compiler.h"

namespace varneth::vm {

CompileStatus Compiler::compile_pattern_binding(const Value& target) {
  auto [t, span] = target.split_meta();
  if (t.is(varneth::ValueKind::Symbol) && !t.as_symbol().has_ns()) {
    if (t.as_symbol().name() == "_") {
      emit(OpCode::Pop);
      return {};
    }
    COMPILE_TRY(slot, declare_local(intern(t.as_symbol().name())));
    emit(OpCode::SetLocal, slot);
    return {};
  }
  if (t.is(varneth::ValueKind::List) && !t.as_list().is_empty())
    return fail(CompileError::syntax("list patterns in let bindings are only supported for ADT variant destructuring", span));
  return fail(CompileError::syntax("only simple symbol patterns supported in let bindings", span));
}

}  // namespace varneth::vm
