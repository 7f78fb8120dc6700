// The native table: order, names, documentation texts, and its binding into a new machine.
#include <set>

#include "tests/natives/test_util.h"
#include "platform/utf8.h"

namespace varneth::vm::testing {
namespace {

TEST(NativesTable, FixedRowsAndTellingTexts) {
  auto rows = natives::standard_native_table();
  ASSERT_EQ(rows.size(), 161u);
  struct Expect {
    size_t row;
    const char* name;
    const char* doc;
  };
  const Expect expect[] = {
      {0, "nth", "Coll a × Int -> a\nReturns element at index."},
      {8, "get", nullptr},
      {18, "+", "Num ... -> Num\nAddition."},
      {21, "/", "Num × Num -> Num\nDivision."},
      {33, "list?", nullptr},
      {38, "seq?", "a -> Bool\nTrue if sequential."},
      {43, "pr-str", "a ... -> String\nPrint-readable string representation."},
      {50, "over", "Optic s a × (a -> a) × s -> s\nApplies f at optic focus."},
      {51, "sett", "Optic s a × a × s -> s\nSets value at optic focus."},
      {61, "println", "a ... -> <console> Nil\nPrints to console with newline."},
      {65, "reduce", "(b × a -> b) × b × Coll a -> b\nReduces collection with f."},
      {67, "drop", nullptr},
      {72, "__subvec", ""},
      {73, "__throw-arity", ""},
      {74, "__make_effect__", ""},
      {77, "assert-failed", ""},
      {80, "name", "Symbol | Keyword | String -> String\nReturns name part."},
      {86, "apply", "(a ... -> b) × a ... × Coll a -> b\nApplies f with args spread from collection."},
      {98, "read-string", "String -> a\nParses a Varneth value from string."},
      {101, "floor", "Num -> Int\nFloor."},
      {139, "pi", "-> Float\nPi constant."},
      {146, "optic?", nullptr},
      {158, "nano-time", "-> Int\nCurrent time in nanoseconds."},
      {160, "__reduce-kv", ""},
  };
  for (const Expect& e : expect) {
    EXPECT_EQ(rows[e.row].name, e.name) << "row " << e.row;
    if (e.doc) {
      EXPECT_EQ(rows[e.row].doc, e.doc) << "row " << e.row;
    }
  }
  // `list?` and `seq?` are one function.
  EXPECT_EQ(rows[33].func, rows[38].func);
}

TEST(NativesTable, EveryRowFollowsTheConventions) {
  auto rows = natives::standard_native_table();
  std::set<std::string_view> names;
  size_t documented = 0, longest = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const NativeEntry& r = rows[i];
    EXPECT_TRUE(names.insert(r.name).second) << "duplicate name " << r.name;
    EXPECT_NE(r.func, nullptr) << r.name;
    if (r.doc.empty()) continue;
    ++documented;
    longest = std::max(longest, platform::utf8::count(r.doc));
    size_t nl = r.doc.find('\n');
    ASSERT_NE(nl, std::string_view::npos) << r.name;
    EXPECT_EQ(r.doc.find('\n', nl + 1), std::string_view::npos) << r.name;
    std::string_view sig = r.doc.substr(0, nl), desc = r.doc.substr(nl + 1);
    EXPECT_TRUE(sig.find(" -> ") != std::string_view::npos || sig.starts_with("-> ")) << r.name;
    EXPECT_EQ(sig.find(" x "), std::string_view::npos) << "use × between types: " << r.name;
    EXPECT_TRUE(desc.ends_with(".")) << r.name;
  }
  EXPECT_EQ(documented, 155u);
  EXPECT_EQ(longest, 78u);
}

TEST(NativesTable, MachineBindsRowsAsGlobalsWithDocs) {
  VM vm(natives::standard_native_table());
  for (size_t i = 0; i < natives::kNativeCount; ++i) {
    auto g = vm.get_global(vm.native_table()[i].name);
    ASSERT_TRUE(g.has_value());
    EXPECT_TRUE(g->is_native_fn());
    EXPECT_EQ(g->native_index(), i);
    EXPECT_EQ(vm.global_index.at(vm.intern(vm.native_table()[i].name)), i);
  }
  EXPECT_EQ(vm.docs.count(vm.intern("nth")), 1u);
  EXPECT_EQ(vm.docs.count(vm.intern("assert-failed")), 0u);
  EXPECT_EQ(vm.docs.size(), 155u);
}

}  // namespace
}  // namespace varneth::vm::testing
