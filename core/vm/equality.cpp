// The equality relations of runtime values (the language's `=`, keys by content, identical
// constants) and the hash consistent with `=`: one walk with an explicit work stack serves all three,
// so nesting depth never matters, and maps and sets are compared by looking each key up once.
#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "vm/vm.h"
#include "vm/walk.h"

namespace varneth::vm {

std::optional<bool> numbers_equal_across_kinds(VMValue a, VMValue b) {
  if (!a.is_number() || !b.is_number() || a.kind() == b.kind()) return std::nullopt;
  if (a.is_float() || b.is_float()) return *a.as_float() == *b.as_float();
  auto x = *VM::ratio_parts(a);
  auto y = *VM::ratio_parts(b);
  return x.first * y.second == y.first * x.second;
}

// ---------------------------------------------------------------- the hash consistent with `=`

namespace {

enum : uint64_t {
  kSaltNil = 0x6e696c,
  kSaltBool = 0x626f6f6c,
  kSaltNumber = 0x6e756d,
  kSaltSymbol = 0x73796d,
  kSaltKeyword = 0x6b7764,
  kSaltNative = 0x6e6174,
  kSaltString = 0x737472,
  kSaltSeq = 0x736571,
  kSaltSet = 0x736574,
  kSaltMap = 0x6d6170,
  kSaltVariant = 0x766172,
  kSaltRegex = 0x726567,
  kSaltBox = 0x626f78,
  kSaltIdentity = 0x6964,
};

uint64_t mix(uint64_t salt, uint64_t x) { return platform::fast_hash_u64(x ^ platform::fast_hash_u64(salt)); }

// Every number through its nearest double, as `=` compares across kinds: 1, 1.0 and 2/2 hash alike,
// and so do the integers that round to one double. 0.0 and -0.0 are one; NaN equals nothing.
uint64_t number_hash(VMValue v) {
  double d = *v.as_float();
  if (d == 0.0) d = 0.0;
  if (std::isnan(d)) return mix(kSaltNumber, 0x7ff8000000000000ULL);
  return mix(kSaltNumber, std::bit_cast<uint64_t>(d));
}

uint64_t scalar_hash(VMValue v) {
  switch (v.kind()) {
    case ValueKind::Nil: return mix(kSaltNil, 0);
    case ValueKind::Bool: return mix(kSaltBool, v.bool_val());
    case ValueKind::Int:
    case ValueKind::Float:
    case ValueKind::Ratio: return number_hash(v);
    case ValueKind::Symbol: return mix(kSaltSymbol, v.intern_id());
    case ValueKind::Keyword: return mix(kSaltKeyword, v.intern_id());
    case ValueKind::NativeFn: return mix(kSaltNative, v.native_index());
    case ValueKind::HeapRef: break;
  }
  return mix(kSaltIdentity, v.raw_payload());
}

uint64_t text_hash(std::string_view s) { return mix(kSaltString, platform::fast_hash_bytes(s.data(), s.size())); }

// Sets and maps combine their members (entries) in a way that neither order nor repetition changes:
// the least and greatest hash under two orders. Two sets that `=` holds for have the same members
// up to `=`, possibly repeated, so they agree on these four.
struct Spread {
  uint64_t lo1 = ~uint64_t{0}, hi1 = 0, lo2 = ~uint64_t{0}, hi2 = 0;
  void add(uint64_t h) {
    uint64_t g = platform::fast_hash_u64(h + 0x9e3779b97f4a7c15ULL);
    lo1 = std::min(lo1, h), hi1 = std::max(hi1, h), lo2 = std::min(lo2, g), hi2 = std::max(hi2, g);
  }
  uint64_t finish(uint64_t salt, size_t n) const {
    uint64_t h = mix(salt, n);
    for (uint64_t x : {lo1, hi1, lo2, hi2}) h = platform::fast_hash_u64(h * 31 + x);
    return h;
  }
};

// Hashes of objects already folded during one equality walk, so nested fallbacks hash each object
// once.
using HashMemo = std::unordered_map<const HeapObject*, uint64_t>;

struct EqualityHash {
  const Heap& heap;
  HashMemo* memo = nullptr;
  // Without a memo of the caller's, shared structure would be folded again at every path to it
  // (see walk::meets_sharing): from there on the fold keeps the hashes of the objects it folds.
  mutable size_t opened = 0;
  mutable HashMemo own;
  HashMemo* memo_now() const { return memo ? memo : walk::meets_sharing(opened, heap) ? &own : nullptr; }

