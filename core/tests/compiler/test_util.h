// Test helpers: compile one form over a fresh machine and render the code as text.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "reader/reader.h"
#include "compiler/compiler.h"
#include "natives/natives.h"
#include "vm/opcode.h"
#include "vm/vm.h"

namespace varneth::vm::testing {

// "Const 0; Const 1; Add; Return": each word with the operands its opcode uses (jump offsets
// signed, the count C after a comma where the opcode has one).
inline std::string disassemble(const std::vector<uint32_t>& code) {
  std::string out;
  for (uint32_t w : code) {
    if (!out.empty()) out += "; ";
    auto op = static_cast<OpCode>(word_opcode(w));
    out += opcode_name(word_opcode(w));
    switch (op) {
      case OpCode::GetLocal:
      case OpCode::SetLocal:
      case OpCode::GetUpvalue:
      case OpCode::Call:
      case OpCode::TailCall: out += " " + std::to_string(word_a(w)); break;
      case OpCode::Jump:
      case OpCode::JumpIfFalse:
      case OpCode::JumpIfTrue: out += " " + std::to_string(arg_i16(w)); break;
      case OpCode::Const:
      case OpCode::GetGlobal:
      case OpCode::DefGlobal:
      case OpCode::GetGlobalSlot:
      case OpCode::MakeList:
      case OpCode::MakeVector:
      case OpCode::MakeMap:
      case OpCode::MakeSet:
      case OpCode::Match:
      case OpCode::PushHandler: out += " " + std::to_string(arg_u16(w)); break;
      case OpCode::MakeClosure:
      case OpCode::MakeMultiClosure:
      case OpCode::Perform:
      case OpCode::CallNative:
      case OpCode::MakeVariant:
        out += " " + std::to_string(arg_u16(w)) + "," + std::to_string(word_c(w));
        break;
      case OpCode::PerformOp:
        out += " " + std::to_string(word_a(w)) + "," + std::to_string(word_b(w)) + "," + std::to_string(word_c(w));
        break;
      default: break;
    }
  }
  return out;
}

inline Value read_one(std::string_view text) {
  auto forms = reader::read_str(text);
  EXPECT_TRUE(forms.ok()) << text;
  EXPECT_EQ(forms.value().size(), 1u) << text;
  return forms.value()[0];
}

// A machine with the standard natives and a compiler over it.
struct CompileFixture {
  VM vm{natives::standard_native_table()};

  // The unit of one form, or the compile error.
  CompileResult<CompilationUnit> unit(std::string_view text) {
    Compiler c = Compiler::with_vm(vm);
    auto r = c.compile(read_one(text));
    if (!r.ok()) return fail(std::move(r).error());
    return std::move(c).finish();
  }
  // The entry prototype's code as text ("" after a compile error, which the test then sees).
  std::string code(std::string_view text) {
    auto u = unit(text);
    EXPECT_TRUE(u.ok()) << text << ": " << (u.ok() ? "" : u.error().to_string());
    if (!u.ok()) return "";
    return disassemble(u.value().prototypes.back().code);
  }
  // The compile error's text ("" when the form compiles).
  std::string error(std::string_view text) { return error_of(read_one(text)); }
  std::string error_of(const Value& form) {
    Compiler c = Compiler::with_vm(vm);
    auto r = c.compile(form);
    return r.ok() ? "" : r.error().to_string();
  }
  uint16_t slot_of(std::string_view name) { return static_cast<uint16_t>(vm.global_index.at(vm.intern(name))); }
};

}  // namespace varneth::vm::testing
