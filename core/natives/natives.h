// Shared conventions of the native functions: the signature macro, argument-count checks and
// argument-kind validators, so that each native is a handful of lines.
//
//   VARNETH_NATIVE(native_quot) {
//     NATIVE_ARITY_EXACT(2);
//     VM_TRY(a, int_arg(args[0], "quot requires integers"));
//     VM_TRY(b, int_arg(args[1], "quot requires integers"));
//     ...
//     return VMValue::integer(q);
//   }
//
// Counts are checked before any argument is looked at; an ArityMismatch carries the true count.
// A wrong kind is a TypeError with a fixed text; texts built at run time are ValueErrors.
#pragma once
#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vm/callback.h"
#include "vm/error.h"
#include "platform/siphash.h"
#include "vm/heap.h"
#include "vm/intern_table.h"
#include "vm/native.h"
#include "vm/native_context.h"
#include "vm/walk.h"
#include "vm/value.h"

namespace varneth::vm::natives {

using Args = std::span<const VMValue>;

// Number of rows of the standard table.
inline constexpr size_t kNativeCount = 165;

// The 165 rows in their fixed order (name, documentation, implementation); the runtime hands this
// to the VM constructor.
std::vector<NativeEntry> standard_native_table();

// Signature of every table native: `vm` (what the native may touch of the machine, NativeContext)
// and `args` are in scope in the body.
#define VARNETH_NATIVE(fn) \
  ::varneth::vm::Result<::varneth::vm::VMValue> fn([[maybe_unused]] ::varneth::vm::NativeContext& vm, ::varneth::vm::natives::Args args)

// ---- Argument counts (each returns ArityMismatch{expected, got = the true count}) ----

inline VMError arity_error(size_t expected, size_t got) { return VMError::arity_mismatch(expected, got); }

#define NATIVE_ARITY_EXACT(n) \
  if (args.size() != (n)) return ::varneth::vm::natives::arity_error((n), args.size())
#define NATIVE_ARITY_AT_LEAST(n) \
  if (args.size() < (n)) return ::varneth::vm::natives::arity_error((n), args.size())
// lo to hi arguments; the error names lo as the expected count.
#define NATIVE_ARITY_BETWEEN(lo, hi) \
  if (args.size() < (lo) || args.size() > (hi)) return ::varneth::vm::natives::arity_error((lo), args.size())

// ---- Kind validators (the text is the TypeError's message) ----

// The TypeError of a refused argument, built out of line: the validators below are inlined into
// every native, and only their success path belongs there.
[[gnu::cold, gnu::noinline]] inline VMError kind_error(const char* text) { return VMError::type_error(text); }

inline Result<int64_t> int_arg(VMValue v, const char* text) {
  if (!v.is_int()) return VMError::type_error(text);
  return v.int_val();
}
// Any number as a double (Int to nearest, Ratio as numerator / denominator, each converted first).
inline Result<double> number_arg(VMValue v, const char* text) {
  if (auto d = v.as_float()) return *d;
  return VMError::type_error(text);
}
// The text of a live String (TypeError `text` otherwise). The view stays valid while the object
// lives, which is the whole native call (collection is held off).
[[gnu::always_inline]] inline Result<std::string_view> string_arg(const NativeContext& vm, VMValue v,
                                                                 const char* text = "expected a string") {
  if (auto s = vm.string_of(v)) [[likely]] return *s;
  return kind_error(text);
}
// A copy of the text of a live String, or TypeError "expected a string".
Result<std::string> get_string(const NativeContext& vm, VMValue v);

// The kind of the live heap object a value names; nothing for other values and stale keys.
inline std::optional<HeapKind> heap_kind(const NativeContext& vm, VMValue v) {
  const HeapObject* o = vm.object_of(v);
  if (!o) return std::nullopt;
  return o->kind();
}
// The live object of the given payload type, or null.
template <class T>
const T* heap_arg(const NativeContext& vm, VMValue v) {
  return vm.heap_as<T>(v);
}
// The same, or TypeError `text`.
template <class T>
[[gnu::always_inline]] inline Result<const T*> heap_arg(const NativeContext& vm, VMValue v, const char* text) {
  if (const T* o = vm.heap_as<T>(v)) [[likely]] return o;
  return kind_error(text);
}

// ---- Work that grows with the input ----
// A native whose work grows with its input (items, entries, characters, matches, comparisons) takes
// one step of the host's poll per unit of work: the countdown `range` and the interpreter's jumps
// and calls share (NativeContext::poll_host_step). A host interrupt (a signal handler's exception, one another
// thread asked for) so ends any single call about as soon as it ends a loop of the language; the
// native returns the poll's error and makes no result.

// The steps of one tight loop, counted in a register and handed to the machine's countdown
// WalkPoll::kSteps at a time (WalkPoll): the poll runs about as often as if each step went to the
// countdown, without a store to memory per step. Steps of a last partial batch are dropped.
class PollBatch {
 public:
  explicit PollBatch(NativeContext& vm) : poll_(&vm) {}
  Status step(int32_t n = 1) {
    if (__builtin_expect(poll_.step(static_cast<size_t>(n)), 1)) return {};
    return poll_.take();
  }
  // The steps of `bytes` bytes of text read or made.
  Status step_text(size_t bytes) {
    if (__builtin_expect(poll_.step(WalkPoll::text_units(bytes)), 1)) return {};
    return poll_.take();
  }
  static constexpr int32_t kSteps = WalkPoll::kSteps;

