// Arithmetic and comparison over Int, Ratio and Float (the language's equality: equality.cpp).
#include <cmath>

#include "vm/vm.h"

namespace varneth::vm {

namespace {

using i128 = __int128;

constexpr i128 kI64Min = INT64_MIN;
constexpr i128 kI64Max = INT64_MAX;

VMError expected_numbers() { return VMError::type_error("expected numbers"); }
VMError ratio_overflow() { return VMError::type_error("ratio overflow"); }

bool fits_i64(i128 v) { return v >= kI64Min && v <= kI64Max; }

int ordering(i128 a, i128 b) { return a < b ? -1 : (a > b ? 1 : 0); }

// An Int operand pair with a Float on either side computes in doubles.
bool int_float_pair(VMValue a, VMValue b) {
  // True for Float/Float, Float/Int and Int/Float. Any pair holding a Ratio or a non-number is
  // false, so callers send it down another path.
  return (a.is_float() && (b.is_float() || b.is_int())) || (a.is_int() && b.is_float());
}

// Dereferenced unchecked, so callers only pass operands that passed int_float_pair.
double to_double(VMValue v) { return *v.as_float(); }

// An operand that as_float cannot read fails with "expected numbers" rather than producing a
// Float.
template <class F>
Result<VMValue> float_op(VMValue a, VMValue b, F f) {
  auto x = a.as_float();
  auto y = b.as_float();
  if (!x || !y) return fail(expected_numbers());
  return VMValue::from_float(f(*x, *y));
}

// These turn a three-way ordering (-1, 0, 1) into the predicate that compare_ratio applies.
bool less(int o) { return o < 0; }
bool less_eq(int o) { return o <= 0; }
bool greater(int o) { return o > 0; }
bool greater_eq(int o) { return o >= 0; }

}  // namespace

// Euclid's algorithm, which always returns a nonnegative value; for example gcd(-6, 4) goes -6 % 4
// = -2, then 4 % -2 = 0, so a = -2 and it returns 2. gcd(0, 0) returns 0.
__int128 gcd_i128(__int128 a, __int128 b) {
  while (b != 0) {
    i128 t = a % b;
    a = b;
    b = t;
  }
  return a < 0 ? -a : a;
}

// An Int n is read as n/1, so every exact path can treat both kinds as a numerator and denominator
// pair.
std::optional<std::pair<__int128, __int128>> VM::ratio_parts(VMValue v) {
  if (v.is_int()) return std::pair<i128, i128>{v.int_val(), 1};
  if (v.is_ratio()) return std::pair<i128, i128>{v.ratio_numer(), v.ratio_denom()};
  return std::nullopt;
}

// Moves the sign to the numerator and then reduces, so d stays positive. For example 6/-4 becomes
// -6/4, g = 2, giving -3/2, while 8/4 reduces to 2/1 and comes back as Int 2. The range check runs
// after reduction, so a wide product that reduces to 64 bits still succeeds.
Result<VMValue> VM::ratio_from_i128(__int128 n, __int128 d) {
  if (d == 0) return fail(VMError::division_by_zero());
  // |n| and d come from products of two 64-bit values, far inside 128 bits, so negation is safe.
  if (d < 0) {
    n = -n;
    d = -d;
  }
  i128 g = gcd_i128(n < 0 ? -n : n, d);
  n /= g;
  d /= g;
  if (!fits_i64(n) || !fits_i64(d)) return fail(ratio_overflow());
  if (d == 1) return VMValue::integer(static_cast<int64_t>(n));
  return VMValue::ratio(static_cast<int64_t>(n), static_cast<int64_t>(d));
}

Result<VMValue> VM::binary_ratio_op(VMValue a, VMValue b, char op) {
  auto x = ratio_parts(a);
  auto y = ratio_parts(b);
  if (!x || !y) return fail(expected_numbers());
  auto [an, ad] = *x;
  auto [bn, bd] = *y;
  switch (op) {
    // a/b + c/d = (a·d + c·b)/(b·d); for example 1/2 + 1/3 = (3 + 2)/6 = 5/6. The default case
    // serves '*' and any other op character.
    case '+': return ratio_from_i128(an * bd + bn * ad, ad * bd);
    case '-': return ratio_from_i128(an * bd - bn * ad, ad * bd);
    default: return ratio_from_i128(an * bn, ad * bd);
  }
}

// (1/2) / (3/4) = (1·4)/(2·3) = 4/6, which reduces to 2/3. A negative divisor leaves a negative
// denominator for ratio_from_i128 to fix.
Result<VMValue> VM::binary_ratio_div(VMValue a, VMValue b) {
  auto x = ratio_parts(a);
  auto y = ratio_parts(b);
  if (!x || !y) return fail(expected_numbers());
  auto [an, ad] = *x;
  auto [bn, bd] = *y;
  if (bn == 0) return fail(VMError::division_by_zero());
  return ratio_from_i128(an * bd, ad * bn);
}

// ---------------------------------------------------------------- + - * / rem neg

// Int + Int that does not fit 64 bits is "ratio overflow", like every exact result.
Result<VMValue> VM::binary_add(VMValue a, VMValue b) const {
  if (a.is_int() && b.is_int()) {
    int64_t r;
    // An overflowing Int result fails; it neither wraps nor becomes another kind.
    if (__builtin_add_overflow(a.int_val(), b.int_val(), &r)) return fail(ratio_overflow());
    return VMValue::integer(r);
  }
  // This is tested before the exact path, so a Float paired with a Ratio goes through float_op.
  if (a.is_float() || b.is_float()) return float_op(a, b, [](double x, double y) { return x + y; });
  return binary_ratio_op(a, b, '+');
}

Result<VMValue> VM::binary_sub(VMValue a, VMValue b) const {
  if (a.is_int() && b.is_int()) {
    int64_t r;
    if (__builtin_sub_overflow(a.int_val(), b.int_val(), &r)) return fail(ratio_overflow());
    return VMValue::integer(r);
  }
  if (a.is_float() || b.is_float()) return float_op(a, b, [](double x, double y) { return x - y; });
  return binary_ratio_op(a, b, '-');
}

Result<VMValue> VM::binary_mul(VMValue a, VMValue b) const {
  if (a.is_int() && b.is_int()) {
    int64_t r;
    if (__builtin_mul_overflow(a.int_val(), b.int_val(), &r)) return fail(ratio_overflow());
    return VMValue::integer(r);
  }
  if (a.is_float() || b.is_float()) return float_op(a, b, [](double x, double y) { return x * y; });
  return binary_ratio_op(a, b, '*');
}

Result<VMValue> VM::binary_div(VMValue a, VMValue b) const {
  if (a.is_int() && b.is_int()) {
    int64_t x = a.int_val(), y = b.int_val();
    if (y == 0) return fail(VMError::division_by_zero());
    if (x == INT64_MIN && y == -1) return fail(ratio_overflow());
    // An exact quotient stays an Int (6 / 3 gives 2); otherwise 7 / 2 gives 7 % 2 = 1 and becomes
    // the Ratio 7/2.
    if (x % y == 0) return VMValue::integer(x / y);
    return ratio_from_i128(x, y);
  }
  // Int/Float and Float/Float pairs divide in doubles with no zero check, so 1 / 0.0 follows IEEE
  // and gives infinity. The branch below is reached only by a Float with some other kind, such as
  // a Ratio.
  if (int_float_pair(a, b)) return VMValue::from_float(to_double(a) / to_double(b));
  if (a.is_float() || b.is_float()) {
    auto x = a.as_float();
    auto y = b.as_float();
    if (!x || !y) return fail(expected_numbers());
    if (*y == 0.0) return fail(VMError::division_by_zero());
    return VMValue::from_float(*x / *y);
  }
  return binary_ratio_div(a, b);
}

Result<VMValue> VM::binary_rem(VMValue a, VMValue b) const {
  if (a.is_int() && b.is_int()) {
    int64_t x = a.int_val(), y = b.int_val();
    if (y == 0) return fail(VMError::division_by_zero());
    if (y == -1) return VMValue::integer(0);  // also INT64_MIN rem -1, which would trap
    // C++ % truncates toward zero and keeps the dividend's sign, so -7 rem 2 gives -1.
    return VMValue::integer(x % y);
  }
  // Ratio operands are not accepted here and fail with "expected numbers".
  if (int_float_pair(a, b)) return VMValue::from_float(std::fmod(to_double(a), to_double(b)));
  return fail(expected_numbers());
}

Result<VMValue> VM::unary_neg(VMValue a) const {
  if (a.is_int()) {
    if (a.int_val() == INT64_MIN) return fail(ratio_overflow());
    return VMValue::integer(-a.int_val());
  }
  if (a.is_float()) return VMValue::from_float(-a.float_val());
  // The numerator is widened first so negating INT64_MIN's magnitude cannot overflow;
  // ratio_from_i128 then rejects a result outside 64 bits.
  if (a.is_ratio()) return ratio_from_i128(-static_cast<i128>(a.ratio_numer()), a.ratio_denom());
  return fail(VMError::type_error("expected number"));
}

// ---------------------------------------------------------------- comparison

Result<bool> VM::compare_ratio(VMValue a, VMValue b, bool (*pred)(int)) const {
  // Unlike the direct Int/Float path in compare_with, NaN here is an error. This path is reached
  // by a Float paired with a Ratio or with a non-number.
  if (a.is_float() || b.is_float()) {
    auto x = a.as_float();
    auto y = b.as_float();
    if (!x || !y) return fail(expected_numbers());
    if (std::isnan(*x) || std::isnan(*y)) return fail(VMError::type_error("invalid float"));
    return pred(*x < *y ? -1 : (*x > *y ? 1 : 0));
  }
  auto x = ratio_parts(a);
  auto y = ratio_parts(b);
  if (!x || !y) return fail(expected_numbers());
  // Denominators are positive, so a/b against c/d orders like a·d against c·b; for example 1/3
  // against 2/5 compares 5 with 6, giving -1. Products of two 64-bit values fit in 128 bits.
  return pred(ordering(x->first * y->second, y->first * x->second));
}

namespace {
// Int/Int and Int/Float pairs decide directly (NaN compares false); the rest goes the exact way.
template <class IntCmp, class FloatCmp>
Result<bool> compare_with(const VM& vm, VMValue a, VMValue b, IntCmp ic, FloatCmp fc, bool (*pred)(int)) {
  if (a.is_int() && b.is_int()) return ic(a.int_val(), b.int_val());
  if (int_float_pair(a, b)) return fc(to_double(a), to_double(b));
  return vm.compare_ratio(a, b, pred);
}
}  // namespace

Result<bool> VM::compare_lt(VMValue a, VMValue b) const {
  return compare_with(*this, a, b, std::less<int64_t>(), std::less<double>(), less);
}
Result<bool> VM::compare_le(VMValue a, VMValue b) const {
  return compare_with(*this, a, b, std::less_equal<int64_t>(), std::less_equal<double>(), less_eq);
}
Result<bool> VM::compare_gt(VMValue a, VMValue b) const {
  return compare_with(*this, a, b, std::greater<int64_t>(), std::greater<double>(), greater);
}
Result<bool> VM::compare_ge(VMValue a, VMValue b) const {
  return compare_with(*this, a, b, std::greater_equal<int64_t>(), std::greater_equal<double>(), greater_eq);
}

// ab points at the two operands in order. Comparison results become Bool values and failures pass
// through unchanged.
Result<VMValue> VM::binary_word(uint8_t op, const VMValue* ab) const {
  const VMValue a = ab[0], b = ab[1];
  auto truth = [](Result<bool> r) -> Result<VMValue> {
    if (!r.ok()) return fail(std::move(r).error());
    return VMValue::boolean(*r);
  };
  switch (static_cast<OpCode>(op)) {
    case OpCode::Add: return binary_add(a, b);
    case OpCode::Sub: return binary_sub(a, b);
    case OpCode::Mul: return binary_mul(a, b);
    case OpCode::Div: return binary_div(a, b);
    case OpCode::Rem: return binary_rem(a, b);
    case OpCode::Lt: return truth(compare_lt(a, b));
    case OpCode::Le: return truth(compare_le(a, b));
    case OpCode::Gt: return truth(compare_gt(a, b));
    case OpCode::Ge: return truth(compare_ge(a, b));
    default: return fail(VMError::invalid_opcode(op));
  }
}

}  // namespace varneth::vm
