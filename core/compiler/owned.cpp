// Values held alone: the rule, and the pass that finds where it holds.
//
// A map, set or vector that nothing else can see may be changed in place. The compiler finds the
// words where that holds (Prototype::owned_words, Prototype::hands_back_first); quicken gives them
// forms of their own; the machine marks the values held alone (GcCell::owned, VM::hold_alone), ends
// that at a sharing read (VM::share), and makes the change (VM::update_in_place).
//
// - An update: a call U of a native with an in-place form (NativeEntry::in_place: assoc, dissoc,
//   conj) whose first argument is a read of a loop variable v, and whose value a recur of v's loop
//   stores into v, no word between U and that store reading v (it would see the change) and no
//   earlier read of v waiting on the stack below U's arguments. v then holds U's value alone.
// - A read that only reads: its value goes to a word that keeps nothing of it and gives nothing of
//   it back but an item or a new value. Such are the ops marked Reads in the opcode table
//   (arithmetic, comparisons, a test, Pop), a native marked borrows_first taking it as its first
//   argument (count, nth, get, ...), a keyword called on it, and a store back into v itself.
// - A handing call: a Call whose first argument is a read of a loop variable v, under the same
//   conditions as an update (its value a recur stores into v, ...), v not a counter (a loop
//   variable that starts as a number). At run time it passes the value held alone to a closure
//   whose prototype keeps its first argument so (holds_first_alone below), and shares it for any
//   other callee (VM::holds_first_alone).
// - In a loop with an update or a handing call of v, every other read of v in the loop's body is a
//   sharing read, unless it only reads, or it is the first argument of an update whose value the
//   function returns, or it moves the value: stores it into another loop variable held alone (read
//   only in its loops), no word after reading v before a store into it. A sharing read whose value
//   the function returns shares only when the frame's caller does not hold the value alone (a
//   handing call, or a fold as below: VM::returns_into_handing_call).
// - A function keeps its first argument held alone (Prototype::holds_first_alone) when its first
//   parameter is a loop variable held alone, or when some read of it is moved as above or is
//   updated as the function's value, and every other read of it only reads or gives the
//   function's value.
// - A function whose value, on every way to its end, is an update U of its first parameter right
//   before its Return, whose every other read of that parameter only reads and which never stores
//   into it, hands back its first argument: a fold that holds its accumulator alone
//   (Callback::hold_results_alone) gets it back changed in place.
//
// The pass runs on a function's finished code. It follows the words along every jump with the
// values each leaves on the stack (stack_effect of the opcode table), each tagged with the word
// that made it, so it knows which word takes each read and where each call's value goes. Values of
// two ways that meet as different words' values are taken as kept. Where it cannot follow (stack
// heights that differ where ways meet, a count the word does not hold, a jump out of the code) the
// function gets no marks: nothing of it is changed in place. The loops' bodies and variables come
// from the emitter (LoopExtent): the code does not tell where a loop ends.
#include <algorithm>
#include <optional>

#include "compiler/compiler.h"
#include "vm/vm.h"

namespace varneth::vm {

namespace {

constexpr uint32_t kNone = UINT32_MAX;
constexpr uint32_t kMany = UINT32_MAX - 1;  // seen with more than one value

bool is(uint32_t w, OpCode op) { return word_opcode(w) == static_cast<uint8_t>(op); }
bool is_jump(uint32_t w) { return is(w, OpCode::Jump) || is(w, OpCode::JumpIfFalse) || is(w, OpCode::JumpIfTrue); }
int64_t jump_target(size_t at, uint32_t w) { return static_cast<int64_t>(at) + 1 + arg_i16(w); }

// Notes one more value seen for `slot`: the first stays, a second that differs makes it kMany.
void note(uint32_t& slot, uint32_t value) { slot = slot == kNone || slot == value ? value : kMany; }

// What made a value on the stack: a GetLocal (Read), a CallNative or Call (Call), a keyword
// constant.
struct Tag {
  enum Kind : uint8_t { Other, Read, Call, Keyword } kind = Other;
  uint32_t at = 0;
  bool operator==(const Tag&) const = default;
};
using Stack = std::vector<Tag>;

// Where a read's value went.
enum class Fate : uint8_t { Unseen, OnlyRead, Updated, Moved, Kept };

class Flow {
 public:
  Flow(const FunctionBuilder& f, const std::vector<NativeEntry>& natives)
      : code(f.code), fate(f.code.size(), Fate::Unseen), updater(f.code.size(), kNone),
        first_read(f.code.size(), kNone), taker(f.code.size(), kNone), pending(f.code.size(), false), f_(f),
        natives_(natives), n_(f.code.size()), in_(n_) {}

