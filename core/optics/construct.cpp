// Optic construction: coercion of values to optics, key boxes, composition components, slice
// bounds, and the constructor natives.
#include <algorithm>

#include "natives/families.h"
#include "optics/optics.h"

namespace varneth::vm::optics {

namespace {

// Coerces a value to an optic: a keyword, symbol or string becomes a Key over a new key box, an
// int an Index, an optic object is copied, and a vector becomes a Compose of its items, each
// coerced recursively. Anything else, including a reference to no object, is a type error. For
// example, [:a 0] gives Compose{Key :a, Index 0}.
Result<OpticKind> get_optic_at(NativeContext& vm, VMValue value) {
  OPTIC_ENTER();
  if (value.is_keyword() || value.is_symbol()) return OpticKind(optic::Key{alloc_key_box(vm, value)});
  if (value.is_int()) return OpticKind(optic::Index{value.int_val()});
  if (value.is_heap_ref()) {
    const HeapObject* obj = vm.object_of(value.heap_key());
    if (!obj) return VMError::type_error("expected an optic");
    if (obj->as_string()) return OpticKind(optic::Key{alloc_key_box(vm, value)});
    if (const OpticKind* k = obj->as<OpticKind>()) return *k;
    if (const SeqData* seq = obj->as_seq(); seq && seq->kind == SeqKind::Vector) {
      const PersistentVector items = seq->data;
      optic::Compose compose;
      compose.parts.reserve(items.size());
      for (const VMValue& item : items) {
        VM_TRY(part, get_optic_at(vm, item));
        // Compose holds heap keys, so each coerced part is allocated as its own optic object.
        compose.parts.push_back(alloc_optic(vm, std::move(part)));
      }
      return OpticKind(std::move(compose));
    }
  }
  return VMError::type_error("expected an optic");
}

}  // namespace

Result<OpticKind> get_optic(NativeContext& vm, VMValue value) { return get_optic_at(vm, value); }

HeapKey alloc_optic(NativeContext& vm, OpticKind kind) { return vm.make<OpticKind>(std::move(kind)); }

HeapKey alloc_key_box(NativeContext& vm, VMValue value) { return vm.make<KeyBox>(KeyBox{value}); }

Result<VMValue> get_key_value(const NativeContext& vm, HeapKey key) {
  const KeyBox* box = vm.heap_as<KeyBox>(key);
  if (!box) return VMError::type_error("expected a key box");
  return box->value;
}

// Copies each component's optic in order; the first key that is not an optic fails the whole path.
Result<Path> resolve_components(const NativeContext& vm, const std::vector<HeapKey>& parts) {
  Path out;
  out.reserve(parts.size());
  for (HeapKey k : parts) {
    const OpticKind* kind = vm.heap_as<OpticKind>(k);
    if (!kind) return VMError::type_error("compose requires optics");
    out.push_back(*kind);
  }
  return out;
}

Result<OpticKind> first_inner(const NativeContext& vm, const optic::First& first) {
  const OpticKind* kind = vm.heap_as<OpticKind>(first.inner);
  if (!kind) return VMError::type_error("first requires an optic");
  return *kind;
}

// Appends rest after the components: [A B] with rest [C] gives [A B C].
Path prepend_path(Path components, PathView rest) {
  components.insert(components.end(), rest.begin(), rest.end());
  return components;
}

// Flattens a First's inner optic into the path. A composition's parts are spliced in front of
// rest, and any other inner optic leads alone, so a First over [a b] with rest [c] walks [a b c].
Result<Path> first_path(const NativeContext& vm, const optic::First& first, PathView rest) {
  VM_TRY(inner, first_inner(vm, first));
  if (const auto* compose = std::get_if<optic::Compose>(&inner)) {
    VM_TRY(components, resolve_components(vm, compose->parts));
    return prepend_path(std::move(components), rest);
  }
  return prepend_path(Path{std::move(inner)}, rest);
}

// A missing bound gives def. A negative bound counts back from len and clamps at 0, with 128-bit
// arithmetic so that adding len cannot overflow. For len 5, -2 gives 3 and -9 gives 0. There is no
// upper clamp here.
size_t normalize_slice_bound(std::optional<int64_t> bound, size_t len, size_t def) {
  if (!bound) return def;
  __int128 b = *bound;
  if (b < 0) b += static_cast<__int128>(len);
  return b < 0 ? 0 : static_cast<size_t>(b);
}

// Only end is clamped to len, so start can pass end: from 7 with len 5 gives {7, 5}. Callers treat
// start >= end as an empty range.
Range slice_range(const optic::Slice& s, size_t len) {
  Range r;
  r.start = normalize_slice_bound(s.from, len, 0);
  r.end = std::min(len, normalize_slice_bound(s.to, len, len));
  return r;
}

// A negative index counts back from len. For len 3, -1 gives 2, while 3 and -4 give nullopt.
std::optional<size_t> index_position(int64_t index, size_t len) {
  __int128 pos = index;
  if (pos < 0) pos += static_cast<__int128>(len);
  if (pos < 0 || pos >= static_cast<__int128>(len)) return std::nullopt;
  return static_cast<size_t>(pos);
}

namespace {

// Wraps a newly allocated optic object as a heap reference value.
VMValue optic_value(NativeContext& vm, OpticKind kind) { return VMValue::heap_ref(alloc_optic(vm, std::move(kind))); }

// A function argument of _when / filtered: a heap object is referred to directly, a native
// function through a new key box.
HeapKey predicate_key(NativeContext& vm, VMValue pred) {
  return pred.is_heap_ref() ? pred.heap_key() : alloc_key_box(vm, pred);
}

// *> over the arguments in the order given.
template <class It>
Result<VMValue> compose_args(NativeContext& vm, It first, It last) {
  optic::Compose compose;
  for (It it = first; it != last; ++it) {
    VM_TRY(part, get_optic(vm, *it));
    compose.parts.push_back(alloc_optic(vm, std::move(part)));
  }
  return optic_value(vm, std::move(compose));
}

}  // namespace

}  // namespace varneth::vm::optics

