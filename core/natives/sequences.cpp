// Sequence natives: reading, building and transforming lists and vectors (and strings read as
// sequences of one-character strings). Results are new objects; arguments never change.
#include <algorithm>

#include "natives/collections.h"
#include "natives/families.h"
#include "natives/text.h"

namespace varneth::vm::natives {

// Appends one string per character of the text, each the slice of the width text::scalar_width
// gives at pos, and takes a step of the host's poll per character, so a long text can end with the
// poll's error; `out` then holds the characters pushed so far.
Status push_chars(NativeContext& vm, std::string_view text, PersistentVector::Builder& out) {
  PollBatch poll(vm);
  for (size_t pos = 0; pos < text.size();) {
    size_t w = text::scalar_width(text, pos);
    out.push_back(vm.char_string(text.substr(pos, w)));
    pos += w;
    VM_CHECK(poll.step());
  }
  return {};
}

// Appends one new two-item vector [key value] per map entry, in the map's iteration order, polling
// the host per entry.
Status push_entry_pairs(NativeContext& vm, const PersistentMap& map, PersistentVector::Builder& out) {
  return each_polled(vm, map, [&](const auto& entry) {
    out.push_back(vm.make_vector(PersistentVector{entry.first, entry.second}));
  });
}

// Items of a value that can be walked: nil, lists and vectors give their own items, a set its
// members copied, a map its [key value] vectors, and a string its one-character strings only when
// `chars` is set. Any other value gives an empty optional rather than an error, so each caller
// words its own type error.
Result<std::optional<PersistentVector>> seqable_items(NativeContext& vm, VMValue coll, bool chars) {
  using Items = std::optional<PersistentVector>;
  if (const PersistentVector* items = items_or_nil(vm, coll)) return Items(*items);
  if (const PersistentSet* set = set_arg(vm, coll)) {
    VM_TRY(members, copy_items(vm, set->begin(), set->end()));
    return Items(std::move(members));
  }
  PersistentVector::Builder out;
  if (const PersistentMap* map = map_arg(vm, coll)) {
    VM_CHECK(push_entry_pairs(vm, *map, out));
  } else if (auto text = chars ? vm.string_of(coll) : std::nullopt) {
    VM_CHECK(push_chars(vm, *text, out));
  } else {
    return Items();
  }
  return Items(out.finish());
}

namespace {

// first / last: one end item of a list or vector, nil for nil or an empty one.
template <class Pick>
Result<VMValue> end_item(NativeContext& vm, Args args, const char* error, Pick&& pick) {
  NATIVE_ARITY_AT_LEAST(1);
  VM_TRY(items, items_arg(vm, args[0], error));
  // Arguments after the first are accepted and ignored.
  if (items->empty()) return VMValue::nil();
  return pick(*items);
}

// Count of items, characters, members or entries; nothing for other values.
std::optional<size_t> collection_count(const NativeContext& vm, VMValue v) {
  // nil counts as an empty collection, so count gives 0 and empty? gives true for it.
  if (v.is_nil()) return 0;
  if (const SeqData* seq = seq_arg(vm, v)) return seq->data.size();
  if (const auto* s = heap_arg<platform::SharedString>(vm, v)) return text::length(*s);
  if (const PersistentSet* set = set_arg(vm, v)) return set->size();
  if (const PersistentMap* map = map_arg(vm, v)) return map->size();
  return std::nullopt;
}

// take / drop: exactly (n, coll); a negative n counts as 0.
template <class Cut>
Result<VMValue> cut_native(NativeContext& vm, Args args, const char* count_error, const char* coll_error, Cut&& cut) {
  NATIVE_ARITY_EXACT(2);
  VM_TRY(n, int_arg(args[0], count_error));
  VM_TRY(items, items_arg(vm, args[1], coll_error));
  // Clamping to 0 and then to the item count keeps the cut inside the items: take 5 of three items
  // cuts at 3, drop -2 cuts at 0. kind_of keeps a list a list and a vector a vector.
  size_t k = n < 0 ? 0 : static_cast<size_t>(n);
  return make_seq(vm, kind_of(vm, args[1]), cut(*items, std::min(k, items->size())));
}

// An integer argument as an unsigned 64-bit number (a negative one is larger than any count).
uint64_t as_unsigned(int64_t n) { return static_cast<uint64_t>(n); }

// The items last to first (polling the host).
Result<PersistentVector> reversed_items(NativeContext& vm, const PersistentVector& items) {
  std::vector<VMValue> all;
  all.reserve(items.size());
  PollBatch poll(vm);
  // One poll step of kSteps per batch, not per item, keeps the host polled on long inputs at a low
  // cost per item.
  for (auto it = items.begin(); it != items.end();) {  // copied a batch of items at a time
    auto next = it + std::min<std::ptrdiff_t>(PollBatch::kSteps, items.end() - it);
    all.insert(all.end(), it, next);
    it = next;
    VM_CHECK(poll.step(PollBatch::kSteps));
  }
  // The reverse iterators make copy_items build the new vector from the last item to the first.
  return copy_items(vm, all.rbegin(), all.rend());
}

}  // namespace

VARNETH_NATIVE(native_nth) {
  NATIVE_ARITY_AT_LEAST(2);
  // The index must be an integer even when the collection is nil.
  VM_TRY(index, int_arg(args[1], "index must be integer"));
  VMValue fallback = args.size() > 2 ? args[2] : VMValue::nil();
  if (args[0].is_nil()) return fallback;
  if (const SeqData* seq = seq_arg(vm, args[0])) {
    // Both a negative index and one at or past the end give the fallback (nil unless a third
    // argument is given).
    if (index < 0 || static_cast<uint64_t>(index) >= seq->data.size()) return fallback;
    return seq->data[static_cast<size_t>(index)];
  }
  if (const auto* s = heap_arg<platform::SharedString>(vm, args[0])) {
    if (index < 0) return fallback;
    // The range of the single character at `index`; an index past the last character gives an
    // empty range, hence the fallback. For "abc", index 1 gives "b" and index 3 the fallback.
    auto [from, to] = text::scalar_range(*s, static_cast<size_t>(index), static_cast<size_t>(index) + 1);
    if (from >= to) return fallback;
    return vm.char_string(s->view().substr(from, to - from));
  }
  return VMError::type_error("nth requires a sequence");
}

VARNETH_NATIVE(native_first) {
  return end_item(vm, args, "first requires a sequence", [](const PersistentVector& v) { return v.front(); });
}
VARNETH_NATIVE(native_last) {
  return end_item(vm, args, "last requires a sequence", [](const PersistentVector& v) { return v.back(); });
}

VARNETH_NATIVE(native_rest) {
  NATIVE_ARITY_AT_LEAST(1);
  // A list or vector keeps its own kind; other values go through items_arg, which gives the type
  // error for anything that is not a sequence.
  if (const SeqData* seq = seq_arg(vm, args[0])) return make_seq(vm, seq->kind, seq->data.drop(1));
  VM_TRY(items, items_arg(vm, args[0], "rest requires a sequence"));
  return make_seq(vm, kind_of(vm, args[0]), items->drop(1));
}

VARNETH_NATIVE(native_cons) {
  NATIVE_ARITY_AT_LEAST(2);
  VMValue x = args[0];
  // The result is always a list, whether the second argument is a vector, a list or nil.
  if (const PersistentVector* items = items_or_nil(vm, args[1])) return vm.make_list(items->push_front(x));
  if (auto s = vm.string_of(args[1])) {
    PersistentVector::Builder out;
    out.push_back(x);
    VM_CHECK(push_chars(vm, *s, out));
    return vm.make_list(out.finish());
  }
  return VMError::type_error("cons requires a sequence");
}

// Adds every argument after the first: a vector at its end, a list at its front, a set as members
// and a map as entries. Each addition is one step of the host's poll.
VARNETH_NATIVE(native_conj) {
  NATIVE_ARITY_AT_LEAST(2);
  Args added = args.subspan(1);
  if (const PersistentVector* items = items_or_nil(vm, args[0])) {
    PersistentVector out = *items;
    // Vectors take the items at the end, in argument order.
    if (kind_of(vm, args[0]) == SeqKind::Vector) {
      VM_CHECK(each_polled(vm, added, [&](VMValue v) { out = out.push_back(v); }));
      return vm.make_vector(std::move(out));
    }
    // Pushed onto the front from the last, so the items stand in argument order.
    struct Reversed {
      Args items;
      auto begin() const { return items.rbegin(); }
      auto end() const { return items.rend(); }
    };
    VM_CHECK(each_polled(vm, Reversed{added}, [&](VMValue v) { out = out.push_front(v); }));
    return vm.make_list(std::move(out));
  }
  if (const PersistentSet* set = set_arg(vm, args[0])) {
    SetBuilder out(*set);
    // A failing insert (such as a key whose hashing hits the host's error) ends conj with that
    // error.
    VM_CHECK(each_polled(vm, added, [&](VMValue v) { return out.insert(vm, v); }));
    return make_set(vm, out.finish());
  }
  if (const PersistentMap* map = map_arg(vm, args[0])) {
    MapBuilder out(*map);
    VM_CHECK(each_polled(vm, added, [&](VMValue v) { return out.insert_pair(vm, v); }));
    return make_map(vm, out.finish());
  }
  return VMError::type_error("conj requires a collection");
}

// Adds one item by changing the target object itself, for callers that own it. Returning false
// leaves the target untouched and tells the caller to take the ordinary conj path. Only exactly
// two arguments are handled, and only a vector, set or map; a list always takes the long way.
bool conj_in_place(NativeContext& vm, HeapObject& target, Args args) {
  if (args.size() != 2) return false;
  if (SeqData* seq = target.as<SeqData>()) {
    if (seq->kind != SeqKind::Vector) return false;
    seq->data.push_back_here(args[1]);
    return true;
  }
  // Keys that would poll the host go the long way, which may fail with its error.
  if (PersistentSet* set = target.as<PersistentSet>()) {
    // Only keys that quick_key accepts are canonicalised and inserted here, so this path never
    // polls the host.
    if (!vm.quick_key(args[1])) return false;
    const VMValue member = vm.canonicalize_key(args[1]);
    set->insert_in_place(member);
    return true;
  }
  if (PersistentMap* map = target.as<PersistentMap>()) {
    if (const SeqData* pair = entry_pair(vm, args[1])) {
      if (!vm.quick_key(pair->data[0])) return false;
      const VMValue key = vm.canonicalize_key(pair->data[0]);
      map->insert_in_place(key, pair->data[1]);
    }
    return true;
  }
  return false;
}

VARNETH_NATIVE(native_count) {
  NATIVE_ARITY_AT_LEAST(1);
  // count and empty? share collection_count, so both accept exactly the same values and refuse the
  // rest alike.
  auto n = collection_count(vm, args[0]);
  if (!n) return VMError::type_error("count requires a collection");
  return VMValue::integer(static_cast<int64_t>(*n));
}

VARNETH_NATIVE(native_empty) {
  NATIVE_ARITY_AT_LEAST(1);
  auto n = collection_count(vm, args[0]);
  if (!n) return VMError::type_error("empty? requires a collection");
  return VMValue::boolean(*n == 0);
}

VARNETH_NATIVE(native_seq) {
  NATIVE_ARITY_AT_LEAST(1);
  VM_TRY(items, items_arg(vm, args[0], "seq requires a seqable"));
  // An empty sequence gives nil rather than an empty list, which is how seq tells emptiness.
  if (items->empty()) return VMValue::nil();
  return vm.make_list(*items);
}

VARNETH_NATIVE(native_take) {
  return cut_native(vm, args, "take requires integer count", "take requires a sequence",
                    [](const PersistentVector& v, size_t n) { return v.take(n); });
}

VARNETH_NATIVE(native_drop) {
  // A string is dropped by characters only when there are exactly two arguments and the count is
  // an integer; every other call goes through cut_native.
  if (args.size() == 2 && args[0].is_int()) {
    if (const auto* s = heap_arg<platform::SharedString>(vm, args[1])) {
      int64_t n = args[0].int_val();
      // The characters from index n to the end; a negative n counts from 0. For "abcd" with n 2
      // the result is the list ("c" "d").
      auto [from, to] = text::scalar_range(*s, n < 0 ? 0 : static_cast<size_t>(n), SIZE_MAX);
      PersistentVector::Builder out;
      VM_CHECK(push_chars(vm, s->view().substr(from, to - from), out));
      return vm.make_list(out.finish());
    }
  }
  return cut_native(vm, args, "drop requires integer count", "drop requires a sequence",
                    [](const PersistentVector& v, size_t n) { return v.drop(n); });
}

VARNETH_NATIVE(native_drop_last) {
  NATIVE_ARITY_AT_LEAST(1);
  // With one argument the last item is dropped; with two, args[0] is the count and args[1] the
  // collection.
  uint64_t n = 1;
  VMValue coll = args[0];
  if (args.size() >= 2) {
    VM_TRY(count, int_arg(args[0], "drop-last n must be integer"));
    n = as_unsigned(count);
    coll = args[1];
  }
  VM_TRY(items, items_arg(vm, coll, "drop-last requires a sequence"));
  // Keeps the first size - min(n, size) items, always as a vector: five items with n 2 keep the
  // first three.
  return vm.make_vector(items->take(items->size() - std::min<uint64_t>(n, items->size())));
}

VARNETH_NATIVE(native_reverse) {
  NATIVE_ARITY_AT_LEAST(1);
  VM_TRY(items, items_arg(vm, args[0], "reverse requires a sequence"));
  VM_TRY(reversed, reversed_items(vm, *items));
  return vm.make_list(std::move(reversed));
}

VARNETH_NATIVE(native_concat) {
  PersistentVector out;
  // Zero arguments give an empty list. Each argument is a single poll step, however many items it
  // adds.
  for (VMValue arg : args) {
    VM_TRY(items, items_arg(vm, arg, "concat requires sequences"));
    out = out.concat(*items);
    VM_CHECK(vm.poll_host_step());
  }
  return vm.make_list(std::move(out));
}

VARNETH_NATIVE(native_vec) {
  NATIVE_ARITY_AT_LEAST(1);
  VM_TRY(items, items_arg(vm, args[0], "vec requires a sequence"));
  return vm.make_vector(*items);
}

VARNETH_NATIVE(native_vector_constructor) {
  return vm.make_vector(PersistentVector::from_range(args.begin(), args.end()));
}

VARNETH_NATIVE(native_list_constructor) { return vm.make_list(PersistentVector::from_range(args.begin(), args.end())); }

VARNETH_NATIVE(native_range) {
  NATIVE_ARITY_AT_LEAST(1);
  // Arguments after the third are ignored and never type-checked.
  size_t used = std::min<size_t>(args.size(), 3);
  for (size_t i = 0; i < used; ++i)
    if (!args[i].is_int()) return VMError::type_error("range requires integer arguments");
  int64_t start = used == 1 ? 0 : args[0].int_val();
  int64_t end = used == 1 ? args[0].int_val() : args[1].int_val();
  // A step of 0 leaves the list empty instead of looping forever.
  int64_t step = used == 3 ? args[2].int_val() : 1;
  PersistentVector::Builder out;
  if (step != 0) {
    // Room for the items at once when they are few (a longer range builds leaf by leaf anyway).
    const bool up = step > 0;
    if (up ? start < end : start > end) {
      const uint64_t span = up ? static_cast<uint64_t>(end) - static_cast<uint64_t>(start)
                               : static_cast<uint64_t>(start) - static_cast<uint64_t>(end);
      // `0 - step` in unsigned arithmetic is the step's magnitude, which holds even for the most
      // negative step.
      const uint64_t stride = up ? static_cast<uint64_t>(step) : 0 - static_cast<uint64_t>(step);
      // The count of values: start 0, end 10, step 3 give span 10, (10 - 1) / 3 + 1 = 4 values (0,
      // 3, 6, 9).
      const uint64_t n = (span - 1) / stride + 1;
      if (n <= 32) out.reserve(static_cast<size_t>(n));
    }
    // Stops when the next value would leave the 64-bit range: never wraps.
    for (int64_t v = start; step > 0 ? v < end : v > end;) {
      out.push_back(VMValue::integer(v));
      VM_CHECK(vm.poll_host_step());
      // For example start INT64_MAX - 1, end INT64_MAX, step 5 yields one value, and then the
      // overflowing add breaks the loop.
      if (__builtin_add_overflow(v, step, &v)) break;
    }
  }
  return vm.make_list(out.finish());
}

VARNETH_NATIVE(native_repeat) {
  NATIVE_ARITY_AT_LEAST(2);
  VM_TRY(n, int_arg(args[0], "repeat n must be integer"));
  PersistentVector::Builder out;
  // A count of 0 or less gives an empty list.
  for (int64_t i = 0; i < n; ++i) {
    out.push_back(args[1]);
    VM_CHECK(vm.poll_host_step());
  }
  return vm.make_list(out.finish());
}

VARNETH_NATIVE(native_into) {
  NATIVE_ARITY_AT_LEAST(2);
  VMValue target = args[0];
  // The source first: its items (a map gives one [key value] vector per entry).
  VM_TRY(source, seqable_items(vm, args[1], false));
  if (!source) return VMError::type_error("into requires a seqable source");
  const PersistentVector& items = *source;
  if (const PersistentVector* old = items_or_nil(vm, target)) {
    if (kind_of(vm, target) == SeqKind::Vector) return vm.make_vector(old->concat(items));
    // Each item goes onto the front in source order, so they end up reversed before the old ones.
    VM_TRY(reversed, reversed_items(vm, items));
    // For example (into '(1) [2 3]) gives (3 2 1).
    return vm.make_list(reversed.concat(*old));
  }
  if (const PersistentSet* set = set_arg(vm, target)) {
    SetBuilder out(*set);
    VM_CHECK(each_polled(vm, items, [&](VMValue v) { return out.insert(vm, v); }));
    return make_set(vm, out.finish());
  }
  if (const PersistentMap* map = map_arg(vm, target)) {
    MapBuilder out(*map);
    VM_CHECK(each_polled(vm, items, [&](VMValue v) { return out.insert_pair(vm, v); }));
    return make_map(vm, out.finish());
  }
  return VMError::type_error("into requires a collection");
}

VARNETH_NATIVE(native_empty_coll) {
  NATIVE_ARITY_AT_LEAST(1);
  if (args[0].is_nil()) return VMValue::nil();
  // An empty collection of the argument's own kind; an empty string gives a new empty string.
  if (const SeqData* seq = seq_arg(vm, args[0])) return make_seq(vm, seq->kind, {});
  if (vm.string_of(args[0])) return vm.alloc_string("");
  if (set_arg(vm, args[0])) return make_set(vm, {});
  if (map_arg(vm, args[0])) return make_map(vm, {});
  return VMError::type_error("empty requires a collection");
}

VARNETH_NATIVE(intrinsic_subvec) {
  NATIVE_ARITY_AT_LEAST(2);
  // The start index is checked as an integer before the collection is checked as a sequence.
  VM_TRY(start_index, int_arg(args[1], "start must be integer"));
  VM_TRY(items, items_arg(vm, args[0], "subvec requires a sequence"));
  uint64_t end = items->size();
  if (args.size() > 2) {
    VM_TRY(end_index, int_arg(args[2], "end must be integer"));
    end = as_unsigned(end_index);
  }
  // A negative start becomes a huge unsigned value, so it is past the limit and the result is an
  // empty vector.
  uint64_t start = as_unsigned(start_index);
  // An end past the items is clamped: five items with start 1 and end 10 give items 1 to 4.
  uint64_t limit = std::min<uint64_t>(end, items->size());
  if (start >= limit) return vm.make_vector({});
  return vm.make_vector(items->slice(start, limit));
}

}  // namespace varneth::vm::natives
