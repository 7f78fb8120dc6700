// Sorting natives: `sort` (natural order or a comparator) and `sort-by` (natural order of keys).
// Both sorts are stable and safe with any relation, consistent or not: short inputs use insertion
// sort, longer ones a bottom-up merge sort of our own.
#include "natives/collections.h"
#include "natives/families.h"
#include "vm/opcode.h"
#include "vm/prototype.h"

namespace varneth::vm::natives {

namespace {

constexpr size_t kInsertionSortMax = 20;

constexpr bool never() { return false; }

// Stable sort by `less` (is a before b?). Never reads outside the items whatever `less` answers.
// With kPolled, each comparison is a step of the host's poll, whose error ends the sort. Otherwise
// `less` polls by itself (a comparator calls back into the language, and calls poll) and the sort
// ends after the merge in which `failed()` turns true. An ended sort leaves the items in some order,
// every item still there once.
template <bool kPolled, class T, class Less, class Failed>
Status stable_sort(NativeContext& vm, std::vector<T>& items, Less&& less, Failed&& failed) {
  size_t n = items.size();
  if (n <= kInsertionSortMax) {
    // Each item moves left past every directly preceding item it is less than.
    for (size_t i = 1; i < n; ++i)
      for (size_t j = i; j > 0 && less(items[j], items[j - 1]); --j) std::swap(items[j], items[j - 1]);
    return {};
  }
  std::vector<T> buffer(n);
  [[maybe_unused]] PollBatch poll(vm);
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid, k = lo;
      if constexpr (kPolled) {
        while (i < mid && j < hi) {
          // A segment of at most 2 * kSteps comparisons (each moves i or j on by one), counted
          // ahead as the items it may compare: at most twice its comparisons.
          const size_t i_stop = std::min(mid, i + PollBatch::kSteps), j_stop = std::min(hi, j + PollBatch::kSteps);
          VM_CHECK(poll.step(static_cast<int32_t>((i_stop - i) + (j_stop - j))));
          while (i < i_stop && j < j_stop) buffer[k++] = less(items[j], items[i]) ? items[j++] : items[i++];
        }
      } else {
        while (i < mid && j < hi) buffer[k++] = less(items[j], items[i]) ? items[j++] : items[i++];
      }
      while (i < mid) buffer[k++] = items[i++];
      while (j < hi) buffer[k++] = items[j++];
      if (failed()) return {};
    }
    items.swap(buffer);
  }
  return {};
}

// Natural order: numbers by value across Int, Ratio and Float (a NaN is neither before nor after
// anything), strings by code point (UTF-8 byte order is code point order); any other pair is
// unordered.
bool natural_less(const NativeContext& vm, VMValue a, VMValue b) {
  if (a.is_int() && b.is_int()) return a.int_val() < b.int_val();
  if (a.is_float() && b.is_float()) return a.float_val() < b.float_val();
  if (a.is_number() && b.is_number()) {
    auto r = vm.compare_lt(a, b);
    return r.ok() && r.value();
  }
  auto sa = vm.string_of(a);
  auto sb = sa ? vm.string_of(b) : std::nullopt;
  return sa && sb && *sa < *sb;
}

// The sign of a numeric comparator answer; 0 for anything else (NaN included).
int sign_of(VMValue v) {
  if (v.is_int()) return (v.int_val() > 0) - (v.int_val() < 0);
  if (v.is_ratio()) return v.ratio_numer() > 0 ? 1 : -1;
  if (v.is_float()) return (v.float_val() > 0) - (v.float_val() < 0);
  return 0;
}

// A comparator whose whole code compares its two parameters with one ordering word, such as
// (fn [a b] (< a b)). Called with its arguments swapped after a false, it again answers a Bool (the
// ordering words accept or refuse a pair alike both ways round, and the first call was accepted),
// and nothing else happens: that second call cannot change the answer, so it is not made.
bool compares_parameters_only(const NativeContext& vm, const Callback& cmp) {
  auto idx = cmp.prototype();
  if (!idx) return false;
  const Prototype& p = vm.prototype(*idx);
  if (p.arity != 2 || p.is_variadic || p.code.size() != 4) return false;
  auto get_param = [](uint32_t w) { return word_opcode(w) == static_cast<uint8_t>(OpCode::GetLocal) && word_a(w) < 2; };
  const uint8_t op = word_opcode(p.code[2]);
  const bool ordering = op == static_cast<uint8_t>(OpCode::Lt) || op == static_cast<uint8_t>(OpCode::Le) ||
                        op == static_cast<uint8_t>(OpCode::Gt) || op == static_cast<uint8_t>(OpCode::Ge);
  return get_param(p.code[0]) && get_param(p.code[1]) && ordering &&
         word_opcode(p.code[3]) == static_cast<uint8_t>(OpCode::Return);
}

