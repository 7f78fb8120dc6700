// Arithmetic, comparison, integer and bit natives. Exact arithmetic never wraps: a result outside
// 64 bits is "ratio overflow".
#include "natives/numbers.h"

#include <cmath>
#include <limits>

#include "natives/families.h"
#include "vm/native_words.h"

namespace varneth::vm::natives {

namespace {

// Negating this value, or dividing it by -1, has no int64 result, so native_sub and native_quot
// test for it.
constexpr int64_t kMinInt = std::numeric_limits<int64_t>::min();

// Every exact result that does not fit becomes this TypeError: a negated kMinInt, kMinInt quot -1,
// and gcd or lcm magnitudes above INT64_MAX.
VMError ratio_overflow() { return VMError::type_error("ratio overflow"); }

// One Float anywhere in the arguments sends the whole fold to doubles, even when it comes after
// exact values.
bool any_float(Args args) {
  for (const VMValue& v : args)
    if (v.is_float()) return true;
  return false;
}

enum class Op { Add, Sub, Mul };

// Ints only, in 64-bit steps; nothing when an argument is not an Int or a step overflows (the exact
// path then decides on the final value, which may still fit).
std::optional<int64_t> fold_ints(int64_t acc, Args rest, Op op) {
  for (const VMValue& v : rest) {
    // A Ratio argument gives up the Int path, and fold_numbers then restarts from the first value
    // in Fractions.
    if (!v.is_int()) return std::nullopt;
    int64_t x = v.int_val();
    // On overflow the builtins still store a wrapped value in acc, but the nullopt return discards
    // it.
    bool overflow = op == Op::Add   ? __builtin_add_overflow(acc, x, &acc)
                    : op == Op::Sub ? __builtin_sub_overflow(acc, x, &acc)
                                    : __builtin_mul_overflow(acc, x, &acc);
    if (overflow) return std::nullopt;
  }
  return acc;
}

// Folds args[1..] into the first value with `op`: in doubles when any argument is a Float,
// otherwise exactly, reducing after every step.
Result<VMValue> fold_numbers(VMValue first, Args rest, Op op, const char* text) {
  // number_arg converts each argument to double and rejects a non-number with `text`. For
  // native_add the first value is the Int 0, so (+ 0.5 1/2) is 0.0 + 0.5 + 0.5 = 1.0.
  if (first.is_float() || any_float(rest)) {
    VM_TRY(acc, number_arg(first, text));
    for (const VMValue& v : rest) {
      VM_TRY(x, number_arg(v, text));
      acc = op == Op::Add ? acc + x : op == Op::Sub ? acc - x : acc * x;
    }
    return VMValue::from_float(acc);
  }
  // Only an Int first value tries the 64-bit path; a Ratio first goes straight to Fractions.
  if (first.is_int()) {
    if (auto sum = fold_ints(first.int_val(), rest, op)) return VMValue::integer(*sum);
  }
  // Floats were handled above, so nothing here means a non-number.
  std::optional<Fraction> acc = number_to_ratio(first);
  if (!acc) return VMError::type_error(text);
  for (const VMValue& v : rest) {
    std::optional<Fraction> x = number_to_ratio(v);
    if (!x) return VMError::type_error(text);
    // The frac_* functions write into *acc. A failed step is reported at once, with no later
    // argument consulted.
    bool ok = op == Op::Add ? frac_add(*acc, *x, *acc) : op == Op::Sub ? frac_sub(*acc, *x, *acc) : frac_mul(*acc, *x, *acc);
    if (!ok) return ratio_overflow();
  }
  // Normalisation can turn an exact result back into an Int: 1/2 + 1/2 gives the Int 1.
  return ratio_from_i128(acc->n, acc->d);
}

Result<VMValue> divide_two(VMValue a, VMValue b) {
  // A Float divisor equal to 0.0 (or -0.0) is a division-by-zero error, not an infinity.
  if (a.is_float() || b.is_float()) {
    VM_TRY(x, number_arg(a, "/ requires numbers"));
    VM_TRY(y, number_arg(b, "/ requires numbers"));
    if (y == 0.0) return VMError::division_by_zero();
    return VMValue::from_float(x / y);
  }
  std::optional<Fraction> x = number_to_ratio(a), y = number_to_ratio(b);
  if (!x || !y) return VMError::type_error("/ requires numbers");
  // The quotient is xn*yd / xd*yn, and a negative divisor leaves a negative denominator for
  // ratio_from_i128 to move: 1/2 ÷ -3 gives 1 / -6, then -1/6.
  if (y->n == 0) return VMError::division_by_zero();
  // Parts are within 64 bits, so both products are exact in 128.
  return ratio_from_i128(x->n * y->d, x->d * y->n);
}

// Exact values go through divide_two as 1/x, so (/ 2) is 1/2 and (/ 0) is division by zero.
Result<VMValue> divide_one(VMValue x) {
  if (x.is_float()) return VMValue::from_float(1.0 / x.float_val());
  return divide_two(VMValue::integer(1), x);
}

// `<`-style chains: true with fewer than two arguments; false at the first pair failing `test`.
Result<VMValue> compare_chain(Args args, bool (*test)(int)) {
  // Each adjacent pair is compared once, left to right. A false pair stops the chain before later
  // arguments are checked, so (< 2 1 :a) is false, not an error.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    VM_TRY(order, compare_numbers(args[i], args[i + 1]));
    if (!test(order)) return VMValue::boolean(false);
  }
  return VMValue::boolean(true);
}

// The negation is unsigned, so kMinInt gives 2^63 without signed overflow.
uint64_t magnitude(int64_t x) { return x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x); }

