// Quoting and form conversion: `quote`, forms to constants (the unit's constant heap or the live
// machine's heap) and runtime values back to forms.
#include "compiler/compiler.h"
#include "vm/vm.h"

namespace varneth::vm {

namespace {

CompileError cannot_quote(const std::optional<varneth::Span>& span) {
  return CompileError::make(CompileErrorKind::UnsupportedExpression, "cannot quote this value").with_span(span);
}

// The error kind for forms returned to the compiler from runtime values that cannot be turned back
// into forms.
CompileError bad_result(const char* text) { return CompileError::make(CompileErrorKind::InvalidMacroResult, text); }

// Builds runtime values from forms into one of two heaps. The walk is the same for both; only
// where objects go differs.
template <class Sink>
CompileResult<VMValue> convert_form(Sink& sink, platform::Interner& interner, const Value& form, bool as_key,
                                    size_t depth) {
  auto [v, span] = form.split_meta();
  // depth grows by one per nested collection, and the stack check also stops a deep form before
  // native recursion runs out.
  if (depth > kMaxCompileDepth || stack_nearly_exhausted(kCompileStackReserves))
    return syntax_failure("form nested too deeply", span);
  switch (v.kind()) {
    case varneth::ValueKind::Nil: return VMValue::nil();
    case varneth::ValueKind::Bool: return VMValue::boolean(v.as_bool());
    case varneth::ValueKind::Int: return VMValue::integer(v.as_int());
    case varneth::ValueKind::Float: return VMValue::from_float(v.as_float());
    case varneth::ValueKind::Ratio: return VMValue::ratio(v.as_ratio().numer, v.as_ratio().denom);
    // The full name, namespace included, is interned, and vmvalue_to_value_at splits it back into
    // namespace and name.
    case varneth::ValueKind::Symbol: return VMValue::symbol(interner.intern(v.as_symbol().full_name()));
    case varneth::ValueKind::Keyword: return VMValue::keyword(interner.intern(v.as_keyword().full_name()));
    // as_key is honoured only by strings and is not passed on to items: in `#{["x"]}` the vector
    // is a set member, but `"x"` inside it is converted as a plain string.
    case varneth::ValueKind::String: return sink.string(v.as_string(), as_key);
    case varneth::ValueKind::Regex: return sink.regex(v.as_regex());
    case varneth::ValueKind::List:
    case varneth::ValueKind::Vector: {
      // Lists and vectors share one walk and differ only in the SeqKind recorded.
      bool is_list = v.is(varneth::ValueKind::List);
      const varneth::PersistentVector& items = is_list ? v.as_list().items() : v.as_vector();
      PersistentVector::Builder out;
      out.reserve(items.size());
      for (const Value& item : items) {
        COMPILE_TRY(x, convert_form(sink, interner, item, false, depth + 1));
        out.push_back(x);
      }
      return sink.seq(SeqData{out.finish(), is_list ? SeqKind::List : SeqKind::Vector});
    }
    case varneth::ValueKind::Map: {
      PersistentMap map;
      for (const auto& [key, value] : v.as_map()) {
        // Keys are converted with as_key set and values without it.
        COMPILE_TRY(k, convert_form(sink, interner, key, true, depth + 1));
        COMPILE_TRY(x, convert_form(sink, interner, value, false, depth + 1));
        map = map.insert(k, x);
      }
      return sink.map(std::move(map));
    }
    case varneth::ValueKind::Set: {
      PersistentSet set;
      for (const Value& member : v.as_set()) {
        COMPILE_TRY(m, convert_form(sink, interner, member, true, depth + 1));
        set = set.insert(m);
      }
      return sink.set(std::move(set));
    }
    // Kinds with no case above cannot be quoted, and the error carries the form's own span.
    default: return fail(cannot_quote(form.meta_span()));
  }
}

// Into the unit's constant heap: collections interned by content. Strings are new objects, except
// map keys and set members, which must be the canonical (interned) string so that lookups by
// content find them once the unit is merged.
struct UnitSink {
  Heap& heap;
  // `{"a" "b"}` gets the canonical `"a"` as its key and a fresh object for `"b"`.
  VMValue string(std::string_view text, bool as_key) {
    platform::SharedString s(text);
    return VMValue::heap_ref(as_key ? heap.intern_string(std::move(s)) : heap.emplace_no_gc<platform::SharedString>(std::move(s)));
  }
  VMValue regex(const std::shared_ptr<const Regex>& re) { return VMValue::heap_ref(heap.emplace_no_gc<RegexObj>(RegexObj{re})); }
  VMValue seq(SeqData seq) { return VMValue::heap_ref(heap.intern_seq(std::move(seq))); }
  VMValue map(PersistentMap map) { return VMValue::heap_ref(heap.intern_map(std::move(map))); }
  VMValue set(PersistentSet set) { return VMValue::heap_ref(heap.intern_set(std::move(set))); }
};

// Into the live machine's heap: new objects; map keys and set members canonicalised.
struct MachineSink {
  VM& vm;
  VMValue string(std::string_view text, bool as_key) {
    // Every string becomes a new string constant in the machine; only keys are then canonicalised.
    VMValue s = vm.alloc_string_constant(text);
    return as_key ? vm.canonicalize_key(s) : s;
  }
  VMValue regex(const std::shared_ptr<const Regex>& re) { return VMValue::heap_ref(vm.heap.emplace_no_gc<RegexObj>(RegexObj{re})); }
  VMValue seq(SeqData seq) { return VMValue::heap_ref(vm.heap.emplace_no_gc<SeqData>(std::move(seq))); }
  // Each key goes through canonicalize_key again before insertion into a fresh map, including keys
  // already converted with as_key.
  VMValue map(PersistentMap map) {
    PersistentMap canonical;
    for (const auto& [k, v] : map) canonical = canonical.insert(vm.canonicalize_key(k), v);
    return VMValue::heap_ref(vm.heap.emplace_no_gc<PersistentMap>(std::move(canonical)));
  }
  VMValue set(PersistentSet set) {
    PersistentSet canonical;
    for (const VMValue& m : set) canonical = canonical.insert(vm.canonicalize_key(m));
    return VMValue::heap_ref(vm.heap.emplace_no_gc<PersistentSet>(std::move(canonical)));
  }
};

// "/" is the name "/"; otherwise a text is split at its first "/" into namespace and name.
Value qualified(bool keyword, std::string_view text) {
  // Split at the first slash only: `"a/b/c"` becomes namespace `a` and name `b/c`.
  size_t slash = text.find('/');
  if (text == "/" || slash == std::string_view::npos) return keyword ? Value::keyword(text) : Value::symbol(text);
  std::string_view ns = text.substr(0, slash), name = text.substr(slash + 1);
  return keyword ? Value::keyword_ns(ns, name) : Value::symbol_ns(ns, name);
}

}  // namespace

CompileStatus Compiler::compile_quote(const List& list, const std::optional<varneth::Span>&) {
  // `(quote x)` converts x as data into a unit constant and emits it, so `(quote (f 1))` yields a
  // list of a symbol and an integer.
  if (list.len() != 2) return syntax_failure("quote expects exactly 1 argument", head_span(list));
  COMPILE_TRY(v, value_to_constant(list[1]));
  return emit_constant(v);
}

CompileResult<VMValue> Compiler::value_to_constant(const Value& form) {
  UnitSink sink{heap_};
  return convert_form(sink, vm_->interner, form, false, 0);
}

// The only difference from value_to_constant is that the top-level form is converted as a key, so
// a string comes out canonical; map patterns use this for lookup keys.
CompileResult<VMValue> Compiler::value_to_key_constant(const Value& form) {
  UnitSink sink{heap_};
  return convert_form(sink, vm_->interner, form, true, 0);
}

CompileResult<VMValue> Compiler::value_to_vm_constant(platform::Interner& interner, VM& vm, const Value& form) {
  // The objects made so far are reachable from nothing but this conversion: no collection until
  // the caller has them in safe hands.
  vm.heap.inhibit_gc();
  // Objects go into the machine's heap, and symbols and keywords are interned with the caller's
  // interner rather than the compiler's.
  MachineSink sink{vm};
  auto r = convert_form(sink, interner, form, false, 0);
  // Re-enabled on both success and failure, since the result is returned only after this line.
  vm.heap.allow_gc();
  return r;
}

CompileResult<Value> Compiler::vmvalue_to_value(VMValue value) { return vmvalue_to_value_at(value, 0); }

// Turns a runtime value back into a form: scalars map directly and collections recurse one level
// deeper per nesting. Functions, closures, atoms and other runtime-only objects fail with
// InvalidMacroResult.
CompileResult<Value> Compiler::vmvalue_to_value_at(VMValue value, size_t depth) {
  if (depth > kMaxCompileDepth) return fail(bad_result("value nested too deeply"));
  if (stack_nearly_exhausted(kCompileStackReserves)) return nesting_failure(std::nullopt);
  // A result that shares its structure many times over has far more paths than objects.
  if (auto polled = vm_->poll_host_step(); !polled.ok())
    return fail(CompileError::make(CompileErrorKind::MacroExpansionError, polled.error().display()));
  switch (value.kind()) {
    case ValueKind::Nil: return Value::nil();
    case ValueKind::Bool: return Value::boolean(value.bool_val());
    case ValueKind::Int: return Value::integer(value.int_val());
    case ValueKind::Float: return Value::floating(value.float_val());
    case ValueKind::Ratio: return Value::ratio(value.ratio_numer(), value.ratio_denom());
    // Symbols and keywords come back through their interned full text, so `a/b` becomes namespace
    // `a`, name `b` again.
    case ValueKind::Symbol: return qualified(false, text_of(value.intern_id()));
    case ValueKind::Keyword: return qualified(true, text_of(value.intern_id()));
    case ValueKind::NativeFn: return fail(bad_result("cannot convert native function to AST"));
    case ValueKind::HeapRef: break;
  }
  const HeapObject* obj = vm_->heap.get(value.heap_key());
  // A key that names no live heap object is reported rather than dereferenced.
  if (!obj) return fail(bad_result("invalid heap reference"));
  switch (obj->kind()) {
    case HeapKind::String: return Value::string(obj->as_string()->view());
    case HeapKind::Seq: {
      const SeqData& seq = *obj->as_seq();
      varneth::PersistentVector::Builder items;
      for (const VMValue& item : seq.data) {
        COMPILE_TRY(x, vmvalue_to_value_at(item, depth + 1));
        items.push_back(std::move(x));
      }
      // The SeqKind recorded at conversion decides between a list and a vector form.
      if (seq.kind == SeqKind::List) return Value::list_from_iter(items.finish());
      return Value::vector(items.finish());
    }
    case HeapKind::Map: {
      varneth::PersistentMap::Builder map;
      PersistentMap entries = *obj->as_map();
      for (const auto& [k, v] : entries) {
        COMPILE_TRY(key, vmvalue_to_value_at(k, depth + 1));
        COMPILE_TRY(val, vmvalue_to_value_at(v, depth + 1));
        map.insert(std::move(key), std::move(val));
      }
      return Value::map(map.finish());
    }
    case HeapKind::Set: {
      varneth::PersistentSet::Builder set;
      PersistentSet members = *obj->as_set();
      for (const VMValue& m : members) {
        COMPILE_TRY(x, vmvalue_to_value_at(m, depth + 1));
        set.insert(std::move(x));
      }
      return Value::set(set.finish());
    }
    case HeapKind::Regex: return Value::regex(obj->as<RegexObj>()->regex);
    // A KeyBox has no form of its own; the value it wraps is converted in its place, one level
    // deeper.
    case HeapKind::KeyBox: return vmvalue_to_value_at(obj->as<KeyBox>()->value, depth + 1);
    case HeapKind::Closure: return fail(bad_result("cannot convert closure to AST"));
    case HeapKind::ClosureTemplate: return fail(bad_result("cannot convert closure template to AST"));
    case HeapKind::Continuation: return fail(bad_result("cannot convert continuation to AST"));
    case HeapKind::Atom: return fail(bad_result("cannot convert atom to AST"));
    case HeapKind::Optic: return fail(bad_result("cannot convert optic to AST"));
    case HeapKind::Effect: return fail(bad_result("cannot convert effect to AST"));
    case HeapKind::Variant: return fail(bad_result("cannot convert variant to AST"));
  }
  // Reached only for heap kinds not listed in the switch.
  return fail(bad_result("invalid heap reference"));
}

}  // namespace varneth::vm
