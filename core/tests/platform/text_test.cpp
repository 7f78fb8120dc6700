#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "platform/interner.h"
#include "platform/shared_string.h"
#include "platform/utf8.h"

using namespace varneth::platform;

TEST(Interner, IdsFromOneRoundTripAndLookupDoesNotInsert) {
  Interner in;
  EXPECT_FALSE(in.lookup("a").has_value());
  EXPECT_EQ(in.size(), 0u);
  std::vector<std::string> texts;
  for (int i = 0; i < 5000; ++i) texts.push_back(i % 7 ? std::to_string(i) : std::string(40, char('a' + i % 26)) + std::to_string(i));
  texts.push_back("");
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(in.intern(texts[i]), i + 1);
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(in.intern(texts[i]), i + 1);
    EXPECT_EQ(in.lookup(texts[i]), i + 1);
    EXPECT_EQ(in.text(static_cast<uint32_t>(i + 1)), texts[i]);
  }
  EXPECT_EQ(in.size(), texts.size());
  EXPECT_FALSE(in.valid(0));
  EXPECT_FALSE(in.valid(static_cast<uint32_t>(texts.size() + 1)));
  EXPECT_EQ(in.text(0), "");
}

// A long slice shares its block, a short one (and a short text) is kept in the string itself; both
// outlive the original, through copies, moves and assignments.
TEST(SharedString, SlicesShareOrKeepTheirBytesAndOutliveTheOriginal) {
  const std::string long_text = "hello, world, and a text too long to be kept inline";
  SharedString part, tail;
  {
    SharedString s(long_text);
    part = s.slice(7, 100);
    EXPECT_EQ(part.view(), long_text.substr(7));
    EXPECT_EQ(part.view().data(), s.view().data() + 7);
    tail = s.slice(7, 12);
    EXPECT_EQ(tail.view(), "world");
    EXPECT_EQ(s.slice(5, 2).size(), 0u);
  }
  EXPECT_EQ(part.view(), long_text.substr(7));
  EXPECT_EQ(part.slice(1, 3).view(), "or");
  EXPECT_EQ(tail, SharedString("world"));
  SharedString moved = std::move(part);
  EXPECT_EQ(moved.view(), long_text.substr(7));
  EXPECT_TRUE(part.empty());
  for (size_t n : {size_t{0}, size_t{1}, SharedString::kInline, SharedString::kInline + 1}) {
    const std::string text(n, 'x');
    SharedString a(text);
    SharedString b = a;
    SharedString c = std::move(a);
    a = b;
    b = SharedString("other");
    EXPECT_EQ(a.view(), text);
    EXPECT_EQ(c.view(), text);
    EXPECT_EQ(c.size(), n);
    EXPECT_EQ(b.view(), "other");
  }
  EXPECT_TRUE(SharedString().empty());
  EXPECT_EQ(SharedString("").view(), "");
}

// Whether a text is all ASCII is known from its block or kept text, for every copy and slice; a
// block holding any other byte says nothing about its long slices (they are scanned), and the mark
// never disturbs the count.
TEST(SharedString, AsciiTextsAreKnownWithoutAScan) {
  EXPECT_TRUE(SharedString().known_ascii());
  SharedString plain(std::string(1000, 'a') + "\x7f");
  SharedString wide("ab\u00e9cd and some more text to make a block");
  EXPECT_TRUE(plain.known_ascii());
  EXPECT_FALSE(wide.known_ascii());
  EXPECT_FALSE(wide.slice(4, 40).known_ascii());
  EXPECT_TRUE(wide.slice(4, 6).known_ascii());  // kept: its own bytes were scanned
  EXPECT_FALSE(SharedString("\u00e9").known_ascii());
  EXPECT_TRUE(SharedString("abc").known_ascii());
  // A kept text of every length, all ASCII or with one other byte at each place, bytes around it
  // that are not its own.
  const std::string around = std::string(40, '\xff') + std::string(40, 'q');
  for (size_t n = 0; n <= SharedString::kInline; ++n) {
    for (size_t wide = 0; wide <= n; ++wide) {
      std::string buf = around;
      std::string text;
      for (size_t i = 0; i < n; ++i) text += i == wide ? '\xc3' : static_cast<char>('a' + i);
      buf.replace(30, n, text);
      const SharedString s(std::string_view(buf.data() + 30, n));
      EXPECT_EQ(s.view(), text) << n << " " << wide;
      EXPECT_EQ(s.known_ascii(), wide == n) << n << " " << wide;
    }
  }
  SharedString part;
  {
    SharedString copy = plain;
    part = copy.slice(10, 50);
  }
  plain = SharedString();
  EXPECT_TRUE(part.known_ascii());
  EXPECT_EQ(part.view(), std::string(40, 'a'));
}

