// Calling one function value many times from a native.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "vm/error.h"
#include "vm/interp_state.h"
#include "vm/leaf.h"
#include "vm/native.h"
#include "vm/native_context.h"
#include "vm/value.h"

namespace varneth::vm {

// Fetches ahead of a reader that takes the values of [it, end) one by one (a native calling a
// function on each item): the cells of the values up to kCells on from the one being read, and what
// the cells of those up to kContents on point at (Heap::prefetch_contents). An item that is a map's
// entry fetches both its key and its value. Iterators whose items are made as they are read are
// not walked ahead.
template <class It>
class ReadAhead {
 public:
  static constexpr size_t kCells = 8, kContents = 4;
  static_assert(kContents < kCells, "the constructor finds the first contents among the first cells");
  static constexpr bool kWalks = std::is_reference_v<decltype(*std::declval<const It&>())>;

  // At the first item: the cells of the first kCells are on their way.
  ReadAhead(const Heap& heap, It begin, It end) : heap_(heap), cells_(begin), contents_(end), end_(end) {
    if constexpr (kWalks) {
      for (size_t n = 0; n < kCells && cells_ != end_; ++n, ++cells_) {
        if (n == kContents) contents_ = cells_;
        each<false>(*cells_);
      }
    }
  }
  // The reader moved on by one item.
  [[gnu::always_inline]] void step() {
    if constexpr (kWalks) {
      if (cells_ != end_) {
        each<false>(*cells_);
        ++cells_;
      }
      if (contents_ != end_) {
        each<true>(*contents_);
        ++contents_;
      }
    }
  }

 private:
  template <bool Contents>
  [[gnu::always_inline]] void each(const VMValue& v) const {
    if constexpr (Contents) heap_.prefetch_contents(v);
    else heap_.prefetch_cell(v);
  }
  template <bool Contents>
  [[gnu::always_inline]] void each(const std::pair<VMValue, VMValue>& e) const {
    each<Contents>(e.first);
    each<Contents>(e.second);
  }
  const Heap& heap_;
  It cells_, contents_, end_;
};

// A function value that one native call calls back many times (map's function, sort's
// comparator). What stays the same from call to call is settled once, when the native starts its
// loop: the callee's kind, a plain closure's prototype and stack need (of a closure of several
// clauses, those of the clause the argument count picks, at the first call), and whether a nested
// loop may start at this depth. A call then pushes the arguments and a frame and runs the loop (a leaf's
// value is made without, while its word's fast case holds); any other case goes through
// NativeContext::apply. The caller keeps the function value rooted while it calls.
class Callback {
 public:
  Callback(NativeContext& cx, VMValue f);
  Result<VMValue> operator()(std::span<const VMValue> args);
  Result<VMValue> operator()(VMValue a) { return (*this)(std::span<const VMValue>(&a, 1)); }
  Result<VMValue> operator()(VMValue a, VMValue b) {
    const VMValue pair[2] = {a, b};
    return (*this)(std::span<const VMValue>(pair, 2));
  }
  // Calls the function on each item of [it, end) in order and gives each result to
  // step(item, result), which returns whether to go on. Plain closures run every call inside one
  // interpreter loop; any other callee goes through operator(). The first failing call ends it with its
  // error. The caller keeps the items rooted. The loop holds a copy of the step, so a step keeps its
  // state behind references; steps take const references (a value taken by value is copied through
  // memory, a store-forwarding stall on every call). An item that is a map's entry is passed as two
  // arguments, its key and its value.
  template <class It, class Step>
  Status for_each(It it, It end, Step&& step) {
    return drive<false>(VMValue(), it, end, step);
  }
  // The same, each call taking the previous call's result (`acc` for the first) before the item.
  template <class It, class Step>
  Status fold(VMValue acc, It it, It end, Step&& step) {
    return drive<true>(acc, it, end, step);
  }
  // Calls the function with the argc arguments at `args`, then again with those next(result, args)
  // writes there after each call (argc of them), while it returns true; calls run as for_each runs
  // them. The first failing call ends it with its error.
  template <class Next>
  Status repeat(VMValue* args, size_t argc, Next& next) {
    struct Calls final : CallbackLoop {
      Next& to;
      explicit Calls(Next& n) : to(n) {}
      bool next(VMValue result, VMValue* a) override { return to(result, a); }
    } loop(next);
    return run(loop, args, argc);
  }
  // From now on each call's value is held alone when the function's update makes it, and each
  // call is handed the last value held alone (VM::folds_alone): the native holds it alone and
  // shares what it keeps in the end.
  void hold_results_alone() { hold_results_ = true; }
  // From now on a call that no clause of the closure takes fails as that call written in code
  // would (VM::apply's `direct`): for a native that stands for a function of the library.
  void fail_as_written() { direct_ = true; }
  VMValue function() const { return f_; }
  // The prototype every call runs (a closure of one plain clause), or none.
  std::optional<uint32_t> prototype() const {
    return proto_ == kGeneral || by_count_ ? std::nullopt : std::optional<uint32_t>(proto_);
  }
  // Whether every call with n arguments starts the closure's one plain clause, as a call from the
  // interpreter would (no clause selection and no error of its own).
  bool plain_with(size_t n) const { return proto_ != kGeneral && !by_count_ && arity_ == n; }

