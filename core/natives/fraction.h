// Exact fractions over signed 128-bit integers, reduced after every step so they stay small.
// A step whose products or sums do not fit 128 bits reports overflow instead of wrapping.
#pragma once
#include <cstdint>

#include "vm/native_context.h"  // gcd_i128

namespace varneth::vm::natives {

using i128 = __int128;

struct Fraction {
  i128 n = 0;
  i128 d = 1;
};

// Divides both parts by their greatest common divisor.
inline Fraction reduce(Fraction f) {
  if (f.d == 1) return f;
  i128 g = gcd_i128(f.n, f.d);
  if (g > 1) {
    f.n /= g;
    f.d /= g;
  }
  return f;
}

// a + b, a - b and a × b; false when an intermediate does not fit 128 bits.
inline bool frac_add(Fraction a, Fraction b, Fraction& out) {
  i128 x, y, n, d;
  if (__builtin_mul_overflow(a.n, b.d, &x) || __builtin_mul_overflow(b.n, a.d, &y) ||
      __builtin_add_overflow(x, y, &n) || __builtin_mul_overflow(a.d, b.d, &d))
    return false;
  out = reduce({n, d});
  return true;
}

inline bool frac_sub(Fraction a, Fraction b, Fraction& out) {
  i128 x, y, n, d;
  if (__builtin_mul_overflow(a.n, b.d, &x) || __builtin_mul_overflow(b.n, a.d, &y) ||
      __builtin_sub_overflow(x, y, &n) || __builtin_mul_overflow(a.d, b.d, &d))
    return false;
  out = reduce({n, d});
  return true;
}

inline bool frac_mul(Fraction a, Fraction b, Fraction& out) {
  i128 n, d;
  if (__builtin_mul_overflow(a.n, b.n, &n) || __builtin_mul_overflow(a.d, b.d, &d)) return false;
  out = reduce({n, d});
  return true;
}

// Sign of a.n/a.d - b.n/b.d for positive denominators (both parts within 64 bits, so exact).
inline int frac_compare(Fraction a, Fraction b) {
  i128 l = a.n * b.d, r = b.n * a.d;
  return l < r ? -1 : (l > r ? 1 : 0);
}

}  // namespace varneth::vm::natives
