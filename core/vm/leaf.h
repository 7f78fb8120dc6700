// Leaf functions: a function whose code is one arithmetic or comparison word over its parameters
// and immediate constants, such as `pos?` or (fn [x] (* x x)), called from a call site of a global
// that holds it or by a native (map's function, filter's test), gives its value without a frame of
// its own while the word's fast case holds (integers that do not overflow, floats). Otherwise nothing has changed and the call enters the
// function as usual, which then gives the result or the error it always gives.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "vm/opcode.h"
#include "vm/value.h"

namespace varneth::vm {

struct Prototype;

// A word's fast case on two values (`a` below `b`; a word of one operand takes `a`): false where
// it does not hold, `a` then unchanged.
using LeafWord = bool (*)(VMValue& a, VMValue b);

// The leaf word of each opcode (null for the opcodes no leaf holds).
extern const std::array<LeafWord, 256> kLeafWords;
// The fast case of each opcode where it gives the value of the native the word stands for (`+` for
// Add) on two values: null where the two differ beyond a fast case (Div gives an infinity where `/`
// fails).
extern const std::array<LeafWord, 256> kNativeWords;

// Whether `code`, a function of `arity` parameters without captures or a rest parameter, is a
// leaf: [read] [read] word Return or [read] word Return, each read a parameter or an immediate
// constant, the word Add, Sub, Mul, Div, Rem, Eq, Ne, Lt, Le, Gt or Ge over
// two reads, Neg or Not over one.
bool is_leaf_code(const std::vector<uint32_t>& code, const std::vector<VMValue>& constants, size_t arity);
// Whether prototype `p` is a leaf: no captures, no rest parameter, and leaf code.
bool is_leaf_prototype(const Prototype& p);

// The value of leaf function `code` (with its `constants`) on `args`, one per parameter, in
// `out`; false where an argument is a heap object or the word's fast case does not hold.
inline bool run_leaf(const uint32_t* code, const VMValue* constants, const VMValue* args, VMValue& out) {
  auto read = [&](uint32_t w) {
    return word_opcode(w) == static_cast<uint8_t>(OpCode::GetLocal) ? args[word_a(w)] : constants[arg_u16(w)];
  };
  const bool two = word_opcode(code[2]) != static_cast<uint8_t>(OpCode::Return);
  out = read(code[0]);
  const VMValue b = two ? read(code[1]) : VMValue();
  return !out.is_heap_ref() && !b.is_heap_ref() && kLeafWords[word_opcode(code[two ? 2 : 1])](out, b);
}

}  // namespace varneth::vm
