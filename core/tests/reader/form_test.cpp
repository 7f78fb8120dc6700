/*
 * Checks the Value form model under the reader: meta wrappers that carry spans, equality and
 * hashing across kinds, namespaced symbols, list helpers, truthiness, debug rendering and error
 * display. Values are built directly rather than read. span_at and wrap add span meta, and map_of
 * fills a map through a PersistentMap builder. The tests show that meta does not affect equality
 * or hashing, while numeric kind, symbol namespace and collection kind do.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "reader/error.h"
#include "reader/form.h"

using namespace varneth;

namespace {
// Builds a one-line span whose column equals its start, with no source id, which is enough for
// tests that only compare spans.
Span span_at(size_t start, size_t end) { return Span{start, end, 0, start, std::nullopt}; }
// Wraps a value in meta with a one-byte span at start, the way the reader marks a form.
Value wrap(Value v, size_t start) { return Value::meta(std::move(v), span_at(start, start + 1)); }
// Inserts entries in vector order and returns the finished map; the order-independence test
// reverses that order.
PersistentMap map_of(std::vector<std::pair<Value, Value>> entries) {
  PersistentMap::Builder b;
  for (auto& [k, v] : entries) b.insert(k, v);
  return b.finish();
}
}  // namespace

// Nested meta compares and hashes like the bare value whatever its spans. split_meta and meta_span
// expose only the outermost span (5-9, not 1-2), and type_name looks through every wrapper.
TEST(Forms, MetaIsTransparentToEqualityHashingAndQueries) {
  Value x = Value::integer(7);
  Value outer = Value::meta(Value::meta(x, span_at(1, 2)), span_at(5, 9));
  EXPECT_EQ(outer, x);
  EXPECT_EQ(outer, Value::meta(x, span_at(20, 30)));
  EXPECT_EQ(outer.hash(), x.hash());
  auto [inner, span] = outer.split_meta();
  EXPECT_EQ(inner.kind(), ValueKind::Int);
  ASSERT_TRUE(span.has_value());
  EXPECT_EQ(*span, span_at(5, 9));
  EXPECT_EQ(*outer.meta_span(), span_at(5, 9));
  EXPECT_FALSE(x.meta_span().has_value());
  EXPECT_EQ(outer.type_name(), "int");
}

// Integer 1, float 1.0 and ratio 1/1 are three distinct values, so a map keeps all three keys.
// Ratios built directly are not reduced, so 2/4 differs from 1/2. NaN equals itself and hashes
// alike, while 0.0 and -0.0 differ.
TEST(Forms, NoNumericTowerAndFloatBitEquality) {
  Value one_i = Value::integer(1), one_f = Value::floating(1.0), one_r = Value::ratio(1, 1);
  EXPECT_NE(one_i, one_f);
  EXPECT_NE(one_i, one_r);
  EXPECT_NE(one_f, one_r);
  EXPECT_EQ(Value::map(map_of({{one_i, one_i}, {one_f, one_f}, {one_r, one_r}})).as_map().size(), 3u);
  EXPECT_NE(Value::ratio(2, 4), Value::ratio(1, 2));

  double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(Value::floating(nan), Value::floating(nan));
  EXPECT_EQ(Value::floating(nan).hash(), Value::floating(nan).hash());
  EXPECT_NE(Value::floating(0.0), Value::floating(-0.0));
}

// A list and a vector with the same items are unequal, spans on items are ignored, and a different
// length makes lists unequal.
TEST(Forms, CollectionsCompareByKindAndItems) {
  Value a = Value::symbol("a");
  EXPECT_NE(Value::list_from_iter({a, Value::integer(1)}), Value::vector(PersistentVector{a, Value::integer(1)}));
  // Spans on items do not matter.
  EXPECT_EQ(Value::list_from_iter({wrap(a, 0), wrap(Value::integer(1), 2)}), Value::list_from_iter({a, Value::integer(1)}));
  EXPECT_NE(Value::list_from_iter({a}), Value::list_from_iter({a, a}));
}

// The namespace is part of identity: the split a/b differs from the one-name symbol "a/b", though
// its full_name joins the parts as a/b. A symbol and a keyword with the same name differ, and a
// keyword's name may itself contain a slash.
TEST(Forms, SymbolNamespaceTakesPartInEquality) {
  Value split = Value::symbol_ns("a", "b");
  Value whole = Value::symbol("a/b");
  EXPECT_NE(split, whole);
  EXPECT_EQ(split.as_symbol().full_name(), "a/b");
  EXPECT_EQ(*split.as_symbol().ns(), "a");
  EXPECT_EQ(split.as_symbol().name(), "b");
  EXPECT_FALSE(whole.as_symbol().has_ns());
  EXPECT_EQ(whole.as_symbol().name(), "a/b");
  EXPECT_NE(Value::symbol("x"), Value::keyword("x"));
  EXPECT_EQ(Value::keyword_ns("a", "b/c"), Value::keyword_ns("a", "b/c"));
}

TEST(Forms, MapsAndSetsHashAlikeWhateverTheirOrderAndKeys) {
  std::vector<std::pair<Value, Value>> entries;
  for (int i = 0; i < 20; ++i) entries.emplace_back(Value::keyword("k" + std::to_string(i)), Value::integer(i));
  Value m1 = Value::map(map_of(entries));
  std::reverse(entries.begin(), entries.end());
  Value m2 = Value::map(map_of(entries));  // another insertion order, other random hash keys
  EXPECT_EQ(m1, m2);
  EXPECT_EQ(m1.hash(), m2.hash());
  EXPECT_NE(m1, Value::map(map_of({{Value::keyword("k0"), Value::integer(0)}})));

  PersistentSet::Builder s1, s2;
  for (int i = 0; i < 20; ++i) s1.insert(Value::integer(i));
  for (int i = 19; i >= 0; --i) s2.insert(Value::integer(i));
  Value a = Value::set(s1.finish()), b = Value::set(s2.finish());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  // An empty map is only the comparison point here: the twenty-member set must not hash like it.
  EXPECT_NE(a.hash(), Value::map(PersistentMap()).hash());
}

// On an empty list, rest stays empty and first returns null rather than failing. args_vec and rest
// both drop the head. Zero, the empty string and the empty list are truthy, while nil and false
// are not, and false stays falsy under meta.
TEST(Forms, ListHelpersAndTruthiness) {
  List empty;
  EXPECT_TRUE(empty.rest().is_empty());
  EXPECT_EQ(empty.first(), nullptr);
  List one(PersistentVector{Value::symbol("f")});
  EXPECT_TRUE(one.args_vec().empty());
  List call(PersistentVector{Value::symbol("f"), Value::integer(1), Value::integer(2)});
  EXPECT_EQ(call.args_vec().size(), 2u);
  EXPECT_EQ(call.rest().len(), 2u);
  EXPECT_EQ(*call.first(), Value::symbol("f"));

  EXPECT_TRUE(Value::integer(0).is_truthy());
  EXPECT_TRUE(Value::string("").is_truthy());
  EXPECT_TRUE(Value::list(List()).is_truthy());
  EXPECT_FALSE(Value::meta(Value::boolean(false), Span{}).is_truthy());
  EXPECT_FALSE(Value::nil().is_truthy());
}

// debug_string wraps the payload in its kind name. Floats print without an exponent or trailing
// zeros, so 1e21 appears in full. Strings are escaped again, and a list shows its inner List
// around the bracketed items.
TEST(Forms, DebugRendering) {
  struct Case {
    Value v;
    const char* text;
  };
  const Case cases[] = {
      {Value::nil(), "Nil"},
      {Value::floating(1.0), "Float(1)"},
      {Value::floating(1e21), "Float(1000000000000000000000)"},
      {Value::floating(0.1), "Float(0.1)"},
      {Value::floating(-std::numeric_limits<double>::infinity()), "Float(-inf)"},
      {Value::floating(std::nan("")), "Float(NaN)"},
      {Value::ratio(-1, 2), "Ratio(-1/2)"},
      {Value::string("a\"b\n"), "String(\"a\\\"b\\n\")"},
      {Value::list_from_iter({Value::integer(1), Value::boolean(true)}), "List(List([Int(1), Bool(true)]))"},
      {Value::vector(PersistentVector{Value::integer(1), Value::integer(2)}), "Vector([Int(1), Int(2)])"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.debug_string(), c.text);
}

// to_string gives the kind and message but no span, so errors that differ only in span render
// alike. Index-out-of-bounds and recur print a fixed message with no kind prefix.
TEST(Diagnostics, DisplayShowsTheKindOnly) {
  Error a = Error::reader("Unclosed list").with_span(Span{0, 1, 0, 0, 3});
  Error b = Error::reader("Unclosed list").with_span(Span{4, 9, 0, 0, std::nullopt});
  EXPECT_EQ(a.to_string(), "Reader error: Unclosed list");
  EXPECT_EQ(a.to_string(), b.to_string());
  EXPECT_EQ(Error::arity("2", 3).to_string(), "Arity error: expected 2, got 3");
  EXPECT_EQ(Error::type("int", "string").to_string(), "Type error: expected int, got string");
  EXPECT_EQ(Error(error_kind::IndexOutOfBounds{-1, 4}).to_string(), "Index -1 out of bounds for length 4");
  EXPECT_EQ(Error(error_kind::Recur{}).to_string(), "Internal recur signal");
  EXPECT_EQ(Error::continuation_used_twice(std::nullopt).to_string(),
            "Continuation resumed more than once (one-shot violation)");
}
