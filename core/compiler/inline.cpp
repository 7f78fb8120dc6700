// Calls of a few stdlib functions written out in line: (inc x), (dec x), (update m k f), and
// (min a b ...) and (max a b ...) of a few arguments.
//
// Such a call is compiled twice over: the function's body in line, run while the function's global
// still holds the closure the stdlib bound to it (IsBuiltin, VM::builtin_intact), and the plain
// call, run once the name was bound to something else. Both evaluate the arguments once, in order,
// before the global is read, as a call does; the body in line does the same words as the stdlib's
// body (errors have the same texts).
//
// `update` is written out as (assoc m k (f (get m k))), with m and k in slots: a local named by the
// form is read where it is, anything else goes into a hidden slot first. Where its value is the
// function's, a Return follows, as the stdlib's body ends (so an update of a map the frame holds
// alone is made in place); elsewhere its value goes on to what takes it. When f is a literal
// (fn [p] body...) of one plain parameter, its body runs in line with p bound to (get m k), so no
// closure is made; the plain call still makes one. A body that names `recur` or `defmacro` is not
// written out (a recur would have no target; a macro is defined once), nor is any literal of
// another shape.
//
// `min` and `max` are written out as the stdlib's clauses fold their arguments: the first is kept,
// and each next one replaces it unless (< kept next) (for `max`, (> kept next)) holds, so a tie
// keeps the later one; a value that is no number fails in the comparison as it would there.
#include "compiler/compiler.h"
#include "vm/vm.h"