  struct State {
    uint64_t h = 0;
    uint64_t key = 0;
    Spread spread;
  };

  walk::Leaf leaf(const VMValue& v) const {
    if (!v.is_heap_ref()) return {scalar_hash(v)};
    const HeapObject* o = heap.get(v.heap_key());
    if (!o) return {scalar_hash(v)};
    switch (o->kind()) {
      case HeapKind::String: return {text_hash(o->as_string()->view())};
      case HeapKind::Regex: {
        const auto& re = o->as<RegexObj>()->regex;
        return {re ? mix(kSaltRegex, text_hash(re->pattern())) : scalar_hash(v)};
      }
      case HeapKind::Seq:
      case HeapKind::Set:
      case HeapKind::Map:
      case HeapKind::Variant:
      case HeapKind::KeyBox: {
        ++opened;
        if (HashMemo* m = memo_now())
          if (auto it = m->find(o); it != m->end()) return {it->second};
        return {0, o};
      }
      default: return {scalar_hash(v)};  // equal only to itself
    }
  }
  State start(const HeapObject& obj) const {
    State s;
    switch (obj.kind()) {
      case HeapKind::Seq: s.h = mix(kSaltSeq, obj.as_seq()->data.size()); break;  // lists and vectors alike
      case HeapKind::Variant: s.h = mix(kSaltVariant, obj.as_variant()->tag); break;
      case HeapKind::KeyBox: s.h = mix(kSaltBox, 0); break;
      default: break;
    }
    return s;
  }
  void add(State& s, const HeapObject& obj, uint64_t h, size_t i) const {
    switch (obj.kind()) {
      case HeapKind::Set: s.spread.add(h); break;
      case HeapKind::Map:
        if (i % 2 == 0) s.key = h;
        else s.spread.add(platform::fast_hash_u64(s.key * 31 + h));
        break;
      default: s.h = platform::fast_hash_u64(s.h * 31 + h); break;
    }
  }
  uint64_t finish(State& s, const HeapObject& obj) const {
    uint64_t h = s.h;
    if (const PersistentSet* set = obj.as_set()) h = s.spread.finish(kSaltSet, set->size());
    else if (const PersistentMap* map = obj.as_map()) h = s.spread.finish(kSaltMap, map->size());
    if (HashMemo* m = memo_now()) m->emplace(&obj, h);
    return h;
  }
};

// Meaningless once `poll` failed.
uint64_t equality_hash_with(const Heap& heap, VMValue v, HashMemo* memo, WalkPoll* poll) {
  // A short plain list or vector in one run, folded as the walk folds it.
  if (const HeapObject* o = v.is_heap_ref() ? heap.get(v.heap_key()) : nullptr; o && o->kind() == HeapKind::Seq)
    if (const std::optional<std::span<const VMValue>> items = Heap::short_plain_run(*o->as_seq())) {
      uint64_t h = mix(kSaltSeq, items->size());
      for (const VMValue& x : *items) h = platform::fast_hash_u64(h * 31 + scalar_hash(x));
      return h;
    }
  EqualityHash policy{heap, memo, 0, {}};
  walk::Leaf leaf = policy.leaf(v);
  if (!leaf.open) return leaf.hash;
  return walk::fold_hash(policy, *leaf.open, poll).value_or(0);
}

}  // namespace

uint64_t equality_hash(const Heap& heap, VMValue v, WalkPoll* poll) { return equality_hash_with(heap, v, nullptr, poll); }

bool WalkPoll::flush() {
  if (!cx_) {
    left_ = INT32_MAX;
    return true;
  }
  if (status_.ok()) {
    const int32_t taken = kSteps - left_;
    status_ = cx_->poll_host_steps(taken);
  }
  left_ = status_.ok() ? kSteps : 0;  // once failed, every step comes here and fails
  return status_.ok();
}

// ---------------------------------------------------------------- the equality walk

namespace {

// Two values decided without opening an object: of different kinds (numbers compared across kinds
// under the language's equality), or of one kind that is not an object.
bool plain_equal(VMValue a, VMValue b, Equality rel) {
  if (a.kind() != b.kind()) return rel == Equality::Language && numbers_equal_across_kinds(a, b).value_or(false);
  if (rel == Equality::Identical && a.is_float()) return a.raw_payload() == b.raw_payload();
  return a == b;
}

// Work items. The walk keeps a stack of frames; each frame holds the obligations (pairs that must be
// related) of one alternative of a choice. A choice arises where a key or member is not found as
// the same key on the other side and several members there could match it; each alternative is then
// tried on its own until one holds.
struct Work {
  enum Kind : uint8_t { Values, Objects, Items, Choice };
  explicit Work(Kind k) : kind(k) {}
  Kind kind;
  uint32_t choice = 0;                              // Choice: its alternatives
  size_t next = 0;                                  // Items: the next position
  const HeapObject* x = nullptr;                    // Objects, Items
  const HeapObject* y = nullptr;
  VMValue a, b;                                     // Values
};

// One alternative: a = b, and c = d when `two` (a map entry: keys and values).
struct Alternative {
  VMValue a, b, c, d;
  bool two;
};

class EqualWalk {
 public:
  // Meaningless once `poll` failed.
  bool run(const Heap& heap, Equality rel, Work root, WalkPoll* poll) {
    heap_ = &heap;
    rel_ = rel;
    poll_ = poll;
    choices_.clear();
    if (frames_.empty()) frames_.emplace_back();
    frames_[0].pending.clear();
    frames_[0].pending.push_back(root);
    bool result = loop();
    for (Frame& f : frames_) f.pending.clear();
    // Keep the buffers of ordinary walks for the next one; let go of huge ones.
    if (frames_.size() > 64 || (!frames_.empty() && frames_[0].pending.capacity() > 4096)) frames_ = {};
    if (choices_.size() > 64) choices_ = {};
    memo_.clear();
    if (!required_.empty()) required_ = {};
    pairs_ = 0;
    return result;
  }

