// Patterns of function parameters and match clauses, compiled into trees that the machine matches
// (vm/pattern.cpp); and `match`, whose clauses are Match words over the function's own slots.
#include "compiler/compiler.h"
#include "vm/vm.h"

namespace varneth::vm {

namespace {

CompiledPattern make(CompiledPattern::Node node) { return CompiledPattern{std::move(node)}; }

std::string not_a_constructor_hint(std::string_view name) {
  std::string n(name);
  return "`" + n + "` is not a known variant constructor — define it with (defdata Type (" + n + " [...]))";
}

}  // namespace

// Yields the constructor only for an unqualified symbol (metadata stripped) found in the
// variant-constructor table and not shadowed by a local; every other head gives nullopt, which
// callers report as a syntax error.
std::optional<std::pair<InternId, VariantCtor>> Compiler::constructor_of(const Value& head) {
  const Value& h = head.strip_meta();
  if (!h.is(varneth::ValueKind::Symbol) || h.as_symbol().has_ns()) return std::nullopt;
  InternId id = intern(h.as_symbol().name());
  auto it = variant_constructors().find(id);
  if (it == variant_constructors().end()) return std::nullopt;
  // Pushed before the shadowing checks below, once per call, so a constructor name seen twice in
  // one form is held twice.
  vm_->type_registry.held.push_back(it->second.type_id);  // until the form's code is loaded
  // Inside a match pattern only scopes from the clause's own scope inward are searched: a
  // let-bound `Some` outside the match does not stop `(Some v)` naming the constructor, but in a
  // parameter pattern any visible local does.
  if (match_pattern_scope_) {
    const std::vector<Scope>& scopes = current_fn().scopes;
    for (size_t i = *match_pattern_scope_; i < scopes.size(); ++i)
      for (const Local& local : scopes[i])
        if (local.name == id) return std::nullopt;
  } else if (is_local(id)) {
    return std::nullopt;
  }
  return std::pair{id, it->second};
}

CompileResult<uint8_t> Compiler::bind_pattern_name(InternId name, const std::optional<varneth::Span>& span,
                                                   PatternBindings& bindings, bool check_duplicate) {
  if (check_duplicate) {
    // Names are compared by intern id only, so with check_duplicate set, `[x x]` fails with
    // DuplicateParameter and its error points back at the first `x` when that one has a span.
    for (const auto& [bound, bound_span] : bindings) {
      if (bound != name) continue;
      CompileError e = CompileError::make(CompileErrorKind::DuplicateParameter, std::string(text_of(name))).with_span(span);
      if (bound_span) e = std::move(e).with_related(RelatedSpan{*bound_span, SpanRole::PreviousUse, "first defined here"});
      return fail(std::move(e));
    }
  }
  // The slot comes from the current function's local counter, so this fails with TooManyLocals
  // once kMaxLocals is reached; the name is recorded in bindings only after a slot is given.
  COMPILE_TRY(slot, declare_local_with_span(name, span));
  bindings.emplace_back(name, span);
  return slot;
}

// Scalars become Literal nodes holding a constant-pool index, `_` a Wildcard, other plain symbols
// a Bind to a fresh slot; vectors, maps and non-empty lists recurse, and empty lists and other
// kinds are invalid.
CompileResult<CompiledPattern> Compiler::compile_pattern(const Value& form, PatternBindings& bindings) {
  auto [v, span] = form.split_meta();
  // The pattern keeps only the index k of the value in the unit's constant pool, not the value
  // itself.
  auto literal = [&](VMValue value) -> CompileResult<CompiledPattern> {
    COMPILE_TRY(k, add_constant(value));
    return make(pattern::Literal{k});
  };
  switch (v.kind()) {
    case varneth::ValueKind::Nil: return literal(VMValue::nil());
    case varneth::ValueKind::Bool: return literal(VMValue::boolean(v.as_bool()));
    case varneth::ValueKind::Int: return literal(VMValue::integer(v.as_int()));
    case varneth::ValueKind::Float: return literal(VMValue::from_float(v.as_float()));
    case varneth::ValueKind::Ratio: return literal(VMValue::ratio(v.as_ratio().numer, v.as_ratio().denom));
    case varneth::ValueKind::String: {
      COMPILE_TRY(k, add_string_constant(v.as_string()));
      return make(pattern::Literal{k});
    }
    case varneth::ValueKind::Keyword: return literal(VMValue::keyword(intern(v.as_keyword().full_name())));
    case varneth::ValueKind::Symbol: {
      const Symbol& sym = v.as_symbol();
      // A namespace-qualified symbol never binds a name; it is matched as a symbol constant.
      if (sym.has_ns()) return literal(VMValue::symbol(intern(sym.name())));
      // The wildcard matches anything and takes no slot.
      if (sym.name() == "_") return make(pattern::Wildcard{});
      COMPILE_TRY(slot, bind_pattern_name(intern(sym.name()), span, bindings, true));
      return make(pattern::Bind{slot});
    }
    case varneth::ValueKind::Vector: return compile_sequential_pattern(v.as_vector(), bindings);
    case varneth::ValueKind::Map: return compile_associative_pattern(v.as_map(), bindings);
    case varneth::ValueKind::List:
      // An empty list drops through to the invalid-pattern error.
      if (!v.as_list().is_empty()) return compile_constructor_pattern(v.as_list(), span, bindings, false);
      [[fallthrough]];
    default: return syntax_failure("invalid pattern", span);
  }
}

// Differs from compile_pattern only at this level: a non-empty list is compiled with match rules,
// and so are its fields. Vectors and maps go to compile_pattern, so lists nested inside them
// follow the parameter-pattern rules again.
CompileResult<CompiledPattern> Compiler::compile_match_pattern(const Value& form, PatternBindings& bindings) {
  auto [v, span] = form.split_meta();
  if (is_plain_symbol(v, "_")) return make(pattern::Wildcard{});
  if (v.is(varneth::ValueKind::List) && !v.as_list().is_empty())
    return compile_constructor_pattern(v.as_list(), span, bindings, true);
  return compile_pattern(form, bindings);
}

CompileResult<CompiledPattern> Compiler::compile_constructor_pattern(const List& list,
                                                                     const std::optional<varneth::Span>& span,
                                                                     PatternBindings& bindings, bool in_match) {
  auto ctor = constructor_of(list[0]);
  if (!ctor) {
    const Value& head = list[0].strip_meta();
    // The message depends on context and the hint on whether the head is a symbol, so `(foo x)`
    // names `foo` while `(1 x)` gets the generic hint.
    const char* text = in_match ? "list patterns are only supported for variant constructors in match"
                                : "list patterns require a variant constructor";
    std::string hint_text;
    if (head.is(varneth::ValueKind::Symbol)) {
      hint_text = not_a_constructor_hint(head.as_symbol().name());
    } else {
      hint_text = in_match ? "match patterns like (Foo x) require Foo to be a variant constructor defined via defdata"
                           : "list patterns like (Foo x) require Foo to be a variant constructor defined via defdata";
    }
    return fail(CompileError::syntax(text, span).with_hint(hint::UseInstead{std::move(hint_text)}));
  }
  const auto& [name, info] = *ctor;
  // The head is not a field, so argc counts only the sub-patterns: `(Pair a)` for a two-field Pair
  // gives "variant Pair expects 2 fields, got 1".
  size_t argc = list.len() - 1;
  if (argc != info.field_count)
    return syntax_failure("variant " + std::string(text_of(name)) + " expects " +
                                         std::to_string(info.field_count) + " fields, got " + std::to_string(argc),
                                     span);
  // Field patterns are appended in source order, so the i-th one is matched against the variant's
  // i-th field.
  pattern::Variant out{info.type_id, info.variant_idx, {}};
  for (size_t i = 1; i < list.len(); ++i) {
    // Fields keep the context of their constructor, so nested constructors inside a match clause
    // also use the match scope rule.
    COMPILE_TRY(p, in_match ? compile_match_pattern(list[i], bindings) : compile_pattern(list[i], bindings));
    out.field_patterns.push_back(std::move(p));
  }
  return make(std::move(out));
}

// Items before `&` are positional required patterns, `&` takes exactly one pattern for the rest,
// and `:as name` binds the whole value and may appear anywhere, even after the rest. For example,
// `[a b & r :as all]` gives two required patterns, rest r and as_slot all.
CompileResult<CompiledPattern> Compiler::compile_sequential_pattern(const varneth::PersistentVector& items,
                                                                    PatternBindings& bindings) {
  pattern::Sequential out;
  bool has_rest = false;
  for (size_t i = 0; i < items.size(); ++i) {
    auto [item, span] = items[i].split_meta();
    if (is_plain_keyword(item, "as")) {
      // The span points at the item after `:as` when there is one, and is empty when `:as` ends
      // the vector.
      if (i + 1 >= items.size() || !items[i + 1].strip_meta().is(varneth::ValueKind::Symbol))
        return syntax_failure("expected symbol after :as",
                                         i + 1 < items.size() ? items[i + 1].meta_span() : std::nullopt);
      // Skips the name so the loop does not treat it as a positional pattern.
      ++i;
      InternId name = intern(items[i].strip_meta().as_symbol().name());
      COMPILE_TRY(slot, bind_pattern_name(name, items[i].meta_span(), bindings, false));
      out.as_slot = slot;
    } else if (is_plain_symbol(item, "&")) {
      if (has_rest) return syntax_failure("multiple & in pattern", span);
      if (i + 1 >= items.size()) return syntax_failure("expected pattern after &", span);
      ++i;
      // The rest may itself be any pattern, e.g. `[a & [b c]]` destructures the remaining items.
      COMPILE_TRY(rest, compile_pattern(items[i], bindings));
      out.rest = std::make_shared<const CompiledPattern>(std::move(rest));
      has_rest = true;
    } else {
      // `[a & r b]` is rejected here, while `[a & r :as all]` is accepted by the first branch.
      if (has_rest) return syntax_failure("only :as allowed after rest parameter", span);
      COMPILE_TRY(p, compile_pattern(items[i], bindings));
      out.required.push_back(std::move(p));
    }
  }
  return make(std::move(out));
}

// Each entry is either an `:or` default map, an `:as` name, a `:keys`/`:strs`/`:syms` name list,
// or a regular `{pattern lookup}` pair. The first pass only sorts entries, except that `:as` binds
// at once, so the name lists bind next, then regular pairs, and defaults last.
CompileResult<CompiledPattern> Compiler::compile_associative_pattern(const varneth::PersistentMap& map,
                                                                     PatternBindings& bindings) {
  pattern::Associative out;
  std::vector<std::string> keys, strs, syms;
  std::vector<std::pair<Value, Value>> regular;
  std::optional<varneth::PersistentMap> defaults;
  for (const auto& [key_form, value_form] : map) {
    const Value& key = key_form.strip_meta();
    auto [value, vspan] = value_form.split_meta();
    if (is_plain_keyword(key, "or")) {
      if (!value.is(varneth::ValueKind::Map)) return syntax_failure("expected map after :or", vspan);
      defaults = value.as_map();
    } else if (is_plain_keyword(key, "as")) {
      if (!value.is(varneth::ValueKind::Symbol)) return syntax_failure("expected symbol after :as", vspan);
      COMPILE_TRY(slot, bind_pattern_name(intern(value.as_symbol().name()), vspan, bindings, false));
      out.as_slot = slot;
    } else if (is_plain_keyword(key, "keys") || is_plain_keyword(key, "strs") || is_plain_keyword(key, "syms")) {
      // The names are kept as text; their lookup keys and slots are made after the loop.
      COMPILE_TRY(names, extract_symbol_names(value_form));
      std::string_view which = key.as_keyword().name();
      auto& list = which == "keys" ? keys : which == "strs" ? strs : syms;
      list.insert(list.end(), names.begin(), names.end());
    } else {
      // In a regular pair the map key is the pattern and the value is the lookup key, as in `{x
      // :x}`.
      regular.emplace_back(key_form, value_form);
    }
  }
  // Lookup keys by kind: a keyword, the canonical string, a symbol.
  auto key_constant = [&](char kind, std::string_view name) -> CompileResult<uint16_t> {
    // The string kind is interned into the unit heap so the lookup key is the canonical string.
    if (kind == 'k') return add_constant(VMValue::keyword(intern(name)));
    if (kind == 's') return add_constant(VMValue::heap_ref(heap_.intern_string(platform::SharedString(name))));
    return add_constant(VMValue::symbol(intern(name)));
  };
  // Each name gets a Bind with no span and no duplicate check: `{:keys [a b]}` yields entries `:a`
  // to a's slot and `:b` to b's slot.
  for (auto [kind, list] : {std::pair{'k', &keys}, std::pair{'s', &strs}, std::pair{'y', &syms}}) {
    for (const std::string& name : *list) {
      COMPILE_TRY(k, key_constant(kind, name));
      COMPILE_TRY(slot, bind_pattern_name(intern(name), std::nullopt, bindings, false));
      out.keys.push_back({k, make(pattern::Bind{slot})});
    }
  }
  for (const auto& [pattern_form, lookup] : regular) {
    // The lookup is converted as a key, so a string lookup such as `{x "x"}` uses the canonical
    // string.
    COMPILE_TRY(key, value_to_key_constant(lookup));
    COMPILE_TRY(k, add_constant(key));
    COMPILE_TRY(p, compile_pattern(pattern_form, bindings));
    out.keys.push_back({k, std::move(p)});
  }
  // A symbol default key reuses the constant of the first list (keys, strs, then syms) naming it,
  // so `{:keys [a] :or {a 1}}` pairs `:a` with the constant 1; any other key form is converted as
  // a key constant.
  if (defaults) {
    for (const auto& [dkey_form, dvalue_form] : *defaults) {
      const Value& dkey = dkey_form.strip_meta();
      std::optional<uint16_t> k;
      if (dkey.is(varneth::ValueKind::Symbol)) {
        std::string name(dkey.as_symbol().name());
        for (auto [kind, list] : {std::pair{'k', &keys}, std::pair{'s', &strs}, std::pair{'y', &syms}}) {
          if (std::find(list->begin(), list->end(), name) == list->end()) continue;
          COMPILE_TRY(idx, key_constant(kind, name));
          k = idx;
          break;
        }
      }
      if (!k) {
        COMPILE_TRY(key, value_to_key_constant(dkey_form));
        COMPILE_TRY(idx, add_constant(key));
        k = idx;
      }
      // The default is converted as data, not evaluated: `(+ 1 2)` becomes a list constant.
      COMPILE_TRY(dv, value_to_constant(dvalue_form));
      COMPILE_TRY(d, add_constant(dv));
      out.defaults.emplace_back(*k, d);
    }
  }
  return make(std::move(out));
}

// ---- match ----

// The subject is left on the stack; each clause is a Match word of its pattern, which takes the
// subject when it fits and binds the pattern's names in slots of the current function, followed by
// the jump to the next clause taken when it does not fit:
//   subject; Match p1; Jump c2; body1; Jump end; c2: Match p2; Jump c3; body2; Jump end; c3: NoMatch; end:
// Clauses exclude one another, so each starts its slots where the first did. A body cannot `recur`
// to a loop or function around the form.
CompileStatus Compiler::compile_match(const List& list, const std::optional<varneth::Span>&) {
  std::optional<varneth::Span> hspan = head_span(list);
  size_t nargs = list.len() - 1;
  // nargs counts the scrutinee plus the pattern/body pairs, so it must be odd and at least 3:
  // `(match x p b)` passes, while `(match x p)` and `(match x p b q)` fail.
  if (nargs < 3 || nargs % 2 == 0)
    return syntax_failure("match requires a scrutinee and pattern/body pairs", hspan);
  {
    // The scrutinee is never in tail position, since the clause code runs after it.
    TailScope tail(*this, false);
    COMPILE_CHECK(compile_expr(list[1]));
  }
  // Every clause restarts at first_slot and slots_used keeps the highest count. For example, from
  // slot 4 a clause binding two names uses 4–5 and one binding three uses 4–6, leaving local_count
  // at 7.
  const uint32_t first_slot = current_fn().local_count;
  uint32_t slots_used = first_slot;
  std::vector<size_t> to_end;
  for (size_t i = 2; i + 1 < list.len(); i += 2) {
    current_fn().local_count = first_slot;
    begin_scope();
    PatternBindings bindings;
    // Restored before the result is checked, so a failing pattern does not leave the marker set
    // for code compiled later.
    const std::optional<size_t> outer_pattern_scope = match_pattern_scope_;
    // The index of the scope begin_scope just opened, which holds only this clause's names.
    match_pattern_scope_ = current_fn().scopes.size() - 1;
    auto pattern = compile_match_pattern(list[i], bindings);
    match_pattern_scope_ = outer_pattern_scope;
    if (!pattern.ok()) return std::move(pattern).take_failure();
    std::vector<CompiledPattern>& patterns = current_fn().patterns;
    // Checked before the push so the new index, size − 1, still fits the 16-bit Match operand.
    if (patterns.size() > UINT16_MAX) return syntax_failure("too many match clauses in one function", hspan);
    patterns.push_back(std::move(pattern).value());
    emit_u16(OpCode::Match, static_cast<uint16_t>(patterns.size() - 1));
    // Patched after the body's end jump, so a failed match lands on the next clause's Match or on
    // NoMatch.
    const size_t to_next = emit_jump(OpCode::Jump);
    {
      TailScope tail(*this, true);
      // A loop entry with no_recur sits innermost while the body compiles, so `recur` in the body
      // meets it rather than a loop around the form.
      LoopInfo no_target;
      no_target.no_recur = true;
      current_fn().loops.push_back(std::move(no_target));
      COMPILE_CHECK(compile_expr(list[i + 1]));
      current_fn().loops.pop_back();
    }
    // Every body jumps past NoMatch; these jumps are patched once the end is known.
    to_end.push_back(emit_jump(OpCode::Jump));
    COMPILE_CHECK(patch_jump(to_next));
    // Closed after the body, so the pattern's names are visible in the body but not in the next
    // clause's pattern.
    end_scope();
    slots_used = std::max(slots_used, current_fn().local_count);
  }
  // Later locals are then placed above the slots of every clause.
  current_fn().local_count = slots_used;
  // NoMatch takes the head's span, so a runtime failure to match points at the form.
  record_span(hspan);
  emit(OpCode::NoMatch);
  for (size_t at : to_end) COMPILE_CHECK(patch_jump(at));
  return {};
}

}  // namespace varneth::vm