namespace varneth::vm::natives {

using namespace optics;

VARNETH_NATIVE(native_optic_idx) {
  NATIVE_ARITY_EXACT(1);
  VM_TRY(n, int_arg(args[0], "_idx requires an integer"));
  return optic_value(vm, optic::Index{n});
}

VARNETH_NATIVE(native_optic_slice) {
  NATIVE_ARITY_EXACT(2);
  // A nil bound becomes an empty optional (open end); any other non-integer is a type error.
  auto bound = [](VMValue v, const char* text) -> Result<std::optional<int64_t>> {
    if (v.is_nil()) return std::optional<int64_t>();
    if (!v.is_int()) return VMError::type_error(text);
    return std::optional<int64_t>(v.int_val());
  };
  VM_TRY(from, bound(args[0], "_slice start must be integer or nil"));
  VM_TRY(to, bound(args[1], "_slice end must be integer or nil"));
  return optic_value(vm, optic::Slice{from, to});
}

VARNETH_NATIVE(native_optic_when) {
  NATIVE_ARITY_EXACT(1);
  // Any heap reference passes this check, not only a closure; a native function is boxed by
  // predicate_key.
  if (!args[0].is_heap_ref() && !args[0].is_native_fn()) return VMError::type_error("_when requires a predicate function");
  return optic_value(vm, optic::When{predicate_key(vm, args[0])});
}

VARNETH_NATIVE(native_optic_filtered) {
  NATIVE_ARITY_EXACT(1);
  VMValue p = args[0];
  // Also takes a keyword, which predicate_key puts in a key box just as it does a native function.
  if (!p.is_heap_ref() && !p.is_native_fn() && !p.is_keyword())
    return VMError::type_error("filtered requires a predicate function or keyword");
  return optic_value(vm, optic::Filtered{predicate_key(vm, p)});
}

VARNETH_NATIVE(native_optic_first) {
  NATIVE_ARITY_EXACT(1);
  VM_TRY(inner, get_optic(vm, args[0]));
  return optic_value(vm, optic::First{alloc_optic(vm, std::move(inner))});
}

VARNETH_NATIVE(native_optic_lens) {
  NATIVE_ARITY_EXACT(2);
  if (!args[0].is_heap_ref()) return VMError::type_error("lens getter must be a function");
  if (!args[1].is_heap_ref()) return VMError::type_error("lens setter must be a function");
  // Stores the getter and setter heap keys as given; what they refer to is not checked here.
  return optic_value(vm, optic::Custom{args[0].heap_key(), args[1].heap_key()});
}

VARNETH_NATIVE(native_optic_compose) {
  NATIVE_ARITY_AT_LEAST(1);
  // Composes in argument order; each argument goes through get_optic, so keywords, ints and
  // vectors work too.
  return compose_args(vm, args.begin(), args.end());
}

VARNETH_NATIVE(native_optic_compose_rev) {
  NATIVE_ARITY_AT_LEAST(1);
  // The same with the arguments reversed, so (a, b) gives Compose{b, a}.
  return compose_args(vm, args.rbegin(), args.rend());
}

VARNETH_NATIVE(native_optic_pred) {
  NATIVE_ARITY_EXACT(1);
  // A keyword answers true. A string, int or vector answers false even though get_optic would
  // coerce it.
  return VMValue::boolean(args[0].is_keyword() || vm.heap_as<OpticKind>(args[0]) != nullptr);
}

}  // namespace varneth::vm::natives
