// Math functions, constants, number parsing and the clock. Every function computes in doubles and
// returns a Float, whatever kind of number it is given.
#include <bit>
#include <cmath>
#include <ctime>

#include "natives/families.h"
#include "natives/numtext.h"

namespace varneth::vm::natives {

namespace {

// The argument is checked for count and kind, then passed to `f` as a double. An Int becomes the
// nearest double, so a large one such as 2^53+1 arrives as 2^53.
Result<VMValue> unary_math(Args args, double (*f)(double), const char* text) {
  NATIVE_ARITY_EXACT(1);
  VM_TRY(x, number_arg(args[0], text));
  return VMValue::from_float(f(x));
}

// Both arguments are checked in order, so a bad first argument reports its error before the second
// is looked at.
Result<VMValue> binary_math(Args args, double (*f)(double, double), const char* text) {
  NATIVE_ARITY_EXACT(2);
  VM_TRY(a, number_arg(args[0], text));
  VM_TRY(b, number_arg(args[1], text));
  return VMValue::from_float(f(a, b));
}

// This computes log1p(a + (sqrt(a²+1) − 1)), with the bracket rewritten so that a² is never formed
// and small inputs keep their precision. For x = 0, 1/a is +inf, the fraction is 0 and the result
// is 0. copysign restores the sign, so −0 stays −0.
double asinh_of(double x) {
  double a = std::fabs(x);
  return std::copysign(std::log1p(a + a / (std::hypot(1.0, 1.0 / a) + 1.0 / a)), x);
}
// The product of two square roots replaces sqrt(x²−1), so x² cannot overflow for large x. At x = 1
// the result is log(1) = 0. A NaN input passes the test and comes back as NaN.
double acosh_of(double x) {
  if (x < 1.0) return std::nan("");
  return std::log(x + std::sqrt(x - 1.0) * std::sqrt(x + 1.0));
}
// This is 0.5·log((1+x)/(1−x)) computed through log1p. At x = 1 the fraction is 2/0 = +inf, giving
// +inf. At x = −1 it is log1p(−1) = −inf. At x = 2 it is log1p(−4), which is NaN.
double atanh_of(double x) { return 0.5 * std::log1p(2.0 * x / (1.0 - x)); }

}  // namespace

// The capture-less lambda picks the double overload of `f` and converts to the plain function
// pointer that unary_math takes.
#define VARNETH_MATH1(fn, f, text) \
  VARNETH_NATIVE(fn) { return unary_math(args, [](double x) { return f(x); }, text); }
#define VARNETH_MATH2(fn, f, text) \
  VARNETH_NATIVE(fn) { return binary_math(args, [](double a, double b) { return f(a, b); }, text); }
// The 64-bit pattern is reinterpreted as a double, so the constant's exact bits are fixed rather
// than rounded from a decimal literal.
#define VARNETH_CONSTANT(fn, bits) \
  VARNETH_NATIVE(fn) { return VMValue::from_float(std::bit_cast<double>(uint64_t{bits})); }

VARNETH_MATH1(native_floor, std::floor, "floor requires a number")
VARNETH_MATH1(native_ceil, std::ceil, "ceil requires a number")
VARNETH_MATH1(native_round, std::round, "round requires a number")  // halfway cases away from zero
VARNETH_MATH1(native_sqrt, std::sqrt, "sqrt requires a number")
VARNETH_MATH1(native_exp, std::exp, "exp requires a number")
VARNETH_MATH1(native_log, std::log, "log requires a number")
VARNETH_MATH1(native_log2, std::log2, "log2 requires a number")
VARNETH_MATH1(native_log10, std::log10, "log10 requires a number")
VARNETH_MATH1(native_sin, std::sin, "sin requires a number")
VARNETH_MATH1(native_cos, std::cos, "cos requires a number")
VARNETH_MATH1(native_tan, std::tan, "tan requires a number")
VARNETH_MATH1(native_asin, std::asin, "asin requires a number")
VARNETH_MATH1(native_acos, std::acos, "acos requires a number")
VARNETH_MATH1(native_atan, std::atan, "atan requires a number")
VARNETH_MATH1(native_sinh, std::sinh, "sinh requires a number")
VARNETH_MATH1(native_cosh, std::cosh, "cosh requires a number")
VARNETH_MATH1(native_tanh, std::tanh, "tanh requires a number")
VARNETH_MATH1(native_asinh, asinh_of, "asinh requires a number")
VARNETH_MATH1(native_acosh, acosh_of, "acosh requires a number")
VARNETH_MATH1(native_atanh, atanh_of, "atanh requires a number")

VARNETH_MATH2(native_pow, std::pow, "pow requires numbers")
VARNETH_MATH2(native_atan2, std::atan2, "atan2 requires numbers")
VARNETH_MATH2(native_hypot, std::hypot, "hypot requires numbers")

// Constants ignore their arguments.
VARNETH_CONSTANT(native_pi, 0x400921FB54442D18)
VARNETH_CONSTANT(native_e, 0x4005BF0A8B145769)
VARNETH_CONSTANT(native_infinity, 0x7FF0000000000000)
VARNETH_CONSTANT(native_neg_infinity, 0xFFF0000000000000)
VARNETH_CONSTANT(native_nan, 0x7FF8000000000000)

VARNETH_NATIVE(native_parse_int) {
  NATIVE_ARITY_BETWEEN(1, 2);
  VM_TRY(text, string_arg(vm, args[0]));
  int64_t radix = 10;
  if (args.size() == 2) {
    VM_TRY(r, int_arg(args[1], "radix must be integer"));
    radix = r;
  }
  // Text that does not parse in the radix gives nil rather than an error.
  if (auto n = parse_int_text(text, radix)) return VMValue::integer(*n);
  return VMValue::nil();
}

VARNETH_NATIVE(native_parse_double) {
  NATIVE_ARITY_EXACT(1);
  VM_TRY(text, string_arg(vm, args[0]));
  if (auto d = parse_double_text(text)) return VMValue::from_float(*d);
  return VMValue::nil();
}

// Wall-clock nanoseconds since 1970 (modulo 2^64, read as signed); 0 before 1970.
VARNETH_NATIVE(native_nano_time) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return VMValue::integer(0);
  // The product is taken in unsigned arithmetic, so wrapping past 2^64 is defined.
  uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
  return VMValue::integer(static_cast<int64_t>(ns));
}

}  // namespace varneth::vm::natives
