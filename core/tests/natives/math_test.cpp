// Math functions, constants, number parsing and the clock.
#include <cmath>
#include <limits>

#include "tests/natives/test_util.h"

namespace varneth::vm::testing {
namespace {

// Every result is a float even for integer input, as floor of int 5 gives float 5. Out-of-domain
// input gives NaN or an infinity rather than an error, and signed zero passes through sqrt and
// asinh. round sends halves away from zero, 2.5 to 3 and -2.5 to -3. 0.49999999999999994, the
// largest double below 0.5, still rounds to 0. One-argument natives report "requires a number",
// two-argument ones "requires numbers".
TEST(NativesMath, FunctionsReturnFloats) {
  VM vm(natives::standard_native_table());
  run_cases(vm, {
      {"floor", {I(5)}, "float 5"},
      {"floor", {F(-2.5)}, "float -3"},
      {"ceil", {R(1, 3)}, "float 1"},
      {"round", {F(2.5)}, "float 3"},
      {"round", {F(-2.5)}, "float -3"},
      {"round", {F(0.49999999999999994)}, "float 0"},
      {"sqrt", {I(4)}, "float 2"},
      {"sqrt", {I(-1)}, "float NaN"},
      {"sqrt", {F(-0.0)}, "float -0"},
      {"log", {I(0)}, "float -inf"},
      {"log2", {I(1024)}, "float 10"},
      {"log10", {I(1000)}, "float 3"},
      {"exp", {I(0)}, "float 1"},
      {"asin", {I(2)}, "float NaN"},
      {"acosh", {F(0.5)}, "float NaN"},
      {"acosh", {I(1)}, "float 0"},
      {"atanh", {I(0)}, "float 0"},
      {"asinh", {F(-0.0)}, "float -0"},
      {"pow", {I(2), I(10)}, "float 1024"},
      {"pow", {I(0), I(-1)}, "float inf"},
      {"hypot", {I(3), I(4)}, "float 5"},
      {"sin", {S("a")}, "Type error: sin requires a number"},
      {"atanh", {N()}, "Type error: atanh requires a number"},
      {"pow", {I(2), S("a")}, "Type error: pow requires numbers"},
      {"hypot", {S("a"), S("b")}, "Type error: hypot requires numbers"},
      {"atan2", {K("y"), I(1)}, "Type error: atan2 requires numbers"},
      {"sqrt", {}, "Wrong number of arguments: expected 1, got 0"},
      {"cos", {I(1), I(2)}, "Wrong number of arguments: expected 1, got 2"},
      {"pow", {I(2)}, "Wrong number of arguments: expected 2, got 1"},
  });
}

// These checks test values, not just kinds. asinh is odd, so asinh(-1) must be exactly the
// negation of asinh(1). atan2(1, 0) must equal pi/2 to the bit, with pi taken as acos(-1).
TEST(NativesMath, InverseHyperbolicAndAtan2Values) {
  VM vm(natives::standard_native_table());
  // The helper unwraps the result and reads it as a float; every call in this test is expected to
  // succeed.
  auto f = [&](const char* name, std::vector<Arg> args) { return call(vm, name, args).value().float_val(); };
  EXPECT_EQ(f("asinh", {I(-1)}), -f("asinh", {I(1)}));
  EXPECT_NEAR(f("asinh", {I(1)}), 0.881373587019543, 1e-15);
  EXPECT_NEAR(f("acosh", {I(2)}), 1.3169578969248166, 1e-15);
  EXPECT_NEAR(f("atanh", {F(0.5)}), 0.5493061443340549, 1e-15);
  EXPECT_EQ(f("atan2", {I(1), I(0)}), std::acos(-1.0) / 2);
}

// Constants are natives that disregard whatever arguments they get, so pi with three integers and
// NaN with a string still return their values.
TEST(NativesMath, ConstantsIgnoreArguments) {
  VM vm(natives::standard_native_table());
  run_cases(vm, {
      {"pi", {I(1), I(2), I(3)}, "float 3.141592653589793"},
      {"e", {}, "float 2.718281828459045"},
      {"Infinity", {}, "float inf"},
      {"-Infinity", {}, "float -inf"},
      {"NaN", {S("x")}, "float NaN"},
  });
  // The text check above cannot tell one NaN from another, so the exact bit pattern of the
  // returned NaN is compared as well.
  VMValue nan = call(vm, "NaN", {}).value();
  EXPECT_EQ(std::bit_cast<uint64_t>(nan.float_val()), 0x7FF8000000000000ULL);
}

// The whole string must be an optional single sign followed by digits of the radix. Leading space,
// underscores, a 0x prefix, an empty string, a bare sign or a doubled sign give nil. So does any
// value one past either int64 limit. The radix defaults to 10 and must lie in 2..36, so 1 and 37
// give nil. Letters match in either case, so ff and FF both give 255 in base 16. A non-string
// first argument is reported before the radix is examined.
TEST(NativesMath, ParseInt) {
  VM vm(natives::standard_native_table());
  run_cases(vm, {
      {"parse-int", {S("42")}, "int 42"},
      {"parse-int", {S("+42")}, "int 42"},
      {"parse-int", {S("-9223372036854775808")}, "int -9223372036854775808"},
      {"parse-int", {S("9223372036854775807")}, "int 9223372036854775807"},
      {"parse-int", {S("9223372036854775808")}, "nil"},
      {"parse-int", {S("-9223372036854775809")}, "nil"},
      {"parse-int", {S(" 42")}, "nil"},
      {"parse-int", {S("4_2")}, "nil"},
      {"parse-int", {S("0x1f")}, "nil"},
      {"parse-int", {S("")}, "nil"},
      {"parse-int", {S("+")}, "nil"},
      {"parse-int", {S("-")}, "nil"},
      {"parse-int", {S("+-1")}, "nil"},
      {"parse-int", {S("ff"), I(16)}, "int 255"},
      {"parse-int", {S("FF"), I(16)}, "int 255"},
      {"parse-int", {S("z"), I(36)}, "int 35"},
      {"parse-int", {S("-101"), I(2)}, "int -5"},
      {"parse-int", {S("12"), I(2)}, "nil"},
      {"parse-int", {S("10"), I(1)}, "nil"},
      {"parse-int", {S("10"), I(37)}, "nil"},
      {"parse-int", {I(42)}, "Type error: expected a string"},
      {"parse-int", {I(42), S("x")}, "Type error: expected a string"},
      {"parse-int", {S("42"), S("10")}, "Type error: radix must be integer"},
      {"parse-int", {}, "Wrong number of arguments: expected 1, got 0"},
      {"parse-int", {S("1"), I(10), I(3)}, "Wrong number of arguments: expected 1, got 3"},
  });
}

// Accepts decimal text with digits on either side of the point, an exponent with optional sign,
// and the names inf, Infinity and NaN. Overflow becomes an infinity and underflow becomes 0, not
// nil. The whole string must match, so surrounding spaces, a comma, a lone point, an exponent
// without digits or mantissa, hex floats, a partial name and a doubled sign give nil.
TEST(NativesMath, ParseDouble) {
  VM vm(natives::standard_native_table());
  run_cases(vm, {
      {"parse-double", {S("1.5")}, "float 1.5"},
      {"parse-double", {S(".5")}, "float 0.5"},
      {"parse-double", {S("5.")}, "float 5"},
      {"parse-double", {S("-2.5e-3")}, "float -0.0025"},
      {"parse-double", {S("1e3")}, "float 1000"},
      {"parse-double", {S("1E+3")}, "float 1000"},
      {"parse-double", {S("0.1")}, "float 0.1"},
      {"parse-double", {S("-Infinity")}, "float -inf"},
      {"parse-double", {S("inf")}, "float inf"},
      {"parse-double", {S("NaN")}, "float NaN"},
      {"parse-double", {S("1e400")}, "float inf"},
      {"parse-double", {S("-1e400")}, "float -inf"},
      {"parse-double", {S("1e-400")}, "float 0"},
      {"parse-double", {S("1,5")}, "nil"},
      {"parse-double", {S(" 1.5")}, "nil"},
      {"parse-double", {S("1.5 ")}, "nil"},
      {"parse-double", {S("")}, "nil"},
      {"parse-double", {S(".")}, "nil"},
      {"parse-double", {S("1e")}, "nil"},
      {"parse-double", {S("e5")}, "nil"},
      {"parse-double", {S("0x1p3")}, "nil"},
      {"parse-double", {S("infinit")}, "nil"},
      {"parse-double", {S("++1")}, "nil"},
      {"parse-double", {F(1.5)}, "Type error: expected a string"},
      {"parse-double", {}, "Wrong number of arguments: expected 1, got 0"},
  });
}

// nano-time ignores its arguments like the constants do. The checks require an absolute wall-clock
// count in nanoseconds rather than a small counter, and no decrease between two calls.
TEST(NativesMath, NanoTimeIsWallClockNanoseconds) {
  VM vm(natives::standard_native_table());
  int64_t a = call(vm, "nano-time", {}).value().int_val();
  int64_t b = call(vm, "nano-time", {I(1)}).value().int_val();
  EXPECT_GT(a, int64_t{1600000000} * 1000000000);  // after 2020
  EXPECT_LE(a, b);
}

}  // namespace
}  // namespace varneth::vm::testing
