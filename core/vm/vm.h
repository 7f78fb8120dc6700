// The machine: all state of one running engine and the operations on it.
//
// VM derives from NativeContext (native_context.h), which is all that natives, optics and host
// functions see of it; the state its inline members read (heap, interner, type registry, the
// interpreter's bookkeeping, the roots natives keep) lives in that base.
//
// VM's members are defined in a file per concern:
//   vm.cpp          construction, globals, prototypes and docs, host functions and handlers, the
//                   host poll; NativeContext's allocation and keys by content (map and set operations)
//   arith.cpp       arithmetic and comparison over Int, Ratio and Float
//   equality.cpp    the language's `=`, set membership by `=` (set_find_equal and its index)
//   error.cpp       try_raise_error, make_error, spans and stack traces
//   merge.cpp       loading compiled units, holding and freeing their prototypes
//   interp.cpp      the interpreter loop (quicken.cpp: the running form of the code it runs;
//                   fast_case.h: its words' fast cases; loop_words.h, loop_words.cpp: steps of its
//                   words kept out of its body; native_words.h, native_words.cpp: natives' common
//                   cases done as words; leaf.h, leaf.cpp: functions called without a frame)
//   call.cpp        calls: clause selection and frame entry (enter.h: a call's start and a frame's
//                   end, in line), natives, apply, run, the nested and guard loops, Callback,
//                   cutting back after an abandoned run
//   memory.cpp      the memory limit and the collection that is due
//   held.cpp        values held alone (the rule and the compiler's pass: held.h,
//                   held_analysis.cpp): in-place updates and where a frame's value goes
//   pattern.cpp     parameter patterns and the clauses of `match`
//   effects.cpp     effect handlers (and their installation), continuations and unwinds
//   gc.cpp          the collector: the machine's roots (and the heap's mark and sweep)
// The rest of the machine's layer:
//   value.h                    runtime values
//   heap.h, heap.cpp           heap objects, the heap store, content hashing and interning;
//                              intern_table.h and walk.h beside it; gc_verify.cpp the
//                              collector's invariants
//   frame.h, frame_stack.h, value_stack.h, interp_state.h
//                              frames, handlers, the two stacks, the interpreter's bookkeeping
//   opcode.h, prototype.h, quicken.h, compilation_unit.h
//                              instruction words, compiled functions, their running code, loaded units
//   native.h, native_context.h, callback.h
//                              the shapes of natives, what they may touch, calling back from them
//   error.h, type_registry.h, optic.h
//                              runtime errors, `defdata` types, optic records
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/interner.h"
#include "vm/callback.h"
#include "vm/compilation_unit.h"
#include "vm/error.h"
#include "vm/frame.h"
#include "vm/frame_stack.h"
#include "vm/heap.h"
#include "vm/interp_state.h"
#include "vm/memory.h"
#include "vm/native.h"
#include "vm/native_context.h"
#include "vm/opcode.h"
#include "vm/prototype.h"
#include "vm/type_registry.h"
#include "vm/value.h"
#include "vm/value_stack.h"

namespace varneth::vm {

class VM : public NativeContext {
 public:
  // Builds a ready machine over the given native table (row = native number). The runtime passes
  // the standard table; tests may pass none.
  explicit VM(std::vector<NativeEntry> natives = {});
  VM(const VM&) = delete;
  VM& operator=(const VM&) = delete;

  // ====== State (public: the compiler, the runtime, the host and tests read it; natives see NativeContext) ======

  using NativeContext::heap;
  ValueStack stack;
  FrameStack frames;
  std::vector<Handler> handlers;
  std::vector<VMValue> globals;
  std::unordered_map<InternId, uint32_t, FastIdHash> global_index;
  using NativeContext::interner;
  std::vector<Prototype> prototypes;  // a prototype's number is its index; freed slots are reused
  std::unordered_map<std::string_view, uint16_t> native_rows;  // name -> row (a later row wins)
  EffectId next_effect_id = 1;
  uint64_t generated_names = 0;  // names given to `x#` symbols of syntax-quote so far
  HeapKey optic_each, optic_vals, optic_keys, optic_deep, optic_some;
  std::vector<HeapKey> external_roots;  // extra collector roots (the runtime's macro closures)
  using NativeContext::native_builders;
  using NativeContext::native_roots;
  std::unordered_map<EffectId, NativeHandler> native_handlers;
  using NativeContext::type_registry;
  std::optional<uint32_t> reduced_tag;  // tag of the stdlib's Reduced variant
  // The closures loading the stdlib bound to the names of StdlibFn, and their global slots (a null
  // key: none, as before the stdlib is loaded).
  struct StdlibBinding {
    uint32_t slot = 0;
    HeapKey key;
  };
  std::array<StdlibBinding, kStdlibFnCount> stdlib_fns{};
  std::vector<DynamicNative> dynamic_natives;  // host functions, by number less the table's length
  DocMap docs;

  // ================= Construction and accessors (vm.cpp) =================

  const std::vector<NativeEntry>& native_table() const { return natives; }
  uint32_t prototype_count() const { return static_cast<uint32_t>(prototypes.size()); }
  void merge_docs(DocMap entries);
  void set_external_roots(std::vector<HeapKey> keys) { external_roots = std::move(keys); }
  EffectId fresh_effect_id() { return next_effect_id++; }

  // ================= Globals (vm.cpp) =================

