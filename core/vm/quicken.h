// The running form of a prototype's code.
//
// The interpreter runs `Prototype::exec`, made from `code` the first time the prototype runs: the
// same words at the same positions, except that the first word of a common sequence becomes one
// fused word doing the whole sequence, a call of one of a few natives becomes a word of its own
// (a native word), and one word past the end stops a frame that runs off its code. The other words of a fused sequence stay as they were, so a jump into the middle of one
// runs the plain words. A fused word does only the case that cannot fail (integers that do not
// overflow, locals in range, the native's common kinds of arguments); any other case runs the sequence's plain first word instead, taken
// from `code`, so errors, their positions and what an error handler resumes are unchanged.
//
// Opcode bytes from 0x40 up are the fused forms. A unit's word whose byte is not an opcode becomes
// kQInvalid with that byte in A, so no unit can reach a fused form.
#pragma once
#include <cstdint>

#include "vm/native.h"
#include "vm/opcode.h"
#include "vm/prototype.h"

namespace varneth::vm {

// Each fused form once: X(name, form), `form` being the description below of its words and of
// where its operands lie. The opcode kQ<name> numbers follow this order from 0x40.
#define VARNETH_FUSED_FORMS(X)                                                                          \
  X(Invalid, fused::Plain)                    /* a unit's byte that is no opcode, in A              */  \
  X(PastEnd, fused::Plain)                    /* the word past the end                              */  \
  X(LocalAddK, fused::LocalK)                 /* GetLocal A; Const Int; Add                         */  \
  X(LocalSubK, fused::LocalK)                 /* GetLocal A; Const Int; Sub                         */  \
  X(JfLocalLtK, fused::JfLocalK)              /* GetLocal A; Const Int; Lt; JumpIfFalse             */  \
  X(JfLocalLeK, fused::JfLocalK)              /* ... Le; JumpIfFalse                                */  \
  X(JfLocalGtK, fused::JfLocalK)              /* ... Gt; JumpIfFalse                                */  \
  X(JfLocalGeK, fused::JfLocalK)              /* ... Ge; JumpIfFalse                                */  \
  X(JfLocalEqK, fused::JfLocalK)              /* ... Eq; JumpIfFalse                                */  \
  X(JfLocalNeK, fused::JfLocalK)              /* ... Ne; JumpIfFalse                                */  \
  X(JfLt, fused::JfCompare)                   /* Lt; JumpIfFalse                                    */  \
  X(JfLe, fused::JfCompare)                   /* Le; JumpIfFalse                                    */  \
  X(JfGt, fused::JfCompare)                   /* Gt; JumpIfFalse                                    */  \
  X(JfGe, fused::JfCompare)                   /* Ge; JumpIfFalse                                    */  \
  X(AddLL, fused::LocalLocal)                 /* GetLocal A; GetLocal B; Add                        */  \
  X(SubLL, fused::LocalLocal)                 /* GetLocal A; GetLocal B; Sub                        */  \
  X(SetLocal2Jump, fused::SetLocal2Jump)      /* SetLocal A; SetLocal B; Jump: a recur of two       */  \
  X(SetLocalJump, fused::SetLocalJump)        /* SetLocal A; Jump: a recur of one                   */  \
  X(CallGlobal, fused::CallGlobal)            /* GetGlobalSlot u16; Call; C: its call site          */  \
  X(ReturnLocal, fused::ReturnLocal)          /* GetLocal A; Return                                 */  \
  X(ReturnLocalJump, fused::ReturnLocalJump)  /* GetLocal A; Jump to a Return                       */  \
  X(Recur2AddK, fused::Recur2)                /* a recur of two simple sums, the first a LocalAddK  */  \
  X(Recur2SubK, fused::Recur2)                /* ... the first a LocalSubK                          */  \
  X(Recur2AddLL, fused::Recur2)               /* ... the first an AddLL                             */  \
  X(Recur2SubLL, fused::Recur2)               /* ... the first a SubLL                              */  \
  X(GetLocalShare, fused::Plain)              /* GetLocal A: a sharing read                         */  \
  X(GetLocalReturned, fused::Plain)           /* GetLocal A: a read the frame returns               */  \
  X(OwnedCall, fused::Plain)                  /* CallNative: an update a slot holds alone           */  \
  X(OwnedReturnCall, fused::Plain)            /* CallNative: an update as the function's value      */  \
  X(NativeNth, fused::Nth)                    /* CallNative of nth, 2 arguments                     */  \
  X(NativeFirst, fused::First)                /* CallNative of first, 1 argument                    */  \
  X(NativeCount, fused::Count)                /* CallNative of count, 1 argument                    */  \
  X(NativeEmpty, fused::Empty)                /* CallNative of empty?, 1 argument                   */  \
  X(NativeGet, fused::Get)                    /* CallNative of get, 2 arguments                     */  \
  X(NativeContains, fused::Contains)          /* CallNative of contains?, 2 arguments               */  \
  X(NativeMod, fused::Mod)                    /* CallNative of mod, 2 arguments                     */  \
  X(NativeQuot, fused::Quot)                  /* CallNative of quot, 2 arguments                    */  \
  X(NativeEven, fused::Even)                  /* CallNative of even?, 1 argument                    */  \
  X(NativeOdd, fused::Odd)                    /* CallNative of odd?, 1 argument                     */  \
  X(KeywordLocal, fused::KeywordLocal)        /* GetLocal A; Const keyword; Call 1                  */  \
  X(KeywordTop, fused::KeywordTop)            /* Const keyword; Call 1: on the value below          */  \
  X(MatchForm, fused::Plain)                  /* a match form's first Match: u16 its MatchForm      */  \
  X(HandCall, fused::Plain)                   /* Call A: a handing call                             */  \
  X(HandCallGlobal, fused::CallGlobal)        /* GetGlobalSlot u16; HandCall; C: its call site      */  \
  X(HandReturnCall, fused::Plain)             /* Call A: a handing call, its value the frame's      */  \
  X(GetLocalPacked, fused::Plain)             /* GetLocal A: a read into a vector the frame returns */  \
  X(OwnedAssoc, fused::Plain)                 /* CallNative of assoc: an OwnedCall, a vector set in line */ \
  X(NthLL, fused::NthLocals)                  /* GetLocal A; GetLocal B; NativeNth                  */  \
  X(AddK, fused::TopK)                        /* Const Int; Add: on the value on top                */  \
  X(SubK, fused::TopK)                        /* Const Int; Sub                                     */  \
  X(JfLtLL, fused::JfLocalLocal)              /* GetLocal A; GetLocal B; Lt; JumpIfFalse            */  \
  X(JfLeLL, fused::JfLocalLocal)              /* ... Le; JumpIfFalse                                */  \
  X(JfGtLL, fused::JfLocalLocal)              /* ... Gt; JumpIfFalse                                */  \
  X(JfGeLL, fused::JfLocalLocal)              /* ... Ge; JumpIfFalse                                */  \
  X(NativeGetOr, fused::GetOr)                /* CallNative of get, 3 arguments                     */  \
  X(NativeAssoc, fused::Assoc)                /* CallNative of assoc, any count: map or vector     */  \
  X(KeywordTopOr, fused::KeywordTopOr)        /* Const keyword; Call 2: on the two values below     */  \
  X(MulLL, fused::LocalLocal)                 /* GetLocal A; GetLocal B; Mul                        */  \
  X(MulK, fused::TopK)                        /* Const Int; Mul: on the value on top                */  \
  X(RemK, fused::TopK)                        /* Const Int; Rem                                     */  \
  X(AddTL, fused::TopLocal)                   /* GetLocal A; Add: the value on top plus local A     */  \
  X(SubTL, fused::TopLocal)                   /* GetLocal A; Sub                                    */  \
  X(MulTL, fused::TopLocal)                   /* GetLocal A; Mul                                    */  \
  X(NativeSqrt, fused::Sqrt)                  /* CallNative of sqrt, 1 argument                     */  \
  X(GiveCall, fused::Plain)                   /* Call A: gives up arguments after the first (C)     */  \
  X(GiveCallGlobal, fused::CallGlobal)        /* GetGlobalSlot u16; GiveCall; C: its call site      */  \
  X(SetLocalsJump, fused::SetLocalsJump)      /* SetLocal A, B of them (3 or more); Jump: a recur   */  \
  X(GetLocal2, fused::GetLocal2)              /* GetLocal A; GetLocal B                             */  \
  X(Unpack, fused::Unpack)                    /* B groups: nth of local A and an Int; SetLocal or Pop */ \
  X(OwnedPackCall, fused::Plain)              /* CallNative: an update into a vector the frame returns */ \
  X(EqChain, fused::Plain)                    /* a chain of tests of one local: u16 its EqChain     */ \
  X(NativeRest, fused::Rest)                  /* CallNative of rest, 1 argument                     */ \
  X(NativeCons, fused::Cons)                  /* CallNative of cons, 2 arguments                    */

// Where the words and operands of each kind of fused form lie, as offsets from its first word. The
// rewrite (quicken.cpp) matches the words there and the interpreter reads them there; a form goes
// on at kLength (or at its jump's target).
namespace fused {
// One word standing for itself (the marked words of Prototype::owned_words take the operands of
// the CallNative, Call or GetLocal they stand for).
struct Plain {
  static constexpr uint32_t kLength = 1;
};
// GetLocal A; Const k (an Int); Add or Sub. The fused word: A, and k in bits 16-31 (q_k).
struct LocalK {
  static constexpr uint32_t kConst = 1, kArith = 2, kLength = 3;
};
// GetLocal A; Const k (an Int); a comparison; JumpIfFalse. The fused word as LocalK's.
struct JfLocalK {
  static constexpr uint32_t kConst = 1, kCompare = 2, kJump = 3, kLength = 4;
};
// A comparison; JumpIfFalse.
struct JfCompare {
  static constexpr uint32_t kJump = 1, kLength = 2;
};
// GetLocal A; GetLocal B; Add or Sub. The fused word: A and B.
struct LocalLocal {
  static constexpr uint32_t kSecond = 1, kArith = 2, kLength = 3;
};
// SetLocal A; SetLocal B; Jump. The fused word: A and B.
struct SetLocal2Jump {
  static constexpr uint32_t kSecond = 1, kJump = 2, kLength = 3;
};
// SetLocal A; Jump.
struct SetLocalJump {
  static constexpr uint32_t kJump = 1, kLength = 2;
};
// GetGlobalSlot u16; Call A. The fused word: the u16, and C its call site.
struct CallGlobal {
  static constexpr uint32_t kCall = 1, kLength = 2;
};
// B SetLocal words (B at least 3), then a Jump. The fused word: A the first word's slot, B; the
// other slots are the operands of the other SetLocal words. The values are taken from the top,
// the first word's first.
struct SetLocalsJump {
  static constexpr uint32_t jump(uint32_t count) { return count; }
};
// GetLocal A; GetLocal B, where the second read starts no form of its own and is no marked word
// (Prototype::owned_words, packing_words). The fused word: A and B.
struct GetLocal2 {
  static constexpr uint32_t kSecond = 1, kLength = 2;
};
// B groups (1 to 255), each an item of local A taken by its index and stored or dropped: GetLocal A;
// Const k (an Int); a CallNative of nth with 2 arguments; SetLocal or Pop. The fused word: A and B.
// (A vector pattern of a binding takes its value apart so.)
struct Unpack {
  static constexpr uint32_t kConst = 1, kCall = 2, kStore = 3, kGroup = 4;
};
// GetLocal A; Return.
struct ReturnLocal {
  static constexpr uint32_t kLength = 2;
};
// GetLocal A; Jump (to a Return).
struct ReturnLocalJump {
  static constexpr uint32_t kJump = 1, kLength = 2;
};
// GetLocal A; Const k (a keyword); Call 1: the keyword's entry in the map in local A. The fused word
// as LocalK's.
struct KeywordLocal {
  static constexpr uint32_t kConst = 1, kCall = 2, kLength = 3;
};
// Const k (a keyword); Call 1: the keyword's entry in the map on top of the stack. The fused word:
// k in bits 16-31 (q_k).
struct KeywordTop {
  static constexpr uint32_t kCall = 1, kLength = 2;
};
// Two simple values (each a LocalK or LocalLocal form), then SetLocal2Jump: a recur of two loop
// locals whose new values are each a local plus or minus a constant or a local. The fused word is
// the first value's, its opcode replaced.
struct Recur2 {
  static constexpr uint32_t kSecond = LocalK::kLength, kStore = kSecond + LocalK::kLength,
                            kJump = kStore + SetLocal2Jump::kJump, kLength = kStore + SetLocal2Jump::kLength;
  static_assert(LocalK::kLength == LocalLocal::kLength, "both kinds of simple value have one length");
};
// GetLocal A; GetLocal B; a CallNative of nth with 2 arguments: item B of local A. The fused word: A
// and B.
struct NthLocals {
  static constexpr uint32_t kSecond = 1, kCall = 2, kLength = 3;
};
// Const k (an Int); Add, Sub, Mul or Rem: the value on top plus, minus, times k, or its remainder
// by k. The fused word: k in bits 16-31 (q_k).
struct TopK {
  static constexpr uint32_t kArith = 1, kLength = 2;
};
// GetLocal A; GetLocal B; a comparison; JumpIfFalse. The fused word: A and B.
struct JfLocalLocal {
  static constexpr uint32_t kSecond = 1, kCompare = 2, kJump = 3, kLength = 4;
};
// Const k (a keyword); Call 2: the keyword's entry in the map below the value on top, that value
// when absent. The fused word as KeywordTop's.
struct KeywordTopOr {
  static constexpr uint32_t kCall = 1, kLength = 2;
};
// GetLocal A; Add, Sub or Mul: the value on top and local A (the operand on the right). The fused
// word: A.
struct TopLocal {
  static constexpr uint32_t kArith = 1, kLength = 2;
};
// A NativeWord's kArgc that takes a call of its row with any number of arguments.
inline constexpr uint8_t kAnyArgc = 0xFF;
// A CallNative of table row kRow with kArgc arguments, its operands kept. The word does the
// native's common case in line (vm/native_words.h); any other case runs the CallNative.
template <uint16_t Row, uint8_t Argc>
struct NativeWord {
  static constexpr uint16_t kRow = Row;
  static constexpr uint8_t kArgc = Argc;
  static constexpr uint32_t kLength = 1;
};
using Nth = NativeWord<native_row::kNth, 2>;
using First = NativeWord<native_row::kFirst, 1>;
using Count = NativeWord<native_row::kCount, 1>;
using Empty = NativeWord<native_row::kEmpty, 1>;
using Get = NativeWord<native_row::kGet, 2>;
using Contains = NativeWord<native_row::kContains, 2>;
using Mod = NativeWord<native_row::kMod, 2>;
using Quot = NativeWord<native_row::kQuot, 2>;
using Even = NativeWord<native_row::kEven, 1>;
using Odd = NativeWord<native_row::kOdd, 1>;
using GetOr = NativeWord<native_row::kGet, 3>;
using Assoc = NativeWord<native_row::kAssoc, kAnyArgc>;
using Sqrt = NativeWord<native_row::kSqrt, 1>;
using Rest = NativeWord<native_row::kRest, 1>;
using Cons = NativeWord<native_row::kCons, 2>;
}  // namespace fused

// The fused forms in the order of VARNETH_FUSED_FORMS.
enum class FusedForm : uint8_t {
#define VARNETH_FUSED_INDEX(name, form) name,
  VARNETH_FUSED_FORMS(VARNETH_FUSED_INDEX)
#undef VARNETH_FUSED_INDEX
  Count
};

// Their opcode bytes, from 0x40 on.
enum QOp : uint8_t {
#define VARNETH_FUSED_OP(name, form) kQ##name = 0x40 + static_cast<uint8_t>(FusedForm::name),
  VARNETH_FUSED_FORMS(VARNETH_FUSED_OP)
#undef VARNETH_FUSED_OP
  kQLast = 0x40 + static_cast<uint8_t>(FusedForm::Count)
};
static_assert(kQInvalid == 0x40, "fused forms take the bytes from 0x40 on");

// The description of a fused opcode's form, as the table gives it: form_of<kQJfLt>::kJump.
template <QOp op>
struct FormOfOp;
#define VARNETH_FUSED_FORM_OF(name, form) \
  template <>                             \
  struct FormOfOp<kQ##name> {             \
    using type = form;                    \
  };