 private:
  static constexpr uint32_t kGeneral = UINT32_MAX;
  static constexpr size_t kNoFit = SIZE_MAX;  // Heights::nframes of a call the flat clause does not fit
  // An item's arguments: one value, or a map entry's key and value.
  static constexpr size_t spread(const VMValue&) { return 1; }
  static constexpr size_t spread(const std::pair<VMValue, VMValue>&) { return 2; }
  static void put(VMValue* at, const VMValue& v) { at[0] = v; }
  static void put(VMValue* at, const std::pair<VMValue, VMValue>& e) {
    at[0] = e.first;
    at[1] = e.second;
  }
  template <bool Fold, class It, class Step>
  Status drive(VMValue acc, It it, It end, const Step& step) {
    if (it == end) return {};
    using Item = std::remove_cvref_t<decltype(*it)>;
    struct Items final : CallbackLoop {
      It it, end;
      Item item;  // that of the call running
      Step step;  // a copy: what it captures is one load nearer on every call
      ReadAhead<It> ahead;  // the items of the calls a few on
      Items(const Heap& heap, It from, It to, const Step& s)
          : it(from), end(to), item(*from), step(s), ahead(heap, from, to) {
        ++it;
      }
      bool next(VMValue result, VMValue* args) override {
        if (!step(item, result) || it == end) return false;
        // The arguments first, from registers (before the iterator's step needs them).
        const Item v = *it;
        if constexpr (Fold) args[0] = result;
        put(args + Fold, v);
        item = v;
        ++it;
        ahead.step();
        return true;
      }
    } loop(heap(), it, end, step);
    VMValue args[DrivenCalls::kMaxArgs];
    args[0] = acc;
    put(args + Fold, loop.item);
    return run(loop, args, Fold + spread(loop.item));
  }
  // Calls the function with `args` (argc-many), gives each result to `loop`, and calls again with the
  // arguments it gives, until it says done.
  Status run(CallbackLoop& loop, VMValue* args, size_t argc);
  // Whether a call with n arguments can take the fast path: a plain closure, its arity, no loop
  // started since the native began, room for a frame.
  bool fast(size_t n) const;
  // The prototype `proto` of `arity` parameters becomes the one the fast path runs.
  void settle(uint32_t proto, size_t arity);
  // A closure of several clauses whose count picks one (Closure::kByCount), called with n arguments
  // while the fast path runs a clause for another count or none: the clause n picks becomes the one
  // it runs. Whether there is one (false as well when nothing changed).
  bool pick(size_t n);
  // Pushes the arguments of a fast call and enters its settled prototype (VM::enter's direct entry),
  // after the host poll it may be due for; the heights before it, for clean-up after a failure.
  struct Heights {
    size_t sp, nframes, nhandlers;
  };
  Result<Heights> enter(const VMValue* args, size_t n);
  // The same for the flat clause (flat_) with its arity's arguments at `args`, when they fit its
  // patterns; nframes kNoFit (nothing pushed) when they do not or may not.
  Result<Heights> enter_flat(const VMValue* args);
  // Whether a call with n arguments can enter the flat clause: its arity, no loop started since the
  // native began, room for a frame.
  bool flat_fast(size_t n) const;
  // A call of a closure whose clause is flat (flat_): entered here when its arguments fit, else
  // through apply.
  Result<VMValue> call_flat(std::span<const VMValue> args);
  // run for a closure whose clause is flat.
  Status run_flat(CallbackLoop& loop, VMValue* args, size_t argc);
  // The interpreter's loop driving the calls from the one entered at `h`, of prototype `proto`;
  // the last call's value, when the loop leaves it to the caller to go on.
  Result<VMValue> drive_calls(CallbackLoop& loop, const Heights& h, uint32_t proto, DrivenCalls& drive);
  // The value of a leaf closure on `args` (arity_ of them) in `out`, while its word's fast case
  // holds (vm/leaf.h); false for any other closure or case.
  bool leaf_value(const VMValue* args, VMValue& out) const;
  // The value of a native of the table on `args`: the word it stands for over two arguments
  // (NativeEntry::word) while that word's fast case holds, else the native itself.
  Result<VMValue> native_value(const VMValue* args, size_t argc);
  const Heap& heap() const;
  VM& vm_;
  VMValue f_;
  uint32_t proto_ = kGeneral;  // the closure's plain clause the fast path runs, or kGeneral: every call through apply
  uint32_t locals_ = 0;
  uint32_t arity_ = 0;
  uint32_t loop_depth_ = 0;  // loops running when the native started: a call here nests one more
  bool hold_results_ = false;
  bool direct_ = false;
  bool leaf_ = false;  // the closure's clause is a leaf (vm/leaf.h)
  bool by_count_ = false;  // a closure of several clauses whose count picks the clause (pick)
  // The closure's one clause, of flat patterns (ClauseForm::flat), whose calls are entered as
  // enter_chosen fits them; proto_ stays kGeneral for it.
  const ClauseForm* flat_ = nullptr;
  NativeFunc native_ = nullptr;  // the row's function, when the callee is a native of the table
  LeafWord native_word_ = nullptr;  // the word the native stands for over two arguments, if any
};

}  // namespace varneth::vm