  // Rebinds the name's slot, or appends a new slot.
  void set_global(InternId name, VMValue value);
  // The value of a slot given out before its definition has run (the compiler reserves a slot for
  // each name a form defines, so reads by slot stay right whatever order definitions run in).
  // Reading it fails like reading an unknown name. It is no value of the language: a Ratio with
  // denominator 0.
  static constexpr VMValue unbound_global() { return VMValue::ratio(0, 0); }
  static bool is_unbound(VMValue v) { return v.raw_meta() == 0; }
  // Gives a name without a slot a new slot holding the unbound marker; returns the name's slot.
  uint32_t reserve_global(InternId name);
  // The name bound to a slot (for error texts; a linear search).
  std::string global_name_of_slot(uint32_t slot) const;
  void set_global(std::string_view name, VMValue value) { set_global(intern(name), value); }
  std::optional<VMValue> get_global(InternId name) const;
  // By text; does not intern.
  std::optional<VMValue> get_global(std::string_view name) const;
  uint32_t global_count() const { return static_cast<uint32_t>(globals.size()); }
  // Records the closures the stdlib bound to the names of StdlibFn (after loading it).
  void record_stdlib_fns();
  // Whether the global of stdlib function `fn` (a StdlibFn) still holds the closure the stdlib
  // bound to it: a call of it written out in line does what calling it does.
  bool builtin_intact(uint8_t fn) const {
    if (fn >= kStdlibFnCount) return false;
    const StdlibBinding& b = stdlib_fns[fn];
    if (b.key.is_null() || b.slot >= globals.size()) return false;
    const VMValue v = globals[b.slot];
    return v.is_heap_ref() && v.heap_key() == b.key;
  }

  // ================= Allocation and keys (vm.cpp; the rest is NativeContext's) =================

  // A new, not interned String; never collects (compiler use).
  VMValue alloc_string_constant(std::string_view text);
  // To be called when the set `key` names was changed in place: its index for set_find_equal is
  // out of date.
  void forget_set_index(HeapKey key);

  // ================= Host functions, handlers, effects (vm.cpp) =================

  // Registers a host function under a free number (the one freed last) or, with none free, a new
  // number (table length + position) and binds the name to it. With none left below 65,536 a full
  // collection frees those no value names any more first; refused with a ValueError when the
  // number would still pass 65,535.
  Result<uint16_t> register_dynamic_native(std::string_view name, DynamicNativeFunc func);
  // Lets go of the functions of the host functions the collector freed: a collection keeps them,
  // as letting go of a host's callable may run the host's code. Registration and the runtime,
  // after each form, call it.
  void release_freed_host_functions() {
    if (!freed_host_functions.empty()) std::vector<DynamicNativeFunc>().swap(freed_host_functions);
  }
  void register_native_handler(EffectId id, NativeHandler handler);
  // The id of the effect bound to the global of that name; does not intern.
  std::optional<EffectId> get_effect_id(std::string_view name) const;
  // The name of the first live effect (slot order) with that id, if named.
  std::optional<std::string> effect_name_by_id(EffectId id) const;
  // The host's poll, run every InterpState::kPollInterval backward jumps and calls (the host checks
  // for its pending signals there), or more often while the host asks so (set_poll_interval). An
  // error it returns (a HostInterrupt) ends the evaluation.
  using PollHook = Status (*)(void* ctx);
  void set_poll_hook(PollHook hook, void* ctx) {
    poll_hook_ = hook;
    poll_ctx_ = ctx;
  }
  // Steps between polls from now on: from 1 to InterpState::kPollInterval (the host keeps a time
  // limit by polling sooner where steps are slow).
  void set_poll_interval(int32_t steps) {
    poll_interval_ = std::clamp(steps, int32_t{1}, InterpState::kPollInterval);
    interp.poll_countdown = poll_interval_;
  }
  int32_t poll_interval() const { return poll_interval_; }
  // The countdown's slow path (NativeContext::poll_host_step): restarts it and runs the hook, if any.
  Status poll_host();

  // ================= Arithmetic, comparison (arith.cpp), equality (equality.cpp) =================
  // Integer results that do not fit 64 bits fail with TypeError "ratio overflow" (no silent wrap).

  Result<VMValue> binary_add(VMValue a, VMValue b) const;
  Result<VMValue> binary_sub(VMValue a, VMValue b) const;
  Result<VMValue> binary_mul(VMValue a, VMValue b) const;
  Result<VMValue> binary_div(VMValue a, VMValue b) const;
  Result<VMValue> binary_rem(VMValue a, VMValue b) const;
  Result<VMValue> unary_neg(VMValue a) const;
  Result<bool> compare_lt(VMValue a, VMValue b) const;
  Result<bool> compare_le(VMValue a, VMValue b) const;
  Result<bool> compare_gt(VMValue a, VMValue b) const;
  Result<bool> compare_ge(VMValue a, VMValue b) const;
  // The value of arithmetic or comparison word `op` (Add, Sub, Mul, Div, Rem, Lt, Le, Gt, Ge) on
  // ab[0] and ab[1], by the functions above; the interpreter's words run it where their fast case
  // declines.
  Result<VMValue> binary_word(uint8_t op, const VMValue* ab) const;
  // pred maps the ordering (-1 less, 0 equal, 1 greater) to the answer.
  Result<bool> compare_ratio(VMValue a, VMValue b, bool (*pred)(int)) const;
  // The language's `=` (numbers across kinds, collections by content; never fails).
  bool values_equal(VMValue a, VMValue b) const;
  std::optional<bool> numeric_equals(VMValue a, VMValue b) const;
  // With a `poll`, its walk takes steps of it (meaningless once it failed).
  bool heap_values_equal(HeapKey a, HeapKey b, WalkPoll* poll = nullptr) const;
  // Normalised n/d: DivisionByZero for d = 0; sign to the numerator; lowest terms; TypeError
  // "ratio overflow" when a part does not fit 64 bits; an Int when the denominator is 1.
  static Result<VMValue> ratio_from_i128(__int128 n, __int128 d);
  // Int n -> (n, 1), Ratio -> (numer, denom); nothing otherwise.
  static std::optional<std::pair<__int128, __int128>> ratio_parts(VMValue v);
  // Exact Add / Sub / Mul ('+', '-', '*') and Div of Int and Ratio operands.
  static Result<VMValue> binary_ratio_op(VMValue a, VMValue b, char op);
  static Result<VMValue> binary_ratio_div(VMValue a, VMValue b);