// A comparator written in the language. A number answers by its sign; true means "before"; false
// asks again with the arguments swapped and a positive answer there means "before". The first
// failing call ends the sort: later comparisons answer "not before" without calling.
struct ComparatorOrder {
  Callback cmp;
  CallbackScope& scope;
  bool ask_swapped;  // false: a false answer stands (compares_parameters_only)
  std::optional<VMError> error;

  std::optional<VMValue> call(VMValue a, VMValue b) {
    // The pair is passed by address: as two values it was copied through memory, a
    // store-forwarding stall on every comparison.
    const VMValue pair[2] = {a, b};
    auto r = cmp(std::span<const VMValue>(pair, 2));
    if (r.ok()) return r.value();
    error = std::move(r).error();
    return std::nullopt;
  }
  bool operator()(VMValue a, VMValue b) {
    if (error) return false;
    auto answer = call(a, b);
    if (!answer) return false;
    if (answer->is_bool()) {
      if (answer->bool_val()) return true;
      if (!ask_swapped) return false;
      auto swapped = call(b, a);
      return swapped && sign_of(*swapped) > 0;
    }
    return sign_of(*answer) < 0;
  }
};

// Items of nil, a list, a vector or a set (polling the host); nothing for another value.
Result<std::optional<std::vector<VMValue>>> sortable_items(NativeContext& vm, VMValue coll) {
  std::vector<VMValue> out;
  auto copy = [&](const auto& items) {
    out.reserve(items.size());
    return each_polled(vm, items, [&](VMValue v) { out.push_back(v); });
  };
  if (const PersistentVector* items = items_or_nil(vm, coll)) VM_CHECK(copy(*items));
  else if (const PersistentSet* set = set_arg(vm, coll)) VM_CHECK(copy(*set));
  else return std::optional<std::vector<VMValue>>();
  return std::optional(std::move(out));
}

// The items of (key, item) pairs in the order of their keys by `less`, as a list.
template <class Key, class Less>
Result<VMValue> list_by_keys(NativeContext& vm, std::vector<std::pair<Key, VMValue>>& keyed, Less&& less) {
  VM_CHECK(stable_sort<true>(vm, keyed, [&](const auto& a, const auto& b) { return less(a.first, b.first); }, never));
  PersistentVector::Builder out;
  VM_CHECK(each_polled(vm, keyed, [&](const auto& entry) { out.push_back(entry.second); }));
  return vm.make_list(out.finish());
}

}  // namespace

VARNETH_NATIVE(native_sort) {
  NATIVE_ARITY_BETWEEN(1, 2);
  VM_TRY(items, sortable_items(vm, args.back()));
  if (!items) return VMError::type_error("sort requires a collection");
  if (args.size() == 1) {
    VM_CHECK(stable_sort<true>(vm, *items, [&](VMValue a, VMValue b) { return natural_less(vm, a, b); }, never));
  } else {
    // Roots while the comparator runs: it and the collection (which holds every item).
    CallbackScope scope(vm);
    scope.keep_all(args);
    Callback cmp(vm, args[0]);
    const bool ask_swapped = !compares_parameters_only(vm, cmp);
    ComparatorOrder order{cmp, scope, ask_swapped, std::nullopt};
    VM_CHECK(stable_sort<false>(vm, *items, std::ref(order), [&] { return order.error.has_value(); }));
    if (order.error) return std::move(*order.error);
  }
  return vm.make_list(std::move(*items));
}

VARNETH_NATIVE(native_sort_by) {
  NATIVE_ARITY_EXACT(2);
  VMValue key_fn = args[0];
  VM_TRY(items, sortable_items(vm, args[1]));
  if (!items) return VMError::type_error("sort-by requires a collection");
  std::vector<std::pair<VMValue, VMValue>> keyed;  // (key, item), computed once per item
  keyed.reserve(items->size());
  bool integers = true;  // every key an integer
  {
    // Roots while key_fn runs: it, the collection (which holds every item) and the keys so far.
    CallbackScope scope(vm);
    scope.keep_all(args);
    RootedVectorBuilder keys(vm);
    auto step = [&](const VMValue& item, const VMValue& key) {
      keys.push_back(key);
      keyed.emplace_back(key, item);
      integers = integers && key.is_int();
      return true;
    };
    VM_CHECK(Callback(vm, key_fn).for_each(items->begin(), items->end(), step));
  }
  if (!integers) return list_by_keys(vm, keyed, [&](VMValue a, VMValue b) { return natural_less(vm, a, b); });
  // Integer keys (natural order is theirs) sorted as the integers themselves.
  std::vector<std::pair<int64_t, VMValue>> by_integer;
  by_integer.reserve(keyed.size());
  for (const auto& [key, item] : keyed) by_integer.emplace_back(key.int_val(), item);
  return list_by_keys(vm, by_integer, [](int64_t a, int64_t b) { return a < b; });
}

}  // namespace varneth::vm::natives