  // Follows the code from its first word; false when it cannot.
  bool run() {
    if (!enter(0, {})) return false;
    while (!work_.empty()) {
      const size_t at = work_.back();
      work_.pop_back();
      if (!step(at)) return false;
    }
    return true;
  }

  const NativeEntry* in_place_native(size_t at) const {
    if (!is(code[at], OpCode::CallNative)) return nullptr;
    const uint16_t row = arg_u16(code[at]);
    return row < natives_.size() && natives_[row].in_place ? &natives_[row] : nullptr;
  }
  // A call of a native with an in-place form, or of a value with at least one argument.
  bool updating(size_t at) const {
    return in_place_native(at) != nullptr || (is(code[at], OpCode::Call) && word_a(code[at]) > 0);
  }

  // The read U takes as its first argument, when U is an update or a handing call of it (see the
  // rule), or a store of it into another slot.
  std::optional<uint32_t> update_read(size_t u) const {
    const uint32_t r = first_read[u];
    const Fate how = is(code[u], OpCode::SetLocal) ? Fate::Moved : Fate::Updated;
    if (r >= kMany || pending[u] || fate[r] != how || updater[r] != u) return std::nullopt;
    return r;
  }

  // What the run found.
  const std::vector<uint32_t>& code;
  std::vector<Fate> fate;            // of each GetLocal
  std::vector<uint32_t> updater;     // of each GetLocal: the update, call or store that takes it first
  std::vector<uint32_t> first_read;  // of each update, call of a value and SetLocal
  std::vector<uint32_t> taker;       // of each CallNative and Call: the word that takes its value
  std::vector<bool> pending;         // of each of those: a read of its first read's slot waits below
  uint32_t ends_with = kNone;        // the CallNative whose value every Return ends with

 private:
  const FunctionBuilder& f_;
  const std::vector<NativeEntry>& natives_;
  const size_t n_;
  std::vector<std::optional<Stack>> in_;  // the stack each word starts with, once reached
  std::vector<size_t> work_;

  void lose(const Tag& t) {
    if (t.kind == Tag::Read) settle(t.at, Fate::Kept, kNone);
    if (t.kind == Tag::Call) note(taker[t.at], kMany);
  }
  void settle(uint32_t read, Fate how, uint32_t by) {
    if (fate[read] == Fate::Unseen) {
      fate[read] = how;
      updater[read] = by;
    } else if (fate[read] != how || updater[read] != by) {
      fate[read] = Fate::Kept;
      updater[read] = kNone;
    }
  }

  // Joins `s` into what word `at` starts with; running off the end stops the frame.
  bool enter(int64_t at, const Stack& s) {
    if (at < 0 || static_cast<size_t>(at) > n_) return false;
    if (static_cast<size_t>(at) == n_) return true;
    std::optional<Stack>& in = in_[static_cast<size_t>(at)];
    if (!in) {
      in = s;
      work_.push_back(static_cast<size_t>(at));
      return true;
    }
    if (in->size() != s.size()) return false;
    bool changed = false;
    for (size_t i = 0; i < s.size(); ++i) {
      if ((*in)[i] == s[i]) continue;
      lose(s[i]);
      if ((*in)[i].kind == Tag::Other) continue;
      lose((*in)[i]);
      (*in)[i] = Tag{};
      changed = true;
    }
    if (changed) work_.push_back(static_cast<size_t>(at));
    return true;
  }

  // What the word at `at` does with a read of `slot` it takes as its k-th of n values.
  Fate use_of(size_t at, const StackEffect& e, const Tag* taken, uint32_t n, uint32_t k, uint8_t slot) const {
    const uint32_t w = code[at];
    if (e.use == StackUse::Reads) return Fate::OnlyRead;
    if (is(w, OpCode::SetLocal)) return word_a(w) == slot ? Fate::OnlyRead : Fate::Moved;
    if (is(w, OpCode::CallNative) && k == 0) {
      const uint16_t row = arg_u16(w);
      if (row < natives_.size() && natives_[row].borrows_first) return Fate::OnlyRead;
      if (in_place_native(at)) return Fate::Updated;
    }
    // (:key v) and (:key v default): the keyword is the callee, on top.
    if (is(w, OpCode::Call) && k == 0 && (n == 2 || n == 3) && taken[n - 1].kind == Tag::Keyword) return Fate::OnlyRead;
    if (is(w, OpCode::Call) && k == 0 && n >= 2) return Fate::Updated;
    return Fate::Kept;
  }