// Euclid's algorithm: gcd(12, 18) runs (18, 12), (12, 6), (6, 0) and returns 6. gcd(a, 0) is a and
// gcd(0, 0) is 0.
uint64_t gcd_u64(uint64_t a, uint64_t b) {
  while (b != 0) {
    uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Only a magnitude of 2^63 can exceed this, for example (gcd kMinInt 0).
Result<VMValue> int_from_u64(uint64_t x) {
  if (x > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return ratio_overflow();
  return VMValue::integer(static_cast<int64_t>(x));
}

// Two Int arguments for quot / rem / mod / gcd / lcm and the bit natives.
struct IntPair {
  int64_t a, b;
};
// Reads args[0] and args[1] without a size check, so every caller runs NATIVE_ARITY_EXACT(2)
// first.
Result<IntPair> two_ints(Args args, const char* text) {
  VM_TRY(a, int_arg(args[0], text));
  VM_TRY(b, int_arg(args[1], text));
  return IntPair{a, b};
}

}  // namespace

std::optional<Fraction> number_to_ratio(VMValue v) {
  if (v.is_int()) return Fraction{v.int_val(), 1};
  if (v.is_ratio()) return Fraction{v.ratio_numer(), v.ratio_denom()};
  return std::nullopt;
}

Result<int> compare_numbers(VMValue a, VMValue b) {
  if (a.is_float() || b.is_float()) {
    // Ints become their nearest doubles, so 2^53+1 compared with the Float 2^53 gives 0.
    auto x = number_to_f64(a), y = number_to_f64(b);
    if (!x || !y) return VMError::type_error("comparison requires numbers");
    if (std::isnan(*x) || std::isnan(*y)) return VMError::type_error("invalid float");
    return *x < *y ? -1 : (*x > *y ? 1 : 0);
  }
  auto x = number_to_ratio(a), y = number_to_ratio(b);
  if (!x || !y) return VMError::type_error("comparison requires numbers");
  // Two exact values are ordered without rounding.
  return frac_compare(*x, *y);
}

// Two Int arguments whose sum, product or difference fits: the usual call (reduce, swap!, update),
// answered before the fold, which gives the same value.
#define TWO_INTS_FIT(BUILTIN)                                                                  \
  if (args.size() == 2 && args[0].is_int() && args[1].is_int()) {                              \
    int64_t r;                                                                                 \
    if (!BUILTIN(args[0].int_val(), args[1].int_val(), &r)) return VMValue::integer(r);        \
  }

// Sums and products start from 0 and 1 (so the float sum of -0.0 alone is 0.0).
VARNETH_NATIVE(native_add) {
  // (+ INT64_MAX 1) fails here and in fold_ints, and the exact path then ends in ratio overflow.
  // With no arguments the fold returns its starting 0.
  TWO_INTS_FIT(__builtin_add_overflow)
  return fold_numbers(VMValue::integer(0), args, Op::Add, "+ requires numbers");
}
VARNETH_NATIVE(native_mul) {
  TWO_INTS_FIT(__builtin_mul_overflow)
  return fold_numbers(VMValue::integer(1), args, Op::Mul, "* requires numbers");
}

VARNETH_NATIVE(native_sub) {
  TWO_INTS_FIT(__builtin_sub_overflow)
  if (args.empty()) return VMValue::integer(0);
  if (args.size() > 1) return fold_numbers(args[0], args.subspan(1), Op::Sub, "- requires numbers");
  VMValue x = args[0];
  if (x.is_float()) return VMValue::from_float(-x.float_val());
  if (x.is_int()) {
    if (x.int_val() == kMinInt) return ratio_overflow();
    return VMValue::integer(-x.int_val());
  }
  // The numerator is negated in 128 bits, so the negation itself cannot overflow.
  if (x.is_ratio()) return ratio_from_i128(-i128{x.ratio_numer()}, x.ratio_denom());
  return VMError::type_error("- requires numbers");
}
#undef TWO_INTS_FIT

VARNETH_NATIVE(native_div) {
  // Unlike +, * and -, division needs at least one argument.
  if (args.empty()) return arity_error(1, 0);
  if (args.size() == 1) return divide_one(args[0]);
  VMValue acc = args[0];
  // Division runs left to right: (/ 12 2 3) is 2. Once a Float appears, the running value stays a
  // Float.
  for (const VMValue& v : args.subspan(1)) {
    VM_TRY(next, divide_two(acc, v));
    acc = next;
  }
  return acc;
}

// Uses the machine's general value equality, not compare_numbers, so non-numbers are accepted.
// Fewer than two arguments give true.
VARNETH_NATIVE(native_eq) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    VM_TRY(eq, vm.values_equal_polled(args[i], args[i + 1]));
    if (!eq) return VMValue::boolean(false);
  }
  return VMValue::boolean(true);
}

