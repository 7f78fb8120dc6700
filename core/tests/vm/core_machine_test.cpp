/*
 * Checks how the machine lays out globals, docs and heap objects when built from a native table,
 * and how it hands out global slots, effect ids, host-function numbers and type ids. It also
 * checks how it builds an error's span and stack trace from the call frames. Most tests use a fake
 * table of 159 rows named native0 upward, so the numbers follow from that count: the rows take
 * slots 0 to 158 and nine named globals follow. The last test uses the standard table of 167 rows
 * instead.
 */
#include <gtest/gtest.h>

#include <string>

#include "natives/natives.h"
#include "vm/vm.h"

using namespace varneth::vm;

namespace {
// Returns nil; the tests here only check where rows are bound.
varneth::vm::Result<VMValue> dummy_native(NativeContext&, std::span<const VMValue>) { return VMValue::nil(); }

std::vector<NativeEntry> fake_table(size_t n) {
  // The names sit in a static vector that only grows, so a later call reuses the same strings for
  // its first n names.
  static std::vector<std::string> names;
  if (names.size() < n)
    for (size_t i = names.size(); i < n; ++i) names.push_back("native" + std::to_string(i));
  std::vector<NativeEntry> t;
  // Odd rows get an empty documentation text, so of 159 rows the 80 even ones carry "doc", the 80
  // docs the first test expects.
  for (size_t i = 0; i < n; ++i) t.push_back(NativeEntry{names[i], i % 2 ? "" : "doc", dummy_native});
  return t;
}
}  // namespace

TEST(VmCoreMachine, GlobalSlotsAfterConstruction) {
  VM vm(fake_table(159));
  // 159 natives plus the nine named globals checked below give 168 slots.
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

TEST(VmCoreMachine, BuiltinEffectsAndLookups) {
  VM vm(fake_table(159));
  struct Case {
    const char* name;
    EffectId id;
    size_t ops;
  };
  // The three built-in effects have fixed ids and 1, 3 and 2 operations; 0xFFFF0003 names none of
  // them.
  for (Case c : {Case{"exn", 0xFFFF0001, 1}, Case{"console", 0xFFFF0002, 3}, Case{"random", 0xFFFF0004, 2}}) {
    EXPECT_EQ(vm.get_effect_id(c.name), c.id) << c.name;
    EXPECT_EQ(vm.effect_name_by_id(c.id), c.name);
    const Effect* e = vm.heap_as<Effect>(*vm.get_global(c.name));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ops.size(), c.ops);
  }
  EXPECT_EQ(vm.resolve(vm.heap_as<Effect>(*vm.get_global("console"))->ops[2].first), "read-line");
  // Unknown texts are not interned by the lookup; a non-effect global gives nothing.
  size_t interned = vm.interner.size();
  EXPECT_FALSE(vm.get_effect_id("no-such-effect"));
  EXPECT_EQ(vm.interner.size(), interned);
  // native3 is bound to a native function, not an effect, so it has no effect id.
  EXPECT_FALSE(vm.get_effect_id("native3"));
  EXPECT_FALSE(vm.effect_name_by_id(0xFFFF0003));
  // Fresh effect ids start at 1 and rise by one per call.
  EXPECT_EQ(vm.fresh_effect_id(), 1u);
  EXPECT_EQ(vm.fresh_effect_id(), 2u);
}

TEST(VmCoreMachine, GlobalsAndHostFunctions) {
  VM vm(fake_table(159));
  // Setting an existing name keeps its slot, so native7 stays at 7; a new name takes the next free
  // slot, 168.
  vm.set_global("native7", VMValue::integer(1));
  EXPECT_EQ(vm.global_index.at(vm.intern("native7")), 7u);
  vm.set_global("fresh", VMValue::integer(2));
  EXPECT_EQ(vm.global_index.at(vm.intern("fresh")), 168u);

  auto f = make_dynamic_native([](NativeContext&, std::span<const VMValue>) -> varneth::vm::Result<VMValue> {
    return VMValue::integer(1);
  });
  // A host function is numbered after the 159 table rows; a second registration under the same
  // name takes a new number, 160, and rebinds the global, while both stay in dynamic_natives.
  EXPECT_EQ(vm.register_dynamic_native("host", f).value(), 159);
  EXPECT_EQ(vm.register_dynamic_native("host", f).value(), 160);
  EXPECT_EQ(*vm.get_global("host"), VMValue::native_fn(160));
  EXPECT_EQ(vm.dynamic_natives.size(), 2u);
}

