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

// Leaf function `code` (with its `constants`) read once for calls whose arguments, one per
// parameter, lie in `args`: each call reads its operands where they lie and runs its word.
class LeafRun {
 public:
  LeafRun(const uint32_t* code, const VMValue* constants, const VMValue* args) {
    auto at = [&](uint32_t w) {
      return word_opcode(w) == static_cast<uint8_t>(OpCode::GetLocal) ? args + word_a(w) : constants + arg_u16(w);
    };
    const bool two = word_opcode(code[2]) != static_cast<uint8_t>(OpCode::Return);
    a_ = at(code[0]);
    b_ = two ? at(code[1]) : &none_;
    word_ = kLeafWords[word_opcode(code[two ? 2 : 1])];
  }
  LeafRun(const LeafRun&) = delete;
  LeafRun& operator=(const LeafRun&) = delete;
  // The value on the arguments now in `args`, in `out`; false where an argument is a heap object or
  // the word's fast case does not hold.
  bool operator()(VMValue& out) const {
    out = *a_;
    const VMValue b = *b_;
    return !out.is_heap_ref() && !b.is_heap_ref() && word_(out, b);
  }

 private:
  const VMValue* a_;
  const VMValue* b_;
  LeafWord word_;
  VMValue none_;  // the second operand of a word of one
};

// The value of leaf function `code` (with its `constants`) on `args` in `out` (LeafRun).
inline bool run_leaf(const uint32_t* code, const VMValue* constants, const VMValue* args, VMValue& out) {
  return LeafRun(code, constants, args)(out);
}

}  // namespace varneth::vm