 private:
  WalkPoll poll_;
};

// Calls step(item) for each item of `items` in order, one step of the poll after each; a step that
// returns a Status ends the loop with its error.
template <class Range, class Step>
Status each_polled(NativeContext& vm, const Range& items, Step&& step) {
  PollBatch poll(vm);
  for (const auto& item : items) {
    if constexpr (std::is_same_v<decltype(step(item)), Status>) VM_CHECK(step(item));
    else step(item);
    VM_CHECK(poll.step());
  }
  return {};
}

// For a loop that asks after each piece of work whether to go on (a regex scan, a split, a case
// mapping): `units` steps of the poll, answering false on its error, which it keeps for the native
// to return. Handed on by reference (std::ref), so that the error stays here.
struct PollStep {
  NativeContext& vm;
  Status status{};
  bool operator()(size_t units = 1) {
    status = units == 1 ? vm.poll_host_step() : vm.poll_host_steps(static_cast<int32_t>(units));
    return status.ok();
  }
};

// ---- Results ----

// A new (not interned) String.
inline VMValue string_result(NativeContext& vm, std::string_view text) { return vm.alloc_string(text); }

// The strings of the pieces cut from one text (split, re-seq): equal short pieces share one string,
// the canonical one when the string table knows it, so a text of repeated words makes each word
// once, and the first use of one as a map key makes it the canonical string every later equal
// piece already is. The pieces made are remembered in an open-addressed table that grows with
// them (none for a short text); past kMostSlots' worth, new pieces are made plainly while those
// remembered are still shared. When few of the first pieces repeat, the rest are made plainly.
class SharedPieces {
 public:
  SharedPieces(NativeContext& vm, std::string_view text) : vm_(vm) {
    if (text.size() >= kLeastText) rehash(kFirstSlots);
  }
  VMValue operator()(std::string_view piece) {
    if (slots_.empty() || piece.size() > TextHead::kShort) return vm_.alloc_string(piece);
    const TextHead head = TextHead::of(piece);
    size_t i = slot_of(head);
    for (; !slots_[i].key.is_null(); i = (i + 1) & mask_) {
      if (slots_[i].head == head) {
        ++shared_;
        return VMValue::heap_ref(slots_[i].key);
      }
    }
    std::optional<VMValue> known = vm_.find_string(piece);
    const VMValue made = known ? *known : vm_.alloc_string(piece);
    if (++made_ == kTrial && shared_ * kTrialShare < kTrial) {  // few repeat
      slots_.clear();
      return made;
    }
    if ((count_ + 1) * 4 > slots_.size() * 3) {
      if (slots_.size() == kMostSlots) return made;
      rehash(2 * slots_.size());
      i = slot_of(head);
      while (!slots_[i].key.is_null()) i = (i + 1) & mask_;
    }
    slots_[i] = Slot{head, made.heap_key()};
    ++count_;
    return made;
  }

 private:
  static constexpr size_t kLeastText = 1024, kFirstSlots = 1024, kMostSlots = size_t{1} << 16;
  // Pieces made before the table is judged, and the part of them that must have been shared.
  static constexpr size_t kTrial = 16384, kTrialShare = 16;
  struct Slot {
    TextHead head;
    HeapKey key;  // null: an empty slot
  };
  size_t slot_of(const TextHead& head) const {
    return platform::fast_hash_u64(head.words[0] ^ (head.words[1] * 0x9E3779B97F4A7C15ULL)) & mask_;
  }
  void rehash(size_t n) {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(n));
    mask_ = n - 1;
    for (const Slot& s : old) {
      if (s.key.is_null()) continue;
      size_t i = slot_of(s.head);
      while (!slots_[i].key.is_null()) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }
  NativeContext& vm_;
  std::vector<Slot> slots_;
  size_t mask_ = 0, count_ = 0, made_ = 0, shared_ = 0;
};

}  // namespace varneth::vm::natives