 private:
  static constexpr uint32_t kNoChoice = ~uint32_t{0};
  struct Frame {
    std::vector<Work> pending;
    uint32_t choice = kNoChoice;
    size_t next_alt = 0;
  };
  enum class Step { Ok, Fail };

  const Heap* heap_ = nullptr;
  Equality rel_ = Equality::Language;
  WalkPoll* poll_ = nullptr;  // a step per pair, item or member (see WalkPoll)
  bool go_on(size_t n = 1) { return !poll_ || poll_->step(n); }
  std::vector<Frame> frames_;  // frames_[0] is the whole question
  size_t depth_ = 0;           // frames in use (frames_ keeps spare ones)
  std::vector<std::vector<Alternative>> choices_;
  HashMemo memo_;

  std::vector<Work>& pending() { return frames_[depth_ - 1].pending; }

  // Shared structure would have the walk compare the same two objects again and again (see
  // walk::meets_sharing): from there on a pair already required outside every choice is not
  // compared again. What it requires is on the first frame's stack, which no alternative takes
  // back, so the answer is the same.
  struct PairHash {
    size_t operator()(const std::pair<const HeapObject*, const HeapObject*>& p) const {
      return static_cast<size_t>(platform::fast_hash_u64(reinterpret_cast<uintptr_t>(p.first) * 31 +
                                                         reinterpret_cast<uintptr_t>(p.second)));
    }
  };
  size_t pairs_ = 0;
  std::unordered_set<std::pair<const HeapObject*, const HeapObject*>, PairHash> required_;

  bool already_required(const HeapObject* x, const HeapObject* y) {
    if (depth_ != 1 || !walk::meets_sharing(++pairs_, *heap_)) return false;
    return !required_.emplace(x, y).second;
  }

  bool loop() {
    depth_ = 1;
    for (;;) {
      std::vector<Work>& todo = pending();
      if (todo.empty()) {
        if (depth_ == 1) return true;
        --depth_;  // this alternative holds: its choice is made
        continue;
      }
      if (!go_on()) return false;
      Work w = todo.back();
      todo.pop_back();
      if (w.kind == Work::Choice) {
        open_choice(w.choice);
        continue;
      }
      if (step(w) == Step::Ok) continue;
      if (!next_alternative()) return false;
    }
  }

