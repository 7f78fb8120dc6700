// Values held alone: the rule, what the compiler's pass finds of it (held_analysis.cpp) and what the
// machine asks of it (held.cpp). Every question about a value held alone is answered here.
//
// A map, set or vector that nothing else can see may be changed in place. The compiler finds the
// words where that holds (Prototype::owned_words, Prototype::hands_back_first); quicken gives them
// forms of their own; the machine marks the values held alone (GcCell::owned, VM::hold_alone), ends
// that at a sharing read (VM::share), and makes the change (VM::update_in_place). Where a value
// goes once a frame returns, the machine asks this module (held_call and the questions of
// held.cpp), never the words of the code that runs.
//
// - A slot's last read: a read of a local slot (a parameter, a let's or a loop's variable) after
//   which no word reads the slot before a store into it, on every way on from it.
// - An update: a call U of a native with an in-place form (NativeEntry::in_place: assoc, dissoc,
//   conj) whose first argument is the last read of its slot, no earlier read of that slot waiting
//   on the stack below U's arguments, and whose value a store into a slot takes (a let's binding,
//   a recur). That slot then holds U's value alone. So is a chain of them: U's value taken, as
//   its first argument and nowhere else, by another such call, and so on, the last one's value
//   taken by a store, or by a call of a value (a handing call, below) whose value a store takes.
//   The chain's later updates change in place the value the first made held alone. A value taken
//   by a word may be the value of updates on each of the ways that meet before it (the two ways of
//   an if): each such update's value is then taken by that word, as its only value would be.
// - An update handed on: an update whose first argument is the last read of its slot and whose
//   value a Call takes as its first argument and nowhere else, the Call's value the function's.
//   The update's value is held alone and the Call is a handing call (kHandsOn, below).
// - A handing call: a Call whose first argument is such a read, under the same conditions as an
//   update, its slot not a counter (a loop variable that starts as a number). At run time it passes
//   the value held alone to a closure whose prototype keeps its first argument so
//   (holds_first_alone below), and shares it for any other callee (VM::hand_first); its value is
//   held alone when the callee's frame held it so.
// - An argument given up: an argument of a Call after the first (of the first kMaxHeldParams) that
//   is the last read of its slot, no other read of that slot waiting on the stack at the call. The
//   Call's C names it (given_arg); at run time it stays held alone for a callee whose parameter
//   keeps it so (as below) and is shared for any other (VM::give_args).
// - A read that only reads: its value goes to a word that keeps nothing of it and gives nothing of
//   it back but an item or a new value. Such are the ops marked Reads in the opcode table
//   (arithmetic, comparisons, a test, Pop), a native marked borrows_first taking it as its first
//   argument (count, nth, get, ...), a keyword called on it, and a store back into its own slot.
// - Every read that may see a value held alone (a read of the slot an update or a handing call
//   stores into, before the next store into it) is a sharing read, unless it only reads, or it is
//   the first argument of an update or a handing call, or of an update whose value the function
//   returns or hands on, or of a Call whose value the function returns (a handing call too), or of
//   a Call into a vector the function returns (below), or it moves the
//   value: it is its slot's last read and stores the value into another slot, whose reads are then
//   such reads too, or it is an argument given up. A sharing read whose value the function returns
//   shares only when the frame's value is held alone where it goes (VM::returns_held: a handing
//   call, a fold as below, or a chain of calls whose values their frames return ending in one of
//   those).
// - A receiving call: a Call whose value goes to an update as its first argument and nowhere else,
//   the update's value taken by a store into a slot (the slot then holds it alone, as an update's
//   store does) or returned by the function (an update as the function's value). Its word carries
//   HeldCall::kReceives: its value is held alone when the callee's frame held it so (VM::returns_held),
//   and the update changes it in place then. The value of a continuation's call is a value the
//   handler's clause or body ended with, which returns_held treats as a frame returning into the
//   waiting clause's call.
// - A function keeps its first argument held alone (Prototype::holds_first_alone) when no read of
//   its first parameter shares and some read of it, or of a slot it is moved into, goes to an
//   update or a call as above (an argument given up does not count: the callee may only pass it
//   on). The same holds for a later plain parameter (Prototype::later_held) some read of which
//   goes to an update, or to a call whose value a slot takes.
// - A function whose value, on every way to its end, is an update U of its first parameter right
//   before its Return, whose every other read of that parameter only reads and which never stores
//   into it, hands back its first argument: a fold that holds its accumulator alone
//   (Callback::hold_results_alone) gets it back changed in place.
// - A vector taken apart at once: a Call's value stored into a slot (or by a vector binding's Dup
//   whose copy is popped) whose every read, on to the next store into it, only reads (a word of
//   the Reads kind: a test, a comparison, a Pop), moves it on into another slot as its last read,
//   or reads an item at a constant index by nth into a slot or a Pop, each index once. The vector
//   then dies with its items read out, so the slots the items go into hold them alone when the
//   vector held them so: their stores count as an update's, and the Call is marked
//   (Prototype::packing_words).
// - A first parameter taken apart: a first parameter written as a vector of distinct names (no
//   `&`, `:as` or pattern inside) of a clause without guard binds the items of the vector it is
//   given to their slots as the function starts, and nothing keeps that vector. Those slots are
//   then followed as the stores of a vector taken apart at once are (from the first word on), and
//   the function takes its first argument apart (Prototype::takes_first_apart). A fold whose
//   function is a closure of that one clause holds its accumulator alone and takes its calls'
//   values apart (VM::take_fold_apart): the items a vector the function returns holds alone stay
//   so in the slots of the next call, and the fold shares the vector and its items once it ends,
//   unless it ends with that vector as its value and its call (a reduce's CallNative) is a call
//   whose value is taken apart at once (as above, HeldCall::kTakesApart): the slots the items go
//   into then hold them alone as they held them.
// - A fold's start: a MakeVector of at most kFoldStartItems values whose value is the starting
//   value of a reduce (its second argument). A read it takes that is the last read of its slot,
//   with no other read of that slot on the stack, does not share: the vector's item holds the
//   value alone as the slot did. A fold whose function takes its first argument apart hands those items on held
//   alone; for any other function the fold shares the items of a starting vector of at most
//   kFoldStartItems items first (VM::take_fold_apart).
// - A read into a vector the function returns: the last read of its slot taken by a MakeVector
//   whose value is the function's. It shares only when the frame's value does not go to a call
//   that takes it apart at once (VM::returns_taken_apart, a fold as above too); a vector made so
//   holds items alone nowhere else. An update whose first argument is the last read of its slot
//   and whose value such a MakeVector takes is an update into that vector (Prototype::
//   packing_words): its value is held alone when the frame's value goes to such a call, and made
//   as any other update's otherwise. So is a Call into that vector: a Call whose first argument is
//   the last read of its slot (a read into the vector, above) and whose value such a MakeVector
//   takes. It is a handing call (its first argument held alone only when the read did not share),
//   and the callee's frame holds its value alone where it goes when the frame it returns into does
//   its vector (HeldCall::kHandsPacked, VM::returns_held).
// - An atom's value: a deref or swap! whose value goes nowhere else (dropped at once, a Pop after
//   any jumps; or the first argument of nth, first, count, empty?, get or contains?, which read it
//   at once, with only reads of locals, upvalues and constants before it, so nothing runs that
//   could change the atom meanwhile) is marked among the
//   owned words. A marked swap! of a native with an in-place form leaves the atom holding its new
//   map, set or vector alone, and a swap! of such a native changes a value the atom holds alone in
//   place (nothing runs between the read and the change). Any other function gets the value
//   shared first (it may keep it, or fail after changing it); a deref not marked gives it shared,
//   and so does a swap! not marked (VM::swap_call, VM::atom_value_out). A marked deref, and a
//   marked swap! of a table native, do their work in the machine itself, to the same rule
//   (VM::call_atom_unseen).
//
// The pass runs on a function's finished code. It follows the words along every jump with the
// values each leaves on the stack (stack_effect of the opcode table), each tagged with the word
// that made it, so it knows which word takes each read and where each call's value goes. Where two
// ways meet with different words' values:
// - updates' values on both meet as one value of those updates (the Joined tag);
// - a read on one and a read or a call on the other ((if c (assoc v k x) v), or an inner loop's
//   variable on one way and the outer one's on the other) meet as either: the word that takes the
//   value takes both, each read's use is the one it would have there alone, and the call's value
//   goes to that word. A store of such a value moves the one read of another slot in it; it is
//   never an argument given up, the first argument of an update or a call, or an item of a vector
//   taken apart, and a read of a slot it may be waits on the stack as any read of that slot does;
// - any others are taken as kept. Where it cannot follow (stack
// heights that differ where ways meet, a count the word does not hold, a jump out of the code) the
// function gets no marks: nothing of it is changed in place. The loops' variables come from the
// emitter (LoopExtent), to tell a counter.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "vm/value.h"

