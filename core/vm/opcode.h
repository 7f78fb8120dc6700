// The instruction set and the 32-bit instruction word.
//
// Word layout: opcode in bits 0-7, A in bits 8-15, B in bits 16-23, C in bits 24-31. A 16-bit
// operand (u16 = A + 256*B) fills bits 8-23; a jump offset is that field read as signed 16-bit,
// relative to the instruction after the jump.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace varneth::vm {

// X(name, value, takes, gives, use) with each opcode's operands and stack effect ("[before -- after]",
// top rightmost). `takes` is how many values the word takes from the stack (a Takes: a count, or the
// operand that counts them), `gives` how many it pushes; `use` tells what it does with the values
// it takes: Reads, when it keeps none of them and gives none of them (nor a part of one) back, so
// a map, set or vector read by it stays as unseen by others as before (vm/held.h);
// Keeps otherwise.
#define VARNETH_OPCODES(X)                                                                              \
  X(Const, 0, None, 1, Keeps)                 /* u16 const  [ -- k ] */                                               \
  X(Pop, 1, One, 0, Reads)                    /* [ v -- ] */                                                          \
  X(Dup, 2, One, 2, Keeps)                    /* [ v -- v v ] */                                                      \
  X(GetLocal, 3, None, 1, Keeps)              /* A slot  [ -- local[A] ] */                                           \
  X(SetLocal, 4, One, 0, Keeps)               /* A slot  [ v -- ]  local[A] = v */                                    \
  X(GetUpvalue, 5, None, 1, Keeps)            /* A index  [ -- upvalue[A] ] */                                        \
  X(SetUpvalue, 6, One, 0, Keeps)             /* A index  [ v -- ]  upvalue[A] = v (in place) */                      \
  X(GetGlobal, 7, None, 1, Keeps)             /* u16 symbol const  [ -- global ]  looked up by name */                \
  X(SetGlobal, 8, One, 0, Keeps)              /* u16 symbol const  [ v -- ]  as DefGlobal */                          \
  X(DefGlobal, 9, One, 0, Keeps)              /* u16 symbol const  [ v -- ]  binds; names an unnamed effect */        \
  X(Add, 10, Two, 1, Reads)                   /* [ a b -- a+b ] */                                                    \
  X(Sub, 11, Two, 1, Reads)                   /* [ a b -- a-b ] */                                                    \
  X(Mul, 12, Two, 1, Reads)                   /* [ a b -- a*b ] */                                                    \
  X(Div, 13, Two, 1, Reads)                   /* [ a b -- a/b ] */                                                    \
  X(Rem, 14, Two, 1, Reads)                   /* [ a b -- a rem b ] */                                                \
  X(Neg, 15, One, 1, Reads)                   /* [ a -- -a ] */                                                       \
  X(Eq, 16, Two, 1, Reads)                    /* [ a b -- bool ] */                                                   \
  X(Ne, 17, Two, 1, Reads)                    /* [ a b -- bool ] */                                                   \
  X(Lt, 18, Two, 1, Reads)                    /* [ a b -- bool ] */                                                   \
  X(Le, 19, Two, 1, Reads)                    /* [ a b -- bool ] */                                                   \
  X(Gt, 20, Two, 1, Reads)                    /* [ a b -- bool ] */                                                   \
  X(Ge, 21, Two, 1, Reads)                    /* [ a b -- bool ] */                                                   \
  X(Not, 22, One, 1, Reads)                   /* [ v -- bool ] */                                                     \
  X(Jump, 23, None, 0, Keeps)                 /* i16 offset  [ -- ] */                                                \
  X(JumpIfFalse, 24, One, 0, Reads)           /* i16 offset  [ c -- ]  jumps when c is nil or false */                \
  X(JumpIfTrue, 25, One, 0, Reads)            /* i16 offset  [ c -- ]  jumps when c is truthy */                      \
  X(Call, 26, APlusOne, 1, Keeps)             /* A argc, C given  [ a1..aA f -- r ] (given_arg) */                    \
  X(TailCall, 27, APlusOne, 1, Keeps)         /* A argc  [ a1..aA f -- r ] closure frame replaces the caller */       \
  X(Return, 28, One, 0, Keeps)                /* [ v -- ]  frame ends with v */                                       \
  X(MakeClosure, 29, C, 1, Keeps)             /* u16 proto, C caps  [ c1..cC -- closure ] */                          \
  X(MakeMultiClosure, 30, C, 1, Keeps)        /* u16 template const, C caps [ c1..cC -- closure ] */                  \
  X(MakeList, 31, U16, 1, Keeps)              /* u16 n  [ v1..vn -- list ] */                                         \
  X(MakeVector, 32, U16, 1, Keeps)            /* u16 n  [ v1..vn -- vector ] */                                       \
  X(MakeMap, 33, U16Pairs, 1, Keeps)          /* u16 n entries  [ k1 v1..kn vn -- map ]  keys canonicalised */        \
  X(MakeSet, 34, U16, 1, Keeps)               /* u16 n  [ v1..vn -- set ]  members canonicalised */                   \
  X(PushHandler, 35, One, 0, Keeps)           /* u16 effect const  [ h -- ]  installs a handler */                    \
  X(PopHandler, 36, None, 0, Keeps)           /* [ -- ]  removes the innermost handler */                             \
  X(Perform, 37, C, 1, Keeps)                 /* u16 op symbol, C argc  [ a1..aC -- r ] */                            \
  X(Resume, 38, Two, 1, Keeps)                /* [ k v -- r ]  resumes continuation k with v */                       \
  X(PerformOp, 39, C, 1, Keeps)               /* A effect, B op const, C argc [ a1..aC -- r ] */                      \
  X(CallNative, 40, C, 1, Keeps)              /* u16 native row, C argc [ a1..aC -- r ] */                            \
  X(GetGlobalSlot, 41, None, 1, Keeps)        /* u16 slot  [ -- globals[u16] ] */                                     \
  X(MakeVariant, 42, Fields, 1, Keeps)        /* u16 type id, C variant [ f1..fn -- instance ] */                     \
  X(Match, 43, One, 0, Keeps)                 /* u16 pattern  [ v -- ] fits: slots bound, next word skipped; */      \
                                              /*              else [ v -- v ] */                                       \
  X(NoMatch, 44, One, 0, Keeps)          /*                    [ v -- ]          fails: no clause matched           */ \
  X(IsBuiltin, 45, None, 1, Keeps)       /* A stdlib function  [ -- bool ]  its global still holds it (VM::builtin_intact) */

