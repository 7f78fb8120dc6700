// A small assembler of prototypes, for the interpreter's tests and benchmark programs that run
// hand-built code.
#pragma once
#include <cstdint>

#include "vm/vm.h"

namespace varneth::vm::testing {

// Writes one prototype.
class Asm {
 public:
  // locals is raised to at least arity so every parameter has a slot; for example, Asm(vm, 3, 1)
  // gets 3 locals.
  explicit Asm(VM& vm, uint8_t arity = 0, uint8_t locals = 0, bool variadic = false) : vm_(vm) {
    p_.arity = arity;
    p_.locals = locals < arity ? arity : locals;
    p_.is_variadic = variadic;
  }
  // Appends without looking for an equal constant, so adding the same value twice takes two slots.
  // Returns the new slot's index.
  uint16_t k(VMValue v) {
    p_.constants.push_back(v);
    return static_cast<uint16_t>(p_.constants.size() - 1);
  }
  uint16_t sym(const char* s) { return k(VMValue::symbol(vm_.intern(s))); }
  // Each emitter returns *this so that instructions chain in program order.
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
  // The effect and operation names each become a symbol constant; their indices go in the a and b
  // operands and argc goes in c.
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
  // Rewrites the word, keeping its opcode, with an offset counted from the word after the jump: a
  // jump at 4 landing at 10 stores 5.
  void land_at(size_t at, size_t target) {
    p_.code[at] = encode_i16(static_cast<OpCode>(word_opcode(p_.code[at])), static_cast<int16_t>(target - at - 1));
  }
  size_t here() const { return p_.code.size(); }
  Asm& name(const char* n) {
    p_.name = vm_.intern(n);
    return *this;
  }
  // Allows direct edits to fields the emitters do not set, before done.
  Prototype& proto() { return p_; }
  // Moves the prototype into the VM and returns its index there, so it is the last call on this
  // Asm.
  uint32_t done() { return vm_.add_prototype(std::move(p_)); }

 private:
  VM& vm_;
  Prototype p_;
};

}  // namespace varneth::vm::testing