// Appending writes into the room of a block when it can, yet every string made keeps its own text:
// versions grown one from another, two different appends to one version, a slice ending where the
// written bytes end, and a copy of a string released before the next append.
TEST(SharedString, AppendsShareRoomButEveryVersionKeepsItsText) {
  std::vector<SharedString> versions{SharedString(std::string(30, 'x'))};
  std::vector<std::string> texts{std::string(30, 'x')};
  for (int i = 0; i < 300; ++i) {
    const std::string piece = std::to_string(i) + ",";
    versions.push_back(versions.back().appended(piece));
    texts.push_back(texts.back() + piece);
  }
  SharedString branch = versions[150].appended("other");
  SharedString tail = versions[200].slice(100, texts[200].size()).appended("!");
  for (size_t i = 0; i < versions.size(); ++i) ASSERT_EQ(versions[i].view(), texts[i]) << i;
  EXPECT_EQ(branch.view(), texts[150] + "other");
  EXPECT_EQ(tail.view(), texts[200].substr(100) + "!");
  EXPECT_EQ(versions[201].view(), texts[201]);
  {
    SharedString temp = versions.back().appended("gone");
  }
  EXPECT_EQ(versions.back().appended("kept").view(), texts.back() + "kept");
  EXPECT_EQ(SharedString("ab").appended("cd").view(), "abcd");
  EXPECT_EQ(SharedString().appended("").view(), "");
}

// A byte outside ASCII is never written into an all-ASCII block: the strings already sharing it stay
// known ASCII.
TEST(SharedString, AppendingOtherBytesLeavesAsciiStringsKnown) {
  SharedString plain = SharedString(std::string(40, 'a')).appended("b");
  SharedString wide = plain.appended("\u00e9");
  SharedString more = plain.appended("c");
  EXPECT_TRUE(plain.known_ascii());
  EXPECT_TRUE(more.known_ascii());
  EXPECT_FALSE(wide.known_ascii());
  EXPECT_FALSE(wide.appended("d").known_ascii());
  EXPECT_TRUE(SharedString("ab").appended("cd").known_ascii());
  EXPECT_FALSE(SharedString("ab").appended("\u00e9").known_ascii());
  EXPECT_EQ(wide.view(), std::string(40, 'a') + "b\u00e9");
}

// Positions by scalar agree with a plain walk of the text for strings short and long, slices at
// every kind of offset, a block indexed and then grown by appends, and ranges past the end.
TEST(SharedString, ScalarPositionsAgreeWithAWalk) {
  auto walk = [](std::string_view v, size_t start, size_t end) {
    const size_t n = utf8::count(v);
    size_t to = utf8::byte_offset(v, std::min(end, n));
    size_t from = utf8::byte_offset(v, std::min(start, n));
    return std::pair<size_t, size_t>{std::min(from, to), to};
  };
  auto check = [&](const SharedString& s, const std::string& label) {
    const std::string_view v = s.view();
    const size_t n = utf8::count(v);
    ASSERT_EQ(s.scalar_count(), n) << label;
    for (size_t i = 0; i <= n + 1; i += 1 + i / 7)
      for (size_t len : {size_t{0}, size_t{1}, size_t{5}, size_t{40}, size_t{1000}, SIZE_MAX - i})
        ASSERT_EQ(s.scalar_range(i, i + len), walk(v, i, i + len)) << label << " " << i << " " << len;
    ASSERT_EQ(s.scalar_range(9, 3), walk(v, 9, 3)) << label;
    // One scalar at a time, forward and then back, as a reader by position goes.
    for (size_t i = 0; i <= n; ++i) ASSERT_EQ(s.scalar_range(i, i + 1), walk(v, i, i + 1)) << label << " " << i;
    for (size_t i = n + 1; i-- > 0;) ASSERT_EQ(s.scalar_range(i, i + 1), walk(v, i, i + 1)) << label << " " << i;
  };
  const char* pieces[] = {"a", "\u00e9", "\u4e2d", "\U0001F600", "bc"};
  std::string text;
  for (int i = 0; i < 3000; ++i) text += pieces[(i * 7 + i / 13) % 5];
  const SharedString whole(text);
  check(SharedString(std::string(whole.view().substr(0, utf8::byte_offset(whole.view(), 300)))), "medium");
  check(whole, "whole");
  for (size_t from : {size_t{0}, size_t{1}, size_t{97}, size_t{2500}})
    for (size_t len : {size_t{3}, size_t{60}, size_t{300}, size_t{5000}}) {
      const std::string_view v = whole.view();
      const size_t a = utf8::byte_offset(v, from), b = utf8::byte_offset(v, std::min(from + len, utf8::count(v)));
      check(whole.slice(a, b), std::to_string(from) + "+" + std::to_string(len));
    }
  // Slices of one block read in turn: each reader's positions start from its own slice.
  const std::string_view wv = whole.view();
  const SharedString left = whole.slice(utf8::byte_offset(wv, 40), utf8::byte_offset(wv, 900));
  const SharedString right = whole.slice(utf8::byte_offset(wv, 1000), utf8::byte_offset(wv, 2900));
  for (size_t i = 0; i < 860; ++i) {
    ASSERT_EQ(left.scalar_range(i, i + 1), walk(left.view(), i, i + 1)) << i;
    ASSERT_EQ(right.scalar_range(i * 2, i * 2 + 1), walk(right.view(), i * 2, i * 2 + 1)) << i;
  }
  SharedString grown(std::string(30, 'x') + "\u00e9");
  for (int i = 0; i < 200; ++i) {
    grown = grown.appended(pieces[i % 5]);
    if (i % 40 == 0) check(grown, "grown " + std::to_string(i));
  }
  check(grown, "grown");
}