VARNETH_NATIVE(native_lt) { return compare_chain(args, [](int o) { return o < 0; }); }
VARNETH_NATIVE(native_le) { return compare_chain(args, [](int o) { return o <= 0; }); }
VARNETH_NATIVE(native_gt) { return compare_chain(args, [](int o) { return o > 0; }); }
VARNETH_NATIVE(native_ge) { return compare_chain(args, [](int o) { return o >= 0; }); }

// C++ division truncates toward zero: (quot -7 2) is -3. A zero divisor is a value_error here, not
// the division_by_zero error of /.
VARNETH_NATIVE(native_quot) {
  NATIVE_ARITY_EXACT(2);
  VM_TRY(p, two_ints(args, "quot requires integers"));
  if (p.b == 0) return VMError::value_error("division by zero");
  if (p.a == kMinInt && p.b == -1) return ratio_overflow();
  return VMValue::integer(p.a / p.b);
}

VARNETH_NATIVE(native_rem) {
  NATIVE_ARITY_EXACT(2);
  VM_TRY(p, two_ints(args, "rem requires integers"));
  if (p.b == 0) return VMError::value_error("division by zero");
  // Any dividend rem -1 is 0, and this early return keeps kMinInt % -1 out of the C++ operator.
  // Otherwise the sign follows the dividend: (rem -7 2) is -1.
  if (p.b == -1) return VMValue::integer(0);
  return VMValue::integer(p.a % p.b);
}

VARNETH_NATIVE(native_mod) {
  NATIVE_ARITY_EXACT(2);
  VM_TRY(p, two_ints(args, "mod requires integers"));
  if (p.b == 0) return VMError::value_error("division by zero");
  // A divisor of -1 returns 0 before floored_mod is reached.
  if (p.b == -1) return VMValue::integer(0);
  return VMValue::integer(native_words::floored_mod(p.a, p.b));
}

VARNETH_NATIVE(native_gcd) {
  NATIVE_ARITY_EXACT(2);
  VM_TRY(p, two_ints(args, "gcd requires integers"));
  // Both magnitudes are taken first, so the result is never negative.
  return int_from_u64(gcd_u64(magnitude(p.a), magnitude(p.b)));
}