  // ================= Errors (error.cpp) =================

  // Offers a catchable error to the language as `exn`'s `raise`; success when a handler took it,
  // otherwise the given error back, unchanged.
  Status try_raise_error(VMError error);
  // The error with the span of the failing instruction and the stack trace (frames unchanged); for
  // an error that left a nested loop, the span and trace noted there.
  RichVMError make_error(VMError error) const;
  // Notes the span and trace of an error leaving a nested loop, whose frames then go; an error
  // noted further in keeps its place.
  [[gnu::cold]] void note_failure_place(VMError& error);
  std::optional<Span> current_span() const;
  std::vector<VMStackFrame> build_stack_trace() const;
  // Span of instruction ip - 1 (not below 0) of a prototype.
  std::optional<Span> span_for_frame(uint32_t proto_idx, uint32_t ip) const;

  // ================= Unit merging (merge.cpp) =================

  // Appends a prototype made outside a unit (kept for good); returns its index.
  uint32_t add_prototype(Prototype p);
  // Merges a compiled unit: docs, objects (keys remapped, equal interned content shared),
  // prototypes placed into free slots or appended, their indexes rewritten. Returns the machine
  // index of the entry prototype (the unit's last). The caller then sets external roots and runs
  // it. Fails only for an empty unit or a constant pool too full to take a closure template it
  // needs. The unit's prototypes are held (never freed) until unpin_unit or release_entry.
  Result<uint32_t> load_unit(CompilationUnit&& unit);
  // Stops holding the prototypes of the unit with that entry: from now on the collector frees
  // each once no closure, frame, handler or continuation names it.
  void unpin_unit(uint32_t entry);
  // A top-level form finished: unpins its unit and, when no frame is left that could have captured
  // it, frees the entry prototype at once (no closure can name an entry), so a host that evaluates
  // forever does not keep one per form (nor the constants it holds).
  void release_entry(uint32_t entry);
  // Frees one prototype slot: code and constants dropped, the slot reusable.
  void free_prototype(uint32_t idx);
  // The room of the code, constants and spans of the prototype freed last (emptied; none larger
  // than kSpareCodeRoom), which the compiler takes for the next function it begins.
  Prototype& spare_code_room() { return spare_code_room_; }
  // Whether the collector may free the slot when nothing names it.
  bool prototype_reclaimable(uint32_t idx) const {
    return idx < prototype_pins.size() && prototype_pins[idx] == 0;
  }

  // ================= Interpreter loop (interp.cpp) =================

  Result<VMValue> eval_guard(uint32_t guard_proto, HeapKey closure, std::vector<VMValue> args);

  // ================= Calls (call.cpp) =================

  // Runs a prototype as a fresh entry frame.
  varneth::Result<VMValue, RichVMError> run(uint32_t proto_idx, std::vector<VMValue> args = {});
  // Calls a value from native code or the macro expander and runs it to completion. The
  // arguments are taken before anything runs: a closure's onto the value stack, a native's copied
  // when they lie in the value stack, which the call may move. `direct`: a closure none of whose
  // clauses takes that many arguments fails as a call written in code does (enter).
  Result<VMValue> apply(VMValue callee, std::span<const VMValue> args, bool direct = false);
  // apply's call of a native.
  Result<VMValue> apply_native(uint16_t index, std::span<const VMValue> args);
  // Whether `args` lie in the value stack's storage (which a native's work may move).
  bool args_in_stack(std::span<const VMValue> args) const {
    const auto at = reinterpret_cast<uintptr_t>(args.data()), from = reinterpret_cast<uintptr_t>(stack.data());
    return at >= from && at - from < stack.capacity() * sizeof(VMValue);
  }
  Status do_call_native(uint16_t index, uint8_t argc);
  Result<VMValue> call_native_by_idx(uint16_t index, std::span<const VMValue> args);

  // ================= Values held alone (held.cpp; the rule: held.h) =================

