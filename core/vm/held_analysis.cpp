// The pass that finds where a value is held alone, on a function's finished code (the rule: held.h).
#include <algorithm>
#include <optional>

#include "vm/held.h"
#include "vm/native.h"
#include "vm/opcode.h"

namespace varneth::vm {

namespace {

constexpr uint32_t kNone = UINT32_MAX;
constexpr uint32_t kMany = UINT32_MAX - 1;  // seen with more than one value

bool is(uint32_t w, OpCode op) { return word_opcode(w) == static_cast<uint8_t>(op); }
int64_t jump_target(size_t at, uint32_t w) { return static_cast<int64_t>(at) + 1 + arg_i16(w); }

// Notes one more value seen for `slot`: the first stays, a second that differs makes it kMany.
void note(uint32_t& slot, uint32_t value) { slot = slot == kNone || slot == value ? value : kMany; }

// What made a value on the stack: a GetLocal (Read), a CallNative or Call (Call), a keyword
// constant, a Dup (Copy: the copy it leaves below), a MakeVector (Made), or updates of ways that
// meet at word `at` (Joined: each way's value the value of a call of a native with an in-place
// form, Flow::joined lists them). Where two ways meet with a read on one and a read or a call on
// the other, the value is either: `also` holds the read that is not `at`, and whatever takes the
// value takes both.
struct Tag {
  enum Kind : uint8_t { Other, Read, Call, Keyword, Copy, Made, Joined } kind = Other;
  uint32_t at = 0;
  uint32_t also = kNone;
  bool operator==(const Tag&) const = default;
  bool alone() const { return also == kNone; }
};

// The value of two ways that meet with tags `a` and `b` when it is a read or a call with a read
// beside it (see Tag).
std::optional<Tag> meet(const Tag& a, const Tag& b) {
  uint32_t read = kNone, other = kNone, call = kNone;
  bool more = false;
  const auto add = [&](uint32_t& one, uint32_t& two, uint32_t r) {
    if (one == kNone || one == r) one = r;
    else if (two == kNone || two == r) two = r;
    else more = true;
  };
  uint32_t no_second = kNone;
  for (const Tag* t : {&a, &b}) {
    if (t->kind == Tag::Read) add(read, other, t->at);
    else if (t->kind == Tag::Call) add(call, no_second, t->at);
    else return std::nullopt;
    if (!t->alone()) add(read, other, t->also);
  }
  if (more || no_second != kNone) return std::nullopt;
  if (call != kNone && read != kNone && other == kNone) return Tag{Tag::Call, call, read};
  if (call == kNone && other != kNone) return Tag{Tag::Read, std::min(read, other), std::max(read, other)};
  return std::nullopt;
}
using Stack = std::vector<Tag>;

// The native a CallNative at AT calls, when it has an in-place form.
const NativeEntry* in_place_native_at(const std::vector<uint32_t>& code, const std::vector<NativeEntry>& natives,
                                      size_t at) {
  if (!is(code[at], OpCode::CallNative)) return nullptr;
  const uint16_t row = arg_u16(code[at]);
  return row < natives.size() && natives[row].in_place ? &natives[row] : nullptr;
}
// A call of a native with an in-place form, or of a value with at least one argument.
bool updating_at(const std::vector<uint32_t>& code, const std::vector<NativeEntry>& natives, size_t at) {
  return in_place_native_at(code, natives, at) != nullptr || (is(code[at], OpCode::Call) && word_a(code[at]) > 0);
}

// A call of deref or swap!.
bool atom_word(uint32_t w) {
  return is(w, OpCode::CallNative) && (arg_u16(w) == native_row::kDeref || arg_u16(w) == native_row::kSwap);
}

// Where a read's value went.
enum class Fate : uint8_t { Unseen, OnlyRead, Updated, Moved, Given, Kept };

class Flow {
 public:
  Flow(const FunctionCode& f, const std::vector<NativeEntry>& natives)
      : code(f.code), fate(f.code.size(), Fate::Unseen), updater(f.code.size(), kNone),
        first_read(f.code.size(), kNone), taker(f.code.size(), kNone), pending(f.code.size(), false),
        first_call(f.code.size(), kNone), first_update(f.code.size(), kNone), place(f.code.size(), 0),
        lone(f.code.size(), 0), made_place(f.code.size(), kNone), lone_item(f.code.size(), kNone),
        first_joined(f.code.size(), kNone), joined(f.code.size()), f_(f),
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

