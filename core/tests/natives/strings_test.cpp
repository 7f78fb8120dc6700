// String, symbol and keyword natives and the regular-expression natives, called through the table.
#include <map>

#include "tests/natives/test_util.h"

namespace varneth::vm::testing {
namespace {

// Builds argument values in place, for arguments the shared Arg table cannot spell.
struct Values {
  // A held reference, so a Values must not outlive its VM.
  VM& vm;
  // Every call allocates, so two calls with the same text give distinct string objects.
  VMValue str(std::string_view s) const { return vm.alloc_string(s); }
  VMValue sym(std::string_view s) const { return VMValue::symbol(vm.intern(s)); }
  VMValue kw(std::string_view s) const { return VMValue::keyword(vm.intern(s)); }
  VMValue vec(std::vector<VMValue> items) const {
    return vm.make_vector(PersistentVector::from_range(items.begin(), items.end()));
  }
  VMValue re(std::string_view pattern) const {
    // Compiles through the re-pattern native. On failure it records a test failure and returns
    // nil, so the case still runs and shows the native's type error.
    auto r = call_values(vm, "re-pattern", {str(pattern)});
    EXPECT_TRUE(r.ok()) << pattern;
    return r.ok() ? r.value() : VMValue::nil();
  }
};

// Like the shared Arg cases, except the arguments are already VM values and may be symbols,
// vectors or compiled regexes.
struct ValueCase {
  const char* native;
  std::vector<VMValue> args;
  const char* expected;
};

void run_value_cases(VM& vm, const std::vector<ValueCase>& cases) {
  for (const ValueCase& c : cases) {
    std::string args;
    // Builds a printed call for the failure message, such as (split "a" :a).
    for (VMValue a : c.args) args += " " + natives::value_to_pr_string(vm, a);
    EXPECT_EQ(describe(vm, call_values(vm, c.native, c.args)), c.expected) << "(" << c.native << args << ")";
  }
}

// Positions count characters, not bytes: from "añ€😀z", indices 1 to 4 take the two-, three- and
// four-byte characters. A start past the length, or an end before the start, gives "". Arguments
// beyond the third are ignored, and string-length ignores its extras too. The start is checked
// before the end.
TEST(NativesStrings, SubstringsAndLengthsCountCharacters) {
  VM vm(natives::standard_native_table());
  run_cases(vm, {
      {"subs", {S("abc"), I(1)}, "\"bc\""},
      {"subs", {S("abc"), I(1), I(2)}, "\"b\""},
      {"subs", {S("abc"), I(5)}, "\"\""},
      {"subs", {S("abc"), I(2), I(1)}, "\"\""},
      {"subs", {S("abc"), I(1), I(99), I(7)}, "\"bc\""},
      {"subs", {S("éab"), I(1)}, "\"ab\""},
      {"subs", {S("añ€😀z"), I(1), I(4)}, "\"ñ€😀\""},
      {"subs", {S("abc"), I(-1)}, "Type error: start must be non-negative"},
      {"subs", {S("abc"), F(1.0)}, "Type error: start must be integer"},
      {"subs", {S("abc"), I(0), N()}, "Type error: end must be integer"},
      {"subs", {S("abc"), I(0), I(-2)}, "Type error: end must be non-negative"},
      {"subs", {S("abc"), F(1.0), N()}, "Type error: start must be integer"},  // start first
      {"subs", {K("abc"), I(0)}, "Type error: subs requires a string"},
      {"subs", {S("abc")}, "Wrong number of arguments: expected 2, got 1"},
      {"string-length", {S("")}, "int 0"},
      {"string-length", {S("é")}, "int 1"},
      {"string-length", {S("a😀b")}, "int 3"},
      {"string-length", {S("ab"), I(9)}, "int 2"},
      {"string-length", {I(5)}, "Type error: string-length requires a string"},
      {"string-length", {}, "Wrong number of arguments: expected 1, got 0"},
  });
}

TEST(NativesStrings, SubstringSharesTheTextAndLeavesItUnchanged) {
  VM vm(natives::standard_native_table());
  VMValue s = vm.alloc_string("héllo wörld");
  // Index 6 counts the characters "héllo " (six characters, seven bytes), leaving "wörld"; the
  // result is a new value, and the source text is unchanged.
  auto r = call_values(vm, "subs", {s, VMValue::integer(6)});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*vm.string_of(r.value()), "wörld");
  EXPECT_NE(r.value(), s);
  EXPECT_EQ(*vm.string_of(s), "héllo wörld");
}

// An empty separator gives "" at both ends around each character. Otherwise the separator is
// literal and matched left to right without overlap, so "a::b:::c" split on "::" gives "a", "b",
// ":c". join takes the separator first. It prints nil as nothing, a keyword with its colon and a
// string without quotes, and a nested collection appears as "<seq>" in the shown case.
TEST(NativesStrings, SplitAndJoin) {
  VM vm(natives::standard_native_table());
  Values v{vm};
  run_value_cases(vm, {
      {"split", {v.str("a,b,,c"), v.str(",")}, "[\"a\" \"b\" \"\" \"c\"]"},
      {"split", {v.str(""), v.str(",")}, "[\"\"]"},
      {"split", {v.str("abc"), v.str("")}, "[\"\" \"a\" \"b\" \"c\" \"\"]"},
      {"split", {v.str("ñé"), v.str("")}, "[\"\" \"ñ\" \"é\" \"\"]"},
      {"split", {v.str(""), v.str("")}, "[\"\" \"\"]"},
      {"split", {v.str("a::b:::c"), v.str("::")}, "[\"a\" \"b\" \":c\"]"},
      {"split", {v.str("a.b"), v.str(".")}, "[\"a\" \"b\"]"},  // literal, not a pattern
      {"split", {v.str("a"), v.kw("a")}, "Type error: expected a string"},
      {"split", {v.str("a")}, "Wrong number of arguments: expected 2, got 1"},
      {"join", {v.str(","), VMValue::nil()}, "\"\""},
      {"join", {v.str(", "), v.vec({VMValue::integer(1), v.kw("a"), v.str("x"), VMValue::nil()})}, "\"1, :a, x, \""},
      {"join", {v.str("-"), v.vec({v.vec({})})}, "\"<seq>\""},
      {"join", {v.str(","), v.str("abc")}, "Type error: join requires a sequence"},
      {"join", {v.vec({}), v.str(",")}, "Type error: expected a string"},
      {"join", {v.str(",")}, "Wrong number of arguments: expected 2, got 1"},
      {"join", {v.str(","), v.vec({})}, "\"\""},
      {"join", {v.str("é"), v.vec({v.str("ab"), v.str(""), v.str("cdefghijklmnopqrstuvwxyz")})},
       "\"abéécdefghijklmnopqrstuvwxyz\""},
  });
  // A text joined from strings knows whether it is all ASCII: its length counts scalar values.
  for (const auto& [sep, piece, length] : {std::tuple{",", "ascii text long enough for a block", 69},
                                           std::tuple{",", "and one ü past the inline length", 65},
                                           std::tuple{"ü", "ab", 5}}) {
    // The expected length is twice the piece plus one separator: "ascii text long enough for a
    // block" has 34 characters, so 34+1+34 = 69; the ü piece has 32, giving 65; and "ab" + "ü" +
    // "ab" gives 5.
    auto joined = call_values(vm, "join", {v.str(sep), v.vec({v.str(piece), v.str(piece)})});
    ASSERT_TRUE(joined.ok());
    EXPECT_EQ(describe(vm, call_values(vm, "string-length", {joined.value()})), "int " + std::to_string(length)) << piece;
  }
  auto list = call_values(vm, "list", {v.str("x"), v.str("y")});
  // If the list native fails, this check is skipped rather than failed.
  if (list.ok()) {
    EXPECT_EQ(describe(vm, call_values(vm, "join", {v.str("+"), list.value()})), "\"x+y\"");
  }
  // split gives a vector, never a list.
  auto parts = call_values(vm, "split", {v.str("a b"), v.str(" ")});
  ASSERT_TRUE(parts.ok());
  // The cast result is dereferenced unchecked, so split must return a SeqData.
  EXPECT_EQ(vm.heap_as<SeqData>(parts.value())->kind, SeqKind::Vector);
  // A long text of repeated, unique and long pieces (past the point where a split judges whether
  // its pieces repeat): every piece keeps its own text, whether shared or made anew.
  std::vector<std::string> expected;
  std::string text;
  // Every third piece is "r" plus i%50, and since i runs over multiples of 3, all of r0 to r49
  // recur many times. The "u" pieces and the long pieces are each unique.
  for (int i = 0; i < 40000; ++i) {
    std::string piece = i % 3 == 0   ? "r" + std::to_string(i % 50)
                        : i % 3 == 1 ? "u" + std::to_string(i)
                                     : "a-piece-longer-than-a-head-" + std::to_string(i);
    text += (i ? " " : "") + piece;
    expected.push_back(std::move(piece));
  }
  // split on a space and re-seq with [^ ]+ must yield the same 40000 pieces in the same order.
  for (const char* splitter : {"split", "re-seq"}) {
    // One hold per splitter, released when the iteration ends.
    GcHold hold(vm);  // nothing roots the arguments and the pieces here
    auto pieces = std::string_view(splitter) == "split"
                      ? call_values(vm, "split", {v.str(text), v.str(" ")})
                      : call_values(vm, "re-seq", {v.re("[^ ]+"), v.str(text)});
    ASSERT_TRUE(pieces.ok()) << splitter << ": " << describe(vm, pieces);
    const SeqData* seq = vm.heap_as<SeqData>(pieces.value());
    ASSERT_TRUE(seq) << splitter;
    ASSERT_EQ(seq->data.size(), expected.size()) << splitter;
    // Equal short pieces are one string, however far apart they lie.
    std::map<std::string, HeapKey> made;
    for (size_t i = 0; i < expected.size(); ++i) {
      // Comparing against an optional checks both that the element is a string and that its text
      // is the expected piece.
      ASSERT_EQ(vm.string_of(seq->data[i]), std::optional<std::string_view>(expected[i])) << splitter << " " << i;
      // Only the repeated short "r" pieces are tested for sharing; the others are checked for text
      // alone.
      if (expected[i][0] != 'r') continue;
      // emplace keeps the key of the first piece seen with each text, so every later equal piece
      // must carry that same HeapKey.
      const HeapKey first = made.emplace(expected[i], seq->data[i].heap_key()).first->second;
      ASSERT_EQ(first, seq->data[i].heap_key()) << splitter << " " << i;
    }
  }
}

// Case mapping is full Unicode with no locale: ß becomes SS, and the digraphs Ǆ and ǉ map to their
// capitals. Capital sigma lowers to σ even at a word's end, with no final-form rule, and İ lowers
// to i plus a combining dot. trim uses Unicode White_Space, which includes no-break, em,
// ideographic and paragraph-separator spaces. lower-case ignores an extra argument, but the trim
// natives reject one.
TEST(NativesStrings, CaseMappingTrimmingAndAffixes) {
  VM vm(natives::standard_native_table());
  run_cases(vm, {
      {"upper-case", {S("straße")}, "\"STRASSE\""},
      {"upper-case", {S("Ǆemal ǉ")}, "\"ǄEMAL Ǉ\""},
      {"upper-case", {S("i")}, "\"I\""},  // no Turkish dotted capital: no locale rules
      {"lower-case", {S("ΟΔΟΣ ΣΟΦΟΣ.")}, "\"οδος σοφος.\""},
      {"lower-case", {S("İ")}, "\"i̇\""},
      {"lower-case", {S("ABC"), I(1)}, "\"abc\""},
      // ASCII texts, short and long, with the characters beside each end of both alphabets
      {"upper-case", {S("@AZ[`az{ 09~ text past twenty-three")}, "\"@AZ[`AZ{ 09~ TEXT PAST TWENTY-THREE\""},
      {"lower-case", {S("@AZ[`az{ Mixed")}, "\"@az[`az{ mixed\""},
      {"upper-case", {S("")}, "\"\""},
      {"upper-case", {I(1)}, "Type error: expected a string"},
      {"lower-case", {}, "Wrong number of arguments: expected 1, got 0"},
      {"trim", {S("\t\n\u00a0 a b \u2003\r\u3000")}, "\"a b\""},
      {"triml", {S("\t\u00a0 a b \n")}, "\"a b \n\""},
      {"trimr", {S("\t\u00a0 a b \n\u2029")}, "\"\t\u00a0 a b\""},
      {"trim", {S(" \t\n ")}, "\"\""},
      {"trim", {S("\u200bx")}, "\"\u200bx\""},  // a zero-width space is not White_Space
      {"trim", {S("a"), S("b")}, "Wrong number of arguments: expected 1, got 2"},
      {"triml", {S("a"), S("b")}, "Wrong number of arguments: expected 1, got 2"},
      {"trimr", {I(1)}, "Type error: expected a string"},
      {"starts-with?", {S("héllo"), S("hé")}, "bool true"},
      {"starts-with?", {S("héllo"), S("")}, "bool true"},
      {"starts-with?", {S("hé"), S("héllo")}, "bool false"},
      {"ends-with?", {S("héllo"), S("llo")}, "bool true"},
      {"ends-with?", {S(""), S("")}, "bool true"},
      {"ends-with?", {S("abc"), S("b")}, "bool false"},
      {"ends-with?", {S("abc"), K("c")}, "Type error: expected a string"},
      {"starts-with?", {S("abc")}, "Wrong number of arguments: expected 2, got 1"},
  });
  // Full case mapping changes lengths.
  auto upper = call(vm, "upper-case", {S("ß")});
  ASSERT_TRUE(upper.ok());
  // The one character ß uppercases to two, SS, so the length goes from 1 to 2.
  EXPECT_EQ(describe(vm, call_values(vm, "string-length", {upper.value()})), "int 2");
}

// With a string pattern, matching is literal and without overlap ("aaaa" with "aa" to "a" gives
// "aa"). An empty pattern inserts at every character boundary, both ends included. With a regex,
// $1 inserts a group, an unmatched group inserts nothing, $$ gives a dollar and ${word} a named
// group. ö is outside [a-zé], which splits "wörld". With a*, "baaa" gives "-b-": one empty match
// before b, then "aaa", and no further empty match at the end.
TEST(NativesStrings, ReplaceByStringAndByRegex) {
  VM vm(natives::standard_native_table());
  Values v{vm};
  VMValue digits = v.re("(\\d)(\\d)?");
  VMValue named = v.re("(?<word>[a-zé]+)");
  run_value_cases(vm, {
      {"replace", {v.str("aaa"), v.str("a"), v.str("b")}, "\"bbb\""},
      {"replace-first", {v.str("aaa"), v.str("a"), v.str("b")}, "\"baa\""},
      {"replace", {v.str("aaaa"), v.str("aa"), v.str("a")}, "\"aa\""},
      {"replace", {v.str("abc"), v.str(""), v.str("-")}, "\"-a-b-c-\""},
      {"replace", {v.str("ñé"), v.str(""), v.str("-")}, "\"-ñ-é-\""},
      {"replace-first", {v.str("abc"), v.str(""), v.str("-")}, "\"-abc\""},
      {"replace", {v.str("a.c"), v.str("."), v.str("$1")}, "\"a$1c\""},  // literal both ways
      {"replace", {v.str("x"), v.str("y"), v.str("z")}, "\"x\""},
      {"replace", {v.str("a1b23"), digits, v.str("<$1|$2>")}, "\"a<1|>b<2|3>\""},
      {"replace-first", {v.str("a1b23"), digits, v.str("$$$1")}, "\"a$1b23\""},
      {"replace", {v.str("héllo wörld"), named, v.str("${word}!")}, "\"héllo! w!örld!\""},
      {"replace", {v.str("baaa"), v.re("a*"), v.str("-")}, "\"-b-\""},
      {"replace", {v.str("x"), v.kw("x"), v.str("y")}, "Type error: replace pattern must be string or regex"},
      {"replace-first", {v.str("x"), VMValue::nil(), v.str("y")},
       "Type error: replace-first pattern must be string or regex"},
      // Text, then replacement, then pattern.
      {"replace", {v.str("x"), v.kw("x"), VMValue::integer(1)}, "Type error: expected a string"},
      {"replace", {VMValue::integer(1), v.kw("x"), v.str("y")}, "Type error: expected a string"},
      {"replace", {v.str("x"), v.str("x")}, "Wrong number of arguments: expected 3, got 2"},
  });
}

// name takes what follows the last slash, and a lone "/" is its own name. namespace takes what
// precedes the last slash, so "a/b/c" gives "a/b", while a leading slash or no slash gives nil.
// keyword keeps a leading colon in its text, which prints as "::a".
TEST(NativesStrings, NamesNamespacesSymbolsAndKeywords) {
  VM vm(natives::standard_native_table());
  Values v{vm};
  run_value_cases(vm, {
      {"name", {v.sym("a/b")}, "\"b\""},
      {"name", {v.kw("ns/kw")}, "\"kw\""},
      {"name", {v.sym("a/b/c")}, "\"c\""},
      {"name", {v.sym("a/")}, "\"\""},
      {"name", {v.sym("/")}, "\"/\""},
      {"name", {v.sym("plain")}, "\"plain\""},
      {"name", {VMValue::integer(1)}, "Type error: name requires a symbol, keyword, or string"},
      {"name", {}, "Wrong number of arguments: expected 1, got 0"},
      {"namespace", {v.sym("a/b")}, "\"a\""},
      {"namespace", {v.kw("a/b/c")}, "\"a/b\""},
      {"namespace", {v.sym("plain")}, "nil"},
      {"namespace", {v.sym("/")}, "nil"},
      {"namespace", {v.sym("/x")}, "nil"},
      {"namespace", {v.str("a/b")}, "Type error: namespace requires a symbol or keyword"},
      {"keyword", {v.str(":a")}, "::a"},
      {"keyword", {v.str("a b")}, ":a b"},
      {"symbol", {v.kw("a")}, "Type error: expected a string"},
      {"keyword", {}, "Wrong number of arguments: expected 1, got 0"},
  });
  VMValue s = v.str("x");
  auto same = call_values(vm, "name", {s});
  ASSERT_TRUE(same.ok());
  // name on a string returns the argument object itself, not a copy.
  EXPECT_EQ(same.value(), s);  // the very object
  auto k = call_values(vm, "keyword", {v.str("a")});
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k.value(), v.kw("a"));  // the same interned id as :a read from source
  auto empty = call_values(vm, "symbol", {v.str("")});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().is_symbol());
  // An empty string still makes a symbol, whose interned text is empty.
  EXPECT_EQ(vm.resolve(empty.value().intern_id()), "");
}

