// Arithmetic, comparison, integer and bit natives, called through the table.
#include <limits>

#include "tests/natives/test_util.h"

namespace varneth::vm::testing {
namespace {

// The 64-bit integer limits, used to probe each native at the edge where its result stops fitting.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// A quiet NaN and positive infinity, for the float rows.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// With no arguments + gives 0, * gives 1 and - gives 0. Integers and ratios stay exact, and a
// ratio with denominator 1 becomes an int, so 1/2 + 1/2 is int 1. Any float operand makes a float.
// A result outside int64 is reported as ratio overflow, not wrapped: kMax + 1 fails, and so do
// three factors of 2^62. One-argument - negates, so kMin and kMin/3 overflow. Worked case: 10 - 3
// - 1/2 = 13/2.
TEST(NativesNumbers, SumsProductsDifferences) {
  VM vm(natives::standard_native_table());
  run_cases(vm, {
      {"+", {}, "int 0"},
      {"*", {}, "int 1"},
      {"-", {}, "int 0"},
      {"+", {I(5)}, "int 5"},
      {"+", {F(-0.0)}, "float 0"},
      {"+", {R(1, 2)}, "ratio 1/2"},
      {"+", {R(1, 2), R(1, 2)}, "int 1"},
      {"+", {R(1, 2), F(0.5)}, "float 1"},
      {"+", {I(1), S("a")}, "Type error: + requires numbers"},
      {"+", {S("a"), F(1.0)}, "Type error: + requires numbers"},
      {"+", {I(kMax), I(1)}, "Type error: ratio overflow"},
      {"+", {I(kMax), I(1), I(-1)}, "int 9223372036854775807"},  // exact until the end
      {"*", {I(4611686018427387904), I(4611686018427387904), I(4611686018427387904)}, "Type error: ratio overflow"},
      {"*", {R(2, 3), I(3)}, "int 2"},
      {"*", {I(2), S("x")}, "Type error: * requires numbers"},
      {"-", {I(5)}, "int -5"},
      {"-", {F(0.0)}, "float -0"},
      {"-", {R(1, 2)}, "ratio -1/2"},
      {"-", {I(kMin)}, "Type error: ratio overflow"},
      {"-", {R(kMin, 3)}, "Type error: ratio overflow"},
      {"-", {S("a")}, "Type error: - requires numbers"},
      {"-", {I(10), I(3), R(1, 2)}, "ratio 13/2"},
      {"-", {I(10), F(0.5)}, "float 9.5"},
      {"-", {I(kMin), I(1)}, "Type error: ratio overflow"},
  });
}

// With one argument, / gives the reciprocal: 2 gives 1/2 and 1/2 gives int 2. Exact quotients
// reduce, so 6/4 is 3/2 and 6/3 is int 2. Only the one-argument reciprocal of a float zero follows
// the sign to an infinity; every other zero divisor, integer or float, is a division-by-zero
// error. kMin / -1 is 2^63, which does not fit.
TEST(NativesNumbers, Division) {
  VM vm(natives::standard_native_table());
  run_cases(vm, {
      {"/", {I(6), I(4)}, "ratio 3/2"},
      {"/", {I(6), I(3)}, "int 2"},
      {"/", {I(2)}, "ratio 1/2"},
      {"/", {R(1, 2)}, "int 2"},
      {"/", {I(-2)}, "ratio -1/2"},
      {"/", {I(1), I(2), I(2)}, "ratio 1/4"},
      {"/", {F(0.0)}, "float inf"},
      {"/", {F(-0.0)}, "float -inf"},
      {"/", {I(0)}, "Division by zero"},
      {"/", {I(1), I(0)}, "Division by zero"},
      {"/", {I(1), F(0.0)}, "Division by zero"},
      {"/", {F(1.0), I(0)}, "Division by zero"},
      {"/", {I(1), F(kInf)}, "float 0"},
      {"/", {I(1), S("a")}, "Type error: / requires numbers"},
      {"/", {I(kMin), I(-1)}, "Type error: ratio overflow"},
      {"/", {I(1), I(kMin)}, "Type error: ratio overflow"},  // the denominator 2^63 does not fit
      {"/", {}, "Wrong number of arguments: expected 1, got 0"},
  });
}

TEST(NativesNumbers, Comparisons) {
  VM vm(natives::standard_native_table());
  run_cases(vm, {
      {"<", {I(1), I(2), I(3)}, "bool true"},
      {"<", {I(1), I(3), I(2)}, "bool false"},
      {"<", {I(2), I(1), S("a")}, "bool false"},
      {"<", {I(1), I(2), S("a")}, "Type error: comparison requires numbers"},
      {"<", {R(1, 3), F(0.34)}, "bool true"},
      {"<", {S("a")}, "bool true"},
      {"<", {}, "bool true"},
      {"<", {I(1), F(kNaN)}, "Type error: invalid float"},
      {">=", {F(kNaN), F(kNaN)}, "Type error: invalid float"},
      {"<=", {I(1), I(1), R(3, 2)}, "bool true"},
      {">", {I(3), R(5, 2), I(2)}, "bool true"},
      {">", {I(3), I(3)}, "bool false"},
      {">=", {I(3), I(3), F(2.5)}, "bool true"},
      {"<", {I(kMax - 1), I(kMax)}, "bool true"},  // exact, not through doubles
      {"=", {I(1), F(1.0)}, "bool true"},
      {"=", {R(1, 2), F(0.5), R(1, 2)}, "bool true"},
      {"=", {I(1), I(2)}, "bool false"},
      {"=", {}, "bool true"},
      {"=", {S("a"), S("a")}, "bool true"},
  });
}

// quot and rem truncate toward zero: -7 by 2 gives -3 remainder -1. mod takes the divisor's sign:
// -7 mod 3 is 2 and 7 mod -2 is -1. For kMin by -1, rem and mod give 0 but quot's 2^63 overflows.
// gcd is nonnegative and gcd(0, 0) is 0, while gcd(kMin, 0) would be 2^63. lcm(2^62, 3) overflows,
// but lcm(2^62, 2) is 2^62. The zero-divisor message here differs from the one /'s rows give.
TEST(NativesNumbers, IntegerDivisionGcdLcm) {
  VM vm(natives::standard_native_table());
  run_cases(vm, {
      {"quot", {I(-7), I(2)}, "int -3"},
      {"rem", {I(-7), I(2)}, "int -1"},
      {"mod", {I(-7), I(3)}, "int 2"},
      {"mod", {I(7), I(-2)}, "int -1"},
      {"mod", {I(5), I(kMax)}, "int 5"},
      {"mod", {I(-5), I(kMin)}, "int -5"},
      {"rem", {I(kMin), I(-1)}, "int 0"},
      {"mod", {I(kMin), I(-1)}, "int 0"},
      {"quot", {I(kMin), I(-1)}, "Type error: ratio overflow"},
      {"quot", {I(1), I(0)}, "Value error: division by zero"},
      {"rem", {I(1), I(0)}, "Value error: division by zero"},
      {"mod", {I(1), I(0)}, "Value error: division by zero"},
      {"quot", {F(1.0), I(2)}, "Type error: quot requires integers"},
      {"rem", {I(1), R(1, 2)}, "Type error: rem requires integers"},
      {"mod", {S("a"), I(2)}, "Type error: mod requires integers"},
      {"quot", {I(1)}, "Wrong number of arguments: expected 2, got 1"},
      {"gcd", {I(-12), I(18)}, "int 6"},
      {"gcd", {I(0), I(0)}, "int 0"},
      {"gcd", {I(kMin), I(6)}, "int 2"},
      {"gcd", {I(kMin), I(0)}, "Type error: ratio overflow"},
      {"gcd", {I(1), F(1.0)}, "Type error: gcd requires integers"},
      {"lcm", {I(-4), I(6)}, "int 12"},
      {"lcm", {I(0), I(5)}, "int 0"},
      {"lcm", {I(4611686018427387904), I(3)}, "Type error: ratio overflow"},
      {"lcm", {I(4611686018427387904), I(2)}, "int 4611686018427387904"},
      {"lcm", {I(1)}, "Wrong number of arguments: expected 2, got 1"},
  });
}

// numerator and denominator treat an integer n as n/1. even? and odd? check only the first
// argument: a missing one is a type error, not an arity error, and extra ones are ignored. signum
// returns an int for ints and ratios and a float for floats, keeping -0 and NaN as they are.
TEST(NativesNumbers, PartsParitySignum) {
  VM vm(natives::standard_native_table());
  run_cases(vm, {
      {"numerator", {I(5)}, "int 5"},
      {"denominator", {I(5)}, "int 1"},
      {"numerator", {R(-3, 4)}, "int -3"},
      {"denominator", {R(3, 4)}, "int 4"},
      {"numerator", {F(1.5)}, "Type error: numerator requires a ratio or integer"},
      {"denominator", {}, "Wrong number of arguments: expected 1, got 0"},
      {"even?", {I(0)}, "bool true"},
      {"odd?", {I(-3)}, "bool true"},
      {"even?", {I(-3)}, "bool false"},
      {"even?", {}, "Type error: even? requires an integer"},
      {"even?", {F(2.0)}, "Type error: even? requires an integer"},
      {"even?", {I(2), S("x")}, "bool true"},
      {"odd?", {N()}, "Type error: odd? requires an integer"},
      {"signum", {I(-5)}, "int -1"},
      {"signum", {I(0)}, "int 0"},
      {"signum", {R(2, 3)}, "int 1"},
      {"signum", {F(2.5)}, "float 1"},
      {"signum", {F(-0.5)}, "float -1"},
      {"signum", {F(0.0)}, "float 0"},
      {"signum", {F(-0.0)}, "float -0"},
      {"signum", {F(kNaN)}, "float NaN"},
      {"signum", {S("a")}, "Type error: signum requires a number"},
      {"signum", {I(1), I(2)}, "Wrong number of arguments: expected 1, got 2"},
  });
}

// Shift counts behave as if reduced to 0..63: a left shift by 64 leaves 1, and by -1 acts as 63
// and gives the sign bit alone. Bits pushed past the top are lost, so 3 shifted left by 62 keeps
// both set bits at positions 62 and 63, which is -2^62. Right shift copies the sign, so -1 shifted
// by 63 stays -1.
TEST(NativesNumbers, Bits) {
  VM vm(natives::standard_native_table());
  run_cases(vm, {
      {"bit-and", {I(12), I(10)}, "int 8"},
      {"bit-or", {I(12), I(10)}, "int 14"},
      {"bit-xor", {I(12), I(10)}, "int 6"},
      {"bit-not", {I(0)}, "int -1"},
      {"bit-shift-left", {I(1), I(64)}, "int 1"},
      {"bit-shift-left", {I(1), I(-1)}, "int -9223372036854775808"},
      {"bit-shift-left", {I(3), I(62)}, "int -4611686018427387904"},
      {"bit-shift-right", {I(-8), I(1)}, "int -4"},
      {"bit-shift-right", {I(-1), I(63)}, "int -1"},
      {"bit-and", {I(1), F(1.0)}, "Type error: bit-and requires integers"},
      {"bit-shift-right", {S("a"), I(1)}, "Type error: bit-shift-right requires integers"},
      {"bit-not", {F(1.0)}, "Type error: bit-not requires an integer"},
      {"bit-not", {I(1), I(2)}, "Wrong number of arguments: expected 1, got 2"},
      {"bit-or", {I(1)}, "Wrong number of arguments: expected 2, got 1"},
  });
}

TEST(NativesNumbers, ArityErrorsCarryTheTrueCount) {
  VM vm(natives::standard_native_table());
  // 256 arguments, more than a byte can count, check that the arity message reports the full
  // count; the same arguments summed by + give 256.
  std::vector<VMValue> args(256, VMValue::integer(1));
  EXPECT_EQ(describe(vm, call_values(vm, "quot", args)), "Wrong number of arguments: expected 2, got 256");
  // Variadic natives take any count.
  EXPECT_EQ(describe(vm, call_values(vm, "+", args)), "int 256");
}

}  // namespace
}  // namespace varneth::vm::testing
