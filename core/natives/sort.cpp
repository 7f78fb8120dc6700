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

// Stable sort by `less` (is a before b?). Never reads outside the items whatever `less` answers.
// Each comparison is a step of the host's poll, whose error ends the sort.
template <class T, class Less>
Status stable_sort(NativeContext& vm, std::vector<T>& items, Less&& less) {
  size_t n = items.size();
  if (n <= kInsertionSortMax) {
    // Each item moves left past every directly preceding item it is less than.
    for (size_t i = 1; i < n; ++i)
      for (size_t j = i; j > 0 && less(items[j], items[j - 1]); --j) std::swap(items[j], items[j - 1]);
    return {};
  }
  std::vector<T> buffer(n);
  PollBatch poll(vm);
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        // A segment of at most 2 * kSteps comparisons (each moves i or j on by one), counted
        // ahead as the items it may compare: at most twice its comparisons.
        const size_t i_stop = std::min(mid, i + PollBatch::kSteps), j_stop = std::min(hi, j + PollBatch::kSteps);
        VM_CHECK(poll.step(static_cast<int32_t>((i_stop - i) + (j_stop - j))));
        while (i < i_stop && j < j_stop) buffer[k++] = less(items[j], items[i]) ? items[j++] : items[i++];
      }
      while (i < mid) buffer[k++] = items[i++];
      while (j < hi) buffer[k++] = items[j++];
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

// The sort of stable_sort by a comparator written in the language, its comparisons made as one
// loop of calls (Callback::repeat): the same comparisons in the same order, the sort's place kept
// here between them. A number answers by its sign; true means "before"; false asks again with the
// arguments swapped and a positive answer there means "before". The first failing call ends the
// sort with its error. The comparator's calls poll the host.
class ComparatorSort {
 public:
  ComparatorSort(std::vector<VMValue>& items, bool ask_swapped)
      : items_(items), n_(items.size()), ask_swapped_(ask_swapped) {}

  // The first comparison's arguments in `args`, or false when the items need none.
  bool start(VMValue* args) {
    if (n_ <= kInsertionSortMax) {
      i_ = 0;
      return next_insertion(args);
    }
    buffer_.resize(n_);
    width_ = 1;
    lo_ = 0;
    return next_merge(args);
  }
  // Takes the answer of the call that just ended; the next call's arguments in `args`, or false
  // when the items are sorted.
  bool operator()(VMValue answer, VMValue* args) {
    bool before;
    if (swapped_) {
      swapped_ = false;
      before = sign_of(answer) > 0;
    } else if (answer.is_bool()) {
      before = answer.bool_val();
      if (!before && ask_swapped_) {
        swapped_ = true;
        args[0] = b_;
        args[1] = a_;
        return true;
      }
    } else {
      before = sign_of(answer) < 0;
    }
    if (n_ <= kInsertionSortMax) {
      // Insertion: items[j] moves left past items[j - 1] while it is before it.
      if (before) {
        std::swap(items_[j_], items_[j_ - 1]);
        if (--j_ > 0) return compare(items_[j_], items_[j_ - 1], args);
      }
      return next_insertion(args);
    }
    buffer_[k_++] = before ? items_[j_++] : items_[i_++];
    if (i_ < mid_ && j_ < hi_) return compare(items_[j_], items_[i_], args);
    lo_ += 2 * width_;
    return next_merge(args);
  }

 private:
  bool compare(VMValue a, VMValue b, VMValue* args) {
    a_ = args[0] = a;
    b_ = args[1] = b;
    return true;
  }
  // The insertion of the item after i_, the first that compares anything.
  bool next_insertion(VMValue* args) {
    if (++i_ >= n_) return false;
    j_ = i_;
    return compare(items_[j_], items_[j_ - 1], args);
  }
  // The merge of the runs from lo_ on of width_ (each run ends its merge by copying what is left,
  // a merge with an empty run compares nothing), then of the next width: the first comparison met.
  bool next_merge(VMValue* args) {
    for (;;) {
      if (i_ < mid_ || j_ < hi_) {  // the tails of the merge just done
        while (i_ < mid_) buffer_[k_++] = items_[i_++];
        while (j_ < hi_) buffer_[k_++] = items_[j_++];
      }
      if (lo_ >= n_) {
        items_.swap(buffer_);
        width_ *= 2;
        if (width_ >= n_) return false;
        lo_ = 0;
      }
      mid_ = std::min(lo_ + width_, n_);
      hi_ = std::min(lo_ + 2 * width_, n_);
      i_ = k_ = lo_;
      j_ = mid_;
      if (i_ < mid_ && j_ < hi_) return compare(items_[j_], items_[i_], args);
      lo_ += 2 * width_;
    }
  }
  std::vector<VMValue>& items_;
  std::vector<VMValue> buffer_;
  const size_t n_;
  const bool ask_swapped_;
  bool swapped_ = false;  // the call running has the pair swapped
  VMValue a_, b_;         // the pair compared
  size_t i_ = 0, j_ = 0, k_ = 0, width_ = 0, lo_ = 0, mid_ = 0, hi_ = 0;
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
  VM_CHECK(stable_sort(vm, keyed, [&](const auto& a, const auto& b) { return less(a.first, b.first); }));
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
    VM_CHECK(stable_sort(vm, *items, [&](VMValue a, VMValue b) { return natural_less(vm, a, b); }));
  } else {
    // Roots while the comparator runs: it and the collection (which holds every item).
    CallbackScope scope(vm);
    scope.keep_all(args);
    Callback cmp(vm, args[0]);
    ComparatorSort sorter(*items, !compares_parameters_only(vm, cmp));
    if (VMValue pair[DrivenCalls::kMaxArgs]; sorter.start(pair)) VM_CHECK(cmp.repeat(pair, 2, sorter));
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