VARNETH_NATIVE(native_lcm) {
  NATIVE_ARITY_EXACT(2);
  VM_TRY(p, two_ints(args, "lcm requires integers"));
  // A zero argument gives 0 and also keeps gcd_u64(0, 0) = 0 out of the division below.
  if (p.a == 0 || p.b == 0) return VMValue::integer(0);
  uint64_t ma = magnitude(p.a), mb = magnitude(p.b), out;
  // Dividing before multiplying keeps the product small: lcm(4, 6) is 4/2 * 6 = 12.
  if (__builtin_mul_overflow(ma / gcd_u64(ma, mb), mb, &out)) return ratio_overflow();
  return int_from_u64(out);
}

VARNETH_NATIVE(native_numerator) {
  NATIVE_ARITY_EXACT(1);
  if (args[0].is_int()) return args[0];
  if (args[0].is_ratio()) return VMValue::integer(args[0].ratio_numer());
  return VMError::type_error("numerator requires a ratio or integer");
}

VARNETH_NATIVE(native_denominator) {
  NATIVE_ARITY_EXACT(1);
  if (args[0].is_int()) return VMValue::integer(1);
  if (args[0].is_ratio()) return VMValue::integer(args[0].ratio_denom());
  return VMError::type_error("denominator requires a ratio or integer");
}

// Only args[0] is checked, so extra arguments are ignored. & 1 holds for negatives in two's
// complement: -3 is odd.
VARNETH_NATIVE(native_even) {
  if (args.empty() || !args[0].is_int()) return VMError::type_error("even? requires an integer");
  return VMValue::boolean((args[0].int_val() & 1) == 0);
}

VARNETH_NATIVE(native_odd) {
  if (args.empty() || !args[0].is_int()) return VMError::type_error("odd? requires an integer");
  return VMValue::boolean((args[0].int_val() & 1) != 0);
}

VARNETH_NATIVE(native_signum) {
  NATIVE_ARITY_EXACT(1);
  VMValue x = args[0];
  auto sign = [](int64_t n) { return VMValue::integer(n < 0 ? -1 : (n > 0 ? 1 : 0)); };
  if (x.is_int()) return sign(x.int_val());
  // The sign comes from the numerator, which carries the sign of a normalised ratio.
  if (x.is_ratio()) return sign(x.ratio_numer());
  if (x.is_float()) {
    double d = x.float_val();
    // NaN stays NaN and a zero keeps its own sign; everything else is ±1.0.
    if (std::isnan(d) || d == 0.0) return x;
    return VMValue::from_float(std::copysign(1.0, d));
  }
  return VMError::type_error("signum requires a number");
}

#define VARNETH_BIT_NATIVE(fn, text, expr)  \
  VARNETH_NATIVE(fn) {                      \
    NATIVE_ARITY_EXACT(2);                  \
    VM_TRY(p, two_ints(args, text));        \
    auto [a, b] = p;                        \
    return VMValue::integer(expr);          \
  }

// The count is masked, so a count of -1 shifts by 63. The left shift goes through uint64, so high
// bits drop off without signed overflow. The right shift on int64 is arithmetic, so -8 >> 1 is -4.
VARNETH_BIT_NATIVE(native_bit_and, "bit-and requires integers", a & b)
VARNETH_BIT_NATIVE(native_bit_or, "bit-or requires integers", a | b)
VARNETH_BIT_NATIVE(native_bit_xor, "bit-xor requires integers", a ^ b)
// Only the low six bits of the count are used.
VARNETH_BIT_NATIVE(native_bit_shift_left, "bit-shift-left requires integers",
                   static_cast<int64_t>(static_cast<uint64_t>(a) << (b & 63)))
VARNETH_BIT_NATIVE(native_bit_shift_right, "bit-shift-right requires integers", a >> (b & 63))

VARNETH_NATIVE(native_bit_not) {
  NATIVE_ARITY_EXACT(1);
  VM_TRY(a, int_arg(args[0], "bit-not requires an integer"));
  // ~a equals -(a+1): ~5 is -6.
  return VMValue::integer(~a);
}

}  // namespace varneth::vm::natives