  // do_call_native for an update (Prototype::owned_words) whose value its taker holds alone (a loop
  // variable; a function's value when a fold holds its results alone, Callback::hold_results_alone):
  // in place (the row's InPlaceFunc, through update_in_place) when the value updated is held alone
  // already, else the native's call, whose new map, set or vector is then held alone.
  Status call_native_owned(uint16_t index, uint8_t argc);
  // call_native_owned's update through the row's in-place form `in_place`.
  [[gnu::noinline]] Status call_native_in_place(uint16_t index, uint8_t argc, InPlaceFunc in_place);
  // The one way a value held alone is changed in place: `change(obj, refs)` applied to the object
  // of `key` (its cell `cell`, held alone) says whether it applied (when not, nothing changed) and
  // clears `refs` when it stored no value the collector traces. Then what the change makes stale:
  // the object's content hash, a set's index for set_find_equal, and the collector's view of it
  // (the write barrier).
  template <class Change>
  VARNETH_INLINE bool update_in_place(HeapKey key, GcCell& cell, Change&& change) {
    bool refs = true;
    if (!change(cell.obj, refs)) return false;
    heap.forget_content(key, cell);
    if (cell.obj.kind() == HeapKind::Set) forget_set_index(key);
    if (refs) heap.remember(key);
    return true;
  }
  // The same by a native row's in-place form (NativeEntry::in_place) applied to `args`, the object
  // first, with collection held off. `given_refs` false: no argument after the first is a reference,
  // so the change stores none (NativeEntry::in_place).
  VARNETH_INLINE bool update_in_place(HeapKey key, GcCell& cell, InPlaceFunc in_place, std::span<const VMValue> args,
                                      bool given_refs = true) {
    return update_in_place(key, cell, [&](HeapObject& obj, bool& refs) {
      heap.inhibit_gc();
      const bool done = in_place(*this, obj, args);
      heap.allow_gc();
      refs = given_refs;
      return done;
    });
  }
  // The cell of `v` when it is a value held alone, else null.
  VARNETH_INLINE GcCell* held_cell(VMValue v) {
    GcCell* cell = v.is_heap_ref() ? heap.cell(v.heap_key()) : nullptr;
    return cell && cell->owned() ? cell : nullptr;
  }
  // assoc's update of a vector held alone done in line (the OwnedAssoc word): `args` its argument
  // values, the vector first. True when every index is an integer inside the vector: its items are
  // set in place. False, nothing changed, for any other case.
  VARNETH_INLINE bool assoc_held_vector(const VMValue* args, size_t argc) {
    GcCell* cell = held_cell(args[0]);
    return cell && assoc_held_vector(*cell, args, argc);
  }
  // The same with the vector's cell (held alone) already found.
  VARNETH_INLINE bool assoc_held_vector(GcCell& cell, const VMValue* args, size_t argc) {
    return update_in_place(args[0].heap_key(), cell, [&](HeapObject& obj, bool& refs) {
      SeqData* seq = obj.as<SeqData>();
      refs = false;
      return seq && seq->kind == SeqKind::Vector && set_items(seq->data, {args + 1, argc - 1}, refs);
    });
  }
  // The same update of a vector that others may see (the OwnedAssoc word): a new vector with the
  // items set, held alone, in `out`. False, nothing made, for any case assoc_vector does not take.
  // It allocates: a collection that is due has run, the arguments on the stack.
  [[gnu::noinline]] bool assoc_vector_held_copy(const VMValue* args, size_t argc, VMValue& out);
  // Values held alone (GcCell::owned). hold_alone(before, after) marks a new map, set or vector
  // `after` that replaces `before` as held alone; share(v) ends it, as v may then be held elsewhere.
  // A fold whose function keeps its first argument held alone (Prototype::holds_first_alone, as a
  // handing call's callee) or hands it back updated (Prototype::hands_back_first) holds its
  // accumulator alone, hands it to each call so, and shares the final value before it leaves.
  bool folds_alone(std::optional<uint32_t> proto) const;
  // A handing call (vm/held.h) passes its first argument held alone to a closure whose
  // prototype keeps it so (Prototype::holds_first_alone) and gets the value back held alone when
  // the callee's frame held it alone.
  bool holds_first_alone(VMValue callee, size_t argc) const;
  // Whether the running frame's value is held alone where it goes: by the handing call (HandCall)
  // of the frame it returns into, or through a chain of handing calls whose values their frames
  // return (HandReturnCall) to such a call, or into a vector a frame returns that is taken apart
  // where it goes (HeldCall::kHandsPacked), or, out of the frames from `base` on, by a native that
  // holds the values of its calls alone (`drive_holds`).
  bool returns_held(size_t base, bool drive_holds) const;
  // Whether the value a handler's clause ends with (its frame `clause`) goes to a call that holds it
  // alone: the call of the continuation in the latest clause queued on its handler, which the
  // form's end puts back to receive the value (VM::end_form).
  [[gnu::noinline]] bool clause_returns_held(const CallFrame& clause) const;
  // Whether the running frame's value goes, through handing calls whose values their frames
  // return, to a call that takes it apart at once (HeldCall::kTakesApart): a vector whose items
  // then stay held alone where they were.
  bool returns_taken_apart(size_t base) const;
  // The same for the value of frame `top` (base <= top < frames.size()).
  bool frame_taken_apart(size_t base, size_t top) const;
  // A fold whose function is a closure of one clause that takes its first argument apart
  // (Prototype::takes_first_apart): from take_fold_apart(f) on, the frame each call of the fold
  // starts (at the frame count it was called at) returns into a call that takes its value apart
  // (returns_taken_apart), till end_fold_apart(before, acc, ended), given what take_fold_apart
  // gave, shares the fold's last value and, a vector, its items, unless the fold `ended` with it
  // as its value and that value goes to a call that takes it apart at once. None: f is not such a
  // function, and the items of a short starting vector `init` are shared.
  std::optional<uint32_t> take_fold_apart(VMValue f, VMValue init);
  void end_fold_apart(uint32_t before, VMValue acc, bool ended);
  // What a handing call does with its first argument before the call: shares it unless the callee
  // keeps it held alone.
  VARNETH_INLINE void hand_first(VMValue first, VMValue callee, size_t argc) {
    if (first.is_heap_ref() && !holds_first_alone(callee, argc)) share(first);
  }
  // What a call that gives up arguments after the first (given_arg bits `given`) does with them
  // before the call, `args` the first of its `argc` arguments: shares each unless the callee's
  // parameter keeps it held alone (Prototype::later_held). Out of the loop: only such calls pay.
  [[gnu::noinline]] void give_args(const VMValue* args, VMValue callee, size_t argc, uint8_t given);
  void hold_alone(VMValue before, VMValue after);
  void share(VMValue v);
  // An atom's value (vm/held.h): do_call_native for a deref or swap! whose value goes nowhere else
  // (marked by the pass), which the native learns through atom_value_out and swap_call.
  Status call_value_unseen(uint16_t index, uint8_t argc);
  // The same, a deref of an atom and a swap! of an atom by a table native done here: the value the
  // atom holds alone changed in place by the native's in-place form where it applies
  // (VM::update_in_place), else the native called as swap_call calls it.
  Status call_atom_unseen(uint16_t index, uint8_t argc);
  Status swap_native_unseen(size_t base, uint8_t argc, const NativeEntry& row);
  // What deref gives of the atom's value `v`: `v`, shared unless the call's value goes nowhere else.
  VMValue atom_value_out(VMValue v);
  // swap!'s call of `f` with the atom's value first in `args`: an update native (NativeEntry::
  // in_place) changes a value the atom holds alone in place; its new value is held alone by the
  // atom when the call's value goes nowhere else, and shared otherwise. Any other function gets the
  // value shared.
  Result<VMValue> swap_call(VMValue f, std::span<const VMValue> args);
  // swap_call's update of a heap value by a native with an in-place form.
  [[gnu::noinline]] Result<VMValue> swap_update(VMValue f, const NativeEntry& row, std::span<const VMValue> args,
                                                bool unseen);
  // The change of an atom's value (args[0], held alone by the atom) by `row`'s in-place form, made
  // where it applies (VM::update_in_place; assoc of a vector in line); false: nothing changed.
  bool swap_in_place(const NativeEntry& row, std::span<const VMValue> args);

