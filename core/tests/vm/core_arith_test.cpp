/*
 * Checks the VM's numeric core: binary arithmetic over Int, Ratio, Float and nil, negation, ratio
 * normalisation from 128-bit parts, ordered comparison, and equality across kinds. It also checks
 * that the fast cases in fast_case.h agree with the machine's general word functions. Results go
 * through check, which compares raw meta and payload bits, so the kind of a result matters as much
 * as its number. Errors are matched by their displayed text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vm/fast_case.h"
#include "vm/opcode.h"
#include "vm/vm.h"

using namespace varneth::vm;

namespace {

VMValue I(int64_t i) { return VMValue::integer(i); }
VMValue F(double d) { return VMValue::from_float(d); }
VMValue R(int64_t n, int64_t d) { return VMValue::ratio(n, d); }
const VMValue kNil = VMValue::nil();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Expected outcome: a value (compared bit for bit so Int 1 and Float 1.0 differ) or an error text.
struct Expect {
  std::optional<VMValue> value;
  std::string error;
  // Both constructors are implicit, so a table entry can give either a value such as I(5) or an
  // error string; an empty value means an error is expected.
  Expect(VMValue v) : value(v) {}
  Expect(const char* e) : error(e) {}
};

std::string show(const varneth::vm::Result<VMValue>& r) {
  if (!r.ok()) return "error " + r.error().display();
  return r.value().debug_text() + " kind " + std::to_string(static_cast<int>(r.value().kind()));
}

void check(const varneth::vm::Result<VMValue>& got, const Expect& want, const std::string& label) {
  if (want.value) {
    ASSERT_TRUE(got.ok()) << label << ": " << show(got);
    const VMValue& v = got.value();
    // Any NaN result is accepted when NaN is expected, without looking at its bits.
    if (want.value->is_float() && std::isnan(want.value->float_val())) {
      EXPECT_TRUE(v.is_float() && std::isnan(v.float_val())) << label << ": " << show(got);
    } else {
      // Comparing bits also separates 0.0 from -0.0, which compare equal as doubles.
      EXPECT_EQ(v.raw_meta(), want.value->raw_meta()) << label << ": " << show(got);
      EXPECT_EQ(v.raw_payload(), want.value->raw_payload()) << label << ": " << show(got);
    }
  } else {
    ASSERT_FALSE(got.ok()) << label << ": " << show(got);
    EXPECT_EQ(got.error().display(), want.error) << label;
  }
}

struct BinCase {
  char op;
  VMValue a, b;
  Expect want;
};

}  // namespace

// Int overflow is reported with the ratio overflow text, not wrapped. For R(kMax, 2) + R(kMax, 3),
// the sum 5·kMax/6 is already in lowest terms, and its numerator exceeds int64. Float division by
// a float zero follows IEEE (inf, -inf, NaN), but a Ratio divided by ±0.0 is a division-by-zero
// error. A remainder takes the dividend's sign (-7 % 3 = -1), and a Ratio remainder is rejected.
TEST(VmCoreArith, BinaryOperationTable) {
  VM vm;
  const char* kOverflow = "Type error: ratio overflow";
  const char* kNumbers = "Type error: expected numbers";
  const char* kDivZero = "Division by zero";
  const BinCase cases[] = {
      // Int fast paths and overflow (never a silent wrap)
      {'+', I(2), I(3), I(5)},
      {'+', I(kMax), I(1), kOverflow},
      {'-', I(kMin), I(1), kOverflow},
      {'*', I(kMax), I(2), kOverflow},
      {'*', I(kMin), I(-1), kOverflow},
      {'-', I(-3), I(4), I(-7)},
      // Ratios normalise; an integral result is an Int
      {'+', R(1, 2), R(1, 2), I(1)},
      {'-', R(1, 3), R(1, 3), I(0)},
      {'*', R(1, 2), R(2, 3), R(1, 3)},
      {'*', I(2), R(1, 2), I(1)},
      {'*', R(3, 4), R(2, 5), R(3, 10)},
      {'+', R(2, 1), I(0), I(2)},
      {'+', R(kMax, 2), R(kMax, 3), kOverflow},
      // Floats and mixtures
      {'+', R(1, 2), F(0.25), F(0.75)},
      {'+', I(1), F(0.5), F(1.5)},
      {'-', F(0.5), I(1), F(-0.5)},
      {'+', kNil, I(1), kNumbers},
      {'+', I(1), kNil, kNumbers},
      {'*', F(1.0), kNil, kNumbers},
      // Division
      {'/', I(7), I(2), R(7, 2)},
      {'/', I(6), I(3), I(2)},
      {'/', I(1), I(-2), R(-1, 2)},
      {'/', I(0), I(5), I(0)},
      {'/', I(6), I(4), R(3, 2)},
      {'/', I(5), I(0), kDivZero},
      {'/', R(1, 2), I(0), kDivZero},
      {'/', I(kMin), I(-1), kOverflow},
      {'/', F(1.0), F(0.0), F(kInf)},
      {'/', I(-1), F(0.0), F(-kInf)},
      {'/', F(0.0), I(0), F(kNaN)},
      {'/', R(1, 2), F(0.0), kDivZero},
      {'/', R(1, 2), F(-0.0), kDivZero},
      {'/', R(1, 2), F(0.25), F(2.0)},
      {'/', R(1, 2), R(1, 4), I(2)},
      {'/', kNil, I(1), kNumbers},
      // Remainder
      {'%', I(-7), I(3), I(-1)},
      {'%', I(7), I(-3), I(1)},
      {'%', I(7), I(0), kDivZero},
      {'%', I(kMin), I(-1), I(0)},
      {'%', F(7.5), I(2), F(1.5)},
      {'%', F(1.0), F(0.0), F(kNaN)},
      {'%', R(1, 2), I(1), kNumbers},
  };
  // Any op character other than +, -, * or / falls through to binary_rem.
  for (const BinCase& c : cases) {
    varneth::vm::Result<VMValue> got = c.op == '+'   ? vm.binary_add(c.a, c.b)
                                       : c.op == '-' ? vm.binary_sub(c.a, c.b)
                                       : c.op == '*' ? vm.binary_mul(c.a, c.b)
                                       : c.op == '/' ? vm.binary_div(c.a, c.b)
                                                     : vm.binary_rem(c.a, c.b);
    check(got, c.want, c.a.debug_text() + " " + c.op + " " + c.b.debug_text());
  }
}

// Negating kMin, or a ratio with numerator kMin, overflows because -kMin does not fit in int64.
// -0.0 is checked through signbit because it equals 0.0.
TEST(VmCoreArith, Negation) {
  VM vm;
  check(vm.unary_neg(I(5)), I(-5), "-5");
  check(vm.unary_neg(I(kMin)), "Type error: ratio overflow", "-INT64_MIN");
  check(vm.unary_neg(R(1, 2)), R(-1, 2), "-1/2");
  check(vm.unary_neg(R(kMin, 3)), "Type error: ratio overflow", "-(MIN/3)");
  check(vm.unary_neg(kNil), "Type error: expected number", "-nil");
  auto z = vm.unary_neg(F(0.0));
  ASSERT_TRUE(z.ok());
  EXPECT_TRUE(std::signbit(z.value().float_val()));
}

// The sign moves to the numerator and both parts are divided by their gcd, so 4/-6 becomes -2/3. A
// denominator of 1 yields an Int, and a numerator past int64 fails. gcd_i128 is non-negative even
// for a negative input.
TEST(VmCoreArith, RatioFromI128Normalises) {
  check(VM::ratio_from_i128(4, -6), R(-2, 3), "4/-6");
  check(VM::ratio_from_i128(0, -5), I(0), "0/-5");
  check(VM::ratio_from_i128(1, 0), "Division by zero", "1/0");
  check(VM::ratio_from_i128(static_cast<__int128>(kMax) + 1, 1), "Type error: ratio overflow", "2^63");
  check(VM::ratio_from_i128(kMin, 1), I(kMin), "MIN");
  EXPECT_EQ(gcd_i128(-12, 18), 6);
  EXPECT_EQ(gcd_i128(0, 7), 7);
}

// NaN against an Int or Float compares false, but NaN against a Ratio is an error.
TEST(VmCoreArith, Comparisons) {
  VM vm;
  struct Case {
    const char* op;
    VMValue a, b;
    std::optional<bool> want;  // nothing: an error
    std::string error;
  };
  const Case cases[] = {
      {"<", I(1), I(2), true, ""},
      {"<", R(1, 2), F(0.75), true, ""},
      {">=", R(1, 3), R(1, 3), true, ""},
      {">", R(2, 3), R(3, 5), true, ""},
      {"<=", I(1), R(3, 2), true, ""},
      {"<", F(kNaN), F(1.0), false, ""},
      {"<=", F(kNaN), F(kNaN), false, ""},
      {">=", F(kNaN), I(1), false, ""},
      {"<", F(kNaN), R(1, 2), std::nullopt, "Type error: invalid float"},
      {"<", VMValue::keyword(1), I(1), std::nullopt, "Type error: expected numbers"},
      {">", I(kMax), F(1e18), true, ""},
  };
  for (const Case& c : cases) {
    std::string op = c.op;
    auto got = op == "<"    ? vm.compare_lt(c.a, c.b)
               : op == "<=" ? vm.compare_le(c.a, c.b)
               : op == ">"  ? vm.compare_gt(c.a, c.b)
                            : vm.compare_ge(c.a, c.b);
    std::string label = c.a.debug_text() + " " + op + " " + c.b.debug_text();
    if (c.want) {
      ASSERT_TRUE(got.ok()) << label << ": " << got.error().display();
      EXPECT_EQ(got.value(), *c.want) << label;
    } else {
      ASSERT_FALSE(got.ok()) << label;
      EXPECT_EQ(got.error().display(), c.error) << label;
    }
  }
}

// Each pair is tested both ways round, so equality must be symmetric. Numbers of different kinds
// are equal by value, while NaN is unequal to itself and neither 1 nor nil equals a boolean.
TEST(VmCoreArith, NumericEqualityAcrossKinds) {
  VM vm;
  struct Case {
    VMValue a, b;
    bool want;
  };
  const Case cases[] = {
      {I(1), F(1.0), true},        {R(1, 2), F(0.5), true},  {F(0.0), F(-0.0), true},
      {F(kNaN), F(kNaN), false},   {I(2), R(2, 1), true},    {I(3), R(5, 2), false},
      {R(1, 2), R(1, 2), true},    {I(1), VMValue::boolean(true), false},
      {kNil, VMValue::boolean(false), false},               {VMValue::keyword(3), VMValue::keyword(3), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vm.values_equal(c.a, c.b), c.want) << c.a.debug_text() << " = " << c.b.debug_text();
    EXPECT_EQ(vm.values_equal(c.b, c.a), c.want) << c.b.debug_text() << " = " << c.a.debug_text();
  }
}

// Every fast case of a word, where it gives a value, gives the one the machine's function for the
// word gives (compared bit for bit), over pairs of values at the edges of each kind.
TEST(VmCoreArith, FastCasesGiveTheMachinesValue) {
  VM vm;
  const std::vector<VMValue> values = {I(0), I(1), I(-1), I(7), I(-7), I(kMax), I(kMin), F(0.0), F(-0.0), F(2.5),
                                       F(-3.0), F(kNaN), F(kInf), R(1, 2), kNil};
  using Fast = bool (*)(VMValue, VMValue, VMValue&);
  struct Word {
    OpCode op;
    Fast fast;
  };
  const Word words[] = {
      {OpCode::Add, fast::arith<fast::Add>},   {OpCode::Sub, fast::arith<fast::Sub>},
      {OpCode::Mul, fast::arith<fast::Mul>},   {OpCode::Rem, fast::arith<fast::Rem>},
      {OpCode::Div, fast::div},                {OpCode::Lt, fast::compare<fast::Lt>},
      {OpCode::Le, fast::compare<fast::Le>},   {OpCode::Gt, fast::compare<fast::Gt>},
      {OpCode::Ge, fast::compare<fast::Ge>},
  };
  // Any NaN matches any NaN; every other pair must match bit for bit.
  auto same = [](VMValue x, VMValue y) {
    if (x.is_float() && y.is_float() && std::isnan(x.float_val())) return std::isnan(y.float_val());
    return x.raw_meta() == y.raw_meta() && x.raw_payload() == y.raw_payload();
  };
  int fast_cases = 0;
  for (const Word& w : words) {
    for (VMValue a : values) {
      for (VMValue b : values) {
        const std::string label = std::to_string(static_cast<int>(w.op)) + " " + a.debug_text() + " " + b.debug_text();
        const VMValue ab[2] = {a, b};
        // binary_word takes the opcode byte and both operands as a two-element array, the same
        // route the interpreter's slow path uses.
        const auto slow = vm.binary_word(static_cast<uint8_t>(w.op), ab);
        VMValue out = kNil;
        if (w.fast(a, b, out)) {
          ++fast_cases;
          ASSERT_TRUE(slow.ok()) << label;
          EXPECT_TRUE(same(out, slow.value())) << label << ": " << out.debug_text() << " " << show(slow);
        } else {
          EXPECT_TRUE(same(out, kNil)) << label << ": a declined case leaves its output";
        }
        // The forms with an integer constant decline or agree in the same way.
        VMValue k_out = kNil;
        bool k_fast = false;
        // Only Add, Sub, Mul and Rem have constant forms; for every other word k_fast stays false.
        if (b.is_int()) {
          switch (w.op) {
            case OpCode::Add: k_fast = fast::arith_k<fast::Add>(a, b.int_val(), k_out); break;
            case OpCode::Sub: k_fast = fast::arith_k<fast::Sub>(a, b.int_val(), k_out); break;
            case OpCode::Mul: k_fast = fast::arith_k<fast::Mul>(a, b.int_val(), k_out); break;
            case OpCode::Rem: k_fast = fast::arith_k<fast::Rem>(a, b.int_val(), k_out); break;
            default: break;
          }
        }
        // A constant form that declines is not checked; one that accepts must match a successful
        // slow result.
        if (k_fast) {
          EXPECT_TRUE(slow.ok() && same(k_out, slow.value())) << label << " (constant)";
        }
      }
    }
  }
  // 9 words over 15 × 15 values give 2025 pairs; requiring over 100 accepted cases keeps the
  // agreement checks from passing vacuously.
  EXPECT_GT(fast_cases, 100);
  for (VMValue a : values) {
    VMValue out = kNil;
    if (fast::neg(a, out)) {
      const auto slow = vm.unary_neg(a);
      ASSERT_TRUE(slow.ok()) << a.debug_text();
      EXPECT_TRUE(same(out, slow.value())) << "neg " << a.debug_text();
    }
  }
  // The integer cases the words must not leave to the hardware: the least integer's remainder by
  // -1 and products and sums past the range.
  VMValue out;
  // The fast Rem itself gives 0 for kMin % -1. Division by zero and out-of-range results are
  // declined so that the slow path reports the error.
  EXPECT_TRUE(fast::arith<fast::Rem>(I(kMin), I(-1), out) && same(out, I(0)));
  EXPECT_FALSE(fast::arith<fast::Rem>(I(5), I(0), out));
  EXPECT_FALSE(fast::arith<fast::Mul>(I(kMax), I(2), out));
  EXPECT_FALSE(fast::arith_k<fast::Add>(I(kMax), 1, out));
  EXPECT_FALSE(fast::neg(I(kMin), out));
}
