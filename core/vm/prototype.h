// Compiled functions and the records the compiler hands to the machine: prototypes, clause lists,
// closure templates, compiled parameter patterns and documentation entries.
#pragma once
#include <array>
#include <atomic>
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#endif
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "reader/span.h"
#include "vm/clause_index.h"
#include "vm/held.h"
#include "vm/value.h"

namespace varneth::vm {

namespace prototype {
// Compact span of one instruction.
struct Span {
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t line = 0;
  uint32_t col = 0;
  std::optional<InternId> source_id;
  bool operator==(const Span&) const = default;

  // Narrows each field of a source span to 32 bits.
  static Span from_ast_span(const varneth::Span& s);
  varneth::Span to_span() const;
};
}  // namespace prototype

// Where one upvalue of a new closure comes from.
struct UpvalueDesc {
  enum class Kind : uint8_t { Local, Upvalue };
  Kind kind = Kind::Local;
  uint8_t index = 0;  // local slot or enclosing upvalue index
  bool operator==(const UpvalueDesc&) const = default;
};

// ---- Compiled patterns (clause parameters) ----

struct CompiledPattern;
namespace pattern {
struct KeyPattern;
struct Bind {
  uint8_t slot = 0;
};
struct Wildcard {};
struct Literal {
  uint16_t const_idx = 0;
};
struct Sequential {
  std::vector<CompiledPattern> required;
  std::shared_ptr<const CompiledPattern> rest;  // absent when null
  std::optional<uint8_t> as_slot;
};
struct Associative {
  std::vector<KeyPattern> keys;
  std::vector<std::pair<uint16_t, uint16_t>> defaults;     // (key constant index, default constant index)
  std::optional<uint8_t> as_slot;
};
struct Variant {
  TypeId type_id = 0;
  uint8_t variant_idx = 0;
  std::vector<CompiledPattern> field_patterns;
};
}  // namespace pattern

// Constant indexes name constants of the clause body's prototype; slots are its local slots.
struct CompiledPattern {
  using Node = std::variant<pattern::Bind, pattern::Wildcard, pattern::Literal, pattern::Sequential,
                            pattern::Associative, pattern::Variant>;
  Node node;
};

namespace pattern {
struct KeyPattern {
  uint16_t key_idx = 0;  // key constant index
  CompiledPattern pattern;
};
}  // namespace pattern

// A pattern in the flat form the machine tests without its matcher: the value's shape and, one level
// down, its items or fields, each ignored, bound or compared with a literal. Testing it allocates
// nothing and never fails; a value it cannot decide on (a string under a sequence shape, a constant
// index out of range) is left to the matcher. Patterns with other parts have shape None.
struct FlatPattern {
  enum class Shape : uint8_t { None, Any, Literal, Seq, SeqAtLeast, Variant };
  // Same: a literal of a kind `=` only to itself bit for bit, held in `same` (a value of another
  // kind is `=` to it only when it is a number and the literal an integer).
  enum class PartKind : uint8_t { Skip, Bind, Literal, Same };
  struct Part {
    PartKind kind = PartKind::Skip;
    uint16_t operand = 0;  // slot or constant index
    VMValue same;
  };
  Shape shape = Shape::None;
  uint16_t count = 0;    // Seq: items (SeqAtLeast: at least); Variant: fields
  uint16_t literal = 0;  // Literal: constant index
  int16_t slot = -1;     // the value's own slot (a Bind, or :as), -1 when none
  uint32_t tag = 0;      // Variant
  std::vector<Part> parts;  // items or fields
  uint32_t binds() const;   // values bound on a fit
};

// How a clause is chosen: `simple` when every pattern binds the argument of its position to the slot
// of the same number (the arguments stay in place); `flat` when it is not variadic and every parameter
// has a flat form, together binding at most kMaxFlatBinds values. The clause's body, arity and
// whether it has a guard are copied from its ClauseInfo, so that choosing reads the forms alone.
struct ClauseForm {
  static constexpr uint32_t kMaxFlatBinds = 16;
  uint32_t proto_idx = 0;
  uint16_t arity = 0;
  bool variadic = false;
  bool guarded = false;
  bool simple = false;
  bool flat = false;
  std::vector<FlatPattern> params;
  bool takes(size_t argc) const { return variadic ? argc >= arity : argc == arity; }
};

// One clause of a closure. Prototype indexes are unit-relative in a compiled unit and rebased when
// the unit is merged.
struct ClauseInfo {
  uint32_t proto_idx = 0;
  uint16_t arity = 0;
  bool is_variadic = false;
  // Empty, or one per parameter with the rest parameter's pattern last.
  std::vector<CompiledPattern> patterns;
  std::optional<uint32_t> guard_proto_idx;
};

// The shared clause array of a function; closures made from one template share it. Only unit
// merging writes into it (rebasing prototype indexes), before any closure uses it. One pointer to a
// block holding the array and its reference count (a closure keeps only the pointer).
class ClauseList {
 public:
  ClauseList() = default;
  // A new list holding `clauses` (std::bad_alloc when there is no room).
  static ClauseList make(std::vector<ClauseInfo> clauses = {}) {
    ClauseList l;
    l.block_ = new Block{std::move(clauses), {1}, {}, {}};
    return l;
  }
  ClauseList(const ClauseList& o) noexcept : block_(o.block_) {
    if (!block_) return;
    if (single_threaded())
      block_->refs.store(block_->refs.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    else
      block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  ClauseList(ClauseList&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
  ClauseList& operator=(ClauseList o) noexcept {
    std::swap(block_, o.block_);
    return *this;
  }
  ~ClauseList() { reset(); }
  void reset() noexcept {
    if (!block_) return;
    uint32_t left;
    if (single_threaded()) {
      left = block_->refs.load(std::memory_order_relaxed) - 1;
      block_->refs.store(left, std::memory_order_relaxed);
    } else {
      left = block_->refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    }
    if (left == 0) delete block_;
    block_ = nullptr;
  }

  std::vector<ClauseInfo>* get() const { return block_ ? &block_->clauses : nullptr; }
  // The clauses' forms, one per clause, the index of their first parameters and the entries by
  // argument count, made on the first call (VM::clause_forms).
  std::vector<ClauseForm>& forms() const { return block_->forms; }
  ClauseIndex& index() const { return block_->index; }
  // By argument count below kCounted, the prototype a call enters directly: that of the first clause
  // taking that many arguments when it is simple and has no guard (its arguments become its first
  // locals where they lie), else kNoEntry (the call chooses through the clauses).
  static constexpr size_t kCounted = 8;
  static constexpr uint32_t kNoEntry = UINT32_MAX;
  using Entries = std::array<uint32_t, kCounted>;
  Entries& entries() const { return block_->entries; }
  uint32_t entry(size_t argc) const { return argc < kCounted ? block_->entries[argc] : kNoEntry; }
  std::vector<ClauseInfo>* operator->() const { return &block_->clauses; }
  std::vector<ClauseInfo>& operator*() const { return block_->clauses; }
  explicit operator bool() const { return block_ != nullptr; }

 private:
  static constexpr Entries no_entries() {
    Entries e{};
    e.fill(kNoEntry);
    return e;
  }
  struct Block {
    std::vector<ClauseInfo> clauses;
    std::atomic<uint32_t> refs;
    std::vector<ClauseForm> forms;
    ClauseIndex index;
    Entries entries = no_entries();
  };
  // While the process has one thread the count needs no locked instructions (as std::shared_ptr
  // does it), which would cost a closure's making and freeing a good part of their time.
  static bool single_threaded() {
#if defined(__GLIBC__) && __has_include(<sys/single_threaded.h>)
    return __libc_single_threaded;
#else
    return false;
#endif
  }
  Block* block_ = nullptr;
};

// Heap constant of a multi-clause function.
struct ClosureTemplate {
  ClauseList clauses;
};

// Old key -> new key, produced by importing a unit's constant heap.
using KeyMap = std::unordered_map<HeapKey, HeapKey, HeapKeyHash>;

struct CallSite;

// The code being run, as the interpreter loop keeps it at hand: a prototype's running form (exec,
// vm/quicken.h), its own words (the plain form of a fused word), constants and call sites. It
// points into the prototype's buffers, so it holds while no code is made (InterpState::code_epoch).
struct RunningCode {
  const uint32_t* exec = nullptr;
  const uint32_t* plain = nullptr;
  const uint32_t* end = nullptr;  // exec + the code's length: the word past the end
  const VMValue* constants = nullptr;
  CallSite* sites = nullptr;
  uint32_t nconstants = 0;
  uint32_t size() const { return static_cast<uint32_t>(end - exec); }
};

// What a call of a global function found the last time it ran (filled by the interpreter): the
// callee value bit for bit, and what entering the callee's prototype needs. It holds while the
// global still holds that value (then the closure and its prototype are alive and unchanged) and no
// code was made since (InterpState::code_epoch): code made anew may replace the buffers it points into.
struct CallSite {
  uint64_t callee_payload = 0;
  uint64_t callee_meta = 0;
  uint64_t epoch = 0;  // 0: empty
  RunningCode code;
  uint32_t proto_idx = 0;
  uint16_t locals = 0;
  // The callee's arity, with kLeafSite added for a leaf (vm/leaf.h): its calls then miss the
  // plain test of the site and take the leaf's own.
  uint16_t arity = 0;
  bool holds_first_alone = false;  // the callee's Prototype::holds_first_alone
};
inline constexpr uint16_t kLeafSite = 0x8000;

// A `match` form as the running code chooses its clause (Prototype::exec): each clause's Match word,
// pattern and the pattern's flat form, in order, the form's NoMatch word, and the index of the
// clauses' patterns.
struct MatchForm {
  std::vector<uint32_t> at;
  std::vector<uint16_t> patterns;
  std::vector<FlatPattern> flat;
  uint32_t no_match = 0;
  ClauseIndex index;
};

// A chain of tests of one local against constants, each GetLocal; Const k; Eq; JumpIfFalse to the
// next test, as the running code chooses its branch in one word (Prototype::exec): the constants
// (each nil, a boolean, an integer or a keyword) in the order tested, each without the ones before
// it, where the branch of each starts, and where the chain goes when none is equal.
struct EqChain {
  uint8_t local = 0;
  std::vector<VMValue> keys;
  std::vector<uint32_t> to;
  uint32_t otherwise = 0;
};

// One compiled function.
struct Prototype {
  std::vector<uint32_t> code;
  std::vector<VMValue> constants;
  std::vector<std::pair<uint32_t, prototype::Span>> spans;  // ascending instruction index
  std::vector<UpvalueDesc> upvalue_desc;
  std::optional<InternId> name;
  // 16 bits wide: a function may have 256 local slots (and as many parameters), which would wrap
  // an 8-bit count to 0.
  uint16_t arity = 0;
  uint16_t locals = 0;
  uint16_t upvalues = 0;
  bool is_variadic : 1 = false;
  // Whether the function's value is an update (see owned_words) of its first parameter, which it
  // reads nowhere else: a fold that holds its accumulator alone may hand it over (see
  // VM::hold_alone), and gets it back updated in place.
  bool hands_back_first : 1 = false;
  // Whether a first argument held alone stays so in the function (every read of its first
  // parameter is marked in owned_words or only reads): a call whose caller gives its argument up
  // (a handing call) passes it held alone. (One byte holds these seven flags, and later_held
  // fits beside them: prototypes stand in the compiler's frames.)
  bool holds_first_alone : 1 = false;
  // Whether the first parameter is a vector of names whose slots the rule follows as it follows a
  // vector taken apart at once (vm/held.h): a fold whose function's one clause is such hands it
  // the accumulator, and the items it holds alone stay so in the slots.
  bool takes_first_apart : 1 = false;
  // Whether the last parameter is only ever called, with one argument, where it is read (a handler
  // clause that only resumes its continuation; see VM::perform_in_place), once found.
  bool last_param_checked : 1 = false;
  bool last_param_only_called : 1 = false;
  // Whether the function gives its value without a frame while its word's fast case holds
  // (vm/leaf.h), found when its running form is made.
  bool leaf : 1 = false;
  // The parameters after the first that keep an argument held alone as holds_first_alone does
  // the first: bit k - 1 for parameter k (given_arg).
  uint8_t later_held = 0;
  // The running form of `code` (vm/quicken.h), made when the prototype first runs.
  std::vector<uint32_t> exec;
  // Whether `exec` is made for the present `code` (one word past it ends the running form).
  bool has_running_form() const { return exec.size() == code.size() + 1; }
  // One per fused call of a global in `exec` (its C operand), made with it.
  std::vector<CallSite> call_sites;
  // The words of values held alone, as the compiler found them (the rule: vm/held.h). A
  // CallNative here is an update (or a deref or swap! whose value goes nowhere else), a Call a
  // handing call, a GetLocal a sharing read (one whose value the frame returns shares only when
  // the frame's caller does not hold it alone); a CallNative whose value the frame returns is an
  // update as the function's value. One list keeps the prototype small.
  std::vector<uint32_t> owned_words;
  // The words of vectors taken apart at once (vm/held.h): a GetLocal here is the last read
  // of its slot into a vector the frame returns, which keeps its value held alone when the vector
  // goes to such a call (VM::returns_taken_apart); a Call here is a call whose value, a vector,
  // dies once its items are read into slots.
  std::vector<uint32_t> packing_words;
  // The calls whose callee's value the rule speaks of (vm/held.h), sorted by place: what the machine
  // asks when a frame returns into one.
  std::vector<HeldCall> held_calls;
  // The patterns of the function's `match` clauses, numbered by its Match words.
  std::vector<CompiledPattern> patterns;
  // The `match` forms of `code` laid out as the compiler lays them out, made with `exec`: each
  // form's first Match word runs as kQMatchForm numbering one of them.
  std::vector<MatchForm> match_forms;
  // The chains of equality tests of `code` (EqChain), made with `exec`: each chain's first word
  // runs as kQEqChain numbering one of them.
  std::vector<EqChain> eq_chains;

  // The span of the last table entry whose index is at most `ip`; null when there is none.
  const prototype::Span* span_for_ip(uint32_t ip) const;

  // Unit merging: rewrite HeapRef constants through the map.
  void remap_heap_keys(const KeyMap& map);
};

enum class DefKind : uint8_t { Def = 0, Defn = 1, Defmacro = 2, Native = 3 };

struct DocEntry {
  std::string docstring;
  DefKind kind = DefKind::Def;
  std::optional<prototype::Span> span;
};

using DocMap = std::unordered_map<InternId, DocEntry, FastIdHash>;

}  // namespace varneth::vm
