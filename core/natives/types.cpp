// Type predicates and `type`. Only argument counts can fail; stale references answer false or
// :unknown.
#include "natives/families.h"

namespace varneth::vm::natives {

namespace {

bool heap_is(const NativeContext& vm, VMValue v, HeapKind kind) { return heap_kind(vm, v) == kind; }

bool seq_of_kind(const NativeContext& vm, VMValue v, SeqKind kind) {
  const SeqData* seq = vm.heap_as<SeqData>(v);
  return seq && seq->kind == kind;
}

// The keyword name of a value's type (`type`); empty for a variant, whose name comes from the registry.
const char* type_name(const NativeContext& vm, VMValue v) {
  switch (v.kind()) {
    case ValueKind::Nil: return "nil";
    case ValueKind::Bool: return "bool";
    case ValueKind::Int: return "int";
    case ValueKind::Float: return "float";
    case ValueKind::Ratio: return "ratio";
    case ValueKind::Symbol: return "symbol";
    case ValueKind::Keyword: return "keyword";
    case ValueKind::NativeFn: return "fn";
    case ValueKind::HeapRef: break;
  }
  const HeapObject* obj = vm.object_of(v.heap_key());
  if (!obj) return "unknown";
  switch (obj->kind()) {
    case HeapKind::String: return "string";
    case HeapKind::Seq: return obj->as_seq()->kind == SeqKind::List ? "list" : "vector";
    case HeapKind::Set: return "set";
    case HeapKind::Map: return "map";
    case HeapKind::Closure: return "fn";
    case HeapKind::ClosureTemplate: return "closure-template";
    case HeapKind::Continuation: return "continuation";
    case HeapKind::Atom: return "atom";
    case HeapKind::Optic: return "optic";
    case HeapKind::KeyBox: return "keybox";
    case HeapKind::Regex: return "regex";
    case HeapKind::Effect: return "effect";
    case HeapKind::Variant: return "";
  }
  return "unknown";
}

}  // namespace

// Predicates that test the first argument, answer false without one and ignore the rest.
#define VARNETH_PREDICATE(fn, test)                   \
  VARNETH_NATIVE(fn) {                                \
    if (args.empty()) return VMValue::boolean(false); \
    VMValue x = args[0];                              \
    return VMValue::boolean(test);                    \
  }
// Predicates of exactly one argument.
#define VARNETH_PREDICATE_1(fn, test) \
  VARNETH_NATIVE(fn) {                \
    NATIVE_ARITY_EXACT(1);            \
    VMValue x = args[0];              \
    return VMValue::boolean(test);    \
  }

VARNETH_PREDICATE(native_nil, x.is_nil())
VARNETH_PREDICATE(native_number, x.is_number())
VARNETH_PREDICATE(native_ratio_pred, x.is_ratio())
VARNETH_PREDICATE(native_symbol, x.is_symbol())
VARNETH_PREDICATE(native_keyword, x.is_keyword())
VARNETH_PREDICATE(native_string, heap_is(vm, x, HeapKind::String))
VARNETH_PREDICATE(native_fn, x.is_native_fn() || heap_is(vm, x, HeapKind::Closure))
// Rows `list?` and `seq?` share this one: a vector is not `seq?`.
VARNETH_PREDICATE(native_list, seq_of_kind(vm, x, SeqKind::List))
VARNETH_PREDICATE(native_vector, seq_of_kind(vm, x, SeqKind::Vector))
VARNETH_PREDICATE(native_map, heap_is(vm, x, HeapKind::Map))
VARNETH_PREDICATE(native_set, heap_is(vm, x, HeapKind::Set))
VARNETH_PREDICATE(native_coll, x.is_nil() || heap_is(vm, x, HeapKind::Seq) || heap_is(vm, x, HeapKind::Set) ||
                                   heap_is(vm, x, HeapKind::Map))
VARNETH_PREDICATE_1(native_int_pred, x.is_int())
VARNETH_PREDICATE_1(native_float_pred, x.is_float())

VARNETH_NATIVE(native_effect_pred) {
  NATIVE_ARITY_AT_LEAST(1);
  return VMValue::boolean(heap_is(vm, args[0], HeapKind::Effect));
}

VARNETH_NATIVE(native_type) {
  NATIVE_ARITY_EXACT(1);
  const char* name = type_name(vm, args[0]);
  if (*name) return VMValue::keyword(vm.intern(name));
  // A data value: its type's registered name, or :variant when the type id is unknown.
  const VariantInstance* inst = vm.heap_as<VariantInstance>(args[0]);
  const TypeDef* def = vm.types().get(inst->type_id());
  if (!def) return VMValue::keyword(vm.intern("variant"));
  return VMValue::keyword(def->name);
}

}  // namespace varneth::vm::natives
