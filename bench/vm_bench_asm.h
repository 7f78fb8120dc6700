// A tiny prototype writer shared by the machine's benchmark programs.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

#include "vm/vm.h"

namespace bench {

using namespace varneth::vm;

class Writer {
 public:
  // Only the arity and local count are set here; code and constants start empty and grow through
  // the calls below.
  Writer(VM& vm, uint8_t arity, uint8_t locals) : vm_(vm) {
    p_.arity = arity;
    p_.locals = locals;
  }
  // Each call appends a new entry, even for a value already in the pool, and returns that entry's
  // position as the operand for Const.
  uint16_t k(VMValue v) {
    p_.constants.push_back(v);
    return static_cast<uint16_t>(p_.constants.size() - 1);
  }
  uint16_t sym(const char* s) { return k(VMValue::symbol(vm_.intern(s))); }
  Writer& op(OpCode o, uint8_t a = 0, uint8_t b = 0, uint8_t c = 0) {
    p_.code.push_back(encode(o, a, b, c));
    return *this;
  }
  Writer& u16(OpCode o, uint16_t x, uint8_t c = 0) {
    p_.code.push_back(encode_u16(o, x, c));
    return *this;
  }
  Writer& i(int64_t v) { return u16(OpCode::Const, k(VMValue::integer(v))); }
  // Emits the jump with offset 0 and returns its position, which land_at later needs to patch it.
  size_t jump(OpCode o) {
    p_.code.push_back(encode_i16(o, 0));
    return p_.code.size() - 1;
  }
  // The offset counts from the instruction after the jump: a jump at 3 landing at 10 gets 10 - 3 -
  // 1 = 6. The opcode is read back from the stored word, so only the offset changes.
  void land_at(size_t at, size_t target) {
    p_.code[at] = encode_i16(static_cast<OpCode>(word_opcode(p_.code[at])), static_cast<int16_t>(target - at - 1));
  }
  size_t here() const { return p_.code.size(); }
  // The prototype is handed to the machine with std::move, so this is the last call on a Writer.
  uint32_t done() { return vm_.add_prototype(std::move(p_)); }

 private:
  VM& vm_;
  Prototype p_;
};

// Best of five timings of f(), in seconds.
template <class F>
double best_seconds(F&& f) {
  // Starts above any real timing so the first round always replaces it.
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace bench