  const NativeEntry* in_place_native(size_t at) const { return in_place_native_at(code, natives_, at); }
  bool updating(size_t at) const { return updating_at(code, natives_, at); }

  // The read U takes as its first argument, when U is an update or a handing call of it (see the
  // rule), or a store of it into another slot.
  std::optional<uint32_t> update_read(size_t u) const {
    const uint32_t r = first_read[u];
    const Fate how = is(code[u], OpCode::SetLocal) ? Fate::Moved : Fate::Updated;
    if (r >= kMany || pending[u] || fate[r] != how || updater[r] != u) return std::nullopt;
    return r;
  }

  const std::vector<VMValue>& constants() const { return f_.constants; }

  // Whether the update `u`'s value is the first argument of the word `c`, directly or as one of the
  // ways that meet there.
  bool takes_first(size_t c, uint32_t u) const {
    if (first_update[c] == u) return true;
    const uint32_t j = first_joined[c];
    return j < kMany && std::find(joined[j].begin(), joined[j].end(), u) != joined[j].end();
  }

  // What the run found.
  const std::vector<uint32_t>& code;
  std::vector<Fate> fate;            // of each GetLocal
  std::vector<uint32_t> updater;     // of each GetLocal: the update, call or store that takes it first
  std::vector<uint32_t> first_read;  // of each update, call of a value and SetLocal
  std::vector<uint32_t> taker;       // of each GetLocal, CallNative, Call and Dup: the word that takes its value
  std::vector<bool> pending;         // of each of those: a read of its first read's slot waits below
  std::vector<uint32_t> first_call;  // of each update: the Call of a value whose value is its first argument
  std::vector<uint32_t> first_update;  // of each update and Call: the update whose value is its first argument
  std::vector<uint8_t> place;        // of each GetLocal given to a Call: its place among the arguments
  std::vector<uint8_t> lone;         // of each Call: its arguments after the first that are lone reads (given_arg)
  std::vector<uint32_t> made_place;  // of each MakeVector: its place among the values its taker takes
  std::vector<uint32_t> lone_item;   // of each GetLocal a MakeVector takes: 1 when no other read of its slot waits
  std::vector<uint32_t> first_joined;  // of each Call: the word where the updates of its first argument meet
  std::vector<std::vector<uint32_t>> joined;  // of each word where ways meet: the updates a Joined tag stands for
  uint32_t ends_with = kNone;        // the CallNative whose value every Return ends with

 private:
  const FunctionCode& f_;
  const std::vector<NativeEntry>& natives_;
  const size_t n_;
  std::vector<std::optional<Stack>> in_;  // the stack each word starts with, once reached
  std::vector<size_t> work_;