namespace varneth::vm {

struct NativeEntry;

// The most items a starting vector made for a fold holds alone (see the rule).
inline constexpr size_t kFoldStartItems = 8;

// A loop's body in its function's code, [start, end), and the slots its recur stores (what the
// code itself does not tell: where a loop ends, and which locals are its variables).
struct LoopExtent {
  uint32_t start = 0, end = 0;
  std::vector<int> slots;
};

// What the pass reads of a finished function: its code and constants, its loops, and how many of
// its first parameters are plain (bound to their slots as they come).
struct FunctionCode {
  const std::vector<uint32_t>& code;
  const std::vector<VMValue>& constants;
  const std::vector<LoopExtent>& loop_extents;
  uint8_t plain_params;
  // The slots a first parameter written as a vector of names binds its items to (empty for any
  // other first parameter).
  const std::vector<uint8_t>& first_items;
};

// A call whose callee's value the rule speaks of, by its place in the code: a handing call (its
// value held alone when the callee's frame held it so), one whose value its frame returns (held
// alone where the frame's value is), a receiving call, a call whose value is taken apart at once,
// a handing call into a vector its frame returns (held alone where that vector's items are).
struct HeldCall {
  static constexpr uint8_t kHands = 1, kHandsOn = 2, kReceives = 4, kTakesApart = 8, kHandsPacked = 16;
  uint32_t at = 0;
  uint8_t kinds = 0;
  bool operator<(const HeldCall& o) const { return at < o.at; }
};

// What the pass finds (the rule above): the words of values held alone (Prototype::owned_words),
// whether the function hands back its first argument (Prototype::hands_back_first) and keeps it
// held alone (Prototype::holds_first_alone), the words of vectors taken apart at once
// (Prototype::packing_words), and the calls the machine asks about (Prototype::held_calls).
struct OwnedMarks {
  std::vector<uint32_t> words;
  std::vector<uint32_t> packing;
  bool hands_back_first = false;
  bool holds_first_alone = false;
  bool takes_first_apart = false;
  // The parameters after the first that keep their arguments held alone (Prototype::later_held).
  uint8_t later_held = 0;
  // Each Call giving up arguments after the first, with its mask (vm/opcode.h, Call's C).
  std::vector<std::pair<uint32_t, uint8_t>> given;
  // The receiving calls.
  std::vector<uint32_t> receiving;
  // Sorted by place.
  std::vector<HeldCall> calls;
};
OwnedMarks find_owned_words(const FunctionCode& f, const std::vector<NativeEntry>& natives);

// The kinds of the call at `at` of a function whose held calls are `calls` (0: none).
inline uint8_t held_call(const std::vector<HeldCall>& calls, uint32_t at) {
  const auto it = std::lower_bound(calls.begin(), calls.end(), HeldCall{at, 0});
  return it != calls.end() && it->at == at ? it->kinds : 0;
}

}  // namespace varneth::vm
