// Leaf functions run without a frame (see leaf.h).
#include "vm/leaf.h"

#include <climits>
#include <cmath>

#include "vm/opcode.h"
#include "vm/prototype.h"

namespace varneth::vm {

namespace {

bool is(uint32_t w, OpCode op) { return word_opcode(w) == static_cast<uint8_t>(op); }

// Word O's fast case, as the interpreter's word makes it.
template <OpCode O>
bool leaf_word(VMValue& a, VMValue b) {
  if constexpr (O == OpCode::Add || O == OpCode::Sub || O == OpCode::Mul) {
    if (a.is_int() && b.is_int()) {
      int64_t r;
      const bool over = O == OpCode::Add   ? __builtin_add_overflow(a.int_val(), b.int_val(), &r)
                        : O == OpCode::Sub ? __builtin_sub_overflow(a.int_val(), b.int_val(), &r)
                                           : __builtin_mul_overflow(a.int_val(), b.int_val(), &r);
      if (over) return false;
      a = VMValue::integer(r);
      return true;
    }
    if (!a.is_float() || !b.is_float()) return false;
    const double x = a.float_val(), y = b.float_val();
    a = VMValue::from_float(O == OpCode::Add ? x + y : O == OpCode::Sub ? x - y : x * y);
    return true;
  } else if constexpr (O == OpCode::Div) {
    // Two integers make a ratio or an integer: the function runs for them.
    if (!(a.is_float() && (b.is_float() || b.is_int())) && !(a.is_int() && b.is_float())) return false;
    const double x = a.is_float() ? a.float_val() : static_cast<double>(a.int_val());
    const double y = b.is_float() ? b.float_val() : static_cast<double>(b.int_val());
    a = VMValue::from_float(x / y);
    return true;
  } else if constexpr (O == OpCode::Rem) {
    if (!a.is_int() || !b.is_int() || b.int_val() == 0) return false;
    a = VMValue::integer(b.int_val() == -1 ? 0 : a.int_val() % b.int_val());
    return true;
  } else if constexpr (O == OpCode::Neg) {
    if (a.is_int() && a.int_val() != INT64_MIN) a = VMValue::integer(-a.int_val());
    else if (a.is_float()) a = VMValue::from_float(-a.float_val());
    else return false;
    return true;
  } else if constexpr (O == OpCode::Not) {
    a = VMValue::boolean(a.is_falsy());
    return true;
  } else if constexpr (O == OpCode::Eq || O == OpCode::Ne) {
    if (!a.is_int() || !b.is_int()) return false;
    a = VMValue::boolean((a.int_val() == b.int_val()) == (O == OpCode::Eq));
    return true;
  } else {
    auto holds = [](auto x, auto y) {
      return O == OpCode::Lt ? x < y : O == OpCode::Le ? x <= y : O == OpCode::Gt ? x > y : x >= y;
    };
    if (a.is_int() && b.is_int()) a = VMValue::boolean(holds(a.int_val(), b.int_val()));
    else if (a.is_float() && b.is_float()) a = VMValue::boolean(holds(a.float_val(), b.float_val()));
    else return false;
    return true;
  }
}

// Word O's fast case where it also gives the value of the native of the same name: the natives'
// comparisons refuse a NaN, which the words compare as unordered.
template <OpCode O>
bool native_word(VMValue& a, VMValue b) {
  if constexpr (O == OpCode::Lt || O == OpCode::Le || O == OpCode::Gt || O == OpCode::Ge)
    if ((a.is_float() && std::isnan(a.float_val())) || (b.is_float() && std::isnan(b.float_val()))) return false;
  return leaf_word<O>(a, b);
}

// Whether opcode `op` takes two values (else one), for the opcodes of leaf words.
constexpr bool takes_two(OpCode op) { return op != OpCode::Neg && op != OpCode::Not; }

}  // namespace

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

const std::array<LeafWord, 256> kNativeWords = [] {
  std::array<LeafWord, 256> words{};
#define VARNETH_NATIVE_WORD(name) words[static_cast<uint8_t>(OpCode::name)] = &native_word<OpCode::name>;
  VARNETH_NATIVE_WORD(Add) VARNETH_NATIVE_WORD(Sub) VARNETH_NATIVE_WORD(Mul) VARNETH_NATIVE_WORD(Rem)
  VARNETH_NATIVE_WORD(Eq) VARNETH_NATIVE_WORD(Lt) VARNETH_NATIVE_WORD(Le) VARNETH_NATIVE_WORD(Gt)
  VARNETH_NATIVE_WORD(Ge)
#undef VARNETH_NATIVE_WORD
  return words;
}();

bool is_leaf_code(const std::vector<uint32_t>& code, const std::vector<VMValue>& constants, size_t arity) {
  const size_t n = code.size();
  if ((n != 3 && n != 4) || !is(code[n - 1], OpCode::Return)) return false;
  const uint8_t op = word_opcode(code[n - 2]);
  if (!kLeafWords[op] || takes_two(static_cast<OpCode>(op)) != (n == 4)) return false;
  auto read = [&](uint32_t w) {
    if (is(w, OpCode::GetLocal)) return word_a(w) < arity;
    return is(w, OpCode::Const) && arg_u16(w) < constants.size() && !constants[arg_u16(w)].is_heap_ref();
  };
  return read(code[0]) && (n == 3 || read(code[1]));
}

bool is_leaf_prototype(const Prototype& p) {
  return p.upvalues == 0 && !p.is_variadic && is_leaf_code(p.code, p.constants, p.arity);
}

}  // namespace varneth::vm
