// Functions and closures (fn, defn), and loop/recur.
//
// Every clause of a function is a prototype of its own, every `:when` guard another. The captures
// of all clauses and guards are merged into one list so that one closure value serves them all;
// the enclosing function then loads each captured value and makes the closure.
#include <algorithm>

#include "compiler/compiler.h"
#include "vm/vm.h"

namespace varneth::vm {

namespace {

// The parts of a parameter vector: the items before `&` are fixed, the one item after it is the
// rest parameter, and the expression after `:when` is the guard. For example, [a b & r :when (pos?
// a)] gives fixed {a, b}, rest r and guard (pos? a).
struct ParsedParams {
  std::vector<Value> fixed;
  std::optional<Value> rest;
  std::optional<Value> guard;
};

// The slots of a vector pattern whose items are all distinct names, in order; empty for any other
// pattern (one with `&`, `:as`, `_` or a pattern inside).
std::vector<uint8_t> item_slots(const CompiledPattern& p) {
  const auto* seq = std::get_if<pattern::Sequential>(&p.node);
  if (!seq || seq->rest || seq->as_slot) return {};
  std::vector<uint8_t> slots;
  for (const CompiledPattern& item : seq->required) {
    const auto* b = std::get_if<pattern::Bind>(&item.node);
    // A repeated slot also makes the result empty, so the slots the caller gets are always
    // pairwise distinct.
    if (!b || std::find(slots.begin(), slots.end(), b->slot) != slots.end()) return {};
    slots.push_back(b->slot);
  }
  return slots;
}

// The first `:when` ends the parameter list, and only the item right after it becomes the guard.
// The items before it are then split at `&`; a `&` with nothing after it fails, as does a second
// item after it.
CompileResult<ParsedParams> parse_params_with_guard(const varneth::PersistentVector& items) {
  ParsedParams out;
  size_t end = items.size();
  for (size_t i = 0; i < items.size(); ++i) {
    if (!is_plain_keyword(items[i], "when")) continue;
    // A `:when` that is the last item has no guard expression.
    if (i + 1 >= items.size()) return syntax_failure(":when requires an expression", items[i].meta_span());
    out.guard = items[i + 1];
    end = i;
    break;
  }
  bool ampersand = false;
  for (size_t i = 0; i < end; ++i) {
    if (is_plain_symbol(items[i], "&")) {
      ampersand = true;
    } else if (ampersand) {
      if (out.rest) return syntax_failure("multiple rest parameters", items[i].meta_span());
      out.rest = items[i];
    } else {
      out.fixed.push_back(items[i]);
    }
  }
  if (ampersand && !out.rest) return syntax_failure("missing rest parameter after &");
  return out;
}

// The position of each own capture in the merged list.
CompileResult<std::vector<uint8_t>> build_upvalue_map(const std::vector<UpvalueDesc>& own,
                                                      const std::vector<UpvalueDesc>& merged) {
  // Each own capture is found by a linear search of the merged list. For example, own [B, A]
  // against merged [A, B, C] gives the map [1, 0]. A position that would not fit in an upvalue
  // operand fails here, before any code is rewritten.
  std::vector<uint8_t> map;
  for (const UpvalueDesc& d : own) {
    size_t pos = 0;
    while (pos < merged.size() && !(merged[pos] == d)) ++pos;
    if (pos == merged.size()) return syntax_failure("missing upvalue in union map");
    if (pos >= kMaxUpvalues) return syntax_failure("too many upvalues");
    map.push_back(static_cast<uint8_t>(pos));
  }
  return map;
}

// Rewrites the A operand of every GetUpvalue and SetUpvalue word through the map; the mask places
// that operand in bits 8 to 15. For example, A = 0 with map[0] = 2 becomes A = 2. The descriptors
// are then replaced by the merged list, so every prototype of one closure expects the same layout
// of captured values.
CompileStatus remap_proto_upvalues(Prototype& p, const std::vector<uint8_t>& map,
                                   const std::vector<UpvalueDesc>& merged) {
  for (uint32_t& w : p.code) {
    uint8_t op = word_opcode(w);
    if (op != static_cast<uint8_t>(OpCode::GetUpvalue) && op != static_cast<uint8_t>(OpCode::SetUpvalue)) continue;
    uint8_t a = word_a(w);
    if (a >= map.size()) return syntax_failure("upvalue index out of range");
    w = (w & ~uint32_t{0xFF00}) | (uint32_t{map[a]} << 8);
  }
  p.upvalue_desc = merged;
  p.upvalues = static_cast<uint8_t>(merged.size());
  return {};
}

}  // namespace

// The body and the guard each captured on their own, so each gets its own map into the same merged
// list.
CompileStatus ClauseCompile::remap_upvalues(const std::vector<UpvalueDesc>& merged) {
  COMPILE_TRY(map, build_upvalue_map(upvalues, merged));
  COMPILE_CHECK(remap_proto_upvalues(proto, map, merged));
  if (guard_proto) {
    COMPILE_TRY(guard_map, build_upvalue_map(guard_upvalues, merged));
    COMPILE_CHECK(remap_proto_upvalues(*guard_proto, guard_map, merged));
  }
  return {};
}

// ---- fn ----

CompileStatus Compiler::compile_fn(const List& list, const std::optional<varneth::Span>&) {
  std::optional<varneth::Span> hspan = head_span(list);
  if (list.len() < 2) return syntax_failure("fn requires parameters", hspan);
  const Value& first = list[1].strip_meta();
  std::optional<InternId> name;
  size_t clauses_from = 1;
  // A leading symbol names the function, and then at least one more item must follow it.
  if (first.is(varneth::ValueKind::Symbol)) {
    name = intern(first.as_symbol().name());
    if (list.len() < 3) return syntax_failure("fn requires parameters", hspan);
    clauses_from = 2;
  }
  std::vector<Value> clause_forms;
  // If the first item after the optional name is a list, every remaining item is a clause.
  // Otherwise the rest of the form is wrapped as one clause, so (fn f [x] x) is compiled as (fn f
  // ([x] x)).
  if (list[clauses_from].strip_meta().is(varneth::ValueKind::List)) {
    for (size_t i = clauses_from; i < list.len(); ++i) clause_forms.push_back(list[i]);
  } else {
    clause_forms.push_back(Value::list(List(list.items().drop(clauses_from))));
  }
  std::vector<ClauseCompile> clauses;
  for (const Value& form : clause_forms) {
    auto [c, span] = form.split_meta();
    if (!c.is(varneth::ValueKind::List)) return syntax_failure("fn clause must be a list", span);
    if (c.as_list().is_empty()) return syntax_failure("fn clause is empty", span);
    COMPILE_TRY(clause, compile_fn_clause(c.as_list(), name));
    clauses.push_back(std::move(clause));
  }
  return emit_function(std::move(clauses), true);
}

CompileResult<ClauseCompile> Compiler::compile_fn_clause(const List& clause, std::optional<InternId> name) {
  auto [params, params_span] = clause[0].split_meta();
  if (!params.is(varneth::ValueKind::Vector))
    return syntax_failure("fn clause requires a parameter vector", params_span);
  COMPILE_TRY(parsed, parse_params_with_guard(params.as_vector()));
  if (parsed.fixed.size() > kMaxCallArgs)
    return syntax_failure("too many parameters (max 255)", params_span);

  ClauseCompile out;
  // The arity counts only the fixed parameters; a rest parameter is recorded by the variadic flag
  // alone.
  out.arity = static_cast<uint8_t>(parsed.fixed.size());
  out.is_variadic = parsed.rest.has_value();
  // This opens a builder for the clause's body; finish_function closes it, so every current_fn()
  // in between refers to this clause.
  push_function(name);
  current_fn().arity = out.arity;
  current_fn().is_variadic = out.is_variadic;
  begin_scope();
  PatternBindings bindings;
  LoopInfo target;
  target.start_ip = 0;
  // The rest parameter counts toward what a recur must pass, so a recur in a variadic clause gives
  // the rest as one value.
  target.param_count = static_cast<uint16_t>(parsed.fixed.size() + (parsed.rest ? 1 : 0));
  // A plain name records its slot for recur. Any other pattern marks the clause as destructuring,
  // which later forbids recur and keeps the clause out of the loop extents.
  auto add_param = [&](const Value& form) -> CompileStatus {
    // A `_` parameter arrives in a hidden local of its own, as a name would: a clause of names and
    // `_` is called without matching.
    if (is_plain_symbol(form.strip_meta(), "_")) {
      // The hidden name is numbered by the slots recorded so far.
      COMPILE_TRY(slot, declare_local(intern("__arg" + std::to_string(target.slots.size()) + "__")));
      target.slots.push_back(slot);
      out.patterns.push_back(CompiledPattern{CompiledPattern::Node{pattern::Bind{slot}}});
      return {};
    }
    COMPILE_TRY(pattern, compile_pattern(form, bindings));
    if (const auto* b = std::get_if<pattern::Bind>(&pattern.node)) {
      target.slots.push_back(b->slot);
    } else {
      target.destructuring = true;
    }
    out.patterns.push_back(std::move(pattern));
    return {};
  };
  for (const Value& p : parsed.fixed) COMPILE_CHECK(add_param(p));
  if (parsed.rest) COMPILE_CHECK(add_param(*parsed.rest));
  // This is recorded only for an unguarded clause with at least one fixed parameter. It is empty
  // unless the first parameter is a vector of distinct names.
  if (!parsed.guard && !parsed.fixed.empty()) current_fn().first_items = item_slots(out.patterns[0]);
  // Recur jumps here, to the start of the body, after the parameters have been declared.
  target.start_ip = static_cast<uint32_t>(current_fn().code.size());
  current_fn().loops.push_back(std::move(target));
  COMPILE_CHECK(compile_body(clause, 1));
  {
    FunctionBuilder& f = current_fn();
    const LoopInfo& params = f.loops.back();
    // Counts the leading fixed parameters whose slot equals their position, up to kMaxHeldParams,
    // and stops at the first mismatch. For example, [a b] in slots 0 and 1 gives 2.
    while (!params.destructuring && f.plain_params < std::min<size_t>(parsed.fixed.size(), kMaxHeldParams) &&
           params.slots[f.plain_params] == f.plain_params)
      ++f.plain_params;
    // This extent is inserted at the front, so it comes before the extents of loops in the body,
    // which were appended while the body compiled.
    if (!params.destructuring)
      f.loop_extents.insert(f.loop_extents.begin(),
                            LoopExtent{params.start_ip, static_cast<uint32_t>(f.code.size()), params.slots});
    f.loops.pop_back();
  }
  emit(OpCode::Return);
  out.upvalues = current_fn().upvalues;
  finish_function(out.proto);

  // The guard is a prototype of its own. Every name bound by the parameter patterns is declared
  // again as a local, in binding order, and what the guard captures is kept apart from what the
  // body captures.
  if (parsed.guard) {
    push_function(name);
    begin_scope();
    for (const auto& [bound, span] : bindings) COMPILE_CHECK(declare_local(bound));
    COMPILE_CHECK(compile_expr(*parsed.guard));
    emit(OpCode::Return);
    out.guard_upvalues = current_fn().upvalues;
    out.guard_proto = std::make_unique<Prototype>();
    finish_function(*out.guard_proto);
  }
  return out;
}

CompileStatus Compiler::emit_function(std::vector<ClauseCompile> clauses, bool allow_simple) {
  std::vector<UpvalueDesc> merged;
  // The merge drops duplicates and keeps first occurrences in order. For example, clauses
  // capturing [x, y] and [y, z] give [x, y, z].
  auto merge = [&](const std::vector<UpvalueDesc>& list) {
    for (const UpvalueDesc& d : list) {
      bool present = false;
      for (const UpvalueDesc& m : merged) present = present || m == d;
      if (!present) merged.push_back(d);
    }
  };
  for (const ClauseCompile& c : clauses) {
    merge(c.upvalues);
    merge(c.guard_upvalues);
  }
  for (ClauseCompile& c : clauses) COMPILE_CHECK(c.remap_upvalues(merged));

  // The counter predicts the prototype indices that the pushes below assign: body first, then the
  // guard, clause by clause. Both loops must walk the clauses in the same order.
  auto counter = static_cast<uint32_t>(prototypes_.size());
  auto clause_list = ClauseList::make();
  for (ClauseCompile& c : clauses) {
    ClauseInfo info;
    info.proto_idx = counter++;
    if (c.guard_proto) info.guard_proto_idx = counter++;
    info.arity = c.arity;
    info.is_variadic = c.is_variadic;
    info.patterns = c.patterns;
    clause_list->push_back(std::move(info));
  }
  const ClauseCompile& first = clauses.front();
  // A function is simple only if it has one clause, no guard, no rest parameter and a prototype
  // index that fits 16 bits. The loop below adds that every parameter is a plain binding in the
  // slot of its position.
  bool simple = allow_simple && clauses.size() == 1 && !first.guard_proto && !first.is_variadic &&
                clause_list->front().proto_idx <= UINT16_MAX;
  for (size_t i = 0; simple && i < first.patterns.size(); ++i) {
    const auto* b = std::get_if<pattern::Bind>(&first.patterns[i].node);
    simple = b && b->slot == i;
  }
  // This is read before the clause list is moved into the template below.
  uint32_t simple_proto = clause_list->front().proto_idx;
  // A clause of several is entered as the choice among them enters it, which shares the arguments:
  // none of its parameters keeps one held alone for its callers, nor takes one apart for a fold.
  if (clauses.size() > 1) {
    for (ClauseCompile& c : clauses) {
      c.proto.holds_first_alone = false;
      c.proto.takes_first_apart = false;
      c.proto.later_held = 0;
    }
  }
  for (ClauseCompile& c : clauses) {
    prototypes_.push_back(std::move(c.proto));
    if (c.guard_proto) prototypes_.push_back(std::move(*c.guard_proto));
  }
  std::optional<uint16_t> template_idx;
  if (!simple) {
    HeapKey key = insert_constant_object(HeapObject(ClosureTemplate{std::move(clause_list)}));
    COMPILE_TRY(k, add_constant(VMValue::heap_ref(key)));
    template_idx = k;
  }
  // Each captured value is loaded in merged order, from the enclosing function's local or from its
  // own upvalue, as the descriptor says. The count operand of the closure instruction is the
  // number loaded.
  for (const UpvalueDesc& d : merged)
    emit(d.kind == UpvalueDesc::Kind::Local ? OpCode::GetLocal : OpCode::GetUpvalue, d.index);
  if (simple) {
    emit_u16(OpCode::MakeClosure, static_cast<uint16_t>(simple_proto), static_cast<uint8_t>(merged.size()));
  } else {
    emit_u16(OpCode::MakeMultiClosure, *template_idx, static_cast<uint8_t>(merged.size()));
  }
  return {};
}

CompileStatus Compiler::compile_defn(const List& list, const std::optional<varneth::Span>&) {
  std::optional<varneth::Span> hspan = head_span(list);
  if (list.len() < 3) return syntax_failure("defn requires a name and parameter vector", hspan);
  auto [name_form, name_span] = list[1].split_meta();
  if (!name_form.is(varneth::ValueKind::Symbol))
    return fail(CompileError::syntax("defn name must be a symbol", name_span)
                    .with_hint(hint::UseInstead{"defn expects (defn name [params] body)"}));
  InternId name = intern(name_form.as_symbol().name());
  size_t rest_from = 2;
  const Value& second = list[2].strip_meta();
  // A string in third place is taken as the doc string and skipped.
  if (second.is(varneth::ValueKind::String)) {
    add_doc(name, second.as_string(), DefKind::Defn, hspan);
    rest_from = 3;
  }
  // The global slot is reserved before the function is compiled, so it exists while the body
  // compiles.
  reserve_global_slot(name);
  // The defn is rewritten as (fn name rest...), keeping the name with its metadata.
  std::vector<Value> fn_form{Value::symbol("fn"), list[1]};
  for (size_t i = rest_from; i < list.len(); ++i) fn_form.push_back(list[i]);
  COMPILE_CHECK(compile_fn(List(varneth::PersistentVector::from_range(fn_form.begin(), fn_form.end())), std::nullopt));
  // A copy of the closure stays on the stack besides the one handed to DefGlobal.
  emit(OpCode::Dup);
  COMPILE_TRY(k, add_constant(VMValue::symbol(name)));
  emit_u16(OpCode::DefGlobal, k);
  return {};
}

// ---- loop and recur ----

CompileStatus Compiler::compile_loop(const List& list, const std::optional<varneth::Span>&) {
  std::optional<varneth::Span> hspan = head_span(list);
  if (list.len() < 2) return syntax_failure("loop requires bindings vector", hspan);
  auto [bindings, bspan] = list[1].split_meta();
  if (!bindings.is(varneth::ValueKind::Vector)) return syntax_failure("loop bindings must be a vector", bspan);
  const varneth::PersistentVector& items = bindings.as_vector();
  if (items.size() % 2 != 0) return syntax_failure("loop bindings must have even count", bspan);

  LoopInfo target;
  target.local_count = static_cast<uint16_t>(current_fn().local_count);
  target.param_count = static_cast<uint16_t>(items.size() / 2);
  if (items.size() / 2 > kMaxLocals) return fail(CompileError::make(CompileErrorKind::TooManyLocals));
  // The init expressions are not in tail position, so a recur inside one fails.
  TailScope tail(*this, false);
  begin_scope();
  for (size_t i = 0; i < items.size(); i += 2) {
    // Each init is compiled before its own name is declared, so it sees the earlier bindings but
    // not itself. For example, (loop [i 0 j i] ...) sets j from i.
    COMPILE_CHECK(compile_expr(items[i + 1]));
    auto [name, nspan] = items[i].split_meta();
    if (!name.is(varneth::ValueKind::Symbol) || name.as_symbol().has_ns())
      return syntax_failure("only simple symbol patterns supported in loop bindings", nspan);
    COMPILE_TRY(slot, declare_local(intern(name.as_symbol().name())));
    emit(OpCode::SetLocal, slot);
    target.slots.push_back(slot);
  }
  // The target lies after the inits, so a recur re-enters the body without running them again.
  target.start_ip = static_cast<uint32_t>(current_fn().code.size());
  current_fn().loops.push_back(std::move(target));
  current_fn().in_tail_position = true;
  // On an error the whole form is abandoned (the builders of nested functions may still be
  // open), so the target is only popped on success.
  COMPILE_CHECK(compile_body(list, 2));
  FunctionBuilder& f = current_fn();
  const LoopInfo& done = f.loops.back();
  // Unlike a function clause, a loop's extent is appended, after any extents of loops nested in
  // its body.
  f.loop_extents.push_back(LoopExtent{done.start_ip, static_cast<uint32_t>(f.code.size()), done.slots});
  f.loops.pop_back();
  end_scope();
  return {};
}

CompileStatus Compiler::compile_recur(const List& list, const std::optional<varneth::Span>&) {
  std::optional<varneth::Span> hspan = head_span(list);
  FunctionBuilder& fb = current_fn();
  if (!fb.in_tail_position) return syntax_failure("recur must be in tail position", hspan);
  // A barrier pushed with no_recur hides every outer target.
  if (fb.loops.empty() || fb.loops.back().no_recur) return syntax_failure("recur outside of loop", hspan);
  size_t argc = list.len() - 1;
  // This is a copy, because compiling the arguments below may push onto the loop list and move its
  // elements.
  LoopInfo target = fb.loops.back();
  if (argc != target.param_count)
    return syntax_failure(
        "recur arity mismatch: expected " + std::to_string(target.param_count) + ", got " + std::to_string(argc), hspan);
  // The parameters of such a clause were taken apart when it was entered; there is no slot that
  // would hold a new argument, and matching again is not what a jump does.
  if (target.destructuring)
    return syntax_failure("recur in a function with destructuring parameters (use loop)", hspan);
  {
    TailScope tail(*this, false);
    // All arguments are evaluated, left to right and not in tail position, before any slot is
    // written. So (recur j i) swaps two values.
    for (size_t i = 1; i <= argc; ++i) COMPILE_CHECK(compile_expr(list[i]));
  }
  // The stores run from the last argument to the first, since the last value pushed is on top.
  // With two arguments, slots[1] is written first.
  for (size_t i = argc; i-- > 0;) emit(OpCode::SetLocal, static_cast<uint8_t>(target.slots[i]));
  COMPILE_CHECK(emit_backward_jump(target.start_ip));
  // This nil is never reached after the jump; it gives the recur form the one value an expression
  // is compiled to leave.
  return emit_constant(VMValue::nil());
}

}  // namespace varneth::vm