// How many values a word takes from the stack.
enum class Takes : uint8_t { None, One, Two, APlusOne, C, U16, U16Pairs, Fields };
// What a word does with the values it takes (see the table).
enum class StackUse : uint8_t { Reads, Keeps };

enum class OpCode : uint8_t {
#define VARNETH_OPCODE_ENUM(name, value, ...) name = value,
  VARNETH_OPCODES(VARNETH_OPCODE_ENUM)
#undef VARNETH_OPCODE_ENUM
};

inline constexpr uint8_t kOpCodeCount = 46;
inline constexpr uint8_t kMaxOpCode = kOpCodeCount - 1;

// "Const", "Pop", ...; "?" for a byte above the last opcode.
const char* opcode_name(uint8_t byte);

inline std::optional<OpCode> opcode_from_u8(uint8_t byte) {
  if (byte > kMaxOpCode) return std::nullopt;
  return static_cast<OpCode>(byte);
}

// The stdlib functions whose calls the compiler may write out in line (compiler/inline.cpp): A of
// IsBuiltin, which guards each such call.
enum class StdlibFn : uint8_t { Update, Inc, Dec, Min, Max };
inline constexpr size_t kStdlibFnCount = 5;

// ---- Words ----

// A function's parameters that may keep an argument held alone (vm/held.h): the first, and
// the eight after it that a Call's C can name.
inline constexpr size_t kMaxHeldParams = 9;
// Bit k - 1 of a Call's C (k = 1 .. kMaxHeldParams - 1): the call gives up its argument k, the last
// read of a slot that may hold its value alone. The callee's frame keeps it so when its parameter
// k keeps an argument held alone (Prototype::later_held); for any other callee it is shared.
inline constexpr uint8_t given_arg(size_t k) { return static_cast<uint8_t>(1u << (k - 1)); }

