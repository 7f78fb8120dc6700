/*
 * Checks how the reader builds compound forms: collections, quoting prefixes, discard, path
 * strings, regex literals, anonymous function shorthand and the nesting limit. As in the atom
 * tests, most cases compare read_shown's rendering, and read_one is used where spans or values
 * need checking. Several tests check which parts of an expansion the reader synthesizes without
 * spans and which keep the span of their source text.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/reader/test_util.h"
#include "platform/limits.h"

using namespace varneth;
using varneth::testing::read_shown;
using varneth::testing::ReadCase;

namespace {
// Runs each case through read_shown and reports the input text when the rendering differs.
void check_all(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(read_shown(c.text), c.expected) << "text: " << c.text;
}
// Returns the single form with its meta wrapper kept, so callers can check its span or strip it.
Value read_one(std::string_view text) {
  auto r = reader::read_str(text);
  EXPECT_TRUE(r) << text;
  EXPECT_EQ(r->size(), 1u) << text;
  return r->at(0);
}
}  // namespace

// Duplicate map keys and set members collapse. An unclosed collection reports from its opener to
// the text end, and a wrong closer is an empty-span unexpected token at its offset: in "[a (b]"
// that is 5-5. A map needs an even number of forms.
TEST(ReaderForms, Collections) {
  check_all({
      {"() [] {} #{}", "() [] {} #{}"},
      {"(a [1 \"s\"] {:k (b)})", "(a [1 \"s\"] {:k (b)})"},
      {"{:a 1 :a 2}", "{:a 2}"},
      {"#{1 1 2}", "#{1 2}"},
      {"{1 1.0 1/1 :x}", "{1 1f 1/1 :x}"},  // no numeric tower: three keys... of two entries
      {"(", "ERR Unclosed list @0-1"},
      {"(a", "ERR Unclosed list @0-2"},
      {"[a (b]", "ERR Unexpected token @5-5"},
      {"(a ']", "ERR Unexpected token @4-4"},
      {"x [1 2", "ERR Unclosed vector @2-6"},
      {"{:a", "ERR Unclosed map @0-3"},
      {"{1}", "ERR Map literal requires even number of forms @0-3"},
      {"#{1", "ERR Unclosed set @0-3"},
  });
  // Three entries remain because 1, 1.0 and 1/1 are distinct keys.
  EXPECT_EQ(read_one("{1 :a 1.0 :b 1/1 :c}").strip_meta().as_map().size(), 3u);
}

// The later duplicate wins along with its own span. The map keeps the :a at byte 6 with value 2,
// and the set keeps the second x at byte 4.
TEST(ReaderForms, LaterDuplicateKeysWinWithTheirSpans) {
  Value m = read_one("{:a 1 :a 2}").strip_meta();
  ASSERT_EQ(m.as_map().size(), 1u);
  const auto& [key, value] = *m.as_map().begin();
  EXPECT_EQ(key.meta_span()->start, 6u);
  EXPECT_EQ(value.strip_meta().as_int(), 2);
  Value s = read_one("#{x x}").strip_meta();
  EXPECT_EQ(s.as_set().begin()->meta_span()->start, 4u);
}

// Each prefix expands into a two-item list headed by a plain symbol. A prefix skips whitespace and
// comments before its form, so "~ @x" nests deref inside unquote. A prefix with nothing after it
// reports EOF at the text end, or an unexpected token when a closer follows.
TEST(ReaderForms, QuotingPrefixes) {
  check_all({
      {"'x `x ~x ~@x @x", "(quote x) (syntax-quote x) (unquote x) (unquote-splicing x) (deref x)"},
      {"~ @x", "(unquote (deref x))"},
      {"' ; c\n x", "(quote x)"},
      {"'", "ERR Unexpected EOF @1-1"},
      {"(a ~@)", "ERR Unexpected token @5-5"},
  });
  // The synthesized head has no span; the quoted form and the whole list have theirs.
  Value q = read_one(" 'x");
  // The list span starts at the quote character, byte 1 after the leading space, and ends after x
  // at byte 3.
  EXPECT_EQ(*q.meta_span(), (Span{1, 3, 0, 1, std::nullopt}));
  const List& l = q.strip_meta().as_list();
  EXPECT_FALSE(l[0].meta_span());
  EXPECT_EQ(l[0], Value::symbol("quote"));
  EXPECT_EQ(*l[1].meta_span(), (Span{2, 3, 0, 2, std::nullopt}));
}

// #_ drops the next form, and two discards in a row drop two forms. A discard with nothing left to
// drop is an error. #x must be followed directly by a string and becomes an xpath call with its
// escapes decoded. Any other character after # is an unsupported reader macro.
TEST(ReaderForms, DiscardAndPathStrings) {
  check_all({
      {"(a #_ b c)", "(a c)"},
      {"#_ #_ a b c", "c"},
      {"(a #_ b)", "ERR Unexpected token @7-7"},
      {"a #_ b", "ERR Unexpected EOF @6-6"},
      {"#x\"/a/\\u00e9\"", "(xpath \"/a/\u00e9\")"},
      {"#x \"/a\"", "ERR Expected string after #x @2-2"},
      {"#x", "ERR Expected string after #x @2-2"},
      {"# a", "ERR Unsupported reader macro @0-1"},
      {"x #!", "ERR Unsupported reader macro @2-3"},
      {"#", "ERR Unsupported reader macro @0-1"},
  });
  // The form after a discard comes back wrapped twice: its own span, then from the "#".
  Value c = read_one("#_ b c").strip_meta();
  Value outer = read_one("#_ b c");
  // The outer span runs from the # at byte 0 to the end of c at byte 6, and the inner one covers
  // only c, bytes 5-6.
  EXPECT_EQ(*outer.meta_span(), (Span{0, 6, 0, 0, std::nullopt}));
  EXPECT_EQ(*outer.as_meta().value.meta_span(), (Span{5, 6, 0, 5, std::nullopt}));
  EXPECT_EQ(c, Value::symbol("c"));
  // Neither the head nor the string of a path form is wrapped.
  Value path_form = read_one("#x\"/a\"");
  const List& path = path_form.strip_meta().as_list();
  EXPECT_FALSE(path[0].meta_span());
  EXPECT_FALSE(path[1].meta_span());
}

// Inside a regex, backslashes stay as written except before a quote, where the pair becomes the
// quote character. Newlines are kept, and a missing closing quote reports from # to the text end.
TEST(ReaderForms, RegexLiterals) {
  check_all({
      {R"(#"\d+")", R"(#"\d+")"},
      {R"(#"a\"b")", R"(#"a"b")"},
      {"#\"a\nb\"", "#\"a\nb\""},
      {R"(#"a\\" b")", R"(#"a\" b")"},  // the second backslash escapes the quote after it
      {R"(#"abc)", "ERR Unclosed regex @0-5"},
  });
  std::string err = read_shown("x #\"(\"");
  // Only the message prefix and the span 2-6 are checked; the rest of the invalid-regex message is
  // left open.
  EXPECT_EQ(err.rfind("ERR Invalid regex: ", 0), 0u) << err;
  EXPECT_NE(err.find("@2-6"), std::string::npos) << err;
  Value re = read_one(R"(#"a+")").strip_meta();
  // Two reads of the same pattern are equal and different patterns are not.
  EXPECT_EQ(re.as_regex()->pattern(), "a+");
  EXPECT_EQ(re, read_one(R"(#"a+")"));
  EXPECT_NE(re, read_one(R"(#"a*")"));
}

// #( ) becomes (fn [params] body), with %1 up to the highest index used and any gaps filled, as %1
// %2 %3 for a body using %1 and %3. A bare % means %1, and %& adds a rest parameter after &, while
// %0 adds none. A nested #( ) gets its own parameters, and ns/% still counts as %1. Any index
// above 255 is an error, even one too large for 64 bits.
TEST(ReaderForms, AnonymousFunctions) {
  check_all({
      {"#( + % 1 )", "(fn [%1] (+ %1 1))"},
      {"#(list %1 %3)", "(fn [%1 %2 %3] (list %1 %3))"},
      {"#(apply f %&)", "(fn [& %&] (apply f %&))"},
      {"#(list % %2 %&)", "(fn [%1 %2 & %&] (list %1 %2 %&))"},
      {"#()", "(fn [] ())"},
      {"#(%0)", "(fn [] (%0))"},
      {"#(#(list %2))", "(fn [%1 %2] ((fn [%1 %2] (list %2))))"},
      {"#(f [%] {:k %2} #{%3})", "(fn [%1 %2 %3] (f [%1] {:k %2} #{%3}))"},
      {"#(f ns/%)", "(fn [%1] (f %1))"},
      {"#(f %255)", "(fn [" + [] {
         // Builds the expected parameter list %1 through %255 for the largest allowed index.
         std::string p;
         for (int i = 1; i <= 255; ++i) p += (i > 1 ? " %" : "%") + std::to_string(i);
         return p;
       }() + "] (f %255))"},
      {"#(f %256)", "ERR Anonymous fn argument index above 255 @4-8"},
      {"#(f %4000000000)", "ERR Anonymous fn argument index above 255 @4-15"},
      {"#(f %99999999999999999999999)", "ERR Anonymous fn argument index above 255 @4-28"},
      {"#(f", "ERR Unclosed anonymous fn @0-3"},
  });
  // Synthesized parts carry no span; the body's own items keep theirs.
  Value fn_form = read_one("#(f %)");
  const List& fn = fn_form.strip_meta().as_list();
  // The fn head, the parameter vector and the body list have no span, while the % inside the body
  // keeps its span at byte 4.
  EXPECT_FALSE(fn[0].meta_span());
  EXPECT_FALSE(fn[1].meta_span());
  EXPECT_FALSE(fn[2].meta_span());
  EXPECT_EQ(fn[2].as_list()[1].meta_span()->start, 4u);
}

TEST(ReaderForms, NestingIsBounded) {
  // Deep text is refused with an error instead of overflowing the stack.
  for (const char* open : {"(", "[", "{", "#{", "'", "@", "#_", "#("}) {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += open;
    std::string shown = read_shown(text);
    EXPECT_EQ(shown.rfind("ERR Nesting too deep", 0), 0u) << open << ": " << shown.substr(0, 80);
  }
  // Exactly the limit is accepted; one more level is not.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // kMaxNesting brackets pass. One more fails with an empty span at byte kMaxNesting, the
  // zero-based offset of the extra opening bracket.
  EXPECT_TRUE(reader::read_str(nested(kMaxNesting)));
  EXPECT_EQ(read_shown(nested(kMaxNesting + 1)),
            "ERR Nesting too deep @" + std::to_string(kMaxNesting) + "-" + std::to_string(kMaxNesting));
  // Depth is released when a collection closes: many siblings at depth are fine.
  std::string wide;
  // Each sibling opens ten levels and closes them, 5000 times over, so only the depth at one time
  // can count toward the limit.
  for (int i = 0; i < 5000; ++i) wide += nested(10);
  EXPECT_TRUE(reader::read_str(wide));
}
