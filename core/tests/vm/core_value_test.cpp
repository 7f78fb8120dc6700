/*
 * Checks the VM's core pieces against exact expected results: the 16-byte VMValue with its kinds,
 * truthiness, numeric readers, key equality, keyed hashing and debug text; how variant tags are
 * packed; how instruction words are encoded and decoded; and the display text, type name and
 * catchability of VMError. The last test follows how Result and Status pass an error on when they
 * are copied, assigned and moved. Each test builds values through the static factories and
 * compares them with literal values, so any change to a representation or a text fails here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include "vm/error.h"
#include "vm/heap.h"
#include "vm/opcode.h"
#include "vm/value.h"

using namespace varneth::vm;

// Only nil and false are falsy. Zero numbers, the zero ratio, heap references and native functions
// all count as true. as_float widens integers and ratios (1/4 gives 0.25) and returns an empty
// result for other kinds, such as keywords.
TEST(VmCoreValue, KindsTruthinessAndReaders) {
  static_assert(sizeof(VMValue) == 16);
  EXPECT_EQ(VMValue().kind(), ValueKind::Nil);
  EXPECT_EQ(VMValue::ratio(-1, 2).kind(), ValueKind::Ratio);
  EXPECT_EQ(VMValue::heap_ref(HeapKey{3, 1}).heap_key(), (HeapKey{3, 1}));
  EXPECT_EQ(*VMValue::ratio(1, 4).as_float(), 0.25);
  EXPECT_EQ(*VMValue::integer(3).as_float(), 3.0);
  EXPECT_FALSE(VMValue::keyword(1).as_float());

  EXPECT_TRUE(VMValue::nil().is_falsy());
  EXPECT_TRUE(VMValue::boolean(false).is_falsy());
  for (VMValue v : {VMValue::integer(0), VMValue::from_float(0.0), VMValue::boolean(true), VMValue::ratio(0, 1),
                    VMValue::heap_ref(HeapKey{1, 1}), VMValue::native_fn(0)})
    EXPECT_TRUE(v.is_truthy()) << v.debug_text();
}

TEST(VmCoreValue, KeyEqualityAndHashing) {
  PersistentSet s;
  // NaN never equals itself, so it goes in but a later lookup misses it. It still takes an entry,
  // so the six inserts leave five: 1, 1.0, 1/1, one zero and the NaN.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Int 1, Float 1.0 and Ratio 1/1 are three keys; 0.0 and -0.0 are one.
  for (VMValue v : {VMValue::integer(1), VMValue::from_float(1.0), VMValue::ratio(1, 1), VMValue::from_float(0.0),
                    VMValue::from_float(-0.0), VMValue::from_float(nan)})
    s = s.insert(v);
  EXPECT_EQ(s.size(), 5u);
  EXPECT_TRUE(s.contains(VMValue::from_float(-0.0)));
  EXPECT_FALSE(s.contains(VMValue::from_float(nan)));

  // Equal values hash alike under any keys; the hash covers the kind.
  varneth::platform::HashKeys keys{7, 9};
  EXPECT_EQ(VMValue::from_float(0.0).key_hash(keys), VMValue::from_float(-0.0).key_hash(keys));
  EXPECT_NE(VMValue::integer(1).key_hash(keys), VMValue::symbol(1).key_hash(keys));
  // Heap references compare the whole HeapKey, so keys that differ only in their second field are
  // unequal.
  EXPECT_NE(VMValue::heap_ref(HeapKey{1, 1}), VMValue::heap_ref(HeapKey{1, 3}));
}

// Key hashes of one-word values: never shared by two values of one kind under one key pair (so keys
// chosen by an adversary cannot pile up in one trie place), spread over the trie's first level by
// consecutive integers, and different under other keys (the order of maps differs between runs).
TEST(VmCoreValue, KeyHashesAreKeyedAndOneToOneWithinAKind) {
  // Key pair b differs from a only by one in k0. Every one of the 40000 integers, -20000 to 19999,
  // must get a distinct hash under a and a different hash under b.
  const varneth::platform::HashKeys a{0x0123456789abcdefULL, 0xfedcba9876543210ULL}, b{a.k0 + 1, a.k1};
  std::unordered_set<uint64_t> seen;
  size_t places[32] = {}, moved = 0;
  for (int64_t i = -20000; i < 20000; ++i) {
    const uint64_t h = VMValue::integer(i).key_hash(a);
    ASSERT_TRUE(seen.insert(h).second) << i;
    ++places[h & 31];
    moved += h != VMValue::integer(i).key_hash(b);
  }
  // The low five bits pick one of 32 first-level places. Each place must get more than 90% of an
  // even share: 40000 / 32 = 1250, and 1250 * 9 / 10 = 1125 in integer arithmetic.
  for (size_t n : places) EXPECT_GT(n, 40000u / 32 * 9 / 10);
  EXPECT_EQ(moved, 40000u);
  // Integers whose bits lie only in the top bit, only in bit 32 or only in the low word must not
  // share a hash with 0. Floats built from those bit patterns plus one must not share a hash with
  // 1.0.
  for (uint64_t bits : {uint64_t{1} << 63, uint64_t{1} << 32, uint64_t{0xFFFFFFFF}}) {
    EXPECT_NE(VMValue::integer(static_cast<int64_t>(bits)).key_hash(a), VMValue::integer(0).key_hash(a));
    EXPECT_NE(VMValue::from_float(std::bit_cast<double>(bits + 1)).key_hash(a), VMValue::from_float(1.0).key_hash(a));
  }
  seen.clear();
  // Keywords and symbols with the same id share one set, so the hash must separate kinds as well
  // as ids.
  for (InternId id = 0; id < 5000; ++id) {
    ASSERT_TRUE(seen.insert(VMValue::keyword(id).key_hash(a)).second) << id;
    ASSERT_TRUE(seen.insert(VMValue::symbol(id).key_hash(a)).second) << id;
  }
  // A ratio's hash is stable from call to call and changes when only the denominator changes.
  EXPECT_EQ(VMValue::ratio(-3, 7).key_hash(a), VMValue::ratio(-3, 7).key_hash(a));
  EXPECT_NE(VMValue::ratio(-3, 7).key_hash(a), VMValue::ratio(-3, 5).key_hash(a));
}

TEST(VmCoreValue, DebugText) {
  struct Case {
    VMValue v;
    const char* text;
  };
  // Floats print without an exponent: 1e20 gives 21 digits and 1.5e-7 gives 0.00000015. Whole
  // floats drop their fraction, and 0.1 + 0.2 shows all the digits needed to tell it from 0.3.
  const Case cases[] = {
      {VMValue::nil(), "nil"},
      {VMValue::boolean(true), "true"},
      {VMValue::integer(-42), "-42"},
      {VMValue::from_float(1.0), "1"},
      {VMValue::from_float(-0.0), "-0"},
      {VMValue::from_float(0.5), "0.5"},
      {VMValue::from_float(1e20), "100000000000000000000"},
      {VMValue::from_float(1.5e-7), "0.00000015"},
      {VMValue::from_float(-123.25), "-123.25"},
      {VMValue::from_float(0.1 + 0.2), "0.30000000000000004"},
      {VMValue::from_float(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {VMValue::from_float(-std::numeric_limits<double>::infinity()), "-inf"},
      {VMValue::ratio(-3, 4), "-3/4"},
      {VMValue::symbol(5), "sym(InternId(5))"},
      {VMValue::keyword(6), ":InternId(6)"},
      {VMValue::heap_ref(HeapKey{3, 1}), "heap(HeapKey(3v1))"},
      {VMValue::native_fn(12), "native(12)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.debug_text(), c.text);
}

TEST(VmCoreValue, VariantTags) {
  VariantInstance v = VariantInstance::make(3, 2, {});
  // The type id sits above the variant index in the low byte: 3 * 256 + 2 = 770.
  EXPECT_EQ(v.tag, 770u);
  EXPECT_EQ(v.type_id(), 3);
  EXPECT_EQ(v.variant_index(), 2);
}

TEST(VmCoreValue, InstructionWords) {
  // The 16-bit argument sits 8 bits up, so shifting right by 8 and masking 16 bits recovers it:
  // 300 is 0x012C.
  EXPECT_EQ(arg_u16(encode_u16(OpCode::Jump, 300)), 300);
  EXPECT_EQ((encode_u16(OpCode::Jump, 300) >> 8) & 0xFFFF, 0x012Cu);
  EXPECT_EQ(arg_i16(encode_i16(OpCode::Jump, -9)), -9);
  // A negative argument is stored in two's complement: -9 becomes 0xFFF7, and arg_i16 turns it
  // back into -9.
  EXPECT_EQ((encode_i16(OpCode::Jump, -9) >> 8) & 0xFFFF, 0xFFF7u);
  auto d = decode(encode(OpCode::PerformOp, 1, 2, 3));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->op, OpCode::PerformOp);
  EXPECT_EQ(d->a + d->b + d->c, 6);
  // 45 decodes and 46 does not, and the names for 0, 44 and 45 pin the table's ends. Adding an
  // opcode moves these expectations.
  EXPECT_FALSE(decode(46));
  EXPECT_TRUE(decode(45));
  EXPECT_STREQ(opcode_name(44), "NoMatch");
  EXPECT_STREQ(opcode_name(45), "IsBuiltin");
  EXPECT_STREQ(opcode_name(0), "Const");
}

TEST(VmCoreValue, ErrorDisplayTexts) {
  struct Case {
    VMError e;
    const char* text;
    const char* type;
    bool catchable;
  };
  // Stack underflow, invalid opcode, invalid continuation and unhandled effects or operations are
  // the ones marked not catchable. An unnamed effect shows as "effect #id". A named operation
  // prints "effect/op" followed by a space, while an unnamed one adds "on effect #id".
  const Case cases[] = {
      {VMError::type_error("expected numbers"), "Type error: expected numbers", "type-error", true},
      {VMError::value_error("bad"), "Value error: bad", "value-error", true},
      {VMError::stack_underflow(), "Stack underflow", "stack-underflow", false},
      {VMError::invalid_opcode(43), "Invalid opcode: 43", "invalid-opcode", false},
      {VMError::undefined_global("foo"), "Undefined variable: foo", "undefined-variable", true},
      {VMError::not_callable(), "Value is not callable", "not-callable", true},
      {VMError::arity_mismatch(1, 300), "Wrong number of arguments: expected 1, got 300", "arity-error", true},
      {VMError::index_out_of_bounds(-1, 3), "Index -1 out of bounds for length 3", "index-out-of-bounds", true},
      {VMError::invalid_continuation(), "Invalid continuation", "invalid-continuation", false},
      {VMError::effect_not_handled(3, std::nullopt), "Unhandled effect: effect #3", "effect-not-handled", false},
      {VMError::effect_not_handled(kExnEffectId, "exn"), "Unhandled effect: exn", "effect-not-handled", false},
      {VMError::operation_not_handled(kConsoleEffectId, "console", "print"), "Unhandled operation 'console/print' ",
       "operation-not-handled", false},
      {VMError::operation_not_handled(4294901761ULL, std::nullopt, "raise"),
       "Unhandled operation 'raise' on effect #4294901761", "operation-not-handled", false},
      {VMError::division_by_zero(), "Division by zero", "division-by-zero", true},
      {VMError::assertion_failed("x"), "Assertion failed: x", "assertion-failed", true},
      {VMError::no_matching_clause(), "No matching clause", "no-matching-clause", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.display(), c.text);
    EXPECT_STREQ(c.e.error_type(), c.type) << c.text;
    EXPECT_EQ(c.e.is_catchable(), c.catchable) << c.text;
  }
  // A rich error with no extra detail displays exactly as its base error.
  RichVMError rich{VMError::division_by_zero(), std::nullopt, {}};
  EXPECT_EQ(rich.display(), "Division by zero");
}

// An error is owned by one Result or Status at a time: copies are deep, assignments free what they
// replace (the sanitizer build checks for leaks and double frees).
TEST(VmCoreValue, ResultsAndStatusesHandTheirErrorsOn) {
  // The two assignments cross states, an error over a value and a value over an error, so both
  // ways of replacing what a Result holds run here.
  const Result<VMValue> err = varneth::fail(VMError::type_error("t"));
  Result<VMValue> copy = err;
  Result<VMValue> val = VMValue::integer(1);
  val = copy;                  // an error over a value
  copy = VMValue::integer(2);  // a value over an error
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(*copy, VMValue::integer(2));
  ASSERT_FALSE(val.ok());
  EXPECT_EQ(val.error(), err.error());
  // Moving the error out of val hands it to the Status with its text intact.
  Status status = std::move(val).error();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().display(), "Type error: t");
  EXPECT_TRUE(Status().ok());
  // A Result with a std::string value: assigning a string replaces the error it held.
  Result<std::string> text = varneth::fail(VMError::value_error("v"));
  text = std::string("x");
  EXPECT_EQ(*text, "x");
}