inline constexpr uint32_t encode(OpCode op, uint8_t a = 0, uint8_t b = 0, uint8_t c = 0) {
  return uint32_t{static_cast<uint8_t>(op)} | (uint32_t{a} << 8) | (uint32_t{b} << 16) | (uint32_t{c} << 24);
}
inline constexpr uint32_t encode_u16(OpCode op, uint16_t u16, uint8_t c = 0) {
  return uint32_t{static_cast<uint8_t>(op)} | (uint32_t{u16} << 8) | (uint32_t{c} << 24);
}
inline constexpr uint32_t encode_i16(OpCode op, int16_t offset) {
  return encode_u16(op, static_cast<uint16_t>(offset));
}

inline constexpr uint8_t word_opcode(uint32_t w) { return static_cast<uint8_t>(w); }
inline constexpr uint8_t word_a(uint32_t w) { return static_cast<uint8_t>(w >> 8); }
inline constexpr uint8_t word_b(uint32_t w) { return static_cast<uint8_t>(w >> 16); }
inline constexpr uint8_t word_c(uint32_t w) { return static_cast<uint8_t>(w >> 24); }
inline constexpr uint16_t arg_u16(uint32_t w) { return static_cast<uint16_t>(w >> 8); }
inline constexpr int16_t arg_i16(uint32_t w) { return static_cast<int16_t>(static_cast<uint16_t>(w >> 8)); }

struct Instr {
  OpCode op;
  uint8_t a, b, c;
  uint16_t u16() const { return static_cast<uint16_t>(a | (b << 8)); }
  int16_t i16() const { return static_cast<int16_t>(u16()); }
};

// Splits a word; nothing when the opcode byte is above the last opcode.
inline std::optional<Instr> decode(uint32_t w) {
  auto op = opcode_from_u8(word_opcode(w));
  if (!op) return std::nullopt;
  return Instr{*op, word_a(w), word_b(w), word_c(w)};
}

// A word's stack effect, from the table. Match is listed by its fitting case (the other leaves the
// value); a jump's target and a frame's end are the reader's to follow.
struct StackEffect {
  uint32_t takes = 0;
  uint32_t gives = 0;
  StackUse use = StackUse::Keeps;
};

// The effect of word `w`; nothing for a byte above the last opcode or a count the word does not
// hold (MakeVariant's fields are counted by its type).
inline std::optional<StackEffect> stack_effect(uint32_t w) {
  struct Row {
    Takes takes;
    uint8_t gives;
    StackUse use;
  };
  static constexpr Row kRows[kOpCodeCount] = {
#define VARNETH_OPCODE_EFFECT(name, value, takes, gives, use) {Takes::takes, gives, StackUse::use},
      VARNETH_OPCODES(VARNETH_OPCODE_EFFECT)
#undef VARNETH_OPCODE_EFFECT
  };
  if (word_opcode(w) > kMaxOpCode) return std::nullopt;
  const Row& r = kRows[word_opcode(w)];
  uint32_t n = 0;
  switch (r.takes) {
    case Takes::None: n = 0; break;
    case Takes::One: n = 1; break;
    case Takes::Two: n = 2; break;
    case Takes::APlusOne: n = word_a(w) + 1u; break;
    case Takes::C: n = word_c(w); break;
    case Takes::U16: n = arg_u16(w); break;
    case Takes::U16Pairs: n = 2u * arg_u16(w); break;
    case Takes::Fields: return std::nullopt;
  }
  return StackEffect{n, r.gives, r.use};
}

// Whether the value the word at `at` leaves is the frame's value: the next word is Return, or
// Jumps lead to one.
inline bool leads_to_return(const std::vector<uint32_t>& code, size_t at) {
  size_t p = at + 1;
  for (int hops = 0; hops < 8 && p < code.size(); ++hops) {
    const uint32_t w = code[p];
    if (word_opcode(w) == static_cast<uint8_t>(OpCode::Return)) return true;
    if (word_opcode(w) != static_cast<uint8_t>(OpCode::Jump)) return false;
    const int64_t to = static_cast<int64_t>(p) + 1 + arg_i16(w);
    if (to < 0) return false;
    p = static_cast<size_t>(to);
  }
  return false;
}

}  // namespace varneth::vm
