// Syntax-quote: a template compiled into code that builds the form at run time, with unquoted
// expressions evaluated, spliced sequences inlined (through the globals `concat` and `vec`, read by
// name) and `name#` symbols replaced by generated symbols fixed at compile time.
#include <string>
#include <unordered_map>

#include "compiler/compiler.h"
#include "vm/vm.h"

namespace varneth::vm {

namespace {

bool headed_by(const Value& form, std::string_view name) {
  const Value& v = form.strip_meta();
  if (!v.is(varneth::ValueKind::List) || v.as_list().is_empty()) return false;
  const Value& h = v.as_list()[0].strip_meta();
  return h.is(varneth::ValueKind::Symbol) && h.as_symbol().name() == name;
}

bool is_unquote(const Value& form) { return headed_by(form, "unquote"); }
bool is_unquote_splicing(const Value& form) { return headed_by(form, "unquote-splicing"); }

// One syntax-quote form: its generated names ("{base}__{n}__auto"), one per base name, fixed when
// the form is compiled. The numbers come from a counter of the machine, so no two forms share a
// name (a macro's `temp#` never captures the `temp#` of a macro it expands into).
class TemplateCompiler {
 public:
  explicit TemplateCompiler(Compiler& c) : c_(c) {}

  CompileStatus element(const Value& form) {
    DepthGuard guard(depth_);
    auto [v, span] = form.split_meta();
    if (guard.too_deep()) return fail(CompileError::syntax("form nested too deeply", span));
    if (is_unquote(v)) {
      if (v.as_list().len() != 2) return fail(CompileError::syntax("unquote expects 1 argument", span));
      return c_.compile_expr(v.as_list()[1]);
    }
    if (is_unquote_splicing(v)) return fail(CompileError::syntax("unquote-splicing not in list context", span));
    if (v.is(varneth::ValueKind::List)) return sequence(v.as_list().items(), false);
    if (v.is(varneth::ValueKind::Vector)) return sequence(v.as_vector(), true);
    if (v.is(varneth::ValueKind::Symbol) && v.as_symbol().name().ends_with('#')) {
      std::string_view name = v.as_symbol().name();
      std::string base(name.substr(0, name.size() - 1));
      auto it = gensyms_.find(base);
      if (it == gensyms_.end())
        it = gensyms_.emplace(base, base + "__" + std::to_string(++c_.vm().generated_names) + "__auto").first;
      return c_.emit_constant(VMValue::symbol(c_.intern(it->second)));
    }
    COMPILE_TRY(k, c_.value_to_constant(v));
    return c_.emit_constant(k);
  }

 private:
  CompileStatus sequence(const varneth::PersistentVector& items, bool is_vector) {
    if (items.size() > kMaxLiteralElements)
      return fail(CompileError::syntax(is_vector ? "vector too large" : "list too large"));
    bool splices = false;
    for (const Value& item : items) splices = splices || is_unquote_splicing(item);
    if (!splices) {
      for (const Value& item : items) COMPILE_CHECK(element(item));
      c_.emit_u16(is_vector ? OpCode::MakeVector : OpCode::MakeList, static_cast<uint16_t>(items.size()));
      return {};
    }
    // The accumulator starts empty; each piece is appended with (concat acc piece).
    c_.emit_u16(OpCode::MakeList, 0);
    for (const Value& item : items) {
      if (is_unquote_splicing(item)) {
        auto [v, span] = item.split_meta();
        if (v.as_list().len() != 2) return fail(CompileError::syntax("unquote-splicing expects 1 argument", span));
        COMPILE_CHECK(c_.compile_expr(v.as_list()[1]));
      } else {
        COMPILE_CHECK(element(item));
        c_.emit_u16(OpCode::MakeList, 1);
      }
      COMPILE_CHECK(call_global("concat", 2));
    }
    if (is_vector) COMPILE_CHECK(call_global("vec", 1));
    return {};
  }

  CompileStatus call_global(std::string_view name, uint8_t argc) {
    COMPILE_TRY(k, c_.add_constant(VMValue::symbol(c_.intern(name))));
    c_.emit_u16(OpCode::GetGlobal, k);
    c_.emit(OpCode::Call, argc);
    return {};
  }

  Compiler& c_;
  std::unordered_map<std::string, std::string> gensyms_;
  size_t depth_ = 0;
};

}  // namespace

CompileStatus Compiler::compile_syntax_quote(const List& list, const std::optional<varneth::Span>&) {
  if (list.len() != 2) return fail(CompileError::syntax("syntax-quote expects exactly 1 argument", head_span(list)));
  // Unquoted expressions are operands of the construction, never in tail position.
  TailScope tail(*this, false);
  TemplateCompiler t(*this);
  return t.element(list[1]);
}

}  // namespace varneth::vm