  // ================= Patterns (pattern.cpp) =================

  // Clause selection for a closure called with the `argc` arguments at stack[base...]: whether
  // `clause` takes them (its parameter patterns, or its positions and rest list, then its guard).
  // When it does, the stack holds the clause's local slots from `base` on in place of the
  // arguments; when not, the stack is as it was. An error of a pattern or the guard ends the call.
  Result<bool> bind_clause_args(const ClauseInfo& clause, size_t base, size_t argc, HeapKey closure);
  // A Match word of the running frame (base `fp`): whether the value on top of the stack fits
  // pattern `pattern_idx` of the frame's prototype, binding into the frame's slots. The value is
  // popped when it fits or on an error, and stays for the next clause when it does not fit.
  Result<bool> match_subject(uint16_t pattern_idx, size_t fp);
  // A whole `match` form of the running frame (base `fp`), its clauses tried as its Match words
  // would try them but only those that the form's index leaves for the value on top of the stack
  // (form `form_idx` of the frame's prototype). Gives where the frame goes on: past the Match word
  // and jump of the clause that fits (its slots bound, the value popped), or the form's NoMatch word.
  // An error pops the value.
  Result<uint32_t> match_form(uint16_t form_idx, size_t fp);
  // Where a chain of equality tests of the running frame goes (interp.cpp).
  [[gnu::noinline]] uint32_t eq_chain_branch(uint16_t idx, size_t fp) const;
  // For a word that matches the value on top of the stack: the running frame's prototype and how
  // many of the frame's slots (base `fp`) lie below that value.
  Result<std::pair<const Prototype*, size_t>> matching_frame(size_t fp) const;
  // The forms of a clause list and their index, made on first use (pattern.cpp).
  const std::vector<ClauseForm>& clause_forms(const ClauseList& clauses) {
    if (__builtin_expect(clauses.forms().size() != clauses->size(), 0)) make_clause_forms(clauses);
    return clauses.forms();
  }
  void make_clause_forms(const ClauseList& clauses);
  // Whether the arguments at stack[base...] fit a clause of flat form `form` whose body is `proto`:
  // Yes with the bound values in `binds`, No, or Unsure when only the matcher can tell.
  enum class Fit : uint8_t { No, Yes, Unsure };
  struct FlatBinds {
    FlatBinds() {}  // the values stay unwritten until bound
    uint32_t n = 0;
    uint16_t slot[ClauseForm::kMaxFlatBinds];
    union {
      VMValue value[ClauseForm::kMaxFlatBinds];
    };
  };
  // `first` is the first argument's object when the caller has it at hand.
  Fit fit_flat_clause(const ClauseForm& form, const Prototype& proto, size_t base, FlatBinds& binds,
                      const HeapObject* first = nullptr) const;
  // The same for arguments anywhere (`args`, the clause's count of them).
  Fit fit_flat_args(const ClauseForm& form, const Prototype& proto, const VMValue* args, FlatBinds& binds,
                    const HeapObject* first = nullptr) const;
  // The frame of the flat clause `form` (prototype `proto`, checked, of `locals` locals) of closure
  // `key` for a call with `args` (off the stack), when they fit its patterns; false (nothing
  // pushed) when they do not or may not.
  bool enter_flat(const ClauseForm& form, uint32_t proto, uint32_t locals, HeapKey key, const VMValue* args);
  // The frame of prototype `proto` (checked, of `locals` locals) of closure `key` above the stack's
  // top, its slots holding what a fit bound (the others nil). The caller checked push_frame_allowed.
  void enter_bound(const FlatBinds& binds, uint32_t proto, uint32_t locals, HeapKey key);
  // The stack cut to `base` and grown by a block of `locals` slots holding what a fit bound.
  void lay_binds(const FlatBinds& binds, size_t base, uint32_t locals);
  // A value as clause indexes look at it (ClauseIndex).
  ClauseProbe clause_probe(VMValue v) const;
  // Where the running frame goes on when the `match` form whose Match word is at `at` fails with
  // an error (a handler's answer is the form's value): just past the form's NoMatch (past the
  // Match word itself in code not laid out as the compiler lays it out).
  uint32_t match_form_end(uint32_t at) const;