  void lose(const Tag& t) {
    if (t.kind == Tag::Read) settle(t.at, Fate::Kept, kNone);
    if (t.kind == Tag::Joined)
      for (const uint32_t u : joined[t.at]) note(taker[u], kMany);
    else if (t.kind != Tag::Other && t.kind != Tag::Keyword)
      note(taker[t.at], kMany);
    if (!t.alone()) lose(Tag{Tag::Read, t.also});
  }
  // The read a word W (an update, a call of a value or a SetLocal) takes as its first argument `t`:
  // for a SetLocal, one that is not of its own slot (a store back into its slot only reads); kNone
  // when there is none such, kMany when it is not one read.
  uint32_t first_read_of(uint32_t w, const Tag& t) const {
    if (!is(w, OpCode::SetLocal)) return t.kind == Tag::Read && t.alone() ? t.at : kMany;
    if (t.kind != Tag::Read && t.kind != Tag::Call) return kMany;
    uint32_t found = t.kind == Tag::Call ? kMany : kNone;
    for (const uint32_t r : {t.kind == Tag::Read ? t.at : kNone, t.also})
      if (r != kNone && word_a(code[r]) != word_a(w)) found = found == kNone ? r : kMany;
    return found;
  }
  // Whether the value `t` stands for may be a read of `slot`.
  bool reads_slot(const Tag& t, uint8_t slot) const {
    return (t.kind == Tag::Read && word_a(code[t.at]) == slot) || (!t.alone() && word_a(code[t.also]) == slot);
  }
  // The updates whose values `t` is: one for an update's value, those of the ways that meet for
  // a Joined tag, none for any other.
  std::vector<uint32_t> updates_of(const Tag& t) const {
    if (t.kind == Tag::Joined) return joined[t.at];
    if (t.kind == Tag::Call && t.alone() && in_place_native(t.at)) return {t.at};
    return {};
  }
  // Joins `t`, arriving at word `at`, into `in`, what `at` starts with there, when each is the
  // value of updates: `in` becomes (or stays) the Joined tag of `at`. False when they cannot be
  // joined.
  bool join(size_t at, Tag& in, const Tag& t, bool& changed) {
    const std::vector<uint32_t> more = updates_of(t);
    if (more.empty()) return false;
    if (in.kind != Tag::Joined || in.at != at) {
      const std::vector<uint32_t> first = updates_of(in);
      if (first.empty()) return false;
      joined[at] = first;
      in = Tag{Tag::Joined, static_cast<uint32_t>(at)};
      changed = true;
    }
    for (const uint32_t u : more) {
      if (std::find(joined[at].begin(), joined[at].end(), u) != joined[at].end()) continue;
      joined[at].push_back(u);
      changed = true;
    }
    return true;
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

  // The arguments after the first of a Call (its `n` values `taken`, the callee last, on stack `s`)
  // that are reads of a slot no other value on the stack reads.
  uint8_t lone_reads(const Stack& s, const Tag* taken, uint32_t n) const {
    uint8_t m = 0;
    for (uint32_t k = 1; k + 1 < n && k < kMaxHeldParams; ++k) {
      if (taken[k].kind != Tag::Read || !taken[k].alone()) continue;
      const uint8_t slot = word_a(code[taken[k].at]);
      const auto same = [&](const Tag& t) { return reads_slot(t, slot); };
      if (std::count_if(s.begin(), s.end(), same) == 1) m |= given_arg(k);
    }
    return m;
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
      if ((*in)[i] == s[i] || join(static_cast<size_t>(at), (*in)[i], s[i], changed)) continue;
      if (const std::optional<Tag> both = meet((*in)[i], s[i])) {
        if (*both != (*in)[i]) {
          (*in)[i] = *both;
          changed = true;
        }
        continue;
      }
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
    if (is(w, OpCode::Call) && k > 0 && k + 1 < n && k < kMaxHeldParams) return Fate::Given;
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
      for (const uint32_t r : {t.kind == Tag::Read ? t.at : kNone, t.also}) {
        if (r == kNone) continue;
        const Fate how = use_of(at, *e, taken, e->takes, k, word_a(code[r]));
        const bool by = how == Fate::Updated || how == Fate::Moved || how == Fate::Given;
        settle(r, how, by ? static_cast<uint32_t>(at) : kNone);
        if (how == Fate::Given) place[r] = static_cast<uint8_t>(k);
        if (!t.alone()) note(taker[r], static_cast<uint32_t>(at));
      }
      if (t.kind == Tag::Joined)
        for (const uint32_t u : joined[t.at]) note(taker[u], static_cast<uint32_t>(at));
      else if (t.kind != Tag::Other && t.kind != Tag::Keyword)
        note(taker[t.at], static_cast<uint32_t>(at));
      if (t.kind == Tag::Made) note(made_place[t.at], k);
      if (t.kind == Tag::Read && is(w, OpCode::MakeVector)) {
        const uint8_t slot = word_a(code[t.at]);
        const auto same = [&](const Tag& o) { return reads_slot(o, slot); };
        note(lone_item[t.at], t.alone() && std::count_if(s.begin(), s.end(), same) == 1 ? 1 : 0);
      }
    }
    if ((updating(at) || is(w, OpCode::SetLocal)) && e->takes > 0) {
      const Tag& first = taken[0];
      if (const uint32_t r = first_read_of(w, first); r != kNone) note(first_read[at], r);
      const bool call = first.kind == Tag::Call && first.alone();
      note(first_call[at], call && is(code[first.at], OpCode::Call) ? first.at : kMany);
      note(first_update[at], call && in_place_native(first.at) ? first.at : kMany);
      // A way's update seen here first becomes part of a Joined tag once other ways meet it; a
      // Joined tag is only ever lost after (when its updates' takers become kMany).
      if (first.kind == Tag::Joined) note(first_joined[at], first.at);
      for (const uint32_t r : {first.kind == Tag::Read ? first.at : kNone, first.also})
        if (r != kNone && r == first_read[at])
          for (const Tag* t = s.data(); t != taken; ++t)
            if (reads_slot(*t, word_a(code[r]))) pending[at] = true;
    }
    if (is(w, OpCode::Call)) lone[at] = lone_reads(s, taken, e->takes);
    if (is(w, OpCode::Return)) note(ends_with, taken[0].kind == Tag::Call && taken[0].alone() ? taken[0].at : kMany);
    if (is(w, OpCode::TailCall)) ends_with = kMany;
    const Stack before = is(w, OpCode::Match) ? s : Stack{};
    s.resize(s.size() - e->takes);
    for (uint32_t i = 0; i < e->gives; ++i) {
      Tag t;
      if (is(w, OpCode::GetLocal)) t = {Tag::Read, static_cast<uint32_t>(at)};
      if (is(w, OpCode::CallNative) || is(w, OpCode::Call)) t = {Tag::Call, static_cast<uint32_t>(at)};
      if (is(w, OpCode::Dup) && i == 0) t = {Tag::Copy, static_cast<uint32_t>(at)};
      if (is(w, OpCode::MakeVector)) t = {Tag::Made, static_cast<uint32_t>(at)};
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

// Whether `slot` is a variable of a loop around `at` that starts as a number (a constant or a sum):
// a counter, which a call hands nothing over in.
bool counter(const FunctionCode& f, size_t at, uint8_t slot) {
  for (const LoopExtent& loop : f.loop_extents) {
    if (at < loop.start || at >= loop.end || std::find(loop.slots.begin(), loop.slots.end(), int{slot}) == loop.slots.end())
      continue;
    for (size_t p = loop.start; p-- > 1;) {
      if (!is(f.code[p], OpCode::SetLocal) || word_a(f.code[p]) != slot) continue;
      const uint32_t w = f.code[p - 1];
      if (is(w, OpCode::Const) && arg_u16(w) < f.constants.size() && f.constants[arg_u16(w)].is_number()) return true;
      if (is(w, OpCode::Add) || is(w, OpCode::Sub) || is(w, OpCode::Mul) || is(w, OpCode::Div) || is(w, OpCode::Rem) ||
          is(w, OpCode::Neg))
        return true;
      break;
    }
  }
  return false;
}

// Calls `read` with each word that reads `slot` from `first` on before a store into it, on every
// way on from there; false as soon as one of those calls is.
template <typename F>
bool reads_from(const std::vector<uint32_t>& code, size_t first, uint8_t slot, F read) {
  std::vector<bool> seen(code.size(), false);
  std::vector<int64_t> work{static_cast<int64_t>(first)};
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

// Whether nothing reads `slot` after the word at `at` before a store into it.
bool dead_after(const std::vector<uint32_t>& code, size_t at, uint8_t slot) {
  return reads_from(code, at + 1, slot, [](size_t) { return false; });
}

// An update or a handing call whose first argument is the last read of its slot, its value taken
// by a store into a slot; for an update also through updates, and at most one handing call last,
// that take it as their first argument and nothing else (see the rule): `chained` holds those.
struct Giving {
  uint32_t call = 0, store = 0;
  std::vector<uint32_t> chained;
};

std::optional<Giving> giving(const Flow& flow, const FunctionCode& f, size_t u) {
  const std::vector<uint32_t>& code = flow.code;
  if (!flow.updating(u)) return std::nullopt;
  const std::optional<uint32_t> read = flow.update_read(u);
  if (!read) return std::nullopt;
  Giving g{static_cast<uint32_t>(u), flow.taker[u], {}};
  for (uint32_t v = g.call; flow.in_place_native(v) && g.store < kMany && flow.updating(g.store) &&
                            flow.takes_first(g.store, v);) {
    v = g.store;
    g.chained.push_back(v);
    g.store = flow.taker[v];
  }
  if (g.store >= kMany || !is(code[g.store], OpCode::SetLocal)) return std::nullopt;
  const uint8_t from = word_a(code[*read]);
  if (is(code[u], OpCode::Call) && counter(f, u, from)) return std::nullopt;
  if (!dead_after(code, u, from)) return std::nullopt;
  return g;
}

// A receiving call and the update that takes its value (see the rule).
struct Receiving {
  uint32_t call = 0, update = 0;
};

std::optional<Receiving> receiving(const Flow& flow, size_t u) {
  const std::vector<uint32_t>& code = flow.code;
  if (!flow.in_place_native(u)) return std::nullopt;
  const uint32_t call = flow.first_call[u], to = flow.taker[u];
  if (call >= kMany || flow.taker[call] != u || to >= kMany) return std::nullopt;
  if (is(code[to], OpCode::Return) ? !leads_to_return(code, u) : !is(code[to], OpCode::SetLocal)) return std::nullopt;
  return Receiving{call, static_cast<uint32_t>(u)};
}

// Whether the word at `at` is a call of reduce with a starting value.
bool fold_call(const std::vector<uint32_t>& code, size_t at) {
  return at < code.size() && is(code[at], OpCode::CallNative) && arg_u16(code[at]) == native_row::kReduce &&
         word_c(code[at]) == 3;
}

// Whether the read at `p` is its slot's only read in a starting vector made for a fold (see the rule).
bool into_fold_start(const Flow& flow, size_t p) {
  const uint32_t v = flow.taker[p];
  if (v >= kMany || !is(flow.code[v], OpCode::MakeVector) || arg_u16(flow.code[v]) > kFoldStartItems) return false;
  return flow.lone_item[p] == 1 && flow.made_place[v] == 1 && flow.taker[v] < kMany && fold_call(flow.code, flow.taker[v]);
}

// What a read of a slot that may hold its value alone does with it (see the rule).
enum class Use : uint8_t {
  Reads, FoldStart, Gives, ReturnedUpdate, PackedUpdate, HandedOn, UpdateHandedOn, PackedHand, Moved, Given, Returned,
  Packed, Shares
};

class Holders {
 public:
  Holders(const Flow& flow, const FunctionCode& f) : flow_(flow) {
    for (size_t p = 0; p < flow.code.size(); ++p)
      if (auto g = giving(flow, f, p)) givings_.push_back(*g);
  }
  const std::vector<Giving>& givings() const { return givings_; }

  // What follows from values held alone stored into slots: each store (the word it starts from
  // and its slot) followed to every read that may see its value, and on through the stores those
  // reads move it into.
  struct Found {
    std::vector<uint32_t> marks;  // the updates and calls that take a read, and the reads that share or are returned
    std::vector<uint32_t> packed; // the reads and updates into a vector the frame returns
    std::vector<uint32_t> packed_calls;  // the handing calls whose values go into a vector the frame returns
    std::vector<std::pair<uint32_t, uint8_t>> given;  // the Calls that take an argument given up, and its bit
    size_t shares = 0;            // of the reads of the first stores' slots
    size_t taken = 0;             // reads given to an update or a call
    size_t updated = 0;           // of those, reads given to an update, or to a call whose value a slot takes
  };
  struct Store {
    size_t from = 0;
    uint8_t slot = 0;
  };
  Found follow(std::vector<Store> stores) const {
    Found found;
    const size_t roots = stores.size();
    for (size_t i = 0; i < stores.size(); ++i) {
      const Store s = stores[i];
      const bool root = i < roots;
      const bool again = std::any_of(stores.begin(), stores.begin() + static_cast<std::ptrdiff_t>(i),
                                     [&](const Store& o) { return o.from == s.from && o.slot == s.slot; });
      if (again) continue;
      reads_from(flow_.code, s.from, s.slot, [&](size_t p) {
        uint32_t u = kNone;
        const Use use_of_read = use(p, s.slot, u);
        switch (use_of_read) {
          case Use::Reads:
          case Use::FoldStart: break;
          case Use::Gives:
            ++found.taken;
            ++found.updated;
            break;
          case Use::ReturnedUpdate:
          case Use::HandedOn:
            found.marks.push_back(u);
            ++found.taken;
            found.updated += use_of_read == Use::ReturnedUpdate;
            break;
          case Use::Moved: stores.push_back({u + size_t{1}, word_a(flow_.code[u])}); break;
          case Use::Given: found.given.push_back({u, given_arg(flow_.place[p])}); break;
          case Use::UpdateHandedOn:
            found.marks.push_back(u);
            found.marks.push_back(flow_.taker[u]);
            ++found.taken;
            ++found.updated;
            break;
          case Use::PackedHand:
            found.packed.push_back(static_cast<uint32_t>(p));
            found.packed_calls.push_back(u);
            ++found.taken;
            break;
          case Use::PackedUpdate:
            found.packed.push_back(u);
            ++found.taken;
            ++found.updated;
            break;
          case Use::Packed: found.packed.push_back(static_cast<uint32_t>(p)); break;
          case Use::Shares: found.shares += root; [[fallthrough]];
          case Use::Returned: found.marks.push_back(static_cast<uint32_t>(p)); break;
        }
        return true;
      });
    }
    return found;
  }

 private:
  const Flow& flow_;
  std::vector<Giving> givings_;

  // What the read at `p` of `slot` does; `u` is set to the word it goes to.
  Use use(size_t p, uint8_t slot, uint32_t& u) const {
    const std::vector<uint32_t>& code = flow_.code;
    if (flow_.fate[p] == Fate::OnlyRead) return Use::Reads;
    u = flow_.updater[p];
    if (u < kMany && flow_.update_read(u) == p) {
      if (std::any_of(givings_.begin(), givings_.end(), [&](const Giving& g) { return g.call == u; })) return Use::Gives;
      // Updated as the function's value, or handed to a call whose value the function returns.
      const uint32_t t = flow_.taker[u];
      if (flow_.in_place_native(u) && t < kMany && is(code[t], OpCode::Return) && leads_to_return(code, u))
        return Use::ReturnedUpdate;
      if (is(code[u], OpCode::Call) && leads_to_return(code, u)) return Use::HandedOn;
      // Updated, the value handed to a call whose value the function returns; handed to a call
      // whose value goes into a vector the function returns. Each as the last read of its slot.
      if (flow_.in_place_native(u) && t < kMany && is(code[t], OpCode::Call) && flow_.takes_first(t, u) &&
          leads_to_return(code, t) && dead_after(code, p, slot))
        return Use::UpdateHandedOn;
      if (is(code[u], OpCode::Call) && t < kMany && is(code[t], OpCode::MakeVector) && leads_to_return(code, t) &&
          dead_after(code, p, slot))
        return Use::PackedHand;
      // Updated into a vector the function returns, as the last read of its slot.
      if (flow_.in_place_native(u) && t < kMany && is(code[t], OpCode::MakeVector) && leads_to_return(code, t) &&
          dead_after(code, p, slot))
        return Use::PackedUpdate;
      if (is(code[u], OpCode::SetLocal) && dead_after(code, p, slot)) return Use::Moved;
    }
    if (flow_.fate[p] == Fate::Given && u < kMany && (flow_.lone[u] & given_arg(flow_.place[p])) &&
        dead_after(code, p, slot))
      return Use::Given;
    const uint32_t t = flow_.taker[p];
    if (t < kMany && is(code[t], OpCode::MakeVector) && leads_to_return(code, t) && dead_after(code, p, slot))
      return Use::Packed;
    if (into_fold_start(flow_, p) && dead_after(code, p, slot)) return Use::FoldStart;
    return leads_to_return(code, p) ? Use::Returned : Use::Shares;
  }
};

// Vectors taken apart at once (see the rule).
class Apart {
 public:
  explicit Apart(const Flow& flow) : flow_(flow), code_(flow.code) {}

  // Whether the value of the word at `v` is taken apart at once; if so, `items` gets the stores of
  // its items.
  bool value(size_t v, std::vector<Holders::Store>& items) const {
    std::vector<Holders::Store> found;
    std::vector<int64_t> indexes;
    const std::optional<size_t> s = store_of(v);
    if (!s || !store(*s, found, indexes, 0)) return false;
    items.insert(items.end(), found.begin(), found.end());
    return true;
  }

 private:
  const Flow& flow_;
  const std::vector<uint32_t>& code_;

  // The store that takes the value of the word at `v`: a SetLocal, or the one after a Dup whose
  // copy a Pop takes (a vector binding).
  std::optional<size_t> store_of(size_t v) const {
    const uint32_t t = flow_.taker[v];
    if (t >= kMany) return std::nullopt;
    if (is(code_[t], OpCode::SetLocal)) return t;
    const uint32_t copy = t < code_.size() ? flow_.taker[t] : kNone;
    if (is(code_[t], OpCode::Dup) && t + 1 < code_.size() && is(code_[t + 1], OpCode::SetLocal) && copy < kMany &&
        is(code_[copy], OpCode::Pop))
      return t + 1;
    return std::nullopt;
  }

  // The index of an item read: the read at `p` taken by nth with a constant integer, the item
  // stored into a slot or dropped.
  std::optional<int64_t> item_index(size_t p) const {
    if (p + 2 >= code_.size() || flow_.taker[p] != p + 2 || !is(code_[p + 1], OpCode::Const) ||
        !is(code_[p + 2], OpCode::CallNative) || arg_u16(code_[p + 2]) != native_row::kNth || word_c(code_[p + 2]) != 2)
      return std::nullopt;
    const uint16_t k = arg_u16(code_[p + 1]);
    const std::vector<VMValue>& constants = flow_.constants();
    if (k >= constants.size() || !constants[k].is_int()) return std::nullopt;
    const uint32_t to = flow_.taker[p + 2];
    if (to >= kMany || !(is(code_[to], OpCode::SetLocal) || is(code_[to], OpCode::Pop))) return std::nullopt;
    return constants[k].int_val();
  }

  bool store(size_t s, std::vector<Holders::Store>& items, std::vector<int64_t>& indexes, int depth) const {
    if (depth > 8) return false;
    const uint8_t slot = word_a(code_[s]);
    return reads_from(code_, s + 1, slot, [&](size_t p) {
      const uint32_t t = flow_.taker[p];
      if (t >= kMany) return false;
      if (const std::optional<int64_t> k = item_index(p)) {
        if (std::find(indexes.begin(), indexes.end(), *k) != indexes.end()) return false;
        indexes.push_back(*k);
        if (is(code_[flow_.taker[t]], OpCode::SetLocal))
          items.push_back({flow_.taker[t] + size_t{1}, word_a(code_[flow_.taker[t]])});
        return true;
      }
      const std::optional<StackEffect> e = stack_effect(code_[t]);
      if (e && e->use == StackUse::Reads) return true;
      const std::optional<size_t> to = store_of(p);
      return to && word_a(code_[*to]) != slot && dead_after(code_, p, slot) && store(*to, items, indexes, depth + 1);
    });
  }
};

// Whether the word after `at`, or the word jumps from there lead to, is a Pop: the value `at` leaves
// is dropped at once.
bool dropped_at_once(const std::vector<uint32_t>& code, size_t at) {
  size_t p = at + 1;
  for (int hops = 0; hops < 8 && p < code.size(); ++hops) {
    if (is(code[p], OpCode::Pop)) return true;
    if (!is(code[p], OpCode::Jump)) return false;
    const int64_t to = jump_target(p, code[p]);
    if (to < 0) return false;
    p = static_cast<size_t>(to);
  }
  return false;
}

// Whether the native of row `row` only reads its first argument, in one short step that never
// polls the host (whose hook may run other code).
bool reads_at_once(uint16_t row) {
  using namespace native_row;
  return row == kNth || row == kFirst || row == kCount || row == kEmpty || row == kGet || row == kContains;
}

// Whether the word at `p` is a deref or swap! of an atom whose value goes nowhere else: dropped at
// once, or taken by a native that reads it at once as its first argument with only reads of
// locals, upvalues and constants between, so nothing runs that could change the atom meanwhile.
bool atom_value_unseen(const Flow& flow, size_t p) {
  const std::vector<uint32_t>& code = flow.code;
  if (!is(code[p], OpCode::CallNative) || word_c(code[p]) == 0) return false;
  const uint16_t row = arg_u16(code[p]);
  if (row != native_row::kDeref && row != native_row::kSwap) return false;
  if (dropped_at_once(code, p)) return true;
  const uint32_t t = flow.taker[p];
  if (t >= kMany || t <= p) return false;
  if (!is(code[t], OpCode::CallNative) || !reads_at_once(arg_u16(code[t])) || t - p != word_c(code[t])) return false;
  for (size_t q = p + 1; q < t; ++q)
    if (!is(code[q], OpCode::GetLocal) && !is(code[q], OpCode::GetUpvalue) && !is(code[q], OpCode::Const)) return false;
  return true;
}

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

OwnedMarks find_owned_words(const FunctionCode& f, const std::vector<NativeEntry>& natives) {
  OwnedMarks marks;
  bool updates = false, atoms = false;
  for (size_t p = 0; p < f.code.size(); ++p) {
    updates = updates || updating_at(f.code, natives, p);
    atoms = atoms || atom_word(f.code[p]);
  }
  if (!updates && !atoms) return marks;
  Flow flow(f, natives);
  if (!flow.run()) return marks;
  for (size_t p = 0; p < f.code.size(); ++p)
    if (atom_value_unseen(flow, p)) marks.words.push_back(static_cast<uint32_t>(p));
  if (!updates) return marks;

  const Holders holders(flow, f);
  std::vector<Holders::Store> stores;
  for (const Giving& g : holders.givings()) {
    marks.words.push_back(g.call);
    marks.words.insert(marks.words.end(), g.chained.begin(), g.chained.end());
    stores.push_back({g.store + size_t{1}, word_a(f.code[g.store])});
  }
  for (size_t p = 0; p < f.code.size(); ++p) {
    const std::optional<Receiving> r = receiving(flow, p);
    if (!r) continue;
    marks.words.push_back(r->update);
    marks.receiving.push_back(r->call);
    const uint32_t to = flow.taker[p];
    if (is(f.code[to], OpCode::SetLocal)) stores.push_back({to + size_t{1}, word_a(f.code[to])});
  }
  const Apart apart(flow);
  for (size_t p = 0; p < f.code.size(); ++p) {
    if (is(f.code[p], OpCode::Call) && apart.value(p, stores)) marks.packing.push_back(static_cast<uint32_t>(p));
    if (fold_call(f.code, p) && apart.value(p, stores))
      marks.calls.push_back({static_cast<uint32_t>(p), HeldCall::kTakesApart});
  }
  // The items of a first parameter taken apart as the function starts hold what the vector held
  // alone.
  for (const uint8_t slot : f.first_items) stores.push_back({0, slot});
  marks.takes_first_apart = !f.first_items.empty();
  std::vector<uint32_t> packed_calls;
  const auto take = [&marks, &packed_calls](const Holders::Found& found) {
    marks.words.insert(marks.words.end(), found.marks.begin(), found.marks.end());
    marks.packing.insert(marks.packing.end(), found.packed.begin(), found.packed.end());
    marks.given.insert(marks.given.end(), found.given.begin(), found.given.end());
    marks.words.insert(marks.words.end(), found.packed_calls.begin(), found.packed_calls.end());
    packed_calls.insert(packed_calls.end(), found.packed_calls.begin(), found.packed_calls.end());
  };
  take(holders.follow(std::move(stores)));
  // A plain parameter whose value some read gives to an update or a call, on its own or through
  // the slots it is moved into, and which no read of it shares: entered held alone, it stays so.
  // One after the first only when the function may change it in place: one it only hands on
  // would make its call a handing call for nothing.
  for (uint8_t k = 0; k < f.plain_params; ++k) {
    const Holders::Found entered = holders.follow({{0, k}});
    if ((k == 0 ? entered.taken : entered.updated) == 0 || entered.shares > 0) continue;
    if (k == 0) marks.holds_first_alone = true;
    else marks.later_held |= given_arg(k);
    take(entered);
  }
  if (f.plain_params > 0 && flow.ends_with < kMany && hands_back_first(flow, flow.ends_with)) {
    marks.hands_back_first = true;
    marks.words.push_back(flow.ends_with);
  }
  for (std::vector<uint32_t>* words : {&marks.words, &marks.packing}) {
    std::sort(words->begin(), words->end());
    words->erase(std::unique(words->begin(), words->end()), words->end());
  }
  // The calls a returning frame's value goes to that the machine asks about.
  std::vector<HeldCall>& calls = marks.calls;
  for (const uint32_t at : marks.words) {
    if (!is(f.code[at], OpCode::Call)) continue;
    if (std::find(packed_calls.begin(), packed_calls.end(), at) != packed_calls.end())
      calls.push_back({at, HeldCall::kHandsPacked});
    else
      calls.push_back({at, leads_to_return(f.code, at) ? HeldCall::kHandsOn : HeldCall::kHands});
  }
  for (const uint32_t at : marks.receiving) calls.push_back({at, HeldCall::kReceives});
  for (const uint32_t at : marks.packing)
    if (is(f.code[at], OpCode::Call)) calls.push_back({at, HeldCall::kTakesApart});
  std::sort(calls.begin(), calls.end());
  size_t kept = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (kept > 0 && calls[kept - 1].at == calls[i].at) calls[kept - 1].kinds |= calls[i].kinds;
    else calls[kept++] = calls[i];
  }
  calls.resize(kept);
  return marks;
}

}  // namespace varneth::vm