VARNETH_FUSED_FORMS(VARNETH_FUSED_FORM_OF)
#undef VARNETH_FUSED_FORM_OF
template <QOp op>
using form_of = typename FormOfOp<op>::type;

inline constexpr uint32_t q_local_k(QOp op, uint8_t local, uint16_t k) {
  return uint32_t{op} | (uint32_t{local} << 8) | (uint32_t{k} << 16);
}
inline constexpr uint16_t q_k(uint32_t w) { return static_cast<uint16_t>(w >> 16); }

inline constexpr uint8_t kNoCallSite = 0xFF;

// Fills p.exec (and p.call_sites, p.match_forms, p.eq_chains) from p.code.
void quicken(Prototype& p);

// The `match` forms of p.code laid out as the compiler lays them out (pattern.cpp).
std::vector<MatchForm> find_match_forms(const Prototype& p);

// The code prototype `p` runs, its running form made first when it has none (code is made: the
// epoch moves on).
inline __attribute__((always_inline)) RunningCode running_code(Prototype& p, uint64_t& code_epoch) {
  if (__builtin_expect(!p.has_running_form(), 0)) {
    quicken(p);
    ++code_epoch;
  }
  return RunningCode{p.exec.data(), p.code.data(), p.exec.data() + p.code.size(), p.constants.data(),
                     p.call_sites.data(), static_cast<uint32_t>(p.constants.size())};
}

// A global's call site `cs` remembers its callee `callee`, entered at prototype `proto` (`p`,
// running `code` as of `epoch`) with `argc` arguments.
inline void remember_callee(CallSite& cs, VMValue callee, uint64_t epoch, const RunningCode& code, uint32_t proto,
                            const Prototype& p, size_t argc) {
  cs.callee_payload = callee.raw_payload();
  cs.callee_meta = callee.raw_meta();
  cs.epoch = epoch;
  cs.code = code;
  cs.proto_idx = proto;
  cs.locals = p.locals;
  cs.arity = static_cast<uint16_t>(argc | (p.leaf ? kLeafSite : 0));
  cs.holds_first_alone = p.holds_first_alone;
}

}  // namespace varneth::vm
