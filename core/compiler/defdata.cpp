// defdata: registers an algebraic data type in the machine at compile time (so that patterns later
// in the same form know its variants) and emits code that binds a constructor and a predicate per
// variant and a predicate for the whole type.
#include <string>

#include "compiler/compiler.h"
#include "vm/vm.h"

namespace varneth::vm {

namespace {

constexpr size_t kMaxVariants = 256;
constexpr size_t kMaxFields = 255;

CompiledPattern make_pattern(CompiledPattern::Node node) { return CompiledPattern{std::move(node)}; }

struct ParsedVariant {
  InternId name = 0;
  std::vector<InternId> fields;
};

}  // namespace

CompileStatus Compiler::compile_defdata(const List& list, const std::optional<varneth::Span>&) {
  if (list.len() < 2) return fail(CompileError::syntax("defdata requires a type name", head_span(list)));
  auto [type_form, type_span] = list[1].split_meta();
  if (!type_form.is(varneth::ValueKind::Symbol)) return fail(CompileError::syntax("defdata name must be a symbol", type_span));
  const InternId type_name = intern(type_form.as_symbol().name());

  // Parsing: nothing changes in the machine until the whole form has been read.
  std::vector<ParsedVariant> variants;
  for (size_t i = 2; i < list.len(); ++i) {
    auto [spec, spec_span] = list[i].split_meta();
    if (!spec.is(varneth::ValueKind::List))
      return fail(CompileError::syntax("variant spec must be a list like (Name [field1 field2])", spec_span));
    const List& parts = spec.as_list();
    if (parts.is_empty()) return fail(CompileError::syntax("empty variant spec", spec_span));
    auto [vname, vname_span] = parts[0].split_meta();
    if (!vname.is(varneth::ValueKind::Symbol)) return fail(CompileError::syntax("variant name must be a symbol", vname_span));
    ParsedVariant pv;
    if (parts.len() > 1) {
      auto [fields, fields_span] = parts[1].split_meta();
      if (!fields.is(varneth::ValueKind::Vector)) return fail(CompileError::syntax("variant fields must be a vector", fields_span));
      for (const Value& f : fields.as_vector()) {
        auto [fv, fspan] = f.split_meta();
        if (!fv.is(varneth::ValueKind::Symbol)) return fail(CompileError::syntax("field name must be a symbol", fspan));
        pv.fields.push_back(intern(fv.as_symbol().name()));
      }
      if (pv.fields.size() > kMaxFields) return fail(CompileError::syntax("too many fields (max 255)", fields_span));
    }
    pv.name = intern(vname.as_symbol().name());
    variants.push_back(std::move(pv));
  }
  if (variants.size() > kMaxVariants) return fail(CompileError::syntax("too many variants (max 256)", head_span(list)));
  // Ids of types nothing names any more are found by a full collection.
  if (vm_->type_registry.full() && vm_->heap.gc_inhibit_depth() == 0) vm_->collect_garbage(macro_roots());
  if (vm_->type_registry.full()) return fail(CompileError::syntax("too many data types (max 65536)", head_span(list)));

  // Registration in the live machine; field-less variants get their one shared instance.
  std::vector<VariantDef> defs;
  for (size_t v = 0; v < variants.size(); ++v) {
    VariantDef def;
    def.name = variants[v].name;
    def.field_names = variants[v].fields;
    for (size_t f = 0; f < def.field_names.size(); ++f) def.field_index[def.field_names[f]] = static_cast<uint8_t>(f);
    defs.push_back(std::move(def));
  }
  auto registered = vm_->type_registry.register_type(type_name, std::move(defs));
  if (!registered.ok()) return fail(CompileError::syntax(registered.error().display(), head_span(list)));
  const TypeId type_id = registered.value();
  vm_->type_registry.held.push_back(type_id);
  for (size_t v = 0; v < variants.size(); ++v) {
    VariantDef& def = vm_->type_registry.get_mut(type_id)->variants[v];
    if (def.field_names.empty())
      def.singleton_key = vm_->heap.emplace_no_gc<VariantInstance>(VariantInstance::make(type_id, static_cast<uint8_t>(v), {}));
  }

  // Binds the function value on the stack to a global; leaves nothing.
  auto bind = [&](InternId name) -> CompileStatus {
    emit(OpCode::Dup);
    COMPILE_TRY(k, add_constant(VMValue::symbol(name)));
    emit_u16(OpCode::DefGlobal, k);
    emit(OpCode::Pop);
    reserve_global_slot(name);
    return {};
  };

  // Constructors: the fields in slots 0.. and MakeVariant.
  for (size_t v = 0; v < variants.size(); ++v) {
    const ParsedVariant& pv = variants[v];
    ClauseCompile ctor;
    ctor.arity = static_cast<uint8_t>(pv.fields.size());
    push_function(pv.name);
    current_fn().arity = ctor.arity;
    begin_scope();
    for (InternId f : pv.fields) {
      COMPILE_TRY(slot, declare_local(f));
      ctor.patterns.push_back(make_pattern(pattern::Bind{slot}));
      emit(OpCode::GetLocal, slot);
    }
    emit_u16(OpCode::MakeVariant, type_id, static_cast<uint8_t>(v));
    emit(OpCode::Return);
    ctor.proto = finish_function();
    std::vector<ClauseCompile> one;
    one.push_back(std::move(ctor));
    COMPILE_CHECK(emit_function(std::move(one), true));
    COMPILE_CHECK(bind(pv.name));
  }

  // Predicates: one clause per accepted variant (its pattern binds the fields), then a clause that
  // answers false for anything else.
  auto predicate_clause = [&](InternId name, std::optional<size_t> variant) -> CompileResult<ClauseCompile> {
    ClauseCompile clause;
    clause.arity = 1;
    push_function(name);
    current_fn().arity = 1;
    begin_scope();
    COMPILE_CHECK(declare_local(intern("x__match")));
    if (variant) {
      pattern::Variant pat{type_id, static_cast<uint8_t>(*variant), {}};
      for (size_t f = 0; f < variants[*variant].fields.size(); ++f) {
        COMPILE_TRY(slot, declare_local(intern("_f" + std::to_string(f))));
        pat.field_patterns.push_back(make_pattern(pattern::Bind{slot}));
      }
      clause.patterns.push_back(make_pattern(std::move(pat)));
    } else {
      clause.patterns.push_back(make_pattern(pattern::Wildcard{}));
    }
    COMPILE_CHECK(emit_constant(VMValue::boolean(variant.has_value())));
    emit(OpCode::Return);
    clause.proto = finish_function();
    return clause;
  };
  auto bind_predicate = [&](InternId name, const std::vector<size_t>& accepted) -> CompileStatus {
    std::vector<ClauseCompile> clauses;
    for (size_t v : accepted) {
      COMPILE_TRY(clause, predicate_clause(name, v));
      clauses.push_back(std::move(clause));
    }
    COMPILE_TRY(otherwise, predicate_clause(name, std::nullopt));
    clauses.push_back(std::move(otherwise));
    COMPILE_CHECK(emit_function(std::move(clauses), false));
    return bind(name);
  };
  std::vector<size_t> all;
  for (size_t v = 0; v < variants.size(); ++v) {
    COMPILE_CHECK(bind_predicate(intern(std::string(text_of(variants[v].name)) + "?"), {v}));
    all.push_back(v);
  }
  COMPILE_CHECK(bind_predicate(intern(std::string(text_of(type_name)) + "?"), all));
  return emit_constant(VMValue::nil());
}


}  // namespace varneth::vm
