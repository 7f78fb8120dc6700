// The fast case of each arithmetic and comparison word, written once for the interpreter's plain
// and fused words and for leaf functions (vm/leaf.h).
//
// A fast case either gives the word's value, the one the machine's function for the word
// (VM::binary_word) gives for the same operands, or declines and leaves its output unchanged; the
// caller then runs that function. Fast cases read their operands before they write the output, so
// the output may be an operand.
#pragma once

#include <cstdint>

#include "vm/value.h"
#include "vm/value_stack.h"

namespace varneth::vm::fast {

// The arithmetic operations: ints(x, y, r) whether the value of two integers fits (then in *r),
// floats(x, y) the value of two floats where kFloats.
struct Add {
  static constexpr bool kFloats = true;
  static VARNETH_INLINE bool ints(int64_t x, int64_t y, int64_t* r) { return !__builtin_add_overflow(x, y, r); }
  static VARNETH_INLINE double floats(double x, double y) { return x + y; }
};
struct Sub {
  static constexpr bool kFloats = true;
  static VARNETH_INLINE bool ints(int64_t x, int64_t y, int64_t* r) { return !__builtin_sub_overflow(x, y, r); }
  static VARNETH_INLINE double floats(double x, double y) { return x - y; }
};
struct Mul {
  static constexpr bool kFloats = true;
  static VARNETH_INLINE bool ints(int64_t x, int64_t y, int64_t* r) { return !__builtin_mul_overflow(x, y, r); }
  static VARNETH_INLINE double floats(double x, double y) { return x * y; }
};
// The remainder of the quotient truncated toward zero. A divisor of 0 is the machine's error; one of
// -1 gives 0 (the least integer's remainder would trap).
struct Rem {
  static constexpr bool kFloats = false;
  static VARNETH_INLINE bool ints(int64_t x, int64_t y, int64_t* r) {
    if (y == 0) return false;
    *r = y == -1 ? 0 : x % y;
    return true;
  }
  static double floats(double, double) { return 0; }
};

// The relations, of two integers or two floats (a NaN is unordered: only Ne holds for it).
struct Lt {
  template <class T>
  static VARNETH_INLINE bool holds(T x, T y) { return x < y; }
};
struct Le {
  template <class T>
  static VARNETH_INLINE bool holds(T x, T y) { return x <= y; }
};
struct Gt {
  template <class T>
  static VARNETH_INLINE bool holds(T x, T y) { return x > y; }
};
struct Ge {
  template <class T>
  static VARNETH_INLINE bool holds(T x, T y) { return x >= y; }
};
struct Eq {
  template <class T>
  static VARNETH_INLINE bool holds(T x, T y) { return x == y; }
};
struct Ne {
  template <class T>
  static VARNETH_INLINE bool holds(T x, T y) { return x != y; }
};

// Arithmetic O of a and b (a below b): two integers whose value fits, or two floats.
template <class O>
VARNETH_INLINE bool arith(VMValue a, VMValue b, VMValue& out) {
  int64_t r;
  if (a.is_int() && b.is_int()) {
    if (!O::ints(a.int_val(), b.int_val(), &r)) return false;
    out = VMValue::integer(r);
    return true;
  }
  if constexpr (O::kFloats) {
    if (a.is_float() && b.is_float()) {
      out = VMValue::from_float(O::floats(a.float_val(), b.float_val()));
      return true;
    }
  }
  return false;
}

// Arithmetic O of a and integer constant k (the fused words with one): an integer a whose value
// fits.
template <class O>
VARNETH_INLINE bool arith_k(VMValue a, int64_t k, VMValue& out) {
  int64_t r;
  if (!a.is_int() || !O::ints(a.int_val(), k, &r)) return false;
  out = VMValue::integer(r);
  return true;
}

// Div: a float over a float or an integer, or an integer over a float, as doubles. Two integers
// make a ratio or an integer: declined.
VARNETH_INLINE bool div(VMValue a, VMValue b, VMValue& out) {
  if (!(a.is_float() && (b.is_float() || b.is_int())) && !(a.is_int() && b.is_float())) return false;
  const double x = a.is_float() ? a.float_val() : static_cast<double>(a.int_val());
  const double y = b.is_float() ? b.float_val() : static_cast<double>(b.int_val());
  out = VMValue::from_float(x / y);
  return true;
}

// Neg: an integer other than the least, or a float.
VARNETH_INLINE bool neg(VMValue a, VMValue& out) {
  if (a.is_int() && a.int_val() != INT64_MIN) {
    out = VMValue::integer(-a.int_val());
    return true;
  }
  if (!a.is_float()) return false;
  out = VMValue::from_float(-a.float_val());
  return true;
}

// Comparison R of a and b, a Bool: two integers, or two floats where kFloats (Eq and Ne leave floats
// to the language's equality).
template <class R, bool kFloats = true>
VARNETH_INLINE bool compare(VMValue a, VMValue b, VMValue& out) {
  if (a.is_int() && b.is_int()) {
    out = VMValue::boolean(R::holds(a.int_val(), b.int_val()));
    return true;
  }
  if constexpr (kFloats) {
    if (a.is_float() && b.is_float()) {
      out = VMValue::boolean(R::holds(a.float_val(), b.float_val()));
      return true;
    }
  }
  return false;
}

}  // namespace varneth::vm::fast
