// Hand-built prototypes for the interpreter's tests: a small assembler and a machine with a few
// natives of its own.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/vm/asm.h"
#include "vm/vm.h"

namespace varneth::vm::testing {

// Test natives, by row.
enum TestNative : uint16_t {
  kSum = 0,    // (sum ints...) -> Int
  kApply,      // (apply f args...) -> f applied through VM::apply
  kMapVec,     // (map-vec f vector) -> vector of f over the items
  kAllocStr,   // (alloc n) -> allocates n garbage strings, returns a new string "kept"
  kFail,       // (fail) -> ValueError "native failed"
  kGcDepth,    // (gc-depth) -> Int, the collection hold depth seen inside a native
  kNativeCount
};

inline Result<VMValue> t_sum(NativeContext&, std::span<const VMValue> args) {
  int64_t s = 0;
  for (VMValue v : args) {
    if (!v.is_int()) return fail(VMError::type_error("sum requires integers"));
    s += v.int_val();
  }
  return VMValue::integer(s);
}
inline Result<VMValue> t_apply(NativeContext& vm, std::span<const VMValue> args) {
  if (args.empty()) return fail(VMError::arity_mismatch(1, 0));
  return vm.apply(args[0], args.subspan(1));
}
inline Result<VMValue> t_map_vec(NativeContext& vm, std::span<const VMValue> args) {
  if (args.size() != 2) return fail(VMError::arity_mismatch(2, args.size()));
  const SeqData* s = vm.heap_as<SeqData>(args[1]);
  if (!s) return fail(VMError::type_error("expected a vector"));
  PersistentVector items = s->data;
  std::vector<VMValue> out;
  for (VMValue v : items) {
    VMValue one[1] = {v};
    auto r = vm.apply(args[0], one);
    if (!r.ok()) return r;
    out.push_back(*r);
  }
  return vm.make_vector(PersistentVector::from_range(out.begin(), out.end()));
}
inline Result<VMValue> t_alloc(NativeContext& vm, std::span<const VMValue> args) {
  int64_t n = args.empty() ? 0 : args[0].int_val();
  VMValue kept = vm.alloc_string("kept");
  for (int64_t i = 0; i < n; ++i) vm.alloc_string("garbage");
  return kept;
}
inline Result<VMValue> t_fail(NativeContext&, std::span<const VMValue>) { return fail(VMError::value_error("native failed")); }
inline Result<VMValue> t_gc_depth(NativeContext& vm, std::span<const VMValue>) {
  return VMValue::integer(static_cast<VM&>(vm).heap.gc_inhibit_depth());
}

inline std::vector<NativeEntry> test_natives() {
  return {{"sum", "", t_sum},         {"apply", "", t_apply}, {"map-vec", "", t_map_vec},
          {"alloc", "", t_alloc},     {"fail", "", t_fail},   {"gc-depth", "", t_gc_depth}};
}

// A machine with the test natives and an effect `E` (operations ask, tell) bound as a global.
struct Machine {
  VM vm{test_natives()};
  EffectId effect_e = 0, effect_f = 0;

  Machine() {
    effect_e = make_effect("E");
    effect_f = make_effect("F");
  }
  EffectId make_effect(const char* name) {
    Effect e;
    e.id = vm.fresh_effect_id();
    e.name = vm.intern(name);
    e.ops = {{vm.intern("ask"), 1}, {vm.intern("tell"), 1}};
    vm.set_global(name, VMValue::heap_ref(vm.heap.alloc_no_gc(HeapObject(std::move(e)))));
    return vm.next_effect_id - 1;
  }
  // Makes a value a collector root for the machine's life (tests hold values across runs).
  VMValue keep(VMValue v) {
    if (v.is_heap_ref()) vm.external_roots.push_back(v.heap_key());
    return v;
  }
  // Runs a prototype; the value (kept alive) or the error's display text.
  VMValue run(uint32_t proto, std::vector<VMValue> args = {}) {
    auto r = vm.run(proto, std::move(args));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    EXPECT_TRUE(vm.frames.empty() && vm.handlers.empty() && vm.stack.empty()) << "stacks left behind";
    return r.ok() ? keep(*r) : VMValue::nil();
  }
  std::string run_err(uint32_t proto, std::vector<VMValue> args = {}) {
    auto r = vm.run(proto, std::move(args));
    EXPECT_TRUE(vm.frames.empty() && vm.handlers.empty() && vm.stack.empty()) << "stacks left behind";
    if (r.ok()) return "no error";
    return r.error().display();
  }
  VMValue str(const char* s) { return keep(vm.alloc_string(s)); }
  std::string text(VMValue v) { return std::string(vm.string_of(v).value_or("<not a string>")); }
  std::vector<VMValue> items(VMValue v) {
    const SeqData* s = vm.heap_as<SeqData>(v);
    if (!s) return {};
    return std::vector<VMValue>(s->data.begin(), s->data.end());
  }
  VMValue kw(const char* s) { return VMValue::keyword(vm.intern(s)); }
};

inline VMValue I(int64_t v) { return VMValue::integer(v); }

}  // namespace varneth::vm::testing