  // ================= Effects (effects.cpp) =================

  Status handle_effect(EffectId effect_id, InternId op_name, std::vector<VMValue> args);
  Status resume_continuation(HeapKey cont, VMValue value);

  // ================= Collection (gc.cpp) =================

  // Every root key: prototype constants, stack, globals, frame closures, handler closures and
  // tables, waiting clauses, the shared optics, external roots, variant singletons. With `young`,
  // what the last two collections took as roots and has not changed since is left out: the
  // waiting clauses (WaitingQueue::changed_from) and the items of the results natives build
  // (RootedVectorBuilder::for_each_root); they and what they hold are old. With `full` (a full
  // collection), the native functions the root values name are noted there, and the singletons are
  // left out (collect_garbage reaches them through the types in use).
  std::vector<HeapKey> collect_roots(bool young = false, FullMarks* full = nullptr);
  // After a collection's sweep: what it took as roots counts toward the age that lets young
  // collections leave it out (see collect_roots).
  void young_roots_collected(bool full);
  // Collects everything unreachable now (a full collection) with the machine's roots plus `extra`.
  // Both kinds run on a fresh stack segment when little of the stack is left, and not at all when
  // too little is left even to switch or no segment can be had (a later allocation point collects).
  void collect_garbage(std::vector<HeapKey> extra = {});
  // The collection that is due: a young one, or a full one when that is due (Heap::full_collection_due).
  // Under a memory limit, then a full one while the machine is over it, and MemoryLimitReached
  // when it still is.
  void collect_due(std::vector<HeapKey> extra = {});
  // Stops the process with the broken invariant when Heap::verify finds one (a verifying heap).
  // `old_only`: keys the young collection does not take as roots, which must be old.
  void check_heap(const std::vector<HeapKey>& roots, bool before_young, std::span<const HeapKey> old_only = {}) const;
  // Collects when due (not held off and the threshold reached).
  void maybe_collect(std::initializer_list<HeapKey> extra = {}) {
    if (heap.needs_gc()) collect_due(std::vector<HeapKey>(extra));
  }

  // ================= Interpreter internals (interp.cpp, call.cpp, effects.cpp) =================

  // Call depth limit (frames). Loops nested through natives and guards use the host's own stack;
  // the stack guard bounds them.
  static constexpr size_t kMaxFrames = 100000;
  // Stack that a nested loop asks for whatever the thread's stack size: a loop, the native that
  // called back and its callback take several KB per level, and switching to a fresh segment takes
  // a few more, more than a small stack's reserve (a fraction of its size) holds.
  static constexpr size_t kNestedLoopRoom = size_t{32} << 10;

  using NativeContext::interp;