  bool step(size_t at) {
    Stack s = *in_[at];
    const uint32_t w = code[at];
    const std::optional<StackEffect> e = stack_effect(w);
    if (!e || e->takes > s.size()) return false;
    const Tag* taken = s.data() + (s.size() - e->takes);
    for (uint32_t k = 0; k < e->takes; ++k) {
      const Tag& t = taken[k];
      if (t.kind == Tag::Read) {
        const Fate how = use_of(at, *e, taken, e->takes, k, word_a(code[t.at]));
        settle(t.at, how, how == Fate::Updated || how == Fate::Moved ? static_cast<uint32_t>(at) : kNone);
      }
      if (t.kind == Tag::Call) note(taker[t.at], static_cast<uint32_t>(at));
    }
    if ((updating(at) || is(w, OpCode::SetLocal)) && e->takes > 0) {
      const Tag& first = taken[0];
      note(first_read[at], first.kind == Tag::Read ? first.at : kMany);
      if (first.kind == Tag::Read)
        for (const Tag* t = s.data(); t != taken; ++t)
          if (t->kind == Tag::Read && word_a(code[t->at]) == word_a(code[first.at])) pending[at] = true;
    }
    if (is(w, OpCode::Return)) note(ends_with, taken[0].kind == Tag::Call ? taken[0].at : kMany);
    if (is(w, OpCode::TailCall)) ends_with = kMany;
    const Stack before = is(w, OpCode::Match) ? s : Stack{};
    s.resize(s.size() - e->takes);
    for (uint32_t i = 0; i < e->gives; ++i) {
      Tag t;
      if (is(w, OpCode::GetLocal)) t = {Tag::Read, static_cast<uint32_t>(at)};
      if (is(w, OpCode::CallNative) || is(w, OpCode::Call)) t = {Tag::Call, static_cast<uint32_t>(at)};
      if (is(w, OpCode::Const) && arg_u16(w) < f_.constants.size() && f_.constants[arg_u16(w)].is_keyword())
        t = {Tag::Keyword, static_cast<uint32_t>(at)};
      s.push_back(t);
    }
    // A with-handler form may end with a clause's value in place of its body's (an abort goes on
    // after PopHandler).
    if (is(w, OpCode::PopHandler) && !s.empty()) {
      lose(s.back());
      s.back() = Tag{};
    }
    if (is(w, OpCode::Return) || is(w, OpCode::TailCall) || is(w, OpCode::NoMatch)) return true;
    if (is(w, OpCode::Jump)) return enter(jump_target(at, w), s);
    if (is(w, OpCode::JumpIfFalse) || is(w, OpCode::JumpIfTrue))
      return enter(jump_target(at, w), s) && enter(at + 1, s);
    // A Match that fits skips the next word; one that does not leaves its value.
    if (is(w, OpCode::Match)) return enter(static_cast<int64_t>(at) + 2, s) && enter(at + 1, before);
    return enter(at + 1, s);
  }
};

// An update or a handing call of a loop variable (see the rule).
struct LoopUpdate {
  uint32_t call = 0, read = 0;
  size_t loop = 0;
  uint8_t slot = 0;
};

// Whether loop variable `slot` of `loop` starts as a number (a constant or a sum): a counter, which
// a call hands nothing over in.
bool counter(const FunctionBuilder& f, const LoopExtent& loop, uint8_t slot) {
  for (size_t p = loop.start; p-- > 1;) {
    if (!is(f.code[p], OpCode::SetLocal) || word_a(f.code[p]) != slot) continue;
    const uint32_t w = f.code[p - 1];
    if (is(w, OpCode::Const)) return arg_u16(w) < f.constants.size() && f.constants[arg_u16(w)].is_number();
    return is(w, OpCode::Add) || is(w, OpCode::Sub) || is(w, OpCode::Mul) || is(w, OpCode::Div) ||
           is(w, OpCode::Rem) || is(w, OpCode::Neg);
  }
  return false;
}

std::optional<LoopUpdate> loop_update(const Flow& flow, const FunctionBuilder& f, size_t u) {
  const std::vector<LoopExtent>& loops = f.loop_extents;
  const std::vector<uint32_t>& code = flow.code;
  if (!flow.updating(u)) return std::nullopt;
  const std::optional<uint32_t> read = flow.update_read(u);
  const uint32_t store = flow.taker[u];
  if (!read || store >= kMany) return std::nullopt;
  const uint8_t slot = word_a(code[*read]);
  if (!is(code[store], OpCode::SetLocal) || word_a(code[store]) != slot) return std::nullopt;
  // The rest of the recur: its other stores, then the jump back to the loop's start.
  size_t j = store + 1;
  while (j < code.size() && (is(code[j], OpCode::SetLocal) || is(code[j], OpCode::Pop))) ++j;
  if (j >= code.size() || !is(code[j], OpCode::Jump)) return std::nullopt;
  const int64_t start = jump_target(j, code[j]);
  size_t loop = loops.size();
  for (size_t l = 0; l < loops.size(); ++l) {
    const LoopExtent& e = loops[l];
    if (e.start == start && store >= e.start && store < e.end &&
        std::find(e.slots.begin(), e.slots.end(), int{slot}) != e.slots.end())
      loop = l;
  }
  if (loop == loops.size() || (is(code[u], OpCode::Call) && counter(f, loops[loop], slot))) return std::nullopt;
  // Between the update and the store nothing reads the variable, and no jump leads out.
  for (size_t p = u + 1; p < store; ++p) {
    if (is(code[p], OpCode::GetLocal) && word_a(code[p]) == slot) return std::nullopt;
    if (is_jump(code[p]) && (jump_target(p, code[p]) <= static_cast<int64_t>(u) || jump_target(p, code[p]) > store))
      return std::nullopt;
  }
  return LoopUpdate{static_cast<uint32_t>(u), *read, loop, slot};
}

// Calls `read` with each word that reads `slot` after `at` before a store into it, on every way on
// from `at`; false as soon as one of those calls is.
template <typename F>
bool reads_after(const std::vector<uint32_t>& code, size_t at, uint8_t slot, F read) {
  std::vector<bool> seen(code.size(), false);
  std::vector<int64_t> work{static_cast<int64_t>(at) + 1};
  while (!work.empty()) {
    const int64_t p = work.back();
    work.pop_back();
    if (p < 0 || static_cast<size_t>(p) >= code.size() || seen[static_cast<size_t>(p)]) continue;
    seen[static_cast<size_t>(p)] = true;
    const uint32_t w = code[static_cast<size_t>(p)];
    if (is(w, OpCode::GetLocal) && word_a(w) == slot && !read(static_cast<size_t>(p))) return false;
    if ((is(w, OpCode::SetLocal) && word_a(w) == slot) || is(w, OpCode::Return) || is(w, OpCode::TailCall) ||
        is(w, OpCode::NoMatch))
      continue;
    if (is(w, OpCode::Jump)) {
      work.push_back(jump_target(static_cast<size_t>(p), w));
      continue;
    }
    if (is(w, OpCode::JumpIfFalse) || is(w, OpCode::JumpIfTrue)) work.push_back(jump_target(static_cast<size_t>(p), w));
    if (is(w, OpCode::Match)) work.push_back(p + 2);
    work.push_back(p + 1);
  }
  return true;
}

// What a read of a slot held alone does with its value (see the rule).
enum class Use : uint8_t { Reads, Own, ReturnedUpdate, Moved, Returned, Shares };

class HeldSlots {
 public:
  HeldSlots(const Flow& flow, const FunctionBuilder& f) : flow_(flow), loops_(f.loop_extents) {
    for (size_t p = 0; p < flow.code.size(); ++p)
      if (auto u = loop_update(flow, f, p)) updates_.push_back(*u);
  }
  const std::vector<LoopUpdate>& updates() const { return updates_; }
  bool held_loop_variable(uint8_t slot) const {
    return std::any_of(updates_.begin(), updates_.end(), [&](const LoopUpdate& u) { return u.slot == slot; });
  }
  // Whether the read at `p` of `slot` lies in a loop where `slot` is a variable held alone.
  bool in_held_loop(size_t p, uint8_t slot) const {
    return std::any_of(updates_.begin(), updates_.end(), [&](const LoopUpdate& u) {
      const LoopExtent& e = loops_[u.loop];
      return u.slot == slot && p >= e.start && p < e.end;
    });
  }

