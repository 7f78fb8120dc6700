// Path strings: the optic kinds each path text builds, and the parse errors.
#include "tests/optics/test_util.h"
#include "natives/printing.h"

namespace varneth::vm::testing {
namespace {

// A compact description of an optic object's structure: "Key(:a)", "Index(-1)", "Slice(1,_)",
// "Compose[Each,Filtered(:ok)]", "Compare(:age >= 18)", ...
std::string describe_optic(const VM& vm, HeapKey key);

// When get_as finds no KeyBox the box prints as "?", so a malformed optic still yields comparable
// text.
std::string describe_box(const VM& vm, HeapKey box) {
  const KeyBox* b = vm.heap.get_as<KeyBox>(box);
  return b ? natives::value_to_pr_string(vm, b->value) : "?";
}

// An absent slice bound prints as "_", so /:2 gives Slice(_,2).
std::string bound(std::optional<int64_t> b) { return b ? std::to_string(*b) : "_"; }

std::string describe_kind(const VM& vm, const OpticKind& kind) {
  static const char* const kOps[] = {">", "<", ">=", "<=", "=", "!="};
  // Each alternative of the optic kind maps to its name, with keys, filter targets and compared
  // values printed as readable text; kinds not listed print as "other".
  return std::visit(
      [&](const auto& o) -> std::string {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, optic::Key>) return "Key(" + describe_box(vm, o.box) + ")";
        else if constexpr (std::is_same_v<T, optic::Index>) return "Index(" + std::to_string(o.index) + ")";
        else if constexpr (std::is_same_v<T, optic::Slice>) return "Slice(" + bound(o.from) + "," + bound(o.to) + ")";
        else if constexpr (std::is_same_v<T, optic::Each>) return "Each";
        else if constexpr (std::is_same_v<T, optic::Vals>) return "Vals";
        else if constexpr (std::is_same_v<T, optic::Keys>) return "Keys";
        else if constexpr (std::is_same_v<T, optic::Deep>) return "Deep";
        else if constexpr (std::is_same_v<T, optic::Some>) return "Some";
        else if constexpr (std::is_same_v<T, optic::Compose>) {
          std::string s = "Compose[";
          // Parts are described recursively and joined by commas without spaces; an empty part
          // list gives "Compose[]", which is what the bare / path builds.
          for (size_t i = 0; i < o.parts.size(); ++i) s += (i ? "," : "") + describe_optic(vm, o.parts[i]);
          return s + "]";
        } else if constexpr (std::is_same_v<T, optic::Filtered>) return "Filtered(" + describe_box(vm, o.target) + ")";
        else if constexpr (std::is_same_v<T, optic::FalsyKey>) return "FalsyKey(" + describe_box(vm, o.box) + ")";
        else if constexpr (std::is_same_v<T, optic::First>) return "First(" + describe_optic(vm, o.inner) + ")";
        else if constexpr (std::is_same_v<T, optic::Compare>)
          return "Compare(" + describe_box(vm, o.key) + " " + kOps[static_cast<int>(o.op)] + " " +
                 natives::value_to_pr_string(vm, o.value) + ")";
        else return "other";
      },
      kind);
}

std::string describe_optic(const VM& vm, HeapKey key) {
  // A key that holds no optic kind gives "not an optic" instead of failing.
  const OpticKind* k = vm.heap.get_as<OpticKind>(key);
  return k ? describe_kind(vm, *k) : "not an optic";
}

std::string parse_path(Runtime& rt, const std::string& path) {
  // The path is bound as a global string and named in the source, so quotes and backslashes in it
  // need no escaping inside the evaluated text.
  VMValue text = rt.vm().alloc_string(path);
  rt.define("path-text", text);
  auto r = rt.eval_str("(xpath path-text)");
  // Errors are rendered with to_string, which is how the expected texts carry their "Value error:"
  // prefix.
  if (!r.ok()) return r.error().to_string();
  return r.value().is_heap_ref() ? describe_optic(rt.vm(), r.value().heap_key()) : "not an optic";
}

TEST(OpticsPaths, StepsAndTheKindsTheyBuild) {
  Runtime rt;
  // Empty steps and spaces around steps are skipped, and a lone step is not wrapped in Compose.
  // #name=value searches deep and keeps the first match. Bare words and true compare as strings
  // while numbers keep their type: 1. prints as 1, -.5 as -0.5, and a lone - before : leaves the
  // lower bound open.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "Compose[]"},
      {"//", "Compose[]"},
      {" / ", "Compose[]"},
      {"/a", "Key(:a)"},
      {"/a/b", "Compose[Key(:a),Key(:b)]"},
      {"/a/", "Key(:a)"},
      {"/a//b", "Compose[Key(:a),Key(:b)]"},
      {" /a / b ", "Compose[Key(:a),Key(:b)]"},
      {"/*", "Each"},
      {"/**", "Deep"},
      {"/*[:ok]", "Compose[Each,Filtered(:ok)]"},
      {"/users[:active]", "Compose[Key(:users),Filtered(:active)]"},
      {"/@keys", "Keys"},
      {"/@", "Vals"},
      {"/@vals", "Vals"},
      {"/@vals/name", "Compose[Vals,Key(:name)]"},
      {" /a / b/ ", "Compose[Key(:a),Key(:b)]"},
      {"/#id=\"x y\"", "First(Compose[Deep,Compare(:id = \"x y\")])"},
      {"/0", "Index(0)"},
      {"/-1", "Index(-1)"},
      {"/1:3", "Slice(1,3)"},
      {"/:2", "Slice(_,2)"},
      {"/1:", "Slice(1,_)"},
      {"/:", "Slice(_,_)"},
      {"/-:2", "Slice(_,2)"},
      {"/0[:ok]", "Compose[Index(0),Filtered(:ok)]"},
      {"/#id=5", "First(Compose[Deep,Compare(:id = 5)])"},
      {"/*[.age >= 18]", "Compose[Each,Compare(:age >= 18)]"},
      {"/*[.age>=18]", "Compose[Each,Compare(:age >= 18)]"},
      {"/*[ .age >= 18 ]", "Compose[Each,Compare(:age >= 18)]"},
      {"/*[.a != 1]", "Compose[Each,Compare(:a != 1)]"},
      {"/*[.a < -2]", "Compose[Each,Compare(:a < -2)]"},
      {"/*[.a <= 1.5]", "Compose[Each,Compare(:a <= 1.5)]"},
      {"/*[.a > 1.]", "Compose[Each,Compare(:a > 1)]"},
      {"/*[.a > -.5]", "Compose[Each,Compare(:a > -0.5)]"},
      {"/*[.name = bob]", "Compose[Each,Compare(:name = \"bob\")]"},
      {"/*[.name = \"bob\"]", "Compose[Each,Compare(:name = \"bob\")]"},
      {"/*[.on = true]", "Compose[Each,Compare(:on = \"true\")]"},
      {"/*[!:deleted]", "Compose[Each,FalsyKey(:deleted)]"},
      {"/größe/valid?/user-id", "Compose[Key(:größe),Key(:valid?),Key(:user-id)]"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(parse_path(rt, path), expected) << path;
}

TEST(OpticsPaths, ParseErrors) {
  Runtime rt;
  // Each path pins the first error it meets: a space after = in #id= is no literal, 1e5 stops at e
  // and then lacks the closing ], and a twenty-digit index past the 64-bit range fails as a
  // number.
  const std::pair<const char*, const char*> cases[] = {
      {"", "Value error: xpath must start with /"},
      {"a/b", "Value error: xpath must start with /"},
      {"/-", "Value error: expected number in xpath"},
      {"/99999999999999999999", "Value error: expected number in xpath"},
      {"/#id= 5", "Value error: expected literal value"},
      {"/#id =5", "Value error: expected '=' after #identifier in xpath"},
      {"/#id", "Value error: expected '=' after #identifier in xpath"},
      {"/*[. age = 1]", "Value error: expected comparison operator"},
      {"/*[.a == 1]", "Value error: expected literal value"},
      {"/*[.a ! 1]", "Value error: expected = after !"},
      {"/*[.a =", "Value error: expected literal value"},
      {"/*[.n = -]", "Value error: invalid integer"},
      {"/*[.n = 99999999999999999999]", "Value error: invalid integer"},
      {"/*[.n = -.]", "Value error: invalid float"},
      {"/*[.n = 1e5]", "Value error: expected ] after predicate"},
      {"/*[! :deleted]", "Value error: expected : after ! in predicate"},
      {"/*[?x]", "Value error: unsupported predicate syntax"},
      {"/*[", "Value error: unsupported predicate syntax"},
      {"/*[:ok", "Value error: expected ] after predicate"},
      // Text that is no step, and a string without its closing quote, are never dropped.
      {"/a b", "Value error: unexpected text in xpath"},
      {"/a.b", "Value error: unexpected text in xpath"},
      {"/1.5", "Value error: unexpected text in xpath"},
      {"/$x", "Value error: unexpected text in xpath"},
      {"/* [:ok]", "Value error: unexpected text in xpath"},
      {"/**[:ok]", "Value error: unexpected text in xpath"},
      {"/@valsx", "Value error: unexpected text in xpath"},
      {"/a/b c/d", "Value error: unexpected text in xpath"},
      {"/#name=\"bob", "Value error: unterminated string in xpath"},
      {"/*[.n = \"abc]", "Value error: unterminated string in xpath"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(parse_path(rt, path), expected) << path;
  // Outside the parser, xpath checks its single argument: a non-string is a type error and any
  // other count an arity error.
  const Row rows[] = {
      {"(xpath 5)", "Type error: xpath requires a string"},
      {"(xpath)", "Wrong number of arguments: expected 1, got 0"},
      {"(xpath \"/a\" \"/b\")", "Wrong number of arguments: expected 1, got 2"},
  };
  expect_rows(rt, rows);
}

TEST(OpticsPaths, PathLiteralsReadData) {
  Runtime rt = optic_runtime();
  const Row rows[] = {
      {"(view #x\"/a/0/b\" {:a [{:b 3}]})", "3"},
      {"(view-all #x\"/users/*[:active]/name\" {:users [{:name \"a\" :active true} {:name \"b\"}]})", "[\"a\"]"},
      {"(view #x\"/\" 5)", "5"},
      {"(view-all #x\"/**\" [1 [2]])", "[[1 [2]] 1 [2] 2]"},
      {"(view-all #x\"/1:\" [1 2 3])", "[2 3]"},
      {"(optic? #x\"/a\")", "true"},
  };
  expect_rows(rt, rows);
}

}  // namespace
}  // namespace varneth::vm::testing
