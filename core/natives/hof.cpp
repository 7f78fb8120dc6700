// Higher-order natives: apply, map, filter and reduce call function values back through the
// machine. Each reads its collection through one snapshot taken before the loop.
#include "natives/collections.h"
#include "natives/families.h"

namespace varneth::vm::natives {

namespace {

// map / filter: calls f on each item in order; `keep` decides what goes into the result, which has
// the input's kind (a list for nil), or is a vector `as_vector`. With `one_each` the result takes
// one item for each (room is made for them at once). The first failing call ends the native.
template <class Keep>
Result<VMValue> each_item(NativeContext& vm, Args args, const char* error, bool one_each, bool as_vector, Keep keep) {
  NATIVE_ARITY_EXACT(2);
  VMValue f = args[0];
  VM_TRY(items, items_arg(vm, args[1], error));
  SeqKind kind = as_vector ? SeqKind::Vector : kind_of(vm, args[1]);
  PersistentVector snapshot = *items;
  PersistentVector results;
  {
    // Roots: f, the collection (it holds the snapshot's items), and the results so far.
    CallbackScope scope(vm);
    scope.keep_all(args);
    RootedVectorBuilder out(vm);
    if (one_each) out.reserve(snapshot.size());
    auto step = [&](const VMValue& item, const VMValue& result) {
      keep(out, item, result);
      return true;
    };
    VM_CHECK(Callback(vm, f).for_each(snapshot.begin(), snapshot.end(), step));
    results = out.finish();
  }
  return make_seq(vm, kind, std::move(results));
}

}  // namespace

VARNETH_NATIVE(native_apply) {
  NATIVE_ARITY_AT_LEAST(2);
  VM_TRY(spread, items_arg(vm, args.back(), "apply requires a sequence as last argument"));
  std::vector<VMValue> call_args(args.begin() + 1, args.end() - 1);
  call_args.reserve(call_args.size() + spread->size());
  VM_CHECK(each_polled(vm, *spread, [&](VMValue v) { call_args.push_back(v); }));
  VMValue f = args[0];
  return vm.apply(f, call_args);
}

namespace {

// Each a type of its own, so the loop of each_item has it in line.
constexpr auto keep_result = [](RootedVectorBuilder& out, const VMValue&, const VMValue& result) { out.push_back(result); };
constexpr auto keep_truthy = [](RootedVectorBuilder& out, const VMValue& item, const VMValue& result) {
  if (result.is_truthy()) out.push_back(item);
};

}  // namespace

VARNETH_NATIVE(native_hof_map) { return each_item(vm, args, "map requires a sequence", true, false, keep_result); }
VARNETH_NATIVE(native_filter) { return each_item(vm, args, "filter requires a sequence", false, false, keep_truthy); }
// mapv and filterv: map and filter whose result is a vector whatever the input's kind.
VARNETH_NATIVE(intrinsic_mapv) { return each_item(vm, args, "map requires a sequence", true, true, keep_result); }
VARNETH_NATIVE(intrinsic_filterv) { return each_item(vm, args, "filter requires a sequence", false, true, keep_truthy); }

namespace {

// A map's entries as [key value] vectors, each made when it is read. reduce reads each entry once and
// hands it straight to the call, and the map (a root of the loop) keeps every key and value alive, so
// only the entry in hand lives beside the map instead of a vector of all of them.
struct EntryIterator {
  NativeContext* vm;
  PersistentMap::const_iterator at;
  VMValue operator*() const {
    const auto& [key, value] = *at;
    return vm->make_vector(PersistentVector{key, value});
  }
  EntryIterator& operator++() {
    ++at;
    return *this;
  }
  bool operator==(const EntryIterator& o) const { return at == o.at; }
};

// The stdlib's Reduced marker stops the loop early; its first field is the result (a marker without
// fields, possible only after redefining the type, stops with nil). `holder` keeps the items alive.
template <class It>
Result<VMValue> fold_items(NativeContext& vm, Callback& callback, VMValue init, VMValue holder, It it, It end) {
  CallbackScope scope(vm);
  scope.keep(callback.function());
  scope.keep(holder);
  const size_t acc_root = scope.keep(init);
  const std::optional<uint32_t> reduced_tag = vm.reduced_variant_tag();
  std::optional<VMValue> stopped;
  // A function that keeps its first argument held alone gets the accumulator to change in place
  // once the loop holds it alone (from the function's first new map, set or vector on).
  const bool hand_over = vm.folds_alone(callback.prototype());
  if (hand_over) callback.hold_results_alone();
  // A function that takes its first argument apart gets the items the accumulator holds alone
  // (vm/held.h); the fold shares its last value and those items as it ends, unless it ends with
  // that value and the value is taken apart where it goes.
  struct Apart {
    NativeContext& vm;
    CallbackScope& scope;
    const size_t acc_root;
    const std::optional<uint32_t> before;
    bool ended = false;
    ~Apart() {
      if (before) vm.end_fold_apart(*before, scope[acc_root], ended);
    }
  } apart{vm, scope, acc_root, vm.take_fold_apart(callback.function(), init)};
  auto step = [&scope, acc_root, reduced_tag, &vm, &stopped](const auto&, const VMValue& result) {
    scope[acc_root] = result;
    if (reduced_tag) {
      const VariantInstance* inst = vm.heap_as<VariantInstance>(result);
      if (inst && inst->tag == *reduced_tag) {
        stopped = inst->fields.empty() ? VMValue::nil() : inst->fields[0];
        return false;
      }
    }
    return true;
  };
  VM_CHECK(callback.fold(scope[acc_root], it, end, step));
  if (hand_over) vm.share(scope[acc_root]);
  apart.ended = !stopped;
  return stopped ? *stopped : scope[acc_root];
}

// Without an initial value the first item is the accumulator, and an empty collection gives (f).
template <class It>
Result<VMValue> reduce_items(NativeContext& vm, VMValue f, std::optional<VMValue> init, VMValue holder, It it, It end) {
  if (!init) {
    if (it == end) return vm.apply(f, {});
    init = *it;
    ++it;
  }
  Callback callback(vm, f);
  return fold_items(vm, callback, *init, holder, it, end);
}

// Calls read(it, end) over the items of `coll` as reduce takes them: a map's entries as [key value]
// vectors, the items of a list or vector (none for nil), the members of a set.
template <class Read>
Result<VMValue> read_items(NativeContext& vm, VMValue coll, Read&& read) {
  if (const PersistentMap* map = map_arg(vm, coll)) {
    const PersistentMap entries = *map;
    return read(EntryIterator{&vm, entries.begin()}, EntryIterator{&vm, entries.end()});
  }
  PersistentVector items;
  if (const PersistentVector* seq_items = items_or_nil(vm, coll)) {
    items = *seq_items;
  } else if (const PersistentSet* set = set_arg(vm, coll)) {
    VM_TRY(members, copy_items(vm, set->begin(), set->end()));
    items = std::move(members);
  } else {
    return VMError::type_error("reduce requires a sequence");
  }
  return read(items.begin(), items.end());
}

// group-by's loop: each item goes to the end of the group of (f item), a key made canonical as
// assoc makes it, the groups' vectors made once at the end. `coll` holds the items; an item made as
// it is read (a map's entry) is kept by the loop.
template <class It>
Result<VMValue> group_items(NativeContext& vm, VMValue f, VMValue coll, It it, It end) {
  constexpr bool made_items = !std::is_reference_v<decltype(*it)>;
  CallbackScope scope(vm);
  scope.keep(f);
  scope.keep(coll);
  PersistentMap index;  // each group's key and number, the keys kept by the scope
  std::vector<PersistentVector::Builder> groups;
  Status keyed;  // the host poll's error, when making a key canonical met it
  auto step = [&](const VMValue& item, const VMValue& result) {
    if constexpr (made_items) scope.keep(item);
    Result<VMValue> key_r = vm.canonical_key(result);
    if (!key_r.ok()) {
      keyed = std::move(key_r).error();
      return false;
    }
    const VMValue key = *key_r;
    if (const VMValue* n = index.find(key)) {
      groups[static_cast<size_t>(n->int_val())].push_back(item);
    } else {
      scope.keep(key);
      index.insert_in_place(key, VMValue::integer(static_cast<int64_t>(groups.size())));
      groups.emplace_back().push_back(item);
    }
    return true;
  };
  Callback callback(vm, f);
  callback.fail_as_written();
  VM_CHECK(callback.for_each(it, end, step));
  VM_CHECK(keyed);
  PersistentMap::Builder out;
  for (const auto& [key, n] : index) {
    const VMValue group = vm.make_vector(groups[static_cast<size_t>(n.int_val())].finish());
    scope.keep(group);
    out.insert(key, group);
  }
  return make_map(vm, out.finish());
}

// frequencies' loop: each item's count in a map whose keys are made canonical as assoc makes them.
// `coll` holds the items; an item made as it is read (a map's entry) is kept once it is a key.
template <class It>
Result<VMValue> count_items(NativeContext& vm, VMValue coll, It it, It end) {
  CallbackScope scope(vm);  // roots: the collection and the keys (reading a map's entry may collect)
  scope.keep(coll);
  PersistentMap counts;
  PollBatch poll(vm);
  for (; it != end; ++it) {
    VM_TRY(key, vm.canonical_key(*it));
    counts.upsert_in_place(key, [&](const VMValue* n) {
      if (n) return VMValue::integer(n->int_val() + 1);
      scope.keep(key);
      return VMValue::integer(1);
    });
    VM_CHECK(poll.step());
  }
  return make_map(vm, std::move(counts));
}

}  // namespace

VARNETH_NATIVE(native_reduce) {
  NATIVE_ARITY_BETWEEN(2, 3);
  VMValue f = args[0];
  VMValue coll = args.back();
  std::optional<VMValue> init;
  if (args.size() == 3) init = args[1];
  return read_items(vm, coll, [&](auto it, auto end) { return reduce_items(vm, f, init, coll, it, end); });
}

VARNETH_NATIVE(intrinsic_frequencies) {
  NATIVE_ARITY_EXACT(1);
  return read_items(vm, args[0], [&](auto it, auto end) { return count_items(vm, args[0], it, end); });
}

VARNETH_NATIVE(intrinsic_group_by) {
  NATIVE_ARITY_EXACT(2);
  return read_items(vm, args[1], [&](auto it, auto end) { return group_items(vm, args[0], args[1], it, end); });
}

// reduce-kv's loop: (f init m by-entry). A closure whose one plain clause takes the accumulator, key
// and value is called with each entry's key and value straight from the map; anything else is
// reduce with by-entry, which takes each entry apart and calls f as the language does.
VARNETH_NATIVE(intrinsic_reduce_kv) {
  NATIVE_ARITY_EXACT(4);
  const PersistentMap* map = map_arg(vm, args[2]);
  Callback callback(vm, args[0]);
  if (!map || !callback.plain_with(3)) {
    const VMValue by_entry[] = {args[3], args[1], args[2]};
    return native_reduce(vm, by_entry);
  }
  const PersistentMap entries = *map;
  return fold_items(vm, callback, args[1], args[2], entries.begin(), entries.end());
}

}  // namespace varneth::vm::natives