  // What the read at `p` of `slot`, held alone, does; `u` is set to the update it goes to.
  Use use(size_t p, uint8_t slot, uint32_t& u) const {
    const std::vector<uint32_t>& code = flow_.code;
    if (flow_.fate[p] == Fate::OnlyRead) return Use::Reads;
    const bool own = std::any_of(updates_.begin(), updates_.end(),
                                 [&](const LoopUpdate& o) { return o.slot == slot && o.read == p; });
    if (own) return Use::Own;
    u = flow_.updater[p];
    if (u < kMany && flow_.update_read(u) == p) {
      // Updated as the function's value: nothing reads the slot after.
      if (flow_.in_place_native(u) && flow_.taker[u] < kMany && is(code[flow_.taker[u]], OpCode::Return))
        return Use::ReturnedUpdate;
      // Stored into a loop variable held alone, which is read only in its loop, nothing reading this
      // slot after.
      const uint8_t to = word_a(code[u]);
      if (is(code[u], OpCode::SetLocal) && held_loop_variable(to) &&
          reads_after(code, u, to, [&](size_t r) { return in_held_loop(r, to); }) &&
          reads_after(code, p, slot, [](size_t) { return false; }))
        return Use::Moved;
    }
    return leads_to_return(code, p) ? Use::Returned : Use::Shares;
  }