TEST(VmCoreMachine, HostFunctionNumbersNeverWrap) {
  VM vm;
  auto f = make_dynamic_native([](NativeContext&, std::span<const VMValue>) -> varneth::vm::Result<VMValue> {
    return VMValue::nil();
  });
  // Each under a name of its own: all 65,536 stay in use.
  for (int i = 0; i < 65536; ++i) ASSERT_TRUE(vm.register_dynamic_native("h" + std::to_string(i), f).ok());
  // After 65,536 registrations every number is bound, so one more is refused with a value error
  // instead of wrapping to 0.
  auto refused = vm.register_dynamic_native("h", f);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::ValueError);
  EXPECT_EQ(refused.error().display(), "Value error: too many host functions (max 65536 natives)");
  EXPECT_EQ(*vm.get_global("h65535"), VMValue::native_fn(65535));
  // One no value names any more is found and its number given out again.
  vm.set_global("h7", VMValue::nil());
  EXPECT_EQ(vm.register_dynamic_native("h", f).value(), 7);
}

TEST(VmCoreMachine, TypeIdsNeverWrap) {
  TypeRegistry reg;
  // kMaxTypes registrations succeed even under one repeated name; the next fails, and lookup by
  // that name yields the last type registered.
  for (size_t i = 0; i < TypeRegistry::kMaxTypes; ++i) ASSERT_TRUE(reg.register_type(1, {}).ok());
  EXPECT_FALSE(reg.register_type(2, {}).ok());
  EXPECT_EQ(reg.get_by_name(1), &reg.types.back());
  EXPECT_FALSE(reg.get_by_name(2));
}

TEST(VmCoreMachine, RichErrorsCarrySpanAndStackTrace) {
  VM vm;
  auto span_at = [](uint32_t start) { return prototype::Span{start, start + 1, 0, start, std::nullopt}; };
  Prototype named;
  named.name = vm.intern("inner");
  // Instruction 0 maps to start 10 and instruction 4 to start 40; an instruction between them
  // takes the nearest entry below it.
  named.spans = {{0, span_at(10)}, {4, span_at(40)}};
  Prototype bare;  // no span table
  vm.add_prototype(bare);
  vm.add_prototype(named);
  auto frame = [](uint32_t ip, uint32_t proto) {
    CallFrame f;
    f.ip = ip;
    f.proto_idx = proto;
    return f;
  };
  vm.frames.push_back(frame(1, 0));  // entry: waiting at instruction 0
  vm.frames.push_back(frame(6, 1));  // failing at instruction 5 -> entry at 4
  vm.frames.push_back(frame(4, 1));  // failing at instruction 3 -> entry at 0
  // The span comes from the last frame pushed: ip 4 means instruction 3, which falls under entry
  // 0, so start 10. The trace lists frames innermost first, and building it leaves the frames in
  // place.
  RichVMError e = vm.make_error(VMError::division_by_zero());
  EXPECT_EQ(e.display(), "Division by zero");
  ASSERT_TRUE(e.span);
  EXPECT_EQ(e.span->start, 10u);
  ASSERT_EQ(e.stack_trace.size(), 3u);
  EXPECT_EQ(e.stack_trace[0].name, "inner");
  EXPECT_EQ(e.stack_trace[1].span->start, 40u);
  EXPECT_FALSE(e.stack_trace[2].name);
  EXPECT_FALSE(e.stack_trace[2].span);
  EXPECT_EQ(vm.frames.size(), 3u);
}

TEST(VmCoreMachine, UncaughtErrorsComeBackUnchanged) {
  VM vm;
  // With no handler installed, the error comes back as a failed status with its kind and text
  // unchanged.
  Status s = vm.try_raise_error(VMError::undefined_global("zzz"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display(), "Undefined variable: zzz");
  Status t = vm.try_raise_error(VMError::stack_underflow());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().kind(), ErrorKind::StackUnderflow);
}

TEST(VmCoreMachine, StandardTableBindsRowsInOrder) {
  std::vector<NativeEntry> table = varneth::vm::natives::standard_native_table();
  ASSERT_EQ(table.size(), 167u);
  VM vm(table);
  for (uint16_t i = 0; i < 167; ++i) EXPECT_EQ(*vm.get_global(table[i].name), VMValue::native_fn(i)) << table[i].name;
  // With 167 natives the nine named globals take slots 167 to 175, _some last.
  EXPECT_EQ(vm.global_index.at(vm.intern("_some")), 175u);
  // Every row but the twelve internal ones has a documentation entry.
  EXPECT_EQ(vm.docs.size(), 155u);
  for (const char* internal : {"__subvec", "__throw-arity", "__make_effect__", "assert-failed", "__distinct", "__reduce-kv",
                           "__group-by", "__frequencies", "__get-in", "__assoc-in", "__mapv", "__filterv"})
    EXPECT_FALSE(vm.docs.count(vm.intern(internal))) << internal;
  EXPECT_EQ(vm.docs.at(vm.intern("nth")).kind, DefKind::Native);
}
