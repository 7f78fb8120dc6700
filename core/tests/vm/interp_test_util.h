// Hand-built prototypes for the interpreter's tests: a small assembler and a machine with a few
// natives of its own.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

inline Result<VMValue> t_sum(VM&, std::span<const VMValue> args) {
  int64_t s = 0;
  for (VMValue v : args) {
    if (!v.is_int()) return fail(VMError::type_error("sum requires integers"));
    s += v.int_val();
  }
  return VMValue::integer(s);
}
inline Result<VMValue> t_apply(VM& vm, std::span<const VMValue> args) {
  if (args.empty()) return fail(VMError::arity_mismatch(1, 0));
  return vm.apply(args[0], args.subspan(1));
}
inline Result<VMValue> t_map_vec(VM& vm, std::span<const VMValue> args) {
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
inline Result<VMValue> t_alloc(VM& vm, std::span<const VMValue> args) {
  int64_t n = args.empty() ? 0 : args[0].int_val();
  VMValue kept = vm.alloc_string("kept");
  for (int64_t i = 0; i < n; ++i) vm.alloc_string("garbage");
  return kept;
}
inline Result<VMValue> t_fail(VM&, std::span<const VMValue>) { return fail(VMError::value_error("native failed")); }
inline Result<VMValue> t_gc_depth(VM& vm, std::span<const VMValue>) {
  return VMValue::integer(vm.heap.gc_inhibit_depth());
}

inline std::vector<NativeEntry> test_natives() {
  return {{"sum", "", t_sum},         {"apply", "", t_apply}, {"map-vec", "", t_map_vec},
          {"alloc", "", t_alloc},     {"fail", "", t_fail},   {"gc-depth", "", t_gc_depth}};
}

// Writes one prototype.
class Asm {
 public:
  explicit Asm(VM& vm, uint8_t arity = 0, uint8_t locals = 0, bool variadic = false) : vm_(vm) {
    p_.arity = arity;
    p_.locals = locals < arity ? arity : locals;
    p_.is_variadic = variadic;
  }
  uint16_t k(VMValue v) {
    p_.constants.push_back(v);
    return static_cast<uint16_t>(p_.constants.size() - 1);
  }
  uint16_t sym(const char* s) { return k(VMValue::symbol(vm_.intern(s))); }
  Asm& op(OpCode o, uint8_t a = 0, uint8_t b = 0, uint8_t c = 0) {
    p_.code.push_back(encode(o, a, b, c));
    return *this;
  }
  Asm& u16(OpCode o, uint16_t x, uint8_t c = 0) {
    p_.code.push_back(encode_u16(o, x, c));
    return *this;
  }
  Asm& konst(VMValue v) { return u16(OpCode::Const, k(v)); }
  Asm& i(int64_t v) { return konst(VMValue::integer(v)); }
  Asm& nil() { return konst(VMValue::nil()); }
  Asm& local(uint8_t s) { return op(OpCode::GetLocal, s); }
  Asm& set_local(uint8_t s) { return op(OpCode::SetLocal, s); }
  Asm& global(const char* name) { return u16(OpCode::GetGlobal, sym(name)); }
  Asm& def(const char* name) { return u16(OpCode::DefGlobal, sym(name)); }
  Asm& call(uint8_t argc) { return op(OpCode::Call, argc); }
  Asm& native(uint16_t row, uint8_t argc) { return u16(OpCode::CallNative, row, argc); }
  Asm& ret() { return op(OpCode::Return); }
  Asm& closure(uint32_t proto, uint8_t captures = 0) {
    return u16(OpCode::MakeClosure, static_cast<uint16_t>(proto), captures);
  }
  Asm& perform(const char* effect, const char* opname, uint8_t argc) {
    uint16_t e = sym(effect), o = sym(opname);
    return op(OpCode::PerformOp, static_cast<uint8_t>(e), static_cast<uint8_t>(o), argc);
  }
  Asm& push_handler(const char* effect) { return u16(OpCode::PushHandler, sym(effect)); }
  // A jump whose target is set later with `land`.
  size_t jump(OpCode o) {
    p_.code.push_back(encode_i16(o, 0));
    return p_.code.size() - 1;
  }
  void land(size_t at) { land_at(at, p_.code.size()); }
  void land_at(size_t at, size_t target) {
    p_.code[at] = encode_i16(static_cast<OpCode>(word_opcode(p_.code[at])), static_cast<int16_t>(target - at - 1));
  }
  size_t here() const { return p_.code.size(); }
  Asm& name(const char* n) {
    p_.name = vm_.intern(n);
    return *this;
  }
  Prototype& proto() { return p_; }
  uint32_t done() { return vm_.add_prototype(std::move(p_)); }

 private:
  VM& vm_;
  Prototype p_;
};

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
