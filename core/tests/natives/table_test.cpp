// The native table: order, names, the form of its documentation, and its binding into a new machine.
#include <set>

#include "tests/natives/test_util.h"
#include "platform/utf8.h"

namespace varneth::vm::testing {
namespace {

TEST(NativesTable, FixedRows) {
  // Rows are native numbers that compiled code names: a few anchors of the order, the internal rows
  // (no documentation) and the last row.
  auto rows = natives::standard_native_table();
  ASSERT_EQ(rows.size(), 167u);
  struct Expect {
    size_t row;
    const char* name;
    bool internal;  // no documentation
  };
  const Expect expect[] = {{0, "nth", false},           {18, "+", false},
                           {65, "reduce", false},       {72, "__subvec", true},
                           {73, "__throw-arity", true}, {74, "__make_effect__", true},
                           {77, "assert-failed", true}, {160, "__reduce-kv", true},
                           {161, "__group-by", true}, {162, "__frequencies", true},
                           {163, "__get-in", true},   {164, "__assoc-in", true},
                           {165, "__mapv", true},     {166, "__filterv", true}};
  for (const Expect& e : expect) {
    EXPECT_EQ(rows[e.row].name, e.name) << "row " << e.row;
    EXPECT_EQ(rows[e.row].doc.empty(), e.internal) << "row " << e.row;
  }
  EXPECT_EQ(rows[18].doc, "Num ... -> Num\nAddition.");  // the form every documented row follows
  // `list?` and `seq?` are one function.
  EXPECT_EQ(rows[33].name, "list?");
  EXPECT_EQ(rows[38].name, "seq?");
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
