/*
 * Checks how the reader turns atom text into values: ratio, hex, radix, float and decimal numbers,
 * symbols and keywords, strings with escapes, and the spans it attaches. Most cases go through
 * read_shown, which renders every read form as compact text, or an error as its message and byte
 * range, so each case is one text-to-text comparison. The other checks read values directly to
 * look at kinds, namespaces, spans and source ids. One error fails the whole read, as the last
 * test shows, so each error case holds a single fault.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tests/reader/test_util.h"

using namespace varneth;
using varneth::testing::read_shown;
using varneth::testing::ReadCase;

namespace {
// Compares each case's rendering with its expected text and adds the input to the failure message,
// so the failing entry in a long list can be found.
void check_all(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(read_shown(c.text), c.expected) << "text: " << c.text;
}
// Returns the raw ReadResult so a test can check kinds, spans and errors that read_shown flattens
// into text.
ReadResult<std::vector<Value>> read(std::string_view text) { return reader::read_str(text); }
}  // namespace

// Numeric-looking text that is not a valid number reads as a symbol, as "1/x", "12abc", "1r0" and
// "37r1" show. A recognised prefix with bad digits, as in "0xG" or "2r2", is an error instead. Hex
// takes the sign after the prefix and must fit int64, so "0x8000000000000000" fails and "-0x10" is
// a symbol.
TEST(ReaderAtoms, Numbers) {
  check_all({
      // ratios, reduced, sign on the numerator, always a ratio
      {"1/2 2/4 4/2 1/-2 0/5 +1/+2", "1/2 1/2 2/1 -1/2 0/1 1/2"},
      {"1/0", "ERR Division by zero in ratio literal @0-3"},
      {"1/x /2 / 1/ 1/2/3", "1/x |/2| / |1/| 1/2/3"},
      // hex
      {"0x1F 0X1f 0x-1 0x7FFFFFFFFFFFFFFF 0x-8000000000000000",
       "31 31 -1 9223372036854775807 -9223372036854775808"},
      {"0x", "ERR Invalid hex literal @0-2"},
      {"0xG", "ERR Invalid hex literal @0-3"},
      {"(a 0x8000000000000000)", "ERR Invalid hex literal @3-21"},
      {"-0x10", "-0x10"},
      // radix
      {"2r1010 36rZz +8r17 8r-17", "10 1295 15 -15"},
      {"2r2", "ERR Invalid radix literal @0-3"},
      {"2r", "ERR Invalid radix literal @0-2"},
      {"3rd", "ERR Invalid radix literal @0-3"},
      {"1r0 37r1 -8r17 r10 for", "1r0 37r1 -8r17 r10 for"},
      // floats
      {"1.5 1e3 1E3 .5 5. -2.5e-3 +1.5", "1.5f 1000f 1000f 0.5f 5f -0.0025f 1.5f"},
      {"1e999 -1e999 1e-999 0.0000001e-400 1234e-310", "inff -inff 0f 0f 1.234e-307f"},
      {"e E . 1.2.3 1e inf nan 1e+ .e1", "e E . 1.2.3 1e inf nan 1e+ .e1"},
      // decimals
      {"+ - +5 -0 12abc --5", "+ - 5 0 12abc --5"},
      {"9223372036854775807 9223372036854775808 -9223372036854775808 -9223372036854775809",
       "9223372036854775807 9223372036854775808 -9223372036854775808 -9223372036854775809"},
      {"99999999999999999999", "99999999999999999999"},
  });
  // Overflowing decimals are symbols, not numbers.
  auto forms = read("9223372036854775808");
  // 9223372036854775808 is one above the int64 maximum, so it reads as a symbol rather than
  // failing. The assert guards the dereference below.
  ASSERT_TRUE(forms);
  EXPECT_EQ((*forms)[0].strip_meta().kind(), ValueKind::Symbol);
  // 1e999 overflows a double, and the reader keeps it as an infinite float rather than an error.
  auto inf = read("1e999");
  EXPECT_TRUE(std::isinf((*inf)[0].strip_meta().as_float()));
}

// Reduction must never negate -2^63. -2^63/-2^63 reduces to 1/1, and 6/-2^63 divides by gcd 2 to
// -3/2^62 with the sign moved to the numerator. The literal is out of range only when the result
// would need +2^63, as in -2^63/-1 or 1/-2^63.
TEST(ReaderAtoms, RatiosAreReducedWithoutOverflow) {
  check_all({
      {"-9223372036854775808/-9223372036854775808", "1/1"},
      {"6/-9223372036854775808", "-3/4611686018427387904"},
      {"-9223372036854775808/2", "-4611686018427387904/1"},
      {"-9223372036854775808/-1", "ERR Ratio literal out of range @0-23"},
      {"1/-9223372036854775808", "ERR Ratio literal out of range @0-22"},
      {"9223372036854775807/-9223372036854775807", "-1/1"},
  });
}

// Only the lower-case forms of nil, true and false appear as literals here. A lone / is its own
// symbol, while /a and a/ have no namespace and render between bars. Commas, comments and Unicode
// spaces separate tokens. A stray closer gives an empty-span error at its offset.
TEST(ReaderAtoms, SymbolsKeywordsAndLiterals) {
  check_all({
      {"nil true false Nil TRUE", "nil true false Nil TRUE"},
      {"a/b a/b/c / /a a/ a'b a#b a@b a\\b a|b", "a/b a/b/c / |/a| |a/| a'b a#b a@b a\\b a|b"},
      {":a :a/b :1 ::a", ":a :a/b :1 ::a"},
      {": a", "ERR Invalid keyword @0-1"},
      {"(:)", "ERR Invalid keyword @1-2"},
      {"a;b\nc", "a c"},
      {"a,b", "a b"},
      {"", ""},
      {" \t,, ;; only a comment", ""},
      {"x ; trailing comment without line feed", "x"},
      {"a\u00a0b\u3000c", "a b c"},  // Unicode white space separates tokens
      {")", "ERR Unexpected token @0-0"},
      {"a ]", "ERR Unexpected token @2-2"},
  });
  auto forms = read("a/b x");
  ASSERT_TRUE(forms);
  // The first slash splits the text into namespace "a" and name "b". A symbol built from the whole
  // text "a/b" has no namespace, so it is not equal to the read one.
  const Symbol& s = (*forms)[0].strip_meta().as_symbol();
  EXPECT_EQ(*s.ns(), "a");
  EXPECT_EQ(s.name(), "b");
  EXPECT_NE((*forms)[0], Value::symbol("a/b"));
  EXPECT_EQ((*forms)[0], Value::symbol_ns("a", "b"));
  // With several slashes only the first one splits, which leaves "b/c" as the name.
  EXPECT_EQ(*read("a/b/c")->at(0).strip_meta().as_symbol().ns(), "a");
  EXPECT_EQ(read("a/b/c")->at(0).strip_meta().as_symbol().name(), "b/c");
}

TEST(ReaderAtoms, Strings) {
  check_all({
      {R"("a\"b\\c\n\r\t")", "\"a\"b\\c\n\r\t\""},
      {"\"\\u00e9\\u00E9\"", "\"\u00e9\u00e9\""},
      {"\"line\nfeed\"", "\"line\nfeed\""},
      {"\"\U0001F600\"", "\"\U0001F600\""},
      {"\"abc", "ERR Unclosed string @0-4"},
      {"x \"a\\", "ERR Invalid escape @2-5"},
      {"\"a\\xb\"", "ERR Unsupported escape @0-4"},
      {"\"\\u12G4\"", "ERR Invalid unicode escape @0-6"},
      {"\"\\u12", "ERR Invalid unicode escape @0-5"},
      {"\"\\uD83D\\uDE00\"", "ERR Invalid unicode code point @0-7"},
  });
}

// A span holds the byte start and end and a zero-based line and column, and index picks which read
// form to check. Columns count characters, so for "é é x" the x sits at byte 5 (two bytes per é
// plus a space) but at column 3. A \r\n pair counts as one line break, and a form that covers
// several lines keeps the line and column where it starts.
TEST(ReaderAtoms, SpansCountCharactersAndLines) {
  struct Case {
    std::string text;
    size_t index, start, end, line, col;
  };
  const Case cases[] = {
      {"\tx", 0, 1, 2, 0, 1},
      {"a\r\nbc", 1, 3, 5, 1, 0},
      {"\u00e9\u00e9 x", 1, 5, 6, 0, 3},  // two-byte characters: one column, two bytes each
      {"(a\n  b)", 0, 0, 7, 0, 0},
      {"; c\n  \"s\"", 0, 6, 9, 1, 2},
      {"\"two\nlines\" z", 1, 12, 13, 1, 7},
  };
  for (const auto& c : cases) {
    auto forms = read(c.text);
    ASSERT_TRUE(forms) << c.text;
    auto span = (*forms)[c.index].meta_span();
    ASSERT_TRUE(span) << c.text;
    EXPECT_EQ(*span, (Span{c.start, c.end, c.line, c.col, std::nullopt})) << c.text;
  }
}

// read_str_with_source stamps the id onto the span of every form, nested items included, and onto
// error spans, while plain read_str leaves it empty. The unclosed-list error runs from the
// parenthesis at byte 3 to the text end at 5, and to_string shows only the kind and message.
TEST(ReaderAtoms, SourceIdReachesSpansOfFormsAndErrors) {
  auto forms = reader::read_str_with_source("(a)", 7);
  ASSERT_TRUE(forms);
  EXPECT_EQ((*forms)[0].meta_span()->source_id, 7u);
  EXPECT_EQ((*forms)[0].strip_meta().as_list()[0].meta_span()->source_id, 7u);

  auto err = reader::read_str_with_source("\n  (a", 7);
  ASSERT_FALSE(err);
  EXPECT_EQ(*err.error().span, (Span{3, 5, 0, 0, 7}));
  EXPECT_EQ(err.error().to_string(), "Reader error: Unclosed list");
  EXPECT_FALSE(read("(a").error().span->source_id.has_value());
}

// Valid forms before an error are not returned, and the error span covers only the unclosed
// string, bytes 4-6.
TEST(ReaderAtoms, OneErrorFailsTheWholeText) {
  EXPECT_FALSE(read("(ok) (fine) )"));
  EXPECT_EQ(read_shown("1 2 \"x"), "ERR Unclosed string @4-6");
}
