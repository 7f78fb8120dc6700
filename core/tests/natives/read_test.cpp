// read-string: the first form of a text as a new runtime value.
#include "tests/natives/test_util.h"

namespace varneth::vm::testing {
namespace {

// Wraps the text in a newly allocated VM string and calls read-string through the native table, so
// every call makes new heap values; the Result holds either the read value or an error that
// describe renders as text.
Result<VMValue> read(VM& vm, std::string_view text) { return call_values(vm, "read-string", {vm.alloc_string(text)}); }

// Only the first form becomes the value ("1 2 3" gives int 1), yet the rest of the text is still
// read: "1 (" fails as an unclosed list, and a trailing "#_" with nothing after it fails as EOF.
// Blank, comma-only or comment-only text reads as nil. A repeated map key keeps its later value,
// and a regex literal fails as an unsupported type even when nested inside a map inside a vector.
TEST(NativesRead, FormsBecomeValues) {
  VM vm(natives::standard_native_table());
  run_cases(vm, {
      {"read-string", {S("")}, "nil"},
      {"read-string", {S(" ,, \n")}, "nil"},
      {"read-string", {S("; only a comment")}, "nil"},
      {"read-string", {S("1 2 3")}, "int 1"},
      {"read-string", {S("1/2")}, "ratio 1/2"},
      {"read-string", {S("1.5")}, "float 1.5"},
      {"read-string", {S("nil")}, "nil"},
      {"read-string", {S("true")}, "bool true"},
      {"read-string", {S("\"x\\ny\"")}, "\"x\ny\""},
      {"read-string", {S("[1 \"a\" :b]")}, "[1 \"a\" :b]"},
      {"read-string", {S("(1 (2 [3]))")}, "(1 (2 [3]))"},
      {"read-string", {S("'x")}, "(quote x)"},
      {"read-string", {S("#(+ % 1)")}, "(fn [%1] (+ %1 1))"},
      {"read-string", {S("{:a 1 :a 2}")}, "{:a 2}"},
      {"read-string", {S("#{\"ü\"}")}, "#{\"ü\"}"},
      {"read-string", {S("a/b")}, "a/b"},  // the namespace is kept
      {"read-string", {S(":ns/k")}, ":ns/k"},
      {"read-string", {S("#\"a+\"")}, "Type error: unsupported value type for read-string"},
      {"read-string", {S("[1 {:k #\"a\"}]")}, "Type error: unsupported value type for read-string"},
      {"read-string", {S("1 (")}, "Value error: Reader error: Unclosed list"},
      {"read-string", {S("\"abc")}, "Value error: Reader error: Unclosed string"},
      {"read-string", {S("#_ 1")}, "Value error: Reader error: Unexpected EOF"},
      {"read-string", {S("1 #_ 2")}, "Value error: Reader error: Unexpected EOF"},
      {"read-string", {I(5)}, "Type error: expected a string"},
      {"read-string", {}, "Wrong number of arguments: expected 1, got 0"},
      {"read-string", {S("1"), S("2")}, "Wrong number of arguments: expected 1, got 2"},
  });
  // 100000 unmatched opening brackets must end in the depth-limit error message rather than
  // running out of stack.
  EXPECT_EQ(describe(vm, read(vm, std::string(100000, '['))), "Value error: Reader error: Nesting too deep");
}

TEST(NativesRead, ResultsAreNewObjectsWithContentKeys) {
  VM vm(natives::standard_native_table());
  auto a = read(vm, "{\"k\" [1 2] :b 1}");
  auto b = read(vm, "{\"k\" [1 2] :b 1}");
  ASSERT_TRUE(a.ok() && b.ok());
  // Two reads of identical text give distinct heap objects, which compare unequal as values, while
  // values_equal still finds them equal by content.
  EXPECT_NE(a.value(), b.value());
  EXPECT_TRUE(vm.values_equal(a.value(), b.value()));
  // A key built elsewhere finds the entry: keys are canonicalised by content.
  const PersistentMap* map = vm.heap_as<PersistentMap>(a.value());
  ASSERT_NE(map, nullptr);
  // map_get yields a Result holding an optional; value() takes for granted that the lookup itself
  // did not fail.
  auto found = vm.map_get(*map, vm.alloc_string("k")).value();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(natives::value_to_pr_string(vm, *found), "[1 2]");
  EXPECT_EQ(vm.map_get(*map, VMValue::keyword(vm.intern("b"))).value(), VMValue::integer(1));

  auto list = read(vm, "(1 2)");
  ASSERT_TRUE(list.ok());
  // The cast is dereferenced unchecked: a parenthesised form must read as a SeqData of List kind.
  EXPECT_EQ(vm.heap_as<SeqData>(list.value())->kind, SeqKind::List);
  // A namespaced symbol reads as the text the name natives take apart.
  auto sym = read(vm, "my.ns/thing");
  ASSERT_TRUE(sym.ok());
  EXPECT_EQ(describe(vm, call_values(vm, "namespace", {sym.value()})), "\"my.ns\"");
  // The whole text, namespace and slash included, is interned as one id, which is why it equals a
  // symbol interned from the full string.
  EXPECT_EQ(sym.value(), VMValue::symbol(vm.intern("my.ns/thing")));
}

}  // namespace
}  // namespace varneth::vm::testing
