// Sequence natives, called through the table with arguments written as program text.
#include "tests/natives/text_args.h"

namespace varneth::vm::testing {
namespace {

// nth gives nil for a negative index with no default, and the default for an index past the end.
// It counts string positions by character, so index 1 of "añb" is "ñ". The index type is checked
// before the collection type. first and rest reject strings, although nth accepts them. rest of
// nil is an empty list, while rest of a vector stays a vector. count counts characters, so "héllo"
// gives 5, and seq of an empty vector is nil.
TEST(NativesSequences, ReadingItems) {
  VM vm(natives::standard_native_table());
  run_text_cases(vm, {
      {"nth", {"[1 2]", "1"}, "int 2"},
      {"nth", {"[1 2]", "5", ":d"}, ":d"},
      {"nth", {"[1 2]", "-1"}, "nil"},
      {"nth", {"nil", "0", ":d"}, ":d"},
      {"nth", {"\"añb\"", "1"}, "\"ñ\""},
      {"nth", {"\"ab\"", "2", ":d"}, ":d"},
      {"nth", {"7", "0"}, "Type error: nth requires a sequence"},
      {"nth", {"7", "1.0"}, "Type error: index must be integer"},  // the index is checked first
      {"nth", {"[1]"}, "Wrong number of arguments: expected 2, got 1"},
      {"first", {"(1 2)"}, "int 1"},
      {"first", {"[]"}, "nil"},
      {"first", {"nil"}, "nil"},
      {"first", {"{:a 1}"}, "Type error: first requires a sequence"},
      {"first", {"\"ab\""}, "Type error: first requires a sequence"},
      {"last", {"[1 2 3]"}, "int 3"},
      {"last", {"()"}, "nil"},
      {"last", {}, "Wrong number of arguments: expected 1, got 0"},
      {"rest", {"nil"}, "()"},
      {"rest", {"[]"}, "[]"},
      {"rest", {"[1]"}, "[]"},
      {"rest", {"(1 2 3)"}, "(2 3)"},
      {"rest", {"#{1}"}, "Type error: rest requires a sequence"},
      {"count", {"\"héllo\""}, "int 5"},
      {"count", {"nil"}, "int 0"},
      {"count", {"#{1 2}"}, "int 2"},
      {"count", {"{:a 1}"}, "int 1"},
      {"count", {"(1 2 3)"}, "int 3"},
      {"count", {"5"}, "Type error: count requires a collection"},
      {"empty?", {"nil"}, "bool true"},
      {"empty?", {"\"\""}, "bool true"},
      {"empty?", {"[0]"}, "bool false"},
      {"empty?", {":a"}, "Type error: empty? requires a collection"},
      {"seq", {"[]"}, "nil"},
      {"seq", {"nil"}, "nil"},
      {"seq", {"[1]"}, "(1)"},
      {"seq", {"\"ab\""}, "Type error: seq requires a seqable"},
  });
}

// conj adds each item to the front of a list, so (1) with 2 then 3 gives (2 3 1), while on a
// vector it appends. On a map, a vector or list supplies key and value, and any third element is
// ignored; items without a value, such as [:b], 5 or nil, add nothing. cons over a string splits
// it into one-character strings. range with step 0 is empty, and a negative repeat count gives an
// empty list.
TEST(NativesSequences, Building) {
  VM vm(natives::standard_native_table());
  run_text_cases(vm, {
      {"cons", {"0", "[1 2]"}, "(0 1 2)"},
      {"cons", {"0", "nil"}, "(0)"},
      {"cons", {"0", "\"ñb\""}, "(0 \"ñ\" \"b\")"},
      {"cons", {"0", "#{1}"}, "Type error: cons requires a sequence"},
      {"conj", {"(1)", "2", "3"}, "(2 3 1)"},
      {"conj", {"[1]", "2", "3"}, "[1 2 3]"},
      {"conj", {"nil", "1", "2"}, "(1 2)"},
      {"conj", {"{}", "[:a 1]", "[:b]", "5", "nil"}, "{:a 1}"},
      {"conj", {"{}", "(:a 1 :ignored)"}, "{:a 1}"},
      {"conj", {"#{}", "1", "1"}, "#{1}"},
      {"conj", {"[1]"}, "Wrong number of arguments: expected 2, got 1"},
      {"conj", {"\"a\"", "1"}, "Type error: conj requires a collection"},
      {"concat", {"[1]", "nil", "(2)"}, "(1 2)"},
      {"concat", {}, "()"},
      {"concat", {"[1]", "2"}, "Type error: concat requires sequences"},
      {"vec", {"nil"}, "[]"},
      {"vec", {"(1 2)"}, "[1 2]"},
      {"vec", {"#{1}"}, "Type error: vec requires a sequence"},
      {"vector", {"1", "(2)"}, "[1 (2)]"},
      {"vector", {}, "[]"},
      {"list", {"1", "[2]"}, "(1 [2])"},
      {"list", {}, "()"},
      {"reverse", {"[1 2]"}, "(2 1)"},
      {"reverse", {"nil"}, "()"},
      {"reverse", {"\"ab\""}, "Type error: reverse requires a sequence"},
      {"repeat", {"2", "nil"}, "(nil nil)"},
      {"repeat", {"0", ":x"}, "()"},
      {"repeat", {"-2", ":x"}, "()"},
      {"repeat", {"1.0", ":x"}, "Type error: repeat n must be integer"},
      {"repeat", {"1"}, "Wrong number of arguments: expected 2, got 1"},
      {"range", {"0"}, "()"},
      {"range", {"3"}, "(0 1 2)"},
      {"range", {"3", "3"}, "()"},
      {"range", {"5", "0", "-2"}, "(5 3 1)"},
      {"range", {"0", "5", "0"}, "()"},
      {"range", {"1.0"}, "Type error: range requires integer arguments"},
      {"range", {"0", "5", "1/2"}, "Type error: range requires integer arguments"},
      {"range", {"9223372036854775805", "9223372036854775807", "5"}, "(9223372036854775805)"},
      {"range", {"-9223372036854775807", "-9223372036854775808", "-1"}, "(-9223372036854775807)"},
      {"range", {}, "Wrong number of arguments: expected 1, got 0"},
  });
}

// take keeps the input's kind: a negative count on a vector gives [], and nil gives (). drop on a
// string gives a list of one-character strings, even with a negative count. drop-last takes an
// optional count before the collection, and each shown result is a vector. For __subvec, an end
// past the size is clamped. The collection type is checked before the end, so "#{}" with a bad end
// reports the sequence error.
TEST(NativesSequences, TakingAndDropping) {
  VM vm(natives::standard_native_table());
  run_text_cases(vm, {
      {"take", {"5", "(1 2)"}, "(1 2)"},
      {"take", {"-1", "[1]"}, "[]"},
      {"take", {"1", "nil"}, "()"},
      {"take", {"1", "\"ab\""}, "Type error: take requires a sequence"},
      {"take", {"x", "[1]"}, "Type error: take requires integer count"},
      {"take", {"1", "[1]", "2"}, "Wrong number of arguments: expected 2, got 3"},
      {"drop", {"-3", "[1 2]"}, "[1 2]"},
      {"drop", {"1", "(1 2 3)"}, "(2 3)"},
      {"drop", {"9", "[1 2 3]"}, "[]"},
      {"drop", {"1", "\"ñéx\""}, "(\"é\" \"x\")"},
      {"drop", {"-1", "\"ab\""}, "(\"a\" \"b\")"},
      {"drop", {"1", "{:a 1}"}, "Type error: drop requires a sequence"},
      {"drop", {"nil", "\"ab\""}, "Type error: drop requires integer count"},
      {"drop-last", {"[1 2 3]"}, "[1 2]"},
      {"drop-last", {"2", "(1 2 3)"}, "[1]"},
      {"drop-last", {"0", "[1 2]"}, "[1 2]"},
      {"drop-last", {"-1", "[1 2]"}, "[]"},
      {"drop-last", {"nil"}, "[]"},
      {"drop-last", {"x", "[1]"}, "Type error: drop-last n must be integer"},
      {"drop-last", {"\"ab\""}, "Type error: drop-last requires a sequence"},
      {"__subvec", {"[1 2 3 4]", "1", "3"}, "[2 3]"},
      {"__subvec", {"[1 2 3]", "2", "99"}, "[3]"},
      {"__subvec", {"[1 2 3]", "1", "-1"}, "[2 3]"},
      {"__subvec", {"[1 2]", "-1"}, "[]"},
      {"__subvec", {"(1 2)", "1"}, "[2]"},
      {"__subvec", {"nil", "0"}, "[]"},
      {"__subvec", {"[1]", "x"}, "Type error: start must be integer"},
      {"__subvec", {"#{}", "0", "x"}, "Type error: subvec requires a sequence"},
      {"__subvec", {"[1]", "0", "x"}, "Type error: end must be integer"},
  });
}

// into adds items one at a time, so onto a list or nil the order reverses: [1 2 3] becomes (3 2
// 1). A map as source gives entry vectors, and a map as target ignores pairs without a value. The
// source is checked before the target, so 5 into 7 reports the source error.
TEST(NativesSequences, IntoAndEmpty) {
  VM vm(natives::standard_native_table());
  run_text_cases(vm, {
      {"into", {"(1)", "[2 3]"}, "(3 2 1)"},
      {"into", {"nil", "[1 2 3]"}, "(3 2 1)"},
      {"into", {"[0]", "(1 2)"}, "[0 1 2]"},
      {"into", {"[]", "{:a 1}"}, "[[:a 1]]"},
      {"into", {"{}", "[[:a 1] [:b]]"}, "{:a 1}"},
      {"into", {"#{1}", "[1 1]"}, "#{1}"},
      {"into", {"[]", "nil"}, "[]"},
      {"into", {"5", "7"}, "Type error: into requires a seqable source"},
      {"into", {"5", "[1]"}, "Type error: into requires a collection"},
      {"into", {"[]", "\"ab\""}, "Type error: into requires a seqable source"},
      {"empty", {"nil"}, "nil"},
      {"empty", {"(1)"}, "()"},
      {"empty", {"[1]"}, "[]"},
      {"empty", {"\"abc\""}, "\"\""},
      {"empty", {"#{1}"}, "#{}"},
      {"empty", {"{:a 1}"}, "{}"},
      {"empty", {"5"}, "Type error: empty requires a collection"},
  });
}

TEST(NativesSequences, ResultsAreNewAndArgumentsUnchanged) {
  VM vm(natives::standard_native_table());
  VMValue v = read_value(vm, "[1 2]");
  // vec copies even when given a vector, so the result is a new object.
  auto copy = call_values(vm, "vec", {v});
  ASSERT_TRUE(copy.ok());
  EXPECT_NE(copy.value(), v);
  auto more = call_values(vm, "conj", {v, VMValue::integer(3)});
  ASSERT_TRUE(more.ok());
  // conj built a new vector and left the argument still printing as [1 2].
  EXPECT_EQ(natives::value_to_pr_string(vm, v), "[1 2]");
  EXPECT_EQ(natives::value_to_pr_string(vm, more.value()), "[1 2 3]");
}

TEST(NativesSequences, LargeInputsStayLinear) {
  VM vm(natives::standard_native_table());
  // Without this, a collection during into or concat could reclaim the range list, which only the
  // local Result refers to.
  vm.heap.inhibit_gc();  // the values live in locals here, which are no roots
  auto range = call(vm, "range", {I(200000)});
  ASSERT_TRUE(range.ok());
  auto vec = call_values(vm, "into", {read_value(vm, "[]"), range.value()});
  ASSERT_TRUE(vec.ok());
  EXPECT_EQ(describe(vm, call_values(vm, "count", {vec.value()})), "int 200000");
  // Reading the last index back shows that into kept all 200000 items in order; the test measures
  // no time.
  EXPECT_EQ(describe(vm, call_values(vm, "nth", {vec.value(), VMValue::integer(199999)})), "int 199999");
  auto joined = call_values(vm, "concat", {vec.value(), range.value()});
  ASSERT_TRUE(joined.ok());
  // concat puts the range list after the vector, so the last element is range's 199999.
  EXPECT_EQ(describe(vm, call_values(vm, "last", {joined.value()})), "int 199999");
}

}  // namespace
}  // namespace varneth::vm::testing
