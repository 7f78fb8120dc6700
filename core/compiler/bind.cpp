// Binding targets of `let`: the value on top of the stack is stored into the target's locals.
//
// Nothing is matched: vector, map and constructor targets read their parts with the natives nth,
// get and drop (fixed rows), so missing parts are nil and only a native that refuses its argument
// fails at run time. Each target consumes the value it was given.
#include "compiler/compiler.h"
#include "vm/vm.h"

namespace varneth::vm {

// Declares a fresh local for the name and stores the value on top of the stack into it.
CompileStatus Compiler::bind_name(std::string_view name) {
  COMPILE_TRY(slot, declare_local(intern(name)));
  emit(OpCode::SetLocal, slot);
  return {};
}

CompileStatus Compiler::compile_pattern_binding(const Value& target) {
  auto [t, span] = target.split_meta();
  // Targets nest (a vector inside a map inside a vector), and each level recurses back here. The
  // guard therefore bounds the depth of the whole tree, not just one level.
  DepthGuard guard(depth_);
  if (guard.too_deep()) return nesting_failure(span);
  switch (t.kind()) {
    case varneth::ValueKind::Symbol:
      // A namespaced symbol cannot name a local; it falls through to the error at the end.
      if (t.as_symbol().has_ns()) break;
      if (t.as_symbol().name() == "_") {
        // `_` binds nothing, but the value must still be consumed, so it is popped.
        emit(OpCode::Pop);
        return {};
      }
      return bind_name(t.as_symbol().name());
    case varneth::ValueKind::Vector: return compile_vector_binding(t.as_vector(), span);
    case varneth::ValueKind::Map: return compile_map_binding(t.as_map(), span);
    case varneth::ValueKind::List: {
      const List& list = t.as_list();
      if (list.is_empty()) break;
      auto ctor = constructor_of(list[0]);
      if (!ctor)
        return syntax_failure("list patterns in let bindings are only supported for ADT variant destructuring", span);
      size_t argc = list.len() - 1;
      // The arity must match the variant exactly: `(Point x)` against a two-field Point fails with
      // "expects 2 fields, got 1".
      if (argc != ctor->second.field_count)
        return syntax_failure("variant " + std::string(text_of(ctor->first)) + " expects " +
                                             std::to_string(ctor->second.field_count) + " fields, got " +
                                             std::to_string(argc),
                                         span);
      return compile_variant_destructure(ctor->first, list, span);
    }
    default: break;
  }
  return syntax_failure("only simple symbol patterns supported in let bindings", span);
}

CompileStatus Compiler::compile_vector_binding(const varneth::PersistentVector& items,
                                               const std::optional<varneth::Span>& span) {
  std::optional<std::string> as_name;
  std::optional<Value> rest;
  std::vector<Value> elements;
  // Both `:as` and `&` consume the item after them (++i), so that item is never treated as an
  // element target.
  for (size_t i = 0; i < items.size(); ++i) {
    auto [item, item_span] = items[i].split_meta();
    if (is_plain_keyword(item, "as")) {
      if (i + 1 >= items.size() || !items[i + 1].strip_meta().is(varneth::ValueKind::Symbol))
        return syntax_failure("expected symbol after :as",
                                         i + 1 < items.size() ? items[i + 1].meta_span() : std::nullopt);
      as_name = std::string(items[++i].strip_meta().as_symbol().name());
    } else if (is_plain_symbol(item, "&")) {
      if (rest) return syntax_failure("multiple & in pattern", item_span);
      if (i + 1 >= items.size()) return syntax_failure("expected pattern after &", item_span);
      rest = items[++i];
    } else {
      // `[a & r b]` is refused; only `:as name` may follow the rest target.
      if (rest) return syntax_failure("only :as allowed after rest parameter", item_span);
      elements.push_back(items[i]);
    }
  }
  // The collection is kept in a hidden local so every nth and drop call can reload it. Dup leaves
  // the original on the stack, and the Pop at the end removes it.
  COMPILE_TRY(coll, declare_local(intern("__destruct_coll__")));
  emit(OpCode::Dup);
  emit(OpCode::SetLocal, coll);
  if (as_name) {
    emit(OpCode::GetLocal, coll);
    COMPILE_CHECK(bind_name(*as_name));
  }
  for (size_t i = 0; i < elements.size(); ++i) {
    emit(OpCode::GetLocal, coll);
    // This compiles nth(coll, i); a missing position yields nil, as the file header describes.
    COMPILE_CHECK(emit_constant(VMValue::integer(static_cast<int64_t>(i))));
    record_span(span);
    emit_u16(OpCode::CallNative, native_row::kNth, 2);
    COMPILE_CHECK(compile_pattern_binding(elements[i]));
  }
  if (rest) {
    // drop takes the count before the collection. For `[a b & r]` this is drop(2, coll), and r is
    // bound to that result.
    COMPILE_CHECK(emit_constant(VMValue::integer(static_cast<int64_t>(elements.size()))));
    emit(OpCode::GetLocal, coll);
    record_span(span);
    emit_u16(OpCode::CallNative, native_row::kDrop, 2);
    COMPILE_CHECK(compile_pattern_binding(*rest));
  }
  emit(OpCode::Pop);
  return {};
}

// Rejects any item that is not a symbol, and any symbol with a namespace; the names are returned
// in source order.
CompileResult<std::vector<std::string>> Compiler::extract_symbol_names(const Value& form) {
  auto [v, span] = form.split_meta();
  if (!v.is(varneth::ValueKind::Vector)) return syntax_failure("expected vector of symbols", span);
  std::vector<std::string> names;
  for (const Value& item : v.as_vector()) {
    auto [sym, item_span] = item.split_meta();
    if (!sym.is(varneth::ValueKind::Symbol) || sym.as_symbol().has_ns())
      return syntax_failure("expected symbol in binding list", item_span);
    names.emplace_back(sym.as_symbol().name());
  }
  return names;
}

CompileStatus Compiler::compile_map_binding(const varneth::PersistentMap& map, const std::optional<varneth::Span>& span) {
  std::vector<std::string> keys, strs, syms;
  std::vector<std::pair<Value, Value>> explicit_entries;
  std::vector<std::pair<Value, Value>> defaults;
  std::optional<std::string> as_name;
  for (const auto& [key_form, value_form] : map) {
    const Value& key = key_form.strip_meta();
    auto [value, vspan] = value_form.split_meta();
    if (is_plain_keyword(key, "keys") || is_plain_keyword(key, "strs") || is_plain_keyword(key, "syms")) {
      COMPILE_TRY(names, extract_symbol_names(value_form));
      std::string_view which = key.as_keyword().name();
      auto& list = which == "keys" ? keys : which == "strs" ? strs : syms;
      // Repeated `:keys` (or `:strs`, `:syms`) entries append to the same list rather than
      // replacing it.
      list.insert(list.end(), names.begin(), names.end());
    } else if (is_plain_keyword(key, "or")) {
      if (!value.is(varneth::ValueKind::Map)) return syntax_failure("expected map after :or", vspan);
      for (const auto& [dk, dv] : value.as_map()) defaults.emplace_back(dk, dv);
    } else if (is_plain_keyword(key, "as")) {
      if (!value.is(varneth::ValueKind::Symbol)) return syntax_failure("expected symbol after :as", vspan);
      as_name = std::string(value.as_symbol().name());
    } else {
      explicit_entries.emplace_back(key_form, value_form);
    }
  }
  if (as_name) {
    // Dup keeps the map on the stack for the lookups that follow.
    emit(OpCode::Dup);
    COMPILE_CHECK(bind_name(*as_name));
  }
  // Defaults are looked up by symbol name in `:or` order, and the first match wins. Only names
  // bound through `:keys`, `:strs` or `:syms` consult them.
  auto default_of = [&](std::string_view name) -> const Value* {
    for (const auto& [dk, dv] : defaults) {
      const Value& k = dk.strip_meta();
      if (k.is(varneth::ValueKind::Symbol) && k.as_symbol().name() == name) return &dv;
    }
    return nullptr;
  };
  // Compiles get(map, key) or get(map, key, default) into a fresh local. The default expression is
  // compiled as an argument, so it is evaluated at run time whether or not the key is present.
  auto bind_by_key = [&](const std::string& name, VMValue key) -> CompileStatus {
    emit(OpCode::Dup);
    COMPILE_CHECK(emit_constant(key));
    const Value* dflt = default_of(name);
    if (dflt) COMPILE_CHECK(compile_expr(*dflt));
    record_span(span);
    emit_u16(OpCode::CallNative, native_row::kGet, dflt ? 3 : 2);
    return bind_name(name);
  };
  // `{:keys [a]}` binds a from the keyword `:a`; `:strs` looks up the string "a" and `:syms` the
  // symbol a.
  for (const std::string& k : keys) COMPILE_CHECK(bind_by_key(k, VMValue::keyword(intern(k))));
  for (const std::string& k : strs) {
    // Each `:strs` name gets a new heap string constant in the unit.
    HeapKey str = insert_constant_object(HeapObject(platform::SharedString(k)));
    COMPILE_CHECK(bind_by_key(k, VMValue::heap_ref(str)));
  }
  for (const std::string& k : syms) COMPILE_CHECK(bind_by_key(k, VMValue::symbol(intern(k))));
  // In an explicit entry the map's key is the target and its value is the lookup key: `{x :a}`
  // binds x from get(map, :a). The target may be any pattern, and `:or` defaults do not apply.
  for (const auto& [target, lookup] : explicit_entries) {
    emit(OpCode::Dup);
    COMPILE_TRY(key, value_to_key_constant(lookup));
    COMPILE_CHECK(emit_constant(key));
    emit_u16(OpCode::CallNative, native_row::kGet, 2);
    COMPILE_CHECK(compile_pattern_binding(target));
  }
  emit(OpCode::Pop);
  return {};
}

// Reads each field by its keyword name through get, in the variant's declared field order.
// target[i + 1] skips the constructor at the head of the list.
CompileStatus Compiler::compile_variant_destructure(InternId name, const List& target,
                                                    const std::optional<varneth::Span>& span) {
  const VariantCtor& ctor = variant_constructors().at(name);
  const TypeDef* type = vm_->type_registry.get(ctor.type_id);
  // A registry that no longer holds the type, or a variant index past its variants, is reported as
  // an unknown variant.
  if (!type || ctor.variant_idx >= type->variants.size())
    return syntax_failure("unknown variant " + std::string(text_of(name)), span);
  std::vector<InternId> fields = type->variants[ctor.variant_idx].field_names;
  COMPILE_TRY(v, declare_local(intern("__destruct_variant__")));
  emit(OpCode::Dup);
  emit(OpCode::SetLocal, v);
  for (size_t i = 0; i < fields.size(); ++i) {
    emit(OpCode::GetLocal, v);
    COMPILE_CHECK(emit_constant(VMValue::keyword(fields[i])));
    record_span(span);
    emit_u16(OpCode::CallNative, native_row::kGet, 2);
    COMPILE_CHECK(compile_pattern_binding(target[i + 1]));
  }
  // Removes the value that was given, since the hidden local holds its own copy for the reads
  // above.
  emit(OpCode::Pop);
  return {};
}

}  // namespace varneth::vm