TEST(Utf8, CountDecodeEncodeAndOffsets) {
  const std::string text = "a\u00e9\u20ac\U0001F600z";  // 1, 2, 3 and 4 byte scalars
  EXPECT_EQ(utf8::count(text), 5u);
  const size_t offsets[] = {0, 1, 3, 6, 10, 11};
  for (size_t i = 0; i <= 5; ++i) EXPECT_EQ(utf8::byte_offset(text, i), offsets[i]);
  EXPECT_EQ(utf8::byte_offset(text, 6), std::string_view::npos);
  std::string round;
  for (size_t pos = 0; pos < text.size();) utf8::encode(utf8::decode(text, pos), round);
  EXPECT_EQ(round, text);
  EXPECT_TRUE(utf8::valid(text));

  // Ill-formed input: every bad byte gives U+FFFD and a step of one byte.
  struct Bad {
    std::string bytes;
    size_t scalars;
  };
  const Bad bad[] = {{"\x80", 1}, {"\xC0\xAF", 2}, {"\xE0\x80\xAF", 3}, {"\xED\xA0\x80", 3},
                     {"\xF4\x90\x80\x80", 4}, {"\xF8", 1}, {"\xE2\x82", 2}};
  for (const auto& b : bad) {
    EXPECT_FALSE(utf8::valid(b.bytes));
    size_t n = 0;
    for (size_t pos = 0; pos < b.bytes.size(); ++n) EXPECT_EQ(utf8::decode(b.bytes, pos), U'\uFFFD');
    EXPECT_EQ(n, b.scalars);
  }
  size_t past = 3;
  EXPECT_EQ(utf8::decode("ab", past), U'\uFFFD');
  EXPECT_TRUE(utf8::valid("\xEF\xBF\xBD"));

  std::string enc;
  for (char32_t c : {char32_t(0xD800), char32_t(0x110000)}) utf8::encode(c, enc);
  EXPECT_EQ(enc, "\xEF\xBF\xBD\xEF\xBF\xBD");
  // Every scalar value survives an encode/decode round trip.
  for (char32_t c = 0; c <= 0x10FFFF; c += (c < 0x3000 ? 1 : 37)) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string s;
    utf8::encode(c, s);
    size_t pos = 0;
    ASSERT_EQ(utf8::decode(s, pos), c);
    ASSERT_EQ(pos, s.size());
  }
}

TEST(Utf8, WhiteSpaceIsExactlyTheUnicodeSet) {
  std::vector<char32_t> expected = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c = 0x2000; c <= 0x200A; ++c) expected.push_back(c);
  size_t found = 0;
  for (char32_t c = 0; c < 0x11000; ++c) {
    bool want = std::find(expected.begin(), expected.end(), c) != expected.end();
    EXPECT_EQ(utf8::is_white_space(c), want) << std::hex << static_cast<uint32_t>(c);
    found += want;
  }
  EXPECT_EQ(found, expected.size());
  EXPECT_FALSE(utf8::is_white_space(0x200B));  // zero width space is not white space
  EXPECT_FALSE(utf8::is_white_space(0xFEFF));
}