  void open_choice(uint32_t c) {
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[depth_++];
    f.pending.clear();
    f.choice = c;
    f.next_alt = 0;
    next_alternative();
  }

  // The innermost choice with an untried alternative takes it; false when there is none left.
  bool next_alternative() {
    for (;;) {
      Frame& f = frames_[depth_ - 1];
      if (f.choice != kNoChoice && f.next_alt < choices_[f.choice].size()) {
        const Alternative& alt = choices_[f.choice][f.next_alt++];
        f.pending.clear();
        push_values(alt.a, alt.b);
        if (alt.two) push_values(alt.c, alt.d);
        return true;
      }
      if (depth_ == 1) return false;
      --depth_;
    }
  }

  void push_values(VMValue a, VMValue b) {
    Work w(Work::Values);
    w.a = a, w.b = b;
    pending().push_back(w);
  }

  // ---- deciding one pair

  // Decides a pair without opening objects: Ok or Fail, or nothing when both are objects to compare.
  std::optional<bool> shallow(VMValue a, VMValue b) const {
    if (a.kind() != b.kind() || !a.is_heap_ref()) return plain_equal(a, b, rel_);
    if (a.heap_key() == b.heap_key()) return true;
    return std::nullopt;
  }

  Step step(const Work& w) {
    switch (w.kind) {
      case Work::Values: {
        if (auto r = shallow(w.a, w.b)) return *r ? Step::Ok : Step::Fail;
        const HeapObject* x = heap_->get(w.a.heap_key());
        const HeapObject* y = heap_->get(w.b.heap_key());
        if (!x || !y) return Step::Fail;
        if (already_required(x, y)) return Step::Ok;
        return objects(*x, *y);
      }
      case Work::Objects: return objects(*w.x, *w.y);
      case Work::Items: return items(w.x, w.y, w.next);
      case Work::Choice: break;
    }
    return Step::Fail;
  }

  Step objects(const HeapObject& x, const HeapObject& y) {
    if (x.kind() != y.kind()) return Step::Fail;
    bool language = rel_ == Equality::Language;
    switch (x.kind()) {
      case HeapKind::String: {
        const std::string_view a = x.as_string()->view(), b = y.as_string()->view();
        if (a.size() == b.size() && !go_on(WalkPoll::text_units(a.size()))) return Step::Fail;
        return a == b ? Step::Ok : Step::Fail;
      }
      case HeapKind::Seq: {
        const SeqData& a = *x.as_seq();
        const SeqData& b = *y.as_seq();
        if (a.data.size() != b.data.size() || (!language && a.kind != b.kind)) return Step::Fail;
        return items(&x, &y, 0);
      }
      case HeapKind::Variant: {
        const VariantInstance& a = *x.as_variant();
        const VariantInstance& b = *y.as_variant();
        if (a.tag != b.tag || a.fields.size() != b.fields.size()) return Step::Fail;
        return items(&x, &y, 0);
      }
      case HeapKind::Set: return sets(*x.as_set(), *y.as_set());
      case HeapKind::Map: return maps(*x.as_map(), *y.as_map());
      case HeapKind::Regex: {
        if (!language) return Step::Fail;
        const auto& a = x.as<RegexObj>()->regex;
        const auto& b = y.as<RegexObj>()->regex;
        return a && b && a->pattern() == b->pattern() ? Step::Ok : Step::Fail;
      }
      case HeapKind::KeyBox:
        if (!language) return Step::Fail;
        push_values(x.as<KeyBox>()->value, y.as<KeyBox>()->value);
        return Step::Ok;
      default: return Step::Fail;
    }
  }