namespace varneth::vm {

namespace {

// Arguments of a `min` or `max` call written out in line, at most.
constexpr size_t kMaxExtremeArgs = 8;

// The stdlib function a call's head names with that many arguments, or none.
std::optional<StdlibFn> inline_stdlib_fn(std::string_view name, size_t argc) {
  if (name == "update" && argc == 3) return StdlibFn::Update;
  if (name == "inc" && argc == 1) return StdlibFn::Inc;
  if (name == "dec" && argc == 1) return StdlibFn::Dec;
  if (argc >= 2 && argc <= kMaxExtremeArgs) {
    if (name == "min") return StdlibFn::Min;
    if (name == "max") return StdlibFn::Max;
  }
  return std::nullopt;
}

// Whether the form holds the symbol `recur` or `defmacro` anywhere (true also past a nesting
// bound: the caller then keeps the closure).
bool names_recur_or_defmacro(const Value& form, size_t depth = 0) {
  if (depth > 64) return true;
  const Value& v = form.strip_meta();
  switch (v.kind()) {
    case varneth::ValueKind::Symbol: return v.as_symbol().name() == "recur" || v.as_symbol().name() == "defmacro";
    case varneth::ValueKind::List:
      for (const Value& item : v.as_list().items())
        if (names_recur_or_defmacro(item, depth + 1)) return true;
      return false;
    case varneth::ValueKind::Vector:
      for (const Value& item : v.as_vector())
        if (names_recur_or_defmacro(item, depth + 1)) return true;
      return false;
    case varneth::ValueKind::Set:
      for (const Value& item : v.as_set())
        if (names_recur_or_defmacro(item, depth + 1)) return true;
      return false;
    case varneth::ValueKind::Map:
      for (const auto& [key, value] : v.as_map())
        if (names_recur_or_defmacro(key, depth + 1) || names_recur_or_defmacro(value, depth + 1)) return true;
      return false;
    default: return false;
  }
}

// The locals a function may still take before calls stop being written out in line (the body in
// line takes its locals from the caller's function).
constexpr uint32_t kInlineLocalsRoom = 128;

}  // namespace

// A literal (fn [p] body...) whose body may run in line: the list, else null.
const List* Compiler::inline_fn_literal(const Value& form) const {
  const Value& v = form.strip_meta();
  if (!v.is(varneth::ValueKind::List) || v.as_list().len() < 2) return nullptr;
  const List& fn = v.as_list();
  if (!is_plain_symbol(fn[0], "fn")) return nullptr;
  const Value& params = fn[1].strip_meta();
  if (!params.is(varneth::ValueKind::Vector) || params.as_vector().size() != 1) return nullptr;
  const Value& p = params.as_vector()[0].strip_meta();
  if (!p.is(varneth::ValueKind::Symbol) || p.as_symbol().has_ns() || p.as_symbol().name() == "_" ||
      p.as_symbol().name() == "&")
    return nullptr;
  for (size_t i = 2; i < fn.len(); ++i)
    if (names_recur_or_defmacro(fn[i])) return nullptr;
  return &fn;
}

// The slot of an operand: a local the form names, else a hidden slot the operand's value goes into.
CompileResult<uint8_t> Compiler::operand_slot(const Value& form, std::string_view hidden) {
  const Value& v = form.strip_meta();
  if (v.is(varneth::ValueKind::Symbol) && !v.as_symbol().has_ns()) {
    const InternId id = intern(v.as_symbol().name());
    if (is_local(id)) {
      COMPILE_TRY(res, resolve_symbol(id));
      if (res.kind == Resolution::Kind::Local) return res.index;
    }
  }
  COMPILE_CHECK(compile_expr(form));
  COMPILE_TRY(slot, declare_local(intern(hidden)));
  emit(OpCode::SetLocal, slot);
  return slot;
}

std::optional<StdlibFn> Compiler::inline_candidate(std::string_view name, const List& list) {
  const std::optional<StdlibFn> fn = inline_stdlib_fn(name, list.len() - 1);
  if (!fn || !vm_->builtin_intact(static_cast<uint8_t>(*fn)) ||
      current_fn().local_count > kInlineLocalsRoom)
    return std::nullopt;
  const InternId id = intern(name);
  if (is_local(id) || !readable_global_slot(id)) return std::nullopt;
  auto res = resolve_symbol(id);
  if (!res.ok() || res.value().kind != Resolution::Kind::Global) return std::nullopt;
  return fn;
}

CompileStatus Compiler::compile_inline_call(StdlibFn fn, const List& list, const std::optional<varneth::Span>& span,
                                            bool in_tail) {
  if (fn == StdlibFn::Update) return compile_inline_update(list, span, in_tail);
  if (fn == StdlibFn::Min || fn == StdlibFn::Max) return compile_inline_extreme(fn, list, span);
  // (+ x 1) or (- x 1), else the call.
  COMPILE_CHECK(compile_expr(list[1]));
  emit(OpCode::IsBuiltin, static_cast<uint8_t>(fn));
  const size_t to_call = emit_jump(OpCode::JumpIfFalse);
  COMPILE_CHECK(emit_constant(VMValue::integer(1)));
  record_span(span);
  emit(fn == StdlibFn::Inc ? OpCode::Add : OpCode::Sub);
  const size_t to_end = emit_jump(OpCode::Jump);
  COMPILE_CHECK(patch_jump(to_call));
  emit_u16(OpCode::GetGlobalSlot, *readable_global_slot(intern(list[0].strip_meta().as_symbol().name())));
  record_span(span);
  emit(OpCode::Call, 1);
  return patch_jump(to_end);
}

CompileStatus Compiler::compile_inline_update(const List& list, const std::optional<varneth::Span>& span,
                                              bool in_tail) {
  const uint16_t slot = *readable_global_slot(intern("update"));
  begin_scope();
  COMPILE_TRY(m, operand_slot(list[1], " update map"));
  COMPILE_TRY(k, operand_slot(list[2], " update key"));
  const List* literal = inline_fn_literal(list[3]);
  uint8_t f = 0;
  if (!literal) {
    COMPILE_CHECK(compile_expr(list[3]));
    COMPILE_TRY(f_slot, declare_local(intern(" update fn")));
    emit(OpCode::SetLocal, f_slot);
    f = f_slot;
  }
  emit(OpCode::IsBuiltin, static_cast<uint8_t>(StdlibFn::Update));
  const size_t to_call = emit_jump(OpCode::JumpIfFalse);
  // (assoc m k (f (get m k)))
  emit(OpCode::GetLocal, m);
  emit(OpCode::GetLocal, k);
  emit(OpCode::GetLocal, m);
  emit(OpCode::GetLocal, k);
  record_span(span);
  emit_u16(OpCode::CallNative, native_row::kGet, 2);
  if (literal) {
    begin_scope();
    COMPILE_CHECK(bind_name((*literal)[1].strip_meta().as_vector()[0].strip_meta().as_symbol().name()));
    LoopInfo barrier;
    barrier.no_recur = true;
    current_fn().loops.push_back(std::move(barrier));
    CompileStatus body = compile_body(*literal, 2);
    current_fn().loops.pop_back();
    COMPILE_CHECK(std::move(body));
    end_scope();
  } else {
    emit(OpCode::GetLocal, f);
    record_span(span);
    emit(OpCode::Call, 1);
  }
  record_span(span);
  emit_u16(OpCode::CallNative, native_row::kAssoc, 3);
  std::optional<size_t> to_end;
  if (in_tail) emit(OpCode::Return);
  else to_end = emit_jump(OpCode::Jump);
  COMPILE_CHECK(patch_jump(to_call));
  // (update m k f)
  emit(OpCode::GetLocal, m);
  emit(OpCode::GetLocal, k);
  if (literal) {
    COMPILE_CHECK(compile_expr(list[3]));
  } else {
    emit(OpCode::GetLocal, f);
  }
  emit_u16(OpCode::GetGlobalSlot, slot);
  record_span(span);
  emit(OpCode::Call, 3);
  end_scope();
  return to_end ? patch_jump(*to_end) : CompileStatus{};
}

CompileStatus Compiler::compile_inline_extreme(StdlibFn fn, const List& list, const std::optional<varneth::Span>& span) {
  const size_t argc = list.len() - 1;
  begin_scope();
  uint8_t slots[kMaxExtremeArgs] = {};
  for (size_t i = 0; i < argc; ++i) {
    COMPILE_TRY(slot, operand_slot(list[i + 1], fn == StdlibFn::Min ? " min arg" : " max arg"));
    slots[i] = slot;
  }
  emit(OpCode::IsBuiltin, static_cast<uint8_t>(fn));
  const size_t to_call = emit_jump(OpCode::JumpIfFalse);
  // kept: [kept] Dup, next, compare; when it holds jump on with kept, else Pop and take next.
  emit(OpCode::GetLocal, slots[0]);
  for (size_t i = 1; i < argc; ++i) {
    emit(OpCode::Dup);
    emit(OpCode::GetLocal, slots[i]);
    record_span(span);
    emit(fn == StdlibFn::Min ? OpCode::Lt : OpCode::Gt);
    const size_t keep = emit_jump(OpCode::JumpIfTrue);
    emit(OpCode::Pop);
    emit(OpCode::GetLocal, slots[i]);
    COMPILE_CHECK(patch_jump(keep));
  }
  const size_t to_end = emit_jump(OpCode::Jump);
  COMPILE_CHECK(patch_jump(to_call));
  for (size_t i = 0; i < argc; ++i) emit(OpCode::GetLocal, slots[i]);
  emit_u16(OpCode::GetGlobalSlot, *readable_global_slot(intern(fn == StdlibFn::Min ? "min" : "max")));
  record_span(span);
  emit(OpCode::Call, static_cast<uint8_t>(argc));
  end_scope();
  return patch_jump(to_end);
}

}  // namespace varneth::vm
