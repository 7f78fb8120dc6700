// Expressions: compile_expr, special-form dispatch, calls (operators, natives by row, values) and
// the small special forms if, do, let, def, and, or.
#include <algorithm>
#include <array>

#include "compiler/compiler.h"
#include "vm/vm.h"

namespace varneth::vm {

namespace {

// Whether a form stands for itself in every scope: nil, a boolean, a number, a string, a keyword,
// or a non-empty vector, map or set of such forms (at most kMaxConstantNesting collections deep).
// Such a collection is one constant, as if quoted: it is immutable and never held alone, so every
// evaluation may share it.
constexpr size_t kMaxConstantNesting = 8;
// Empty collections are not constant, so [] and {} are built at run time. [1 [2 :a]] is constant,
// while [1 x] is not, because a symbol needs resolving. Depth starts at 0 and a collection at
// depth 8 is rejected, so at most eight nested collection levels fold into one constant.
bool is_constant_form(const Value& form, size_t depth = 0) {
  const Value& v = form.strip_meta();
  switch (v.kind()) {
    case varneth::ValueKind::Nil:
    case varneth::ValueKind::Bool:
    case varneth::ValueKind::Int:
    case varneth::ValueKind::Float:
    case varneth::ValueKind::Ratio:
    case varneth::ValueKind::String:
    case varneth::ValueKind::Keyword: return true;
    case varneth::ValueKind::Vector:
    case varneth::ValueKind::Map:
    case varneth::ValueKind::Set: {
      // The depth limit is checked before any element is scanned, so a deep collection is rejected
      // without walking it.
      if (depth >= kMaxConstantNesting) return false;
      auto constant = [&](const Value& item) { return is_constant_form(item, depth + 1); };
      if (v.is(varneth::ValueKind::Vector))
        return v.as_vector().size() > 0 && std::all_of(v.as_vector().begin(), v.as_vector().end(), constant);
      if (v.is(varneth::ValueKind::Set))
        return v.as_set().size() > 0 && std::all_of(v.as_set().begin(), v.as_set().end(), constant);
      // Both key and value of every entry must be constant, and the map must have at least one
      // entry.
      for (const auto& [key, value] : v.as_map())
        if (!constant(key) || !constant(value)) return false;
      return v.as_map().size() > 0;
    }
    default: return false;
  }
}

// Returns null for namespaced symbols; compile_call_with_span sends those to effect-operation
// calls before calling this.
const Symbol* as_plain_symbol(const Value& form) {
  const Value& v = form.strip_meta();
  if (!v.is(varneth::ValueKind::Symbol) || v.as_symbol().has_ns()) return nullptr;
  return &v.as_symbol();
}

// Operators that compile straight to opcodes when the argument count fits.
struct OperatorRow {
  std::string_view name;
  OpCode op;
  size_t min_args;
  // Bounds are inclusive. A call whose argument count falls outside every row, such as (+ 1) or (<
  // 1 2 3), matches nothing and is compiled as an ordinary call.
  size_t max_args;  // SIZE_MAX: a left fold over any further arguments
  // Whether the source span is recorded before each emitted opcode, so that a run-time error from
  // it points at the call.
  bool span_entry;
};
constexpr size_t kFold = SIZE_MAX;
// Rows are searched in order and the first match wins. "-" appears twice: one argument picks Neg,
// two or more pick Sub.
constexpr std::array<OperatorRow, 13> kOperators{{
    {"+", OpCode::Add, 2, kFold, true},
    {"-", OpCode::Neg, 1, 1, true},
    {"-", OpCode::Sub, 2, kFold, true},
    {"*", OpCode::Mul, 2, kFold, true},
    {"/", OpCode::Div, 2, kFold, true},
    {"rem", OpCode::Rem, 2, 2, true},
    {"=", OpCode::Eq, 2, 2, false},
    {"not=", OpCode::Ne, 2, 2, false},
    {"<", OpCode::Lt, 2, 2, true},
    {"<=", OpCode::Le, 2, 2, true},
    {">", OpCode::Gt, 2, 2, true},
    {">=", OpCode::Ge, 2, 2, true},
    {"not", OpCode::Not, 1, 1, false},
}};
// `mod` is not among them: the Rem opcode truncates, while `mod` is floored; (mod a b) always
// reaches the native.

const OperatorRow* find_operator(std::string_view name, size_t argc) {
  for (const auto& row : kOperators)
    if (row.name == name && argc >= row.min_args && argc <= row.max_args) return &row;
  return nullptr;
}

}  // namespace

// "invalid syntax: {text}" with a use-instead hint, out of line.
[[gnu::cold, gnu::noinline]] CompileFailure hinted_failure(const char* text, const std::optional<varneth::Span>& span,
                                                           const char* instead) {
  // Builds the error with a hint attached; kept out of line so the callers' normal path stays
  // small.
  return CompileFailure{
      std::make_unique<CompileError>(CompileError::syntax(text, span).with_hint(hint::UseInstead{instead}))};
}

// Returns the span from the first element's metadata, or nullopt when the list is empty or that
// element carries none.
std::optional<varneth::Span> Compiler::head_span(const List& list) {
  const Value* head = list.first();
  return head ? head->meta_span() : std::nullopt;
}

// ---- compile_expr ----

// Forms that hold no other forms; kept out of compile_expr so that the frames of the recursion
// over nested forms stay small.
[[gnu::noinline]] CompileStatus Compiler::compile_atom(const Value& v, const std::optional<varneth::Span>& span) {
  // Also receives the empty list, because compile_expr sends it here rather than to list
  // compilation; it becomes MakeList with 0 elements. Strings go through add_string_constant, and
  // a regex is stored as a heap object constant.
  switch (v.kind()) {
    case varneth::ValueKind::Nil: return emit_constant(VMValue::nil());
    case varneth::ValueKind::Bool: return emit_constant(VMValue::boolean(v.as_bool()));
    case varneth::ValueKind::Int: return emit_constant(VMValue::integer(v.as_int()));
    case varneth::ValueKind::Float: return emit_constant(VMValue::from_float(v.as_float()));
    case varneth::ValueKind::Ratio: return emit_constant(VMValue::ratio(v.as_ratio().numer, v.as_ratio().denom));
    case varneth::ValueKind::String: {
      COMPILE_TRY(k, add_string_constant(v.as_string()));
      emit_const(k);
      return {};
    }
    case varneth::ValueKind::Regex: {
      HeapKey key = insert_constant_object(HeapObject(RegexObj{v.as_regex()}));
      return emit_constant(VMValue::heap_ref(key));
    }
    case varneth::ValueKind::Keyword: return emit_constant(VMValue::keyword(intern(v.as_keyword().full_name())));
    case varneth::ValueKind::Symbol: return compile_symbol_with_span(v.as_symbol(), span);
    case varneth::ValueKind::List:  // the empty list
      emit_u16(OpCode::MakeList, 0);
      return {};
    default:
      return compile_failure(CompileErrorKind::UnsupportedExpression, std::string(v.type_name()), span);
  }
}

// The DepthGuard bounds recursion over nested forms before any work is done. Non-empty lists go to
// list compilation, vectors, maps and sets go to compile_collection, and everything else goes to
// compile_atom.
CompileStatus Compiler::compile_expr(const Value& form) {
  DepthGuard guard(depth_);
  const Value& v = form.strip_meta();
  if (guard.too_deep()) return nesting_failure(form.meta_span());
  switch (v.kind()) {
    case varneth::ValueKind::List:
      if (v.as_list().is_empty()) break;
      return compile_list_with_span(v.as_list(), form.meta_span());
    case varneth::ValueKind::Vector:
    case varneth::ValueKind::Map:
    case varneth::ValueKind::Set: return compile_collection(v, form.meta_span());
    default: break;
  }
  return compile_atom(v, form.meta_span());
}

// Elements are never in tail position. The size limit is checked before the constant test. A
// constant collection becomes one constant. Otherwise elements are compiled in iteration order,
// key then value for each map entry, and the Make opcode takes the entry count, so {:a x} compiles
// :a and x, then MakeMap 1.
CompileStatus Compiler::compile_collection(const Value& v, const std::optional<varneth::Span>& span) {
  TailScope tail(*this, false);
  size_t count = 0;
  OpCode op = OpCode::MakeVector;
  const char* too_large = "vector too large";
  if (v.is(varneth::ValueKind::Vector)) {
    count = v.as_vector().size();
  } else if (v.is(varneth::ValueKind::Map)) {
    count = v.as_map().size();
    op = OpCode::MakeMap;
    too_large = "map too large";
  } else {
    count = v.as_set().size();
    op = OpCode::MakeSet;
    too_large = "set too large";
  }
  if (count > kMaxLiteralElements) return syntax_failure(too_large, span);
  if (is_constant_form(v)) {
    COMPILE_TRY(c, value_to_constant(v));
    return emit_constant(c);
  }
  if (v.is(varneth::ValueKind::Vector)) {
    for (const Value& item : v.as_vector()) COMPILE_CHECK(compile_expr(item));
  } else if (v.is(varneth::ValueKind::Map)) {
    for (const auto& [key, value] : v.as_map()) {
      COMPILE_CHECK(compile_expr(key));
      COMPILE_CHECK(compile_expr(value));
    }
  } else {
    for (const Value& item : v.as_set()) COMPILE_CHECK(compile_expr(item));
  }
  emit_u16(op, static_cast<uint16_t>(count));
  return {};
}

// Locals and upvalues are read by index. A global uses a numbered slot when readable_global_slot
// offers one. Otherwise it is looked up by name, and only that path records the span.
CompileStatus Compiler::compile_symbol_with_span(const Symbol& sym, const std::optional<varneth::Span>& span) {
  InternId id = intern(sym.name());
  COMPILE_TRY(res, resolve_symbol(id));
  switch (res.kind) {
    case Resolution::Kind::Local: emit(OpCode::GetLocal, res.index); return {};
    case Resolution::Kind::Upvalue: emit(OpCode::GetUpvalue, res.index); return {};
    case Resolution::Kind::Global: break;
  }
  if (auto slot = readable_global_slot(id)) {
    emit_u16(OpCode::GetGlobalSlot, *slot);
    return {};
  }
  COMPILE_TRY(k, add_constant(VMValue::symbol(id)));
  record_span(span);
  emit_u16(OpCode::GetGlobal, k);
  return {};
}

// Unlike find_operator, this ignores argument count, so any spelling in the table counts as an
// operator name.
bool Compiler::names_operator(std::string_view name) {
  for (const auto& row : kOperators)
    if (row.name == name) return true;
  return false;
}

// ---- Lists ----

[[gnu::noinline]] const Compiler::SpecialForm* Compiler::find_special_form(std::string_view name) {
  // Never destroyed: compilers on threads the host left running may still look here while the
  // process exits.
  static const auto& table = *new std::unordered_map<std::string_view, SpecialForm>{
      {"if", &Compiler::compile_if},
      {"do", &Compiler::compile_do_form},
      {"let", &Compiler::compile_let},
      {"fn", &Compiler::compile_fn},
      {"def", &Compiler::compile_def},
      {"defn", &Compiler::compile_defn},
      {"defmacro", &Compiler::compile_defmacro},
      {"quote", &Compiler::compile_quote},
      {"syntax-quote", &Compiler::compile_syntax_quote},
      {"unquote", &Compiler::compile_unquote},
      {"unquote-splicing", &Compiler::compile_unquote_splicing},
      {"assert", &Compiler::compile_assert},
      {"loop", &Compiler::compile_loop},
      {"recur", &Compiler::compile_recur},
      {"and", &Compiler::compile_and},
      {"or", &Compiler::compile_or},
      {"with-handler", &Compiler::compile_with_handler},
      {"perform", &Compiler::compile_perform},
      {"effect", &Compiler::compile_effect},
      {"macroexpand-1", &Compiler::compile_macroexpand_1},
      {"macroexpand", &Compiler::compile_macroexpand},
      {"defdata", &Compiler::compile_defdata},
      {"match", &Compiler::compile_match},
  };
  // Lookup is by the bare name, so a namespaced head with a special-form name still selects that
  // form.
  auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

// A symbol head is tried as a special form, then as a macro, then as a call. Any other head, such
// as a list or keyword, goes straight to the call path. The EmptyList error covers callers other
// than compile_expr, which never passes an empty list.
CompileStatus Compiler::compile_list_with_span(const List& list, const std::optional<varneth::Span>& span) {
  const Value* head = list.first();
  if (!head) return compile_failure(CompileErrorKind::EmptyList, {}, span);
  const Value& h = head->strip_meta();
  if (h.is(varneth::ValueKind::Symbol)) {
    // Special forms match by name alone, whatever the namespace, and cannot be shadowed.
    if (const SpecialForm* form = find_special_form(h.as_symbol().name())) return (this->**form)(list, span);
    bool expanded = false;
    // compile_macro_call sets expanded when it has already emitted the code for this form;
    // otherwise the form falls through to a call.
    COMPILE_CHECK(compile_macro_call(list, expanded));
    if (expanded) return {};
  }
  return compile_call_with_span(list, span);
}

CompileStatus Compiler::compile_args(const List& list) {
  for (size_t i = 1; i < list.len(); ++i) COMPILE_CHECK(compile_expr(list[i]));
  return {};
}

// Emits nothing and sets handled to false when no row fits the argument count. (- a b c) compiles
// a, b, Sub, c, Sub, which gives (a-b)-c. (+ a b) uses the fold loop once: a, b, Add.
CompileStatus Compiler::compile_operator_call(std::string_view name, const List& list,
                                              const std::optional<varneth::Span>& span, bool& handled) {
  size_t argc = list.len() - 1;
  const OperatorRow* row = find_operator(name, argc);
  handled = row != nullptr;
  if (!row) return {};
  COMPILE_CHECK(compile_expr(list[1]));
  auto emit_op = [&] {
    if (row->span_entry) record_span(span);
    emit(row->op);
  };
  // argc == 1 covers the unary rows Neg and Not. max_args == 2 covers the fixed binary rows, which
  // take exactly two arguments.
  if (argc == 1 || row->max_args == 2) {
    if (argc == 2) COMPILE_CHECK(compile_expr(list[2]));
    emit_op();
    return {};
  }
  for (size_t i = 2; i <= argc; ++i) {
    COMPILE_CHECK(compile_expr(list[i]));
    emit_op();
  }
  return {};
}

// The order of checks is: a namespaced head becomes an effect operation; then the fixed operators;
// then inline candidates; then native rows. A native row is used only when the name resolves to a
// global, so a local or upvalue of the same name shadows the native. Everything else compiles its
// arguments, then the head, then Call.
CompileStatus Compiler::compile_call_with_span(const List& list, const std::optional<varneth::Span>& span) {
  TailScope tail(*this, false);
  const Value& head = list[0];
  size_t argc = list.len() - 1;
  const Value& h = head.strip_meta();
  if (h.is(varneth::ValueKind::Symbol) && h.as_symbol().has_ns()) return compile_effect_op_call(h.as_symbol(), list, span);
  if (const Symbol* sym = as_plain_symbol(head)) {
    bool handled = false;
    COMPILE_CHECK(compile_operator_call(sym->name(), list, span, handled));
    if (handled) return {};
    if (const std::optional<StdlibFn> fn = inline_candidate(sym->name(), list))
      return compile_inline_call(*fn, list, span, tail.saved());
    InternId id = intern(sym->name());
    if (auto row = native_row(id)) {
      COMPILE_TRY(res, resolve_symbol(id));
      if (res.kind == Resolution::Kind::Global) {
        if (argc > kMaxCallArgs) return syntax_failure("too many arguments (max 255)", span);
        return compile_native_call(list, *row, span);
      }
    }
  }
  if (argc > kMaxCallArgs) return syntax_failure("too many arguments (max 255)", span);
  COMPILE_CHECK(compile_args(list));
  COMPILE_CHECK(compile_expr(head));
  record_span(span);
  // argc fits the Call byte because it was checked against kMaxCallArgs above.
  emit(OpCode::Call, static_cast<uint8_t>(argc));
  return {};
}

// Kept out of compile_call_with_span, whose frame every nested call repeats.
[[gnu::noinline]] CompileStatus Compiler::compile_native_call(const List& list, uint16_t row,
                                                              const std::optional<varneth::Span>& span) {
  // The callee is not pushed; the row number names the native, and only the arguments sit on the
  // stack.
  for (size_t i = 1; i < list.len(); ++i) COMPILE_CHECK(compile_expr(list[i]));
  record_span(span);
  emit_u16(OpCode::CallNative, row, static_cast<uint8_t>(list.len() - 1));
  return {};
}

// ---- do, if ----

CompileStatus Compiler::compile_do(const std::vector<Value>& forms) {
  // With no forms the result is nil. Every result except the last is popped, and only the last
  // form inherits tail position. The saved flag is restored on failure as well as on success.
  if (forms.empty()) return emit_constant(VMValue::nil());
  bool saved = current_fn().in_tail_position;
  for (size_t i = 0; i < forms.size(); ++i) {
    bool last = i + 1 == forms.size();
    current_fn().in_tail_position = last && saved;
    CompileStatus st = compile_expr(forms[i]);
    if (!st.ok()) {
      current_fn().in_tail_position = saved;
      return st;
    }
    if (!last) emit(OpCode::Pop);
  }
  current_fn().in_tail_position = saved;
  return {};
}

// Copies the forms from index from to the end. Starting past the end gives an empty body, which
// compiles to nil.
CompileStatus Compiler::compile_body(const List& list, size_t from) {
  std::vector<Value> forms;
  for (size_t i = from; i < list.len(); ++i) forms.push_back(list[i]);
  return compile_do(forms);
}

CompileStatus Compiler::compile_do_form(const List& list, const std::optional<varneth::Span>&) {
  return compile_body(list, 1);
}

// `and` and `or` as a test are their parts tested one by one: no value of theirs is kept.
CompileStatus Compiler::compile_test(const Value& form, std::vector<size_t>& when_false) {
  // Appends to when_false the jumps that must go to the else branch, and leaves no value on the
  // stack. (and a b) tests a, then b, each with a false-jump. (or a b) compiles a, a JumpIfTrue to
  // just after b's test, then tests b, whose false-jump leaves the form.
  DepthGuard guard(depth_);
  if (guard.too_deep()) return nesting_failure(form.meta_span());
  const Value& v = form.strip_meta();
  const varneth::List* list = v.is(varneth::ValueKind::List) ? &v.as_list() : nullptr;
  // The head is taken only when the list has more than one element, so a bare (and) or (or) is
  // compiled as an ordinary expression and then tested.
  const Value* head = list && list->len() > 1 ? list->first() : nullptr;
  if (head && head->strip_meta().is(varneth::ValueKind::Symbol)) {
    const auto name = head->strip_meta().as_symbol().name();
    if (name == "and") {
      for (size_t i = 1; i < list->len(); ++i) COMPILE_CHECK(compile_test((*list)[i], when_false));
      return {};
    }
    if (name == "or") {
      std::vector<size_t> when_true;
      for (size_t i = 1; i + 1 < list->len(); ++i) {
        COMPILE_CHECK(compile_expr((*list)[i]));
        when_true.push_back(emit_jump(OpCode::JumpIfTrue));
      }
      COMPILE_CHECK(compile_test((*list)[list->len() - 1], when_false));
      for (const size_t pos : when_true) COMPILE_CHECK(patch_jump(pos));
      return {};
    }
  }
  COMPILE_CHECK(compile_expr(form));
  when_false.push_back(emit_jump(OpCode::JumpIfFalse));
  return {};
}

CompileStatus Compiler::compile_if(const List& list, const std::optional<varneth::Span>&) {
  if (list.len() < 2) return syntax_failure("if requires a test expression", head_span(list));
  bool saved = current_fn().in_tail_position;
  std::vector<size_t> to_else;
  {
    TailScope test(*this, false);
    COMPILE_CHECK(compile_test(list[1], to_else));
  }
  if (list.len() > 2) {
    COMPILE_CHECK(compile_expr(list[2]));
  } else {
    COMPILE_CHECK(emit_constant(VMValue::nil()));
  }
  size_t to_end = emit_jump(OpCode::Jump);
  // Every false-jump from the test lands here, at the start of the else branch.
  for (const size_t pos : to_else) COMPILE_CHECK(patch_jump(pos));
  current_fn().in_tail_position = saved;
  if (list.len() > 3) {
    COMPILE_CHECK(compile_expr(list[3]));
  } else {
    COMPILE_CHECK(emit_constant(VMValue::nil()));
  }
  COMPILE_CHECK(patch_jump(to_end));
  current_fn().in_tail_position = saved;
  return {};
}

// ---- let, def ----

CompileStatus Compiler::compile_let(const List& list, const std::optional<varneth::Span>&) {
  // The scope opens before the first binding, so each value can see the names bound before it.
  // Values are compiled out of tail position, and each left side goes through
  // compile_pattern_binding. The body restores the enclosing tail state.
  if (list.len() < 2) return syntax_failure("let requires bindings vector", head_span(list));
  auto [bindings, bindings_span] = list[1].split_meta();
  if (!bindings.is(varneth::ValueKind::Vector))
    return hinted_failure("let bindings must be a vector", bindings_span, "use [name value ...] form");
  const varneth::PersistentVector& items = bindings.as_vector();
  // An odd count, such as [a 1 b], leaves a name with no value.
  if (items.size() % 2 != 0) return syntax_failure("let bindings must have even count", bindings_span);
  bool saved = current_fn().in_tail_position;
  begin_scope();
  current_fn().in_tail_position = false;
  for (size_t i = 0; i < items.size(); i += 2) {
    CompileStatus st = compile_expr(items[i + 1]);
    if (st.ok()) st = compile_pattern_binding(items[i]);
    if (!st.ok()) {
      current_fn().in_tail_position = saved;
      return st;
    }
  }
  current_fn().in_tail_position = saved;
  COMPILE_CHECK(compile_body(list, 2));
  end_scope();
  return {};
}

// A string in third position is taken as a docstring only when a value follows it. (def x "s")
// binds x to "s", while (def x "s" 1) documents x and binds it to 1. The Dup keeps the value on
// the stack as the result of def, because DefGlobal consumes one copy.
CompileStatus Compiler::compile_def(const List& list, const std::optional<varneth::Span>&) {
  std::optional<varneth::Span> hspan = head_span(list);
  if (list.len() < 3) return syntax_failure("def requires a name and value", hspan);
  auto [name_form, name_span] = list[1].split_meta();
  if (!name_form.is(varneth::ValueKind::Symbol))
    return hinted_failure("def name must be a symbol", name_span, "def expects (def name value)");
  InternId name = intern(name_form.as_symbol().name());
  size_t value_at = 2;
  const Value& second = list[2].strip_meta();
  if (list.len() >= 4 && second.is(varneth::ValueKind::String)) {
    add_doc(name, second.as_string(), DefKind::Def, hspan);
    value_at = 3;
  }
  COMPILE_CHECK(compile_expr(list[value_at]));
  emit(OpCode::Dup);
  COMPILE_TRY(k, add_constant(VMValue::symbol(name)));
  emit_u16(OpCode::DefGlobal, k);
  reserve_global_slot(name);
  return {};
}

// ---- and, or ----

CompileStatus Compiler::compile_and_or(const List& list, bool is_and) {
  // With no arguments the result is true for and and nil for or. Each argument but the last is
  // duplicated; the copy is kept as the result when the jump is taken and popped when control
  // falls through. (and a b) yields a when a is falsey, and b otherwise.
  size_t argc = list.len() - 1;
  if (argc == 0) return emit_constant(is_and ? VMValue::boolean(true) : VMValue::nil());
  std::vector<size_t> jumps;
  for (size_t i = 1; i < argc; ++i) {
    COMPILE_CHECK(compile_expr(list[i]));
    emit(OpCode::Dup);
    jumps.push_back(emit_jump(is_and ? OpCode::JumpIfFalse : OpCode::JumpIfTrue));
    emit(OpCode::Pop);
  }
  COMPILE_CHECK(compile_expr(list[argc]));
  for (size_t pos : jumps) COMPILE_CHECK(patch_jump(pos));
  return {};
}

CompileStatus Compiler::compile_and(const List& list, const std::optional<varneth::Span>&) {
  return compile_and_or(list, true);
}

CompileStatus Compiler::compile_or(const List& list, const std::optional<varneth::Span>&) {
  return compile_and_or(list, false);
}

// ---- Quoting heads outside syntax-quote ----

CompileStatus Compiler::compile_unquote(const List& list, const std::optional<varneth::Span>&) {
  // A bare unquote reached through ordinary dispatch is always rejected.
  return syntax_failure("unquote outside of syntax-quote", head_span(list));
}

CompileStatus Compiler::compile_unquote_splicing(const List& list, const std::optional<varneth::Span>&) {
  return syntax_failure("unquote-splicing outside of syntax-quote", head_span(list));
}

}  // namespace varneth::vm