  // Items (or fields) from position i on: decided in place while they are plain values; the first pair
  // of objects is pushed above the rest.
  Step items(const HeapObject* x, const HeapObject* y, size_t i) {
    const SeqData* sx = x->as_seq();
    const size_t n = sx ? sx->data.size() : x->as_variant()->fields.size();
    while (i < n) {
      // Runs of contiguous items on both sides, compared without indexing the tree per item.
      const VMValue *a, *a_end, *b, *b_end;
      if (sx) {
        sx->data.run_at(i, a, a_end);
        y->as_seq()->data.run_at(i, b, b_end);
      } else {
        a = x->as_variant()->fields.data() + i, a_end = x->as_variant()->fields.data() + n;
        b = y->as_variant()->fields.data() + i, b_end = b + (n - i);
      }
      const size_t run = static_cast<size_t>(std::min(a_end - a, b_end - b));
      if (!go_on(run)) return Step::Fail;
      for (size_t j = 0; j < run; ++j, ++i) {
        if (auto r = shallow(a[j], b[j])) {
          if (!*r) return Step::Fail;
          continue;
        }
        if (i + 1 < n) {
          Work rest(Work::Items);
          rest.x = x, rest.y = y, rest.next = i + 1;
          pending().push_back(rest);
        }
        push_values(a[j], b[j]);
        return Step::Ok;
      }
    }
    return Step::Ok;
  }

  // A pair known to be needed: decided now when plain, else pushed.
  bool require(VMValue a, VMValue b) {
    if (auto r = shallow(a, b)) return *r;
    push_values(a, b);
    return true;
  }

  // ---- sets and maps

  // The members (keys) of one side by their hash consistent with `=`, built only when a lookup by
  // key misses. Elements are set members or map entries.
  struct Index {
    std::vector<std::pair<uint64_t, const void*>> by_hash;  // sorted by hash
    // False once `poll` failed.
    template <class Coll, class KeyOf>
    bool build(const Heap& heap, HashMemo* memo, WalkPoll* poll, const Coll& coll, KeyOf key_of) {
      by_hash.reserve(coll.size());
      for (const auto& e : coll) {
        by_hash.emplace_back(equality_hash_with(heap, key_of(e), memo, poll), &e);
        if (poll && !poll->step()) return false;
      }
      std::sort(by_hash.begin(), by_hash.end(), [](const auto& p, const auto& q) { return p.first < q.first; });
      return true;
    }
    std::pair<size_t, size_t> range(uint64_t h) const {
      auto lo = std::lower_bound(by_hash.begin(), by_hash.end(), h,
                                 [](const auto& p, uint64_t k) { return p.first < k; });
      auto hi = lo;
      while (hi != by_hash.end() && hi->first == h) ++hi;
      return {static_cast<size_t>(lo - by_hash.begin()), static_cast<size_t>(hi - by_hash.begin())};
    }
  };

  enum class Match { Fail, One, Choice };

  // One element of one side that the other side lacks as a key must match one of the other side's
  // elements with its hash (`alt(other)` gives the obligations). With one candidate the obligations
  // are pushed and `*one` names it; with several a choice is pushed.
  template <class E, class Alt>
  Match match(const Index& index, uint64_t h, Alt alt, const E** one) {
    auto [lo, hi] = index.range(h);
    if (lo == hi) return Match::Fail;
    auto at = [&](size_t i) -> const E& { return *static_cast<const E*>(index.by_hash[i].second); };
    if (hi - lo == 1) {
      Alternative a = alt(at(lo));
      if (!require(a.a, a.b) || (a.two && !require(a.c, a.d))) return Match::Fail;
      *one = &at(lo);
      return Match::One;
    }
    std::vector<Alternative> alts;
    for (size_t i = lo; i < hi; ++i) alts.push_back(alt(at(i)));
    choices_.push_back(std::move(alts));
    Work w(Work::Choice);
    w.choice = static_cast<uint32_t>(choices_.size() - 1);
    pending().push_back(w);
    return Match::Choice;
  }