// re-find returns the whole text of the first match, never its groups. re-matches needs the whole
// string to match, so the alternation yields "ab" and a trailing newline fails, while (?s) lets
// the dot match the newline. re-seq on "baaa" with a* gives "" before b and then "aaa", with no
// trailing empty match. The empty regex matches at the three character boundaries of a
// two-character string, and \w matches ASCII only.
TEST(NativesRegex, PatternsFindMatchesAndSeq) {
  VM vm(natives::standard_native_table());
  Values v{vm};
  VMValue digits = v.re("\\d+");
  VMValue grouped = v.re("([a-z])(\\d+)");
  VMValue a_plus = v.re("a+");
  run_value_cases(vm, {
      {"re-find", {digits, v.str("abc123def456")}, "\"123\""},
      {"re-find", {grouped, v.str("--x42--")}, "\"x42\""},  // the whole match, never groups
      {"re-find", {digits, v.str("abc")}, "nil"},
      {"re-find", {v.re("x*"), v.str("abc")}, "\"\""},
      {"re-find", {v.re("[é-ü]+"), v.str("caféüx")}, "\"éü\""},
      {"re-find", {v.re("^b"), v.str("ab")}, "nil"},
      {"re-find", {v.str("abc"), digits}, "Type error: expected a regex"},
      {"re-find", {digits, VMValue::integer(5)}, "Type error: expected a string"},
      {"re-find", {digits}, "Wrong number of arguments: expected 2, got 1"},
      {"re-matches", {a_plus, v.str("aaa")}, "\"aaa\""},
      {"re-matches", {a_plus, v.str("aab")}, "nil"},
      {"re-matches", {a_plus, v.str("aaa\n")}, "nil"},
      {"re-matches", {v.re("a|ab"), v.str("ab")}, "\"ab\""},
      {"re-matches", {v.re("(?s).*"), v.str("x\ny")}, "\"x\ny\""},
      {"re-matches", {v.str("a"), v.str("a")}, "Type error: expected a regex"},
      {"re-seq", {digits, v.str("a1b22c333")}, "(\"1\" \"22\" \"333\")"},
      {"re-seq", {digits, v.str("abc")}, "()"},
      {"re-seq", {v.re("a*"), v.str("baaa")}, "(\"\" \"aaa\")"},
      {"re-seq", {v.re(""), v.str("ñé")}, "(\"\" \"\" \"\")"},
      {"re-seq", {v.re("\\w+"), v.str("naïve café")}, "(\"na\" \"ve\" \"caf\")"},  // \w is ASCII
      {"re-seq", {digits, v.str("1"), v.str("2")}, "Wrong number of arguments: expected 2, got 3"},
      {"re-pattern", {v.str("(a")}, "Value error: invalid regex: missing ): (a"},
      {"re-pattern", {v.str("a{2,1}")}, "Value error: invalid regex: invalid repetition size: {2,1}"},
      {"re-pattern", {digits}, "Type error: expected a string"},
      {"re-pattern", {}, "Wrong number of arguments: expected 1, got 0"},
  });
  // re-seq gives a list; every compile makes a new object.
  auto seq = call_values(vm, "re-seq", {digits, v.str("1 2")});
  ASSERT_TRUE(seq.ok());
  EXPECT_EQ(vm.heap_as<SeqData>(seq.value())->kind, SeqKind::List);
  // Each compile makes a distinct object, even for the same pattern text.
  EXPECT_NE(v.re("\\d+"), v.re("\\d+"));
  // The compiled object keeps its source pattern text, escapes included.
  EXPECT_EQ(vm.heap_as<RegexObj>(digits)->regex->pattern(), "\\d+");
}

}  // namespace
}  // namespace varneth::vm::testing
