// The running form of a prototype's code.
//
// The interpreter runs `Prototype::exec`, made from `code` the first time the prototype runs: the
// same words at the same positions, except that the first word of a common sequence becomes one
// fused word doing the whole sequence, and one word past the end stops a frame that runs off its
// code. The other words of a fused sequence stay as they were, so a jump into the middle of one
// runs the plain words. A fused word does only the case that cannot fail (integers that do not
// overflow, locals in range); any other case runs the sequence's plain first word instead, taken
// from `code`, so errors, their positions and what an error handler resumes are unchanged.
//
// Opcode bytes from 0x40 up are the fused forms. A unit's word whose byte is not an opcode becomes
// kQInvalid with that byte in A, so no unit can reach a fused form.
#pragma once
#include <cstdint>

#include "vm/opcode.h"
#include "vm/prototype.h"

namespace varneth::vm {

enum QOp : uint8_t {
  kQInvalid = 0x40,   // A: the unit's byte
  kQPastEnd,          // the word past the end
  kQLocalAddK,        // GetLocal A; Const u16(B,C) Int; Add        A in bits 8-15, constant in 16-31
  kQLocalSubK,        // GetLocal A; Const Int; Sub
  kQJfLocalLtK,       // GetLocal A; Const Int; Lt; JumpIfFalse
  kQJfLocalLeK,       // ... Le; JumpIfFalse
  kQJfLocalGtK,       // ... Gt; JumpIfFalse
  kQJfLocalGeK,       // ... Ge; JumpIfFalse
  kQJfLocalEqK,       // ... Eq; JumpIfFalse
  kQJfLocalNeK,       // ... Ne; JumpIfFalse
  kQJfLt,             // Lt; JumpIfFalse
  kQJfLe,             // Le; JumpIfFalse
  kQJfGt,             // Gt; JumpIfFalse
  kQJfGe,             // Ge; JumpIfFalse
  kQAddLL,            // GetLocal A; GetLocal B; Add
  kQSubLL,            // GetLocal A; GetLocal B; Sub
  kQSetLocal2Jump,    // SetLocal A; SetLocal B; Jump   (a recur of two loop locals)
  kQSetLocalJump,     // SetLocal A; Jump               (a recur of one)
  kQCallGlobal,       // GetGlobalSlot u16; Call          C: its call site (kNoCallSite: none)
  kQReturnLocal,      // GetLocal A; Return
  kQReturnLocalJump,  // GetLocal A; Jump to a Return
  // A recur of two loop locals whose new values are each a local plus or minus a constant or a
  // local: the first value's fused word (as kQLocalAddK, kQLocalSubK, kQAddLL, kQSubLL: same
  // operands), then the second value's fused word, then kQSetLocal2Jump.
  kQRecur2AddK,
  kQRecur2SubK,
  kQRecur2AddLL,
  kQRecur2SubLL,
  // Words the compiler marked (Prototype::owned_words), never fused into others:
  kQGetLocalShare,  // GetLocal A of a loop variable that may hold its value alone: shares the value
  kQOwnedCall,      // CallNative u16, C argc: an update of the variable's value, in place if it holds it alone
  kQOwnedReturnCall,  // the same as a function's value (Prototype::hands_back_first)
  kQLast
};

inline constexpr uint32_t q_local_k(QOp op, uint8_t local, uint16_t k) {
  return uint32_t{op} | (uint32_t{local} << 8) | (uint32_t{k} << 16);
}
inline constexpr uint16_t q_k(uint32_t w) { return static_cast<uint16_t>(w >> 16); }

inline constexpr uint8_t kNoCallSite = 0xFF;

// Fills p.exec (and p.call_sites) from p.code.
void quicken(Prototype& p);

}  // namespace varneth::vm