  // Same size, and every element of x found in y under the same key (`same` checks it and pushes what
  // remains to compare: -1 unequal, 0 absent, 1 found), or matched by `=` through an index of y when
  // it is absent. Without such a fallback y is covered too (one lookup per key, one direction).
  // After one, the elements of y that nothing matched are looked up in x the same way, so the
  // relation stays symmetric when members repeat by `=` (#{1 1.0} and #{1 2} differ).
  template <class E, class Coll, class KeyOf, class Same, class AltOf>
  Step collections(const Coll& x, const Coll& y, KeyOf key_of, Same same, AltOf alt_of) {
    if (x.size() != y.size()) return Step::Fail;
    std::vector<const E*> absent;
    for (const E& e : x) {
      if (!go_on()) return Step::Fail;
      int r = same(e, y);
      if (r < 0) return Step::Fail;
      if (r == 0) absent.push_back(&e);
    }
    if (absent.empty()) return Step::Ok;
    Index in_y;
    if (!in_y.build(*heap_, &memo_, poll_, y, key_of)) return Step::Fail;
    std::vector<const E*> matched;
    bool all_known = true;
    for (const E* e : absent) {
      const E* one = nullptr;
      const uint64_t h = equality_hash_with(*heap_, key_of(*e), &memo_, poll_);
      if (!go_on()) return Step::Fail;
      Match m = match<E>(in_y, h, [&](const E& o) { return alt_of(*e, o); }, &one);
      if (m == Match::Fail) return Step::Fail;
      if (m == Match::One) matched.push_back(one);
      else all_known = false;
    }
    std::sort(matched.begin(), matched.end());
    Index in_x;
    for (const E& o : y) {
      if (!go_on()) return Step::Fail;
      if (x.find(key_of(o))) continue;
      if (all_known && std::binary_search(matched.begin(), matched.end(), &o)) continue;
      if (in_x.by_hash.empty() && !in_x.build(*heap_, &memo_, poll_, x, key_of)) return Step::Fail;
      const E* one = nullptr;
      const uint64_t h = equality_hash_with(*heap_, key_of(o), &memo_, poll_);
      if (!go_on() || match<E>(in_x, h, [&](const E& e) { return alt_of(o, e); }, &one) == Match::Fail)
        return Step::Fail;
    }
    return Step::Ok;
  }

  Step sets(const PersistentSet& x, const PersistentSet& y) {
    return collections<VMValue>(
        x, y, [](const VMValue& m) -> const VMValue& { return m; },
        [&](const VMValue& m, const PersistentSet& other) {
          const VMValue* f = other.find(m);
          if (!f) return 0;
          return require(m, *f) ? 1 : -1;  // the same key; floats may still differ in their bits
        },
        [](const VMValue& m, const VMValue& o) { return Alternative{m, o, {}, {}, false}; });
  }