  // Runs frames until the frame count falls back to `base`. `drive`: when the frame count falls
  // back to `base`, the value goes to the driven loop, which may start the next call in place.
  Result<LoopExit> run_loop(size_t base, LoopMode mode, DrivenCalls* drive = nullptr);
  Result<VMValue> run_nested(size_t base, LoopMode mode);
  Result<VMValue> run_nested_here(size_t base, LoopMode mode);
  // How a call came about, for enter: a call written in code, a tail call (its frame replaces the
  // running one), or a call by apply (a clause that no count takes fails with ArityMismatch, not
  // with a call's arity text).
  enum class CallKind : uint8_t { Written, Tail, Applied };
  // The call rule, the one way every call of a closure starts (the loop's calls, tail calls, apply,
  // callbacks, a handler's clause): `c`, the object of `key` (null when there is none), called with
  // the top `argc` values of the stack. The prototype the count enters directly (entry_proto) takes
  // the arguments as its first locals where they lie; any other call chooses among the clauses
  // (enter_chosen). The new frame's code is `code`, run from its start; a global's call site
  // `site`, when given, remembers a callee entered directly. Defined in vm/enter.h.
  VARNETH_INLINE Status enter(const Closure* c, HeapKey key, size_t argc, RunningCode& code, CallSite* site = nullptr,
                              CallKind kind = CallKind::Written);
  // The rule's direct entry, for a call whose entry the rule chose already and its caller kept (a
  // global's call site, a callback, a driven loop) while the callee and the count stay the same: the
  // frame of prototype `proto` (checked; `locals` its locals) of closure `key`, over the top `argc`
  // values, which become its first locals. The caller checked push_frame_allowed. Defined in
  // vm/enter.h.
  VARNETH_INLINE void enter(uint32_t proto, uint32_t locals, HeapKey key, size_t argc);
  // The frame of the chosen clause's prototype `proto_idx` (checked; `nlocals` its locals) for the
  // call whose arguments start at stack[base]: the first `in_place` values there become its first
  // locals, the rest start as nil; a tail call's replaces the running frame.
  Status place_frame(uint32_t proto_idx, uint32_t nlocals, HeapKey key, size_t base, size_t in_place, bool is_tail);
  // The rest of the rule, out of the loop: a tail call, clause selection and the failures. A
  // collection that is due runs first, the closure held as a root (`c` is looked up again after it).
  [[gnu::noinline]] Status enter_chosen(const Closure* c, HeapKey key, size_t argc, CallKind kind);
  // The running frame ends with v, the one way every frame ends: its handlers go with it and v
  // takes the place of its arguments on the caller's stack (`stack`, the stack's view). When the
  // frame count falls to `base` the loop's last frame has ended: v is not pushed. A handler's
  // clause ends its handler's form (end_clause_frame). Defined in vm/enter.h.
  VARNETH_INLINE Status leave(LoopStack& stack, VMValue v, size_t base);
  // Whether `i` is an index of `prototypes` (compared in bytes: a record count would take a division).
  bool prototype_index_ok(uint32_t i) const {
    return size_t{i} * sizeof(Prototype) <
           static_cast<size_t>(reinterpret_cast<const char*>(std::to_address(prototypes.end())) -
                               reinterpret_cast<const char*>(prototypes.data()));
  }
  // Call / TailCall of the value on top; `base` is the running loop's base.
  Result<LoopExit> call_value(size_t argc, bool is_tail, size_t base);
  // Ends the top frame, a handler's clause (marked with the continuation it received), with v: the
  // continuation can no longer be resumed and the form of the clause's handler ends.
  Status end_clause_frame(VMValue v);
  // Effects: a perform whose `argc` arguments are the top of the stack.
  Status perform_in_place(EffectId effect_id, InternId op_name, size_t argc);
  // Resumes continuation `c` (the live object of `key`) with `value`.
  Status resume(HeapKey key, Continuation* c, VMValue value);
  // The same where k is called from above its clause's frame or the clause installed handlers.
  [[gnu::noinline]] Status resume_inside(HeapKey key, Continuation* c, VMValue value);
  // The with-handler form of handler `h` ends with v: by its body (PopHandler) or by its clause,
  // `ended` the continuation that clause received (already marked resumed; none from the body).
  Status end_handler_form(size_t h, VMValue v, bool from_clause, HeapKey ended = {});
  // The form's end by its body, for run_loop (out of line: few arguments, none on the machine stack).
  [[gnu::noinline]] Status end_handler_form_by_body(size_t h, VMValue v);
  inline Status end_form(size_t h, VMValue v, bool from_clause, HeapKey ended);  // its body (vm/effects.cpp)
  // The form of handler `serial`, found on the handler chain, ends with v.
  Status end_waiting_form(uint64_t serial, VMValue v);
  // k called inside a native's callback run by its clause (frame `ci`, `top` handlers below it).
  Status resume_on_top(HeapKey key, size_t ci, size_t top, VMValue value);
  // Unwinds (InterpState::Unwind): the form of handler `h` (serial `serial`) is to end with v once
  // the loops inside its prompt are left: the Unwind error that leaves them.
  VMError start_unwind(size_t h, uint64_t serial, VMValue v);
  // The loop that owns the prompt ends the form; a failed run drops an unwind that found no owner.
  Status finish_unwind();
  void drop_unwind();
  // A callback's call failed while its clause was chosen (guard, pattern, arity): the failure is
  // offered to `exn` as the call's own; a resume answers the call. Cuts back to the heights first.
  Result<VMValue> answer_failed_call(VMError e, size_t sp, size_t nframes, size_t nhandlers);
  Status push_handler(VMValue effect_const, const Prototype& proto, uint32_t ip);
  // The one-clause list of prototype `proto_idx`, shared by the closures MakeClosure makes of it.
  const ClauseList& simple_clause_list(uint32_t proto_idx) {
    auto& cache = interp.simple_clauses;
    if (__builtin_expect(proto_idx < cache.size() && cache[proto_idx], 1)) return cache[proto_idx];
    return make_simple_clause_list(proto_idx);
  }
  [[gnu::noinline]] const ClauseList& make_simple_clause_list(uint32_t proto_idx);
  // The keyword of id `kw` called on `target`: a map's entry, a data value's field, else `dflt`.
  [[gnu::noinline]] VMValue keyword_lookup(InternId kw, VMValue target, VMValue dflt) const;
  // The same with nil for `dflt`: a small map is searched with no call and no frame.
  [[gnu::noinline]] VMValue keyword_lookup(InternId kw, VMValue target) const;
  // The top n values of the stack replaced by a new sequence of them (out of the loop: it keeps the
  // loop's registers free).
  [[gnu::noinline]] void seq_of_top(size_t n, SeqKind kind);
  bool push_frame_allowed() const { return frames.size() < kMaxFrames; }
  // Enters a call of prototype `proto` (index checked) with `locals` local slots, its arguments
  // the values from stack[fp] up: the other locals start as nil and its frame is pushed
  // (built in place: a frame built aside and copied in is read back while its parts are still being
  // written). The caller checked push_frame_allowed.
  VARNETH_INLINE void enter_frame(uint32_t fp, uint32_t proto, uint32_t locals, FrameClosure closure) {
    if (stack.size() < size_t{fp} + locals) stack.extend_to(size_t{fp} + locals);
    CallFrame& f = frames.emplace_back();
    f.fp = fp;
    f.proto_idx = proto;
    f.closure = closure;
  }
  // The handlers installed by frame number `frame` or above end with those frames.
  VARNETH_INLINE void drop_handlers_from(size_t frame) {
    while (!handlers.empty() && handlers.back().prompt.frame > frame) handlers.pop_back();
  }
  // Marks a closure for the call fast path (Closure::fast_arity): one of one plain clause, or one
  // of several that some argument counts enter directly (Closure::kByCount).
  void set_fast_call(Closure& c);
  // The prototype a call of `c` with `argc` arguments enters directly, its arguments becoming the
  // first locals where they lie: the one plain clause's, or that of the clause the count picks
  // (ClauseList::entry); else kNoEntry (the call chooses through the clauses). Entered so, a frame
  // gets what it would get entered through clause selection (the clauses of a function of several keep
  // no argument held alone for their callers: compiler/fn.cpp).
  static uint32_t entry_proto(const Closure& c, size_t argc) {
    if (c.fast_arity == argc) return c.fast_proto;
    return c.fast_arity == Closure::kByCount ? c.clauses.entry(argc) : ClauseList::kNoEntry;
  }
  // Whether a call of `c` with `argc` arguments enters prototype c->fast_proto through the fast
  // path: its arguments become the first locals where they lie.
  bool runs_fast(const Closure* c, size_t argc) const {
    return c && c->fast_arity == argc && c->fast_proto < prototypes.size();
  }
  // Cuts the three stacks back to the given heights (after a failed call or run).
  void restore_heights(size_t sp, size_t nframes, size_t nhandlers) {
    if (stack.size() > sp) stack.resize(sp);
    frames.truncate(nframes);
    // (compared in bytes: a record count would take a division)
    if (static_cast<size_t>(reinterpret_cast<const char*>(std::to_address(handlers.end())) -
                            reinterpret_cast<const char*>(handlers.data())) > nhandlers * sizeof(Handler))
      handlers.resize(nhandlers);
  }

