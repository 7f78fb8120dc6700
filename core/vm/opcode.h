// The instruction set and the 32-bit instruction word.
//
// Word layout: opcode in bits 0-7, A in bits 8-15, B in bits 16-23, C in bits 24-31. A 16-bit
// operand (u16 = A + 256*B) fills bits 8-23; a jump offset is that field read as signed 16-bit,
// relative to the instruction after the jump.
#pragma once
#include <cstdint>
#include <optional>

namespace varneth::vm {

// X(name, value) with each opcode's operands and stack effect ("[before -- after]", top rightmost).
#define VARNETH_OPCODES(X)                                                                              \
  X(Const, 0)             /* u16 const          [ -- k ]                                             */ \
  X(Pop, 1)               /*                    [ v -- ]                                             */ \
  X(Dup, 2)               /*                    [ v -- v v ]                                         */ \
  X(GetLocal, 3)          /* A slot             [ -- local[A] ]                                      */ \
  X(SetLocal, 4)          /* A slot             [ v -- ]          local[A] = v                       */ \
  X(GetUpvalue, 5)        /* A index            [ -- upvalue[A] ]                                    */ \
  X(SetUpvalue, 6)        /* A index            [ v -- ]          upvalue[A] = v (in place)          */ \
  X(GetGlobal, 7)         /* u16 symbol const   [ -- global ]     looked up by name                  */ \
  X(SetGlobal, 8)         /* u16 symbol const   [ v -- ]          as DefGlobal                       */ \
  X(DefGlobal, 9)         /* u16 symbol const   [ v -- ]          binds; names an unnamed effect     */ \
  X(Add, 10)              /*                    [ a b -- a+b ]                                       */ \
  X(Sub, 11)              /*                    [ a b -- a-b ]                                       */ \
  X(Mul, 12)              /*                    [ a b -- a*b ]                                       */ \
  X(Div, 13)              /*                    [ a b -- a/b ]                                       */ \
  X(Rem, 14)              /*                    [ a b -- a rem b ]                                   */ \
  X(Neg, 15)              /*                    [ a -- -a ]                                          */ \
  X(Eq, 16)               /*                    [ a b -- bool ]                                      */ \
  X(Ne, 17)               /*                    [ a b -- bool ]                                      */ \
  X(Lt, 18)               /*                    [ a b -- bool ]                                      */ \
  X(Le, 19)               /*                    [ a b -- bool ]                                      */ \
  X(Gt, 20)               /*                    [ a b -- bool ]                                      */ \
  X(Ge, 21)               /*                    [ a b -- bool ]                                      */ \
  X(Not, 22)              /*                    [ v -- bool ]                                        */ \
  X(Jump, 23)             /* i16 offset         [ -- ]                                               */ \
  X(JumpIfFalse, 24)      /* i16 offset         [ c -- ]          jumps when c is nil or false       */ \
  X(JumpIfTrue, 25)       /* i16 offset         [ c -- ]          jumps when c is truthy             */ \
  X(Call, 26)             /* A argc             [ a1..aA f -- r ]                                    */ \
  X(TailCall, 27)         /* A argc             [ a1..aA f -- r ] closure frame replaces the caller  */ \
  X(Return, 28)           /*                    [ v -- ]          frame ends with v                  */ \
  X(MakeClosure, 29)      /* u16 proto, C caps  [ c1..cC -- closure ]                                */ \
  X(MakeMultiClosure, 30) /* u16 template const, C caps [ c1..cC -- closure ]                        */ \
  X(MakeList, 31)         /* u16 n              [ v1..vn -- list ]                                   */ \
  X(MakeVector, 32)       /* u16 n              [ v1..vn -- vector ]                                 */ \
  X(MakeMap, 33)          /* u16 n entries      [ k1 v1..kn vn -- map ]  keys canonicalised          */ \
  X(MakeSet, 34)          /* u16 n              [ v1..vn -- set ]        members canonicalised       */ \
  X(PushHandler, 35)      /* u16 effect const   [ h -- ]          installs a handler                 */ \
  X(PopHandler, 36)       /*                    [ -- ]            removes the innermost handler      */ \
  X(Perform, 37)          /* u16 op symbol, C argc  [ a1..aC -- r ]                                  */ \
  X(Resume, 38)           /*                    [ k v -- r ]      resumes continuation k with v      */ \
  X(PerformOp, 39)        /* A effect, B op const, C argc [ a1..aC -- r ]                            */ \
  X(CallNative, 40)       /* u16 native row, C argc [ a1..aC -- r ]                                  */ \
  X(GetGlobalSlot, 41)    /* u16 slot           [ -- globals[u16] ]                                  */ \
  X(MakeVariant, 42)      /* u16 type id, C variant [ f1..fn -- instance ]                           */ \
  X(Match, 43)            /* u16 pattern        [ v -- ] fits: slots bound, next word skipped; else [ v -- v ] */ \
  X(NoMatch, 44)          /*                    [ v -- ]          fails: no clause matched           */

enum class OpCode : uint8_t {
#define VARNETH_OPCODE_ENUM(name, value) name = value,
  VARNETH_OPCODES(VARNETH_OPCODE_ENUM)
#undef VARNETH_OPCODE_ENUM
};

inline constexpr uint8_t kOpCodeCount = 45;
inline constexpr uint8_t kMaxOpCode = kOpCodeCount - 1;

// "Const", "Pop", ...; "?" for a byte above the last opcode.
const char* opcode_name(uint8_t byte);

inline std::optional<OpCode> opcode_from_u8(uint8_t byte) {
  if (byte > kMaxOpCode) return std::nullopt;
  return static_cast<OpCode>(byte);
}

// ---- Words ----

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

}  // namespace varneth::vm