  Step maps(const PersistentMap& x, const PersistentMap& y) {
    using Entry = PersistentMap::Entry;
    return collections<Entry>(
        x, y, [](const Entry& e) -> const VMValue& { return e.first; },
        [&](const Entry& e, const PersistentMap& other) {
          const Entry* f = other.find_entry(e.first);
          if (!f) return 0;
          return require(e.first, f->first) && require(e.second, f->second) ? 1 : -1;
        },
        [](const Entry& e, const Entry& o) { return Alternative{e.first, o.first, e.second, o.second, true}; });
  }
};

// One walk object per thread, reused (its buffers too); a nested use gets its own.
bool run_walk(const Heap& heap, Equality rel, const Work& root, WalkPoll* poll) {
  thread_local std::unique_ptr<EqualWalk> spare;
  std::unique_ptr<EqualWalk> walk = spare ? std::move(spare) : std::make_unique<EqualWalk>();
  bool result = walk->run(heap, rel, root, poll);
  spare = std::move(walk);
  return result;
}

}  // namespace

bool walk_equal(const Heap& heap, VMValue a, VMValue b, Equality rel, WalkPoll* poll) {
  Work w(Work::Values);
  w.a = a, w.b = b;
  return run_walk(heap, rel, w, poll);
}

namespace {

// Two short plain lists or vectors kept in one run (Heap::short_plain_run): decided pair by pair as the walk decides
// plain values, with nothing to poll. Nothing when either is not short and plain.
std::optional<bool> short_plain_seqs_equal(const SeqData& a, const SeqData& b, Equality rel) {
  const std::optional<std::span<const VMValue>> x = Heap::short_plain_run(a);
  if (!x) return std::nullopt;
  const std::optional<std::span<const VMValue>> y = Heap::short_plain_run(b);
  if (!y) return std::nullopt;
  const size_t n = x->size();
  if (n != y->size() || (rel != Equality::Language && a.kind != b.kind)) return false;
  for (size_t i = 0; i < n; ++i)
    if (!plain_equal((*x)[i], (*y)[i], rel)) return false;
  return true;
}

}  // namespace

bool walk_equal_objects(const Heap& heap, const HeapObject& a, const HeapObject& b, Equality rel, WalkPoll* poll) {
  if (a.kind() == HeapKind::String && b.kind() == HeapKind::String) {
    // As the walk decides two strings: a step for the pair, and the bytes compared when the
    // lengths agree.
    const std::string_view x = a.as_string()->view(), y = b.as_string()->view();
    if (poll && (!poll->step() || (x.size() == y.size() && !poll->step(WalkPoll::text_units(x.size())))))
      return false;
    return x == y;
  }
  if (a.kind() == HeapKind::Seq && b.kind() == HeapKind::Seq)
    if (const std::optional<bool> r = short_plain_seqs_equal(*a.as_seq(), *b.as_seq(), rel)) return *r;
  Work w(Work::Objects);
  w.x = &a, w.y = &b;
  return run_walk(heap, rel, w, poll);
}

// ---------------------------------------------------------------- the language's `=`

std::optional<bool> VM::numeric_equals(VMValue a, VMValue b) const { return numbers_equal_across_kinds(a, b); }

bool VM::values_equal(VMValue a, VMValue b) const {
  if (a.kind() != b.kind()) return numeric_equals(a, b).value_or(false);
  if (!a.is_heap_ref()) return a == b;
  if (a.heap_key() == b.heap_key()) return true;
  return heap_values_equal(a.heap_key(), b.heap_key());
}

bool VM::heap_values_equal(HeapKey a, HeapKey b, WalkPoll* poll) const {
  const HeapObject* x = heap.get(a);
  const HeapObject* y = heap.get(b);
  if (!x || !y || x->kind() != y->kind()) return false;
  return walk_equal_objects(heap, *x, *y, Equality::Language, poll);
}

Result<bool> NativeContext::values_equal_polled(VMValue a, VMValue b) {
  if (!a.is_heap_ref() || !b.is_heap_ref() || a.heap_key() == b.heap_key()) return values_equal(a, b);
  WalkPoll poll(this);
  const bool eq = machine().heap_values_equal(a.heap_key(), b.heap_key(), &poll);
  if (poll.failed()) return fail(poll.take());
  return eq;
}

Result<uint64_t> NativeContext::equality_hash_of(VMValue v) {
  WalkPoll poll(this);
  const uint64_t h = equality_hash(heap, v, &poll);
  if (poll.failed()) return fail(poll.take());
  return h;
}

}  // namespace varneth::vm

// ---------------------------------------------------------------- set membership by `=`

namespace varneth::vm {

namespace {

constexpr double kExactIntLimit = 9007199254740992.0;  // 2^53: every integer up to it is a double

constexpr int64_t kExactIntLimit64 = int64_t{1} << 53;

bool int_beyond_doubles(VMValue v) {
  return v.is_int() && (v.int_val() > kExactIntLimit64 || v.int_val() < -kExactIntLimit64);
}

// Members that a probe by key cannot find by `=`: ratios and integers beyond 2^53 (found from a
// float), and collections, data values, regular expressions and key boxes (found from another
// object of equal content, or a list from a vector).
bool loose_member(const Heap& heap, VMValue m) {
  if (m.is_ratio() || int_beyond_doubles(m)) return true;
  if (!m.is_heap_ref()) return false;
  const HeapObject* o = heap.get(m.heap_key());
  if (!o) return false;
  switch (o->kind()) {
    case HeapKind::Seq:
    case HeapKind::Set:
    case HeapKind::Map:
    case HeapKind::Variant:
    case HeapKind::Regex:
    case HeapKind::KeyBox: return true;
    default: return false;
  }
}

}  // namespace

// The loose members of the sets searched last, by equality hash. An index stays right while the set
// lives and is not changed in place (a loop variable holding it alone; see forget_set_index); a dead
// set's key never names another object.
struct SetEqualityIndexes {
  struct Entry {
    HeapKey set{};
    std::vector<std::pair<uint64_t, VMValue>> loose;  // sorted by hash
  };
  Entry recent[2];
  unsigned next = 0;

