#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/regex.h"

using varneth::Regex;

namespace {

std::shared_ptr<const Regex> compile(const char* pattern) {
  auto r = Regex::compile(pattern);
  EXPECT_TRUE(r.ok()) << pattern;
  return r.ok() ? r.value() : nullptr;
}

std::vector<std::string> all_matches(const char* pattern, std::string_view text) {
  std::vector<std::string> out;
  compile(pattern)->for_each_match(text, [&](const Regex::Groups& g) {
    out.emplace_back(g[0]);
    return true;
  });
  return out;
}

}  // namespace

TEST(RegexWrapper, FindAllSkipsAnEmptyMatchAtThePreviousEnd) {
  using V = std::vector<std::string>;
  EXPECT_EQ(all_matches("a*", "baaa"), (V{"", "aaa"}));
  EXPECT_EQ(all_matches("x*", "xax"), (V{"x", "x"}));
  EXPECT_EQ(all_matches("", "hé"), (V{"", "", ""}));  // one per character boundary, never mid-character
  EXPECT_EQ(all_matches("\\d+", "a1b22c333"), (V{"1", "22", "333"}));
  EXPECT_EQ(all_matches("^a", "aaa"), (V{"a"}));  // "^" only at the start of the whole text
  EXPECT_EQ(all_matches("z", "abc"), V{});
}

TEST(RegexWrapper, FullMatchAnchorsBothEndsAroundAlternation) {
  EXPECT_TRUE(compile("a|ab")->full_match("ab"));
  EXPECT_TRUE(compile("a+")->full_match("aaa"));
  EXPECT_FALSE(compile("a+")->full_match("aab"));
  EXPECT_FALSE(compile("a+")->full_match("aaa\n"));
  EXPECT_FALSE(compile("a+$")->full_match("aaa\n"));
}

TEST(RegexWrapper, ReplacementTemplates) {
  struct Case {
    const char* tmpl;
    const char* all;
    const char* first;
  };
  // Pattern (?P<w>[a-z]+)(\d)? over "ab3 cd": the second match has no group 2.
  const Case cases[] = {
      {"<$1>", "<ab> <cd>", "<ab> cd"},
      {"$$", "$ $", "$ cd"},
      {"${w}|$w", "ab|ab cd|cd", "ab|ab cd"},
      {"[$2]", "[3] []", "[3] cd"},
      {"$0", "ab3 cd", "ab3 cd"},
      {"$1x", " ", " cd"},            // the name is "1x": no such group
      {"${1}x", "abx cdx", "abx cd"},  // braces end the name
      {"$9${nope}", " ", " cd"},       // missing groups give nothing
      {"$-${w", "$-${w $-${w", "$-${w cd"},  // a "$" that starts no reference stands for itself
      {"end$", "end$ end$", "end$ cd"},
  };
  auto re = compile("(?P<w>[a-z]+)(\\d)?");
  for (const Case& c : cases) {
    EXPECT_EQ(re->replace("ab3 cd", c.tmpl, true), c.all) << c.tmpl;
    EXPECT_EQ(re->replace("ab3 cd", c.tmpl, false), c.first) << c.tmpl;
  }
  EXPECT_EQ(compile("a*")->replace("baaa", "-", true), "-b-");
}

TEST(RegexWrapper, BothNamedGroupSyntaxesAndErrors) {
  auto re = compile("(?<year>\\d{4})-(?P<month>\\d\\d)");
  EXPECT_EQ(re->pattern(), "(?<year>\\d{4})-(?P<month>\\d\\d)");  // the text as written
  EXPECT_EQ(re->replace("2024-05", "${month}/${year}", true), "05/2024");
  // Only real groups are rewritten: escapes, classes and quoted runs stay literal.
  EXPECT_EQ(all_matches("\\(?<x>[(?<y>]\\Q(?<z>\\E", "(?<x>y(?<z>"), std::vector<std::string>{"<x>y(?<z>"});
  EXPECT_EQ(all_matches("x[(?<]", "x<").size(), 1u);
  auto bad = Regex::compile("(a");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "missing ): (a");
}
