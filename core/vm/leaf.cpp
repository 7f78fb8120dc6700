// Leaf functions run without a frame (see leaf.h).
#include "vm/leaf.h"

#include <cmath>

#include "vm/fast_case.h"
#include "vm/opcode.h"
#include "vm/prototype.h"

namespace varneth::vm {

namespace {

// Compares only the opcode byte of word `w`; the operands are ignored.
bool is(uint32_t w, OpCode op) { return word_opcode(w) == static_cast<uint8_t>(op); }

// Word O's fast case, the interpreter's (vm/fast_case.h).
template <OpCode O>
bool leaf_word(VMValue& a, VMValue b) {
  // Each fast case takes `a` both as its first operand and as its destination, so on success the
  // result replaces the first operand in place.
  if constexpr (O == OpCode::Add) return fast::arith<fast::Add>(a, b, a);
  else if constexpr (O == OpCode::Sub) return fast::arith<fast::Sub>(a, b, a);
  else if constexpr (O == OpCode::Mul) return fast::arith<fast::Mul>(a, b, a);
  else if constexpr (O == OpCode::Rem) return fast::arith<fast::Rem>(a, b, a);
  else if constexpr (O == OpCode::Div) return fast::div(a, b, a);
  else if constexpr (O == OpCode::Neg) return fast::neg(a, a);
  else if constexpr (O == OpCode::Eq) return fast::compare<fast::Eq, false>(a, b, a);
  else if constexpr (O == OpCode::Ne) return fast::compare<fast::Ne, false>(a, b, a);
  else if constexpr (O == OpCode::Lt) return fast::compare<fast::Lt>(a, b, a);
  else if constexpr (O == OpCode::Le) return fast::compare<fast::Le>(a, b, a);
  else if constexpr (O == OpCode::Gt) return fast::compare<fast::Gt>(a, b, a);
  else if constexpr (O == OpCode::Ge) return fast::compare<fast::Ge>(a, b, a);
  else {
    // Instantiating this template for any opcode other than the thirteen handled here fails to
    // compile, so the tables below can only register these words.
    static_assert(O == OpCode::Not);
    // Not ignores `b` and always succeeds, because every value has a falsiness: a falsy value
    // becomes true, any other becomes false.
    a = VMValue::boolean(a.is_falsy());
    return true;
  }
}

// Word O's fast case where it also gives the value of the native of the same name: the natives'
// comparisons refuse a NaN, which the words compare as unordered.
template <OpCode O>
bool native_word(VMValue& a, VMValue b) {
  // Only the four ordering comparisons check for NaN. For example, Lt on NaN and 1.0 returns false
  // and leaves `a` unchanged. Eq still goes through to the word.
  if constexpr (O == OpCode::Lt || O == OpCode::Le || O == OpCode::Gt || O == OpCode::Ge)
    if ((a.is_float() && std::isnan(a.float_val())) || (b.is_float() && std::isnan(b.float_val()))) return false;
  return leaf_word<O>(a, b);
}

// Whether opcode `op` takes two values (else one), for the opcodes of leaf words.
constexpr bool takes_two(OpCode op) { return op != OpCode::Neg && op != OpCode::Not; }

}  // namespace

// Indexed by opcode byte. Value-initialisation leaves every other entry null, and is_leaf_code
// relies on that null to reject those opcodes.
const std::array<LeafWord, 256> kLeafWords = [] {
  std::array<LeafWord, 256> words{};
#define VARNETH_LEAF_WORD(name) words[static_cast<uint8_t>(OpCode::name)] = &leaf_word<OpCode::name>;
  VARNETH_LEAF_WORD(Add) VARNETH_LEAF_WORD(Sub) VARNETH_LEAF_WORD(Mul) VARNETH_LEAF_WORD(Div)
  VARNETH_LEAF_WORD(Rem) VARNETH_LEAF_WORD(Eq) VARNETH_LEAF_WORD(Ne) VARNETH_LEAF_WORD(Lt)
  VARNETH_LEAF_WORD(Le) VARNETH_LEAF_WORD(Gt) VARNETH_LEAF_WORD(Ge) VARNETH_LEAF_WORD(Neg)
  VARNETH_LEAF_WORD(Not)
#undef VARNETH_LEAF_WORD
  return words;
}();

// Only nine entries are filled here; Div, Ne, Neg and Not stay null.
const std::array<LeafWord, 256> kNativeWords = [] {
  std::array<LeafWord, 256> words{};
#define VARNETH_NATIVE_WORD(name) words[static_cast<uint8_t>(OpCode::name)] = &native_word<OpCode::name>;
  VARNETH_NATIVE_WORD(Add) VARNETH_NATIVE_WORD(Sub) VARNETH_NATIVE_WORD(Mul) VARNETH_NATIVE_WORD(Rem)
  VARNETH_NATIVE_WORD(Eq) VARNETH_NATIVE_WORD(Lt) VARNETH_NATIVE_WORD(Le) VARNETH_NATIVE_WORD(Gt)
  VARNETH_NATIVE_WORD(Ge)
#undef VARNETH_NATIVE_WORD
  return words;
}();

// Accepts exactly two shapes: four words for a two-operand word (read, read, word, Return) or
// three for a one-operand word (read, word, Return).
bool is_leaf_code(const std::vector<uint32_t>& code, const std::vector<VMValue>& constants, size_t arity) {
  const size_t n = code.size();
  if ((n != 3 && n != 4) || !is(code[n - 1], OpCode::Return)) return false;
  const uint8_t op = word_opcode(code[n - 2]);
  // A word's operand count must match the code length: Add in three words, or Neg in four, is
  // rejected.
  if (!kLeafWords[op] || takes_two(static_cast<OpCode>(op)) != (n == 4)) return false;
  auto read = [&](uint32_t w) {
    // A parameter index below `arity` keeps LeafRun's read inside the argument array.
    if (is(w, OpCode::GetLocal)) return word_a(w) < arity;
    // A constant must be in range and not a heap object. LeafRun refuses heap operands on every
    // call, so such a leaf could never succeed.
    return is(w, OpCode::Const) && arg_u16(w) < constants.size() && !constants[arg_u16(w)].is_heap_ref();
  };
  // With three words only `code[0]` is a read; `code[1]` is then the word.
  return read(code[0]) && (n == 3 || read(code[1]));
}

bool is_leaf_prototype(const Prototype& p) {
  // Captures and rest parameters are excluded because LeafRun reads operands only from the
  // arguments and the constants.
  return p.upvalues == 0 && !p.is_variadic && is_leaf_code(p.code, p.constants, p.arity);
}

}  // namespace varneth::vm