  // Null once `poll` failed (no index is kept then).
  const Entry* for_set(const Heap& heap, HeapKey key, const PersistentSet& set, WalkPoll& poll) {
    for (const Entry& e : recent)
      if (e.set == key) return &e;
    Entry& e = recent[next++ % 2];
    e.set = HeapKey{};
    e.loose.clear();
    for (const VMValue& m : set) {
      if (loose_member(heap, m)) e.loose.emplace_back(equality_hash(heap, m, &poll), m);
      if (!poll.step()) {
        e.loose.clear();
        return nullptr;
      }
    }
    std::sort(e.loose.begin(), e.loose.end(), [](const auto& p, const auto& q) { return p.first < q.first; });
    e.set = key;
    return &e;
  }
  void forget(HeapKey key) {
    for (Entry& e : recent)
      if (e.set == key) {
        e.set = HeapKey{};
        e.loose.clear();
      }
  }
};

void VM::forget_set_index(HeapKey key) {
  if (set_equality_indexes_) set_equality_indexes_->forget(key);
}

Result<std::optional<VMValue>> NativeContext::set_find_equal(const PersistentSet& set_ref, HeapKey set_key,
                                                             VMValue key) {
  using Found = std::optional<VMValue>;
  const PersistentSet* set = &set_ref;
  // Kinds the set has never held need no probe.
  const uint32_t kinds = set->key_marks();
  auto holds = [kinds](ValueKind kind) { return (kinds & VMValue::kind_bit(kind)) != 0; };
  // The key itself, by content: members are canonical objects, so content that has none is no
  // member (and no copy of the key needs interning).
  VM_TRY(k, lookup_key(key));
  if (holds(k.kind()))
    if (const VMValue* m = set->find(k)) return Found(*m);
  auto probe = [&](VMValue v) -> const VMValue* { return holds(v.kind()) ? set->find(v) : nullptr; };
  // Numbers equal to the key under other kinds, where there are few.
  bool loose = false;
  switch (key.kind()) {
    case ValueKind::Int: {
      if (const VMValue* m = probe(VMValue::from_float(static_cast<double>(key.int_val())))) return Found(*m);
      if (const VMValue* m = probe(VMValue::ratio(key.int_val(), 1))) return Found(*m);
      return Found();
    }
    case ValueKind::Ratio: {
      if (const VMValue* m = probe(VMValue::from_float(*key.as_float()))) return Found(*m);
      if (key.ratio_denom() == 1)
        if (const VMValue* m = probe(VMValue::integer(key.ratio_numer()))) return Found(*m);
      return Found();
    }
    case ValueKind::Float: {
      double d = key.float_val();
      const bool whole = d == std::trunc(d);
      if (std::fabs(d) <= kExactIntLimit && whole) {
        if (const VMValue* m = probe(VMValue::integer(static_cast<int64_t>(d)))) return Found(*m);
      }
      // Ratios, and integers beyond the doubles' exact range.
      loose = holds(ValueKind::Ratio) || (holds(ValueKind::Int) && whole && std::fabs(d) >= kExactIntLimit);
      break;
    }
    case ValueKind::HeapRef: loose = holds(ValueKind::HeapRef) && loose_member(heap, key); break;
    default: break;
  }
  if (!loose) return Found();
  if (!set_equality_indexes_) set_equality_indexes_ = std::make_shared<SetEqualityIndexes>();
  WalkPoll poll(this);
  const SetEqualityIndexes::Entry* entry = set_equality_indexes_->for_set(heap, set_key, *set, poll);
  if (!entry) return fail(poll.take());
  const auto& index = entry->loose;
  uint64_t h = equality_hash(heap, key, &poll);
  if (poll.failed()) return fail(poll.take());
  auto it = std::lower_bound(index.begin(), index.end(), h, [](const auto& p, uint64_t x) { return p.first < x; });
  for (; it != index.end() && it->first == h; ++it) {
    VM_TRY(eq, values_equal_polled(it->second, key));
    if (eq) return Found(it->second);
  }
  return Found();
}

}  // namespace varneth::vm
