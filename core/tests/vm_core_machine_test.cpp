/*
 * Checks the global layout a VM builds from a native table: natives fill the first global slots in
 * table order, nine named globals follow them, the shared optics are the earliest heap objects,
 * and only natives with a documentation text are recorded.
 */
#include <gtest/gtest.h>

#include "src/vm/vm.h"

using namespace varneth::vm;

namespace {
varneth::vm::Result<VMValue> dummy_native(VM&, std::span<const VMValue>) { return VMValue::nil(); }

std::vector<NativeEntry> fake_table(size_t n) {
  static std::vector<std::string> names;
  if (names.size() < n)
    for (size_t i = names.size(); i < n; ++i) names.push_back("native" + std::to_string(i));
  std::vector<NativeEntry> t;
  // Even indices get a text and odd ones an empty string, so of 159 rows, indices 0, 2, …, 158
  // give the 80 counted below.
  for (size_t i = 0; i < n; ++i) t.push_back(NativeEntry{names[i], i % 2 ? "" : "doc", dummy_native});
  return t;
}
}  // namespace

TEST(VmCoreMachine, GlobalSlotsAfterConstruction) {
  VM vm(fake_table(159));
  ASSERT_EQ(vm.global_count(), 168u);
  for (uint16_t i = 0; i < 159; ++i) EXPECT_EQ(vm.globals[i], VMValue::native_fn(i));
  const char* names[] = {"exn", "console", "random", "each", "_vals", "_keys", "deep", "DEEP", "_some"};
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(vm.global_index.at(vm.intern(names[i])), 159 + i) << names[i];
  EXPECT_EQ(*vm.get_global("DEEP"), *vm.get_global("deep"));
  EXPECT_EQ(vm.get_global("each")->heap_key(), vm.optic_each);
  // The shared optics are the first heap objects.
  EXPECT_EQ(vm.optic_each.slot, 1u);
  EXPECT_EQ(vm.optic_some.slot, 5u);
  EXPECT_EQ(vm.docs.size(), 80u);  // natives with a documentation text
}