 private:
  const Flow& flow_;
  const std::vector<LoopExtent>& loops_;
  std::vector<LoopUpdate> updates_;
};

// Whether the function hands back its first argument through the update U (see the rule).
bool hands_back_first(const Flow& flow, uint32_t u) {
  const std::vector<uint32_t>& code = flow.code;
  const std::optional<uint32_t> read = flow.update_read(u);
  if (!flow.in_place_native(u) || !read || word_a(code[*read]) != 0 || flow.taker[u] != u + 1 ||
      !is(code[u + 1], OpCode::Return))
    return false;
  for (size_t p = 0; p < code.size(); ++p) {
    if (is(code[p], OpCode::SetLocal) && word_a(code[p]) == 0) return false;
    if (is(code[p], OpCode::GetLocal) && word_a(code[p]) == 0 && p != *read && flow.fate[p] != Fate::OnlyRead)
      return false;
  }
  return true;
}

}  // namespace

OwnedMarks find_owned_words(const FunctionBuilder& f, const std::vector<NativeEntry>& natives) {
  OwnedMarks marks;
  Flow flow(f, natives);
  bool any = false;
  for (size_t p = 0; p < f.code.size() && !any; ++p) any = flow.updating(p);
  if (!any || !flow.run()) return marks;

  const HeldSlots held(flow, f);
  // The reads of `slot` in [from, to): each update they go to marked, each read that shares or
  // hands back marked. Counts the reads that share, and those that update or move the value.
  size_t shares = 0, taken = 0;
  const auto mark_reads = [&](uint8_t slot, size_t from, size_t to) {
    for (size_t p = from; p < to && p < f.code.size(); ++p) {
      if (!is(f.code[p], OpCode::GetLocal) || word_a(f.code[p]) != slot) continue;
      uint32_t u = kNone;
      switch (held.use(p, slot, u)) {
        case Use::Reads:
        case Use::Own: break;
        case Use::ReturnedUpdate:
          marks.words.push_back(u);
          ++taken;
          break;
        case Use::Moved: ++taken; break;
        case Use::Shares: ++shares; [[fallthrough]];
        case Use::Returned: marks.words.push_back(static_cast<uint32_t>(p)); break;
      }
    }
  };
  for (const LoopUpdate& u : held.updates()) {
    marks.words.push_back(u.call);
    const LoopExtent& loop = f.loop_extents[u.loop];
    mark_reads(u.slot, loop.start, loop.end);
  }
  // A first parameter that is a loop variable held alone; or one that a loop variable held alone
  // starts from or that is updated as the function's value, and that is read nowhere else but to
  // read or to hand back: entered held alone, it stays so.
  if (f.plain_first_param) {
    if (held.held_loop_variable(0)) {
      marks.holds_first_alone = true;
    } else {
      const size_t before = marks.words.size();
      shares = taken = 0;
      mark_reads(0, 0, f.code.size());
      marks.holds_first_alone = taken > 0 && shares == 0;
      if (!marks.holds_first_alone) marks.words.resize(before);
    }
  }
  if (f.plain_first_param && flow.ends_with < kMany && hands_back_first(flow, flow.ends_with)) {
    marks.hands_back_first = true;
    marks.words.push_back(flow.ends_with);
  }
  std::sort(marks.words.begin(), marks.words.end());
  marks.words.erase(std::unique(marks.words.begin(), marks.words.end()), marks.words.end());
  return marks;
}

}  // namespace varneth::vm
