// The common cases of a few natives, done without calling them.
//
// A CallNative of one of these natives runs as a word of its own (vm/quicken.h, the NativeWord
// forms). Each function below is that word's work: given the arguments on the stack it gives the
// value the native would give and true, or false for any case it leaves to the native, which then
// runs as a plain call (same value, same error). None runs code of the machine. `a` and `b` are
// the first and second argument.
//
// The words that allocate, and contains_text, run out of line of the loop. rest and cons, which a
// walk down a list runs at every step, are compiled with it (noinline here), where their cell's
// making and the release of the vectors they move from stay in line; assoc_map, assoc_vector and
// contains_text are in native_words.cpp, a file of their own, and leave the loop's file the
// inlining its lookups need. The others are in line.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "vm/heap.h"
#include "vm/native_context.h"
#include "vm/quicken.h"
#include "vm/value_stack.h"

namespace varneth::vm::native_words {

// The object of kind T that `v` names, or null.
template <class T>
VARNETH_INLINE const T* object_as(const Heap& heap, VMValue v) {
  return v.is_heap_ref() ? heap.get_as<T>(v.heap_key()) : nullptr;
}

// nth and get: a list or vector and an integer index inside it.
VARNETH_INLINE bool item(const Heap& heap, const VMValue& a, const VMValue& b, VMValue& out) {
  const SeqData* seq = object_as<SeqData>(heap, a);
  if (!seq || !b.is_int() || static_cast<uint64_t>(b.int_val()) >= seq->data.size()) return false;
  out = seq->data[static_cast<size_t>(b.int_val())];
  return true;
}

// nth over `count` groups of fused::Unpack (the words from `groups` on) on `coll`, a list, a vector
// or nil: each group's item (nil for an index outside it, as nth gives) stored into its slot of
// `locals`, which holds `n` slots, or dropped. The groups done: all of them, or those before the
// first whose slot is not there; none for any other value.
VARNETH_INLINE uint32_t unpack(const Heap& heap, const VMValue& coll, const uint32_t* groups, uint32_t count,
                               const VMValue* constants, VMValue* locals, size_t n) {
  using U = fused::Unpack;
  const SeqData* seq = object_as<SeqData>(heap, coll);
  if (!seq && !coll.is_nil()) return 0;
  const size_t size = seq ? seq->data.size() : 0;
  for (uint32_t m = 0; m < count; ++m, groups += U::kGroup) {
    const uint32_t store = groups[U::kStore];
    if (word_opcode(store) == static_cast<uint8_t>(OpCode::Pop)) continue;
    if (word_a(store) >= n) return m;
    const uint64_t k = static_cast<uint64_t>(constants[arg_u16(groups[U::kConst])].int_val());
    locals[word_a(store)] = k < size ? seq->data[static_cast<size_t>(k)] : VMValue::nil();
  }
  return count;
}

// Whether `key` is made canonical, or looked up, without a walk of its content: no heap object, a
// string, or an object already canonical. Any other key is left to the native, whose walk polls
// the host (NativeContext::canonical_key).
VARNETH_INLINE bool quick_key(const Heap& heap, VMValue key) {
  return !key.is_heap_ref() || heap.canonical_without_walk(key.heap_key());
}

// The entry of a map for content equal to `key`'s (a quick_key), or null (a key that is a heap
// object is found as the one the map holds for its content: Heap::key_for_lookup).
VARNETH_INLINE const VMValue* map_find(Heap& heap, const PersistentMap& map, VMValue key) {
  return map.find(key.is_heap_ref() ? VMValue::heap_ref(heap.key_for_lookup(key.heap_key())) : key);
}

// A keyword's entry in a small map, nil when absent (a call of the keyword on the map): true, or
// false for any other target, which VM::keyword_lookup answers.
VARNETH_INLINE bool keyword_in_small_map(const Heap& heap, InternId kw, const VMValue& target, VMValue& out) {
  const PersistentMap* map = object_as<PersistentMap>(heap, target);
  if (!map || !map->flat()) return false;
  const VMValue* v = map->find(VMValue::keyword(kw));
  out = v ? *v : VMValue::nil();
  return true;
}

// get: also a map, nil when absent.
VARNETH_INLINE bool get(Heap& heap, const VMValue& a, const VMValue& b, VMValue& out) {
  if (item(heap, a, b, out)) return true;
  const PersistentMap* map = object_as<PersistentMap>(heap, a);
  if (!map || !quick_key(heap, b)) return false;
  const VMValue* v = map_find(heap, *map, b);
  out = v ? *v : VMValue::nil();
  return true;
}

// get with a default `d`: a map, or a list or vector (`d` for an index outside it or a key of
// another kind).
VARNETH_INLINE bool get_or(Heap& heap, const VMValue& a, const VMValue& b, const VMValue& d, VMValue& out) {
  const HeapObject* o = a.is_heap_ref() ? heap.get(a.heap_key()) : nullptr;
  if (!o) return false;
  if (const PersistentMap* map = o->as_map()) {
    if (!quick_key(heap, b)) return false;
    const VMValue* v = map_find(heap, *map, b);
    out = v ? *v : d;
    return true;
  }
  const SeqData* seq = o->as_seq();
  if (!seq) return false;
  out = b.is_int() && static_cast<uint64_t>(b.int_val()) < seq->data.size() ? seq->data[static_cast<size_t>(b.int_val())] : d;
  return true;
}

// The most pairs an assoc on a map writes in one copy of its node.
inline constexpr size_t kMaxAssocPairs = 8;

// The map with n (at most kMaxAssocPairs) key/value pairs, each key made canonical by `canonical`,
// in one copy of its node.
template <class Canonical>
PersistentMap map_with_pairs(const PersistentMap& map, const VMValue* pairs, size_t n, Canonical&& canonical) {
  using Entry = PersistentMap::Entry;
  static_assert(std::is_trivially_destructible_v<Entry>);
  alignas(Entry) std::byte room[kMaxAssocPairs * sizeof(Entry)];  // only the entries given are made
  Entry* entries = reinterpret_cast<Entry*>(room);
  for (size_t i = 0; i < n; ++i) new (entries + i) Entry(canonical(pairs[2 * i]), pairs[2 * i + 1]);
  return map.insert_all(entries, n);
}

// assoc: a map and one to kMaxAssocPairs pairs (the argc values at `args`): the new map in a new
// cell, made without collecting (a collection that is due runs before, the arguments still on the
// stack).
bool assoc_map(Heap& heap, NativeContext& vm, const VMValue* args, size_t argc, VMValue& out);

// assoc: a vector and pairs of an index inside it and a value (the argc values at `args`): the new
// vector in a new cell, made without collecting (as assoc_map).
bool assoc_vector(Heap& heap, const VMValue* args, size_t argc, VMValue& out);

// contains?: a key that is no heap object, in a map, or in a set that holds only keys of its kind
// (a member of another kind could equal it: the native looks for those).
VARNETH_INLINE bool contains(const Heap& heap, const VMValue& a, const VMValue& b, VMValue& out) {
  const HeapObject* o = a.is_heap_ref() && !b.is_heap_ref() ? heap.get(a.heap_key()) : nullptr;
  if (!o) return false;
  if (const PersistentMap* map = o->as_map()) {
    out = VMValue::boolean(map->find(b) != nullptr);
    return true;
  }
  const PersistentSet* set = o->as_set();
  if (!set || (set->key_marks() & ~VMValue::kind_bit(b.kind())) != 0) return false;
  out = VMValue::boolean(set->find(b) != nullptr);
  return true;
}

// contains?: a canonical string, which a map or set holds as itself when it holds an equal key.
bool contains_text(const Heap& heap, const VMValue& a, const VMValue& b, VMValue& out);

// first: a list or vector (nil when empty).
VARNETH_INLINE bool first(const Heap& heap, const VMValue& a, VMValue& out) {
  const SeqData* seq = object_as<SeqData>(heap, a);
  if (!seq) return false;
  out = seq->data.empty() ? VMValue::nil() : seq->data.front();
  return true;
}

// rest: a list or vector, the items after its first as a new one of its kind, in a new cell made
// without collecting (as assoc_map).
[[gnu::noinline]] inline bool rest(Heap& heap, const VMValue& a, VMValue& out) {
  const SeqData* seq = object_as<SeqData>(heap, a);
  if (!seq) return false;
  const SeqKind kind = seq->kind;
  PersistentVector items = seq->data.drop(1);
  out = VMValue::heap_ref(heap.emplace_no_gc<SeqData>(std::move(items), kind));
  return true;
}

// cons: a value onto nil, a list or a vector, a new list in a new cell made without collecting
// (as assoc_map).
[[gnu::noinline]] inline bool cons(Heap& heap, const VMValue& x, const VMValue& coll, VMValue& out) {
  PersistentVector items;
  if (const SeqData* seq = object_as<SeqData>(heap, coll)) items = seq->data.push_front(x);
  else if (coll.is_nil()) items = PersistentVector{x};
  else return false;
  out = VMValue::heap_ref(heap.emplace_no_gc<SeqData>(std::move(items), SeqKind::List));
  return true;
}

// The number of items of a list, vector, set or map, or false for any other value.
VARNETH_INLINE bool size_of(const Heap& heap, VMValue v, size_t& n) {
  const HeapObject* o = v.is_heap_ref() ? heap.get(v.heap_key()) : nullptr;
  if (!o) return false;
  if (const SeqData* seq = o->as_seq()) n = seq->data.size();
  else if (const PersistentMap* map = o->as_map()) n = map->size();
  else if (const PersistentSet* set = o->as_set()) n = set->size();
  else return false;
  return true;
}

// count: a list, vector, set or map.
VARNETH_INLINE bool count(const Heap& heap, const VMValue& a, VMValue& out) {
  size_t n;
  if (!size_of(heap, a, n)) return false;
  out = VMValue::integer(static_cast<int64_t>(n));
  return true;
}

// empty?: a list, vector, set or map.
VARNETH_INLINE bool empty(const Heap& heap, const VMValue& a, VMValue& out) {
  size_t n;
  if (!size_of(heap, a, n)) return false;
  out = VMValue::boolean(n == 0);
  return true;
}

// even? and odd?: an integer.
VARNETH_INLINE bool even(const Heap&, const VMValue& a, VMValue& out) {
  if (!a.is_int()) return false;
  out = VMValue::boolean((a.int_val() & 1) == 0);
  return true;
}
VARNETH_INLINE bool odd(const Heap&, const VMValue& a, VMValue& out) {
  if (!a.is_int()) return false;
  out = VMValue::boolean((a.int_val() & 1) != 0);
  return true;
}

// sqrt: a float, or an integer as the nearest double.
VARNETH_INLINE bool square_root(const Heap&, const VMValue& a, VMValue& out) {
  if (!a.is_float() && !a.is_int()) return false;
  out = VMValue::from_float(std::sqrt(a.is_float() ? a.float_val() : static_cast<double>(a.int_val())));
  return true;
}

// a mod b, the sign of b's, for b other than 0 and -1 (which the native answers itself).
inline int64_t floored_mod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r != 0 && (r < 0) != (b < 0) ? r + b : r;  // signs differ, so this cannot overflow
}

// Two integers, the divisor other than 0 and -1.
VARNETH_INLINE bool divisible(const VMValue& a, const VMValue& b) {
  return a.is_int() && b.is_int() && b.int_val() != 0 && b.int_val() != -1;
}

// quot: truncated toward zero.
VARNETH_INLINE bool quot(const Heap&, const VMValue& a, const VMValue& b, VMValue& out) {
  if (!divisible(a, b)) return false;
  out = VMValue::integer(a.int_val() / b.int_val());
  return true;
}

// mod: floored.
VARNETH_INLINE bool mod(const Heap&, const VMValue& a, const VMValue& b, VMValue& out) {
  if (!divisible(a, b)) return false;
  out = VMValue::integer(floored_mod(a.int_val(), b.int_val()));
  return true;
}

}  // namespace varneth::vm::native_words
