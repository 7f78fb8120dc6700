// Number functions shared by the arithmetic and math natives.
#pragma once
#include <optional>

#include "natives/fraction.h"
#include "natives/natives.h"

namespace varneth::vm::natives {

// Int to the nearest double, Float itself, Ratio as numerator / denominator; nothing otherwise.
inline std::optional<double> number_to_f64(VMValue v) { return v.as_float(); }
// Int n as n/1, Ratio as its parts; nothing otherwise (a Float included).
std::optional<Fraction> number_to_ratio(VMValue v);
// Normal form of n/d: DivisionByZero for d = 0, sign to the numerator, lowest terms, TypeError
// "ratio overflow" for a part outside 64 bits, an Int for denominator 1. The machine's own; callers
// pass a positive denominator or parts that are products of two 64-bit values.
inline Result<VMValue> ratio_from_i128(i128 n, i128 d) { return NativeContext::ratio_from_i128(n, d); }
// Order of two numbers (-1, 0, 1): doubles when either is a Float ("invalid float" for NaN),
// exact otherwise; "comparison requires numbers" for anything else.
Result<int> compare_numbers(VMValue a, VMValue b);

}  // namespace varneth::vm::natives