 public:
  // After an evaluation abandoned by a C++ exception (memory exhausted): the stacks, the loop
  // bookkeeping and the holds on collection as between evaluations, and what the run made freed.
  void reset_after_abandoned_run();

  // ================= Memory held and its limit (memory.cpp) =================

  // What the machine holds: the heap's cells, nodes and string blocks, and the room of its value
  // stack, frames and waiting clauses.
  size_t memory_used();
  // A limit on memory_used (none with 0), applied from now on: an allocation point that finds the
  // machine over it collects, and with still too much live throws MemoryLimitReached. Where nothing
  // can be collected (inside a native call, a loop that grows one value in place and so reaches no
  // allocation point), the polls let the machine go on up to twice the room the limit left after
  // the last collection, then throw. Collects once to measure what lives now.
  void set_memory_limit(size_t bytes);
  size_t memory_limit() const { return heap.memory_limit(); }
  // A host poll's look at the limit: over it, a collection is asked for at the next allocation
  // point; past what a native may take, MemoryLimitReached.
  void check_memory_at_poll();

 private:
  std::vector<NativeEntry> natives;  // the native table (native_table())
  // Per prototype slot: how many loaded units still hold it (loading or running), or kProtoFree /
  // kProtoKept. Slots past the end (prototypes added directly) are kept for good.
  static constexpr uint32_t kProtoFree = 0xFFFFFFFE, kProtoKept = 0xFFFFFFFF;
  std::vector<uint32_t> prototype_pins;
  // Per prototype slot: the data types that its code makes (MakeVariant) and that its `match`
  // patterns and the patterns of the clauses it is the body of name; the collector keeps them while
  // the prototype lives. Slots past the end name none.
  std::vector<std::vector<TypeId>> prototype_types;
  std::vector<uint32_t> free_prototypes;  // freed slots, taken again by load_unit
  static constexpr size_t kSpareCodeRoom = 256;
  Prototype spare_code_room_;  // spare_code_room()
  std::vector<uint16_t> free_host_numbers;  // numbers of freed host functions
  std::vector<DynamicNativeFunc> freed_host_functions;  // their functions, until released
  // The units loaded and still held, each with its entry and its slots: the first held_live
  // records; those past them are spare, their room taken by the next units loaded.
  struct HeldUnit {
    uint32_t entry = 0;
    std::vector<uint32_t> slots;
  };
  static constexpr size_t kSpareUnitSlots = 64;
  std::vector<HeldUnit> held_units;
  size_t held_live = 0;
  PollHook poll_hook_ = nullptr;
  void* poll_ctx_ = nullptr;
  int32_t poll_interval_ = InterpState::kPollInterval;
  friend class NativeContext;
  HostOutput* host_output_ = nullptr;  // NativeContext::set_host_output
  HostInput* host_input_ = nullptr;
  bool value_unseen_ = false;  // the running deref's or swap!'s value goes nowhere else (call_value_unseen)
  // The frame count at which the running fold that takes its values apart calls its function
  // (take_fold_apart); kNoFold: none.
  static constexpr uint32_t kNoFold = UINT32_MAX;
  uint32_t apart_fold_ = kNoFold;
  void collect_due_now(std::vector<HeapKey> extra);
  void collect_within_limit(std::vector<HeapKey> extra);
  // After a collection under the limit: what lives is measured and the next collection comes
  // before the allocation since passes the room left.
  void pace_under_limit();

  void register_natives();
  void register_builtin_effects();
  void register_optic_globals();
};

inline VM& NativeContext::machine() { return static_cast<VM&>(*this); }
inline const VM& NativeContext::machine() const { return static_cast<const VM&>(*this); }

}  // namespace varneth::vm
