// Compiled code of literals, symbols, calls and the small special forms, and their compile errors.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/compiler/test_util.h"

namespace varneth::vm {
namespace {

using testing::CompileFixture;

class CompilerExpr : public ::testing::Test, public CompileFixture {};

TEST_F(CompilerExpr, CodeShapes) {
  const std::string list_slot = std::to_string(slot_of("list"));
  struct Case {
    const char* form;
    std::string code;
  };
  const Case cases[] = {
      {"(+ 1 2)", "Const 0; Const 1; Add; Return"},
      {"(- 10 3 2)", "Const 0; Const 1; Sub; Const 2; Sub; Return"},
      {"(- 5)", "Const 0; Neg; Return"},
      {"(* 2 3 4)", "Const 0; Const 1; Mul; Const 2; Mul; Return"},
      {"(/ 1 2)", "Const 0; Const 1; Div; Return"},
      {"(rem 7 2)", "Const 0; Const 1; Rem; Return"},
      {"(= 1 2)", "Const 0; Const 1; Eq; Return"},
      {"(not= 1 2)", "Const 0; Const 1; Ne; Return"},
      {"(< 1 2)", "Const 0; Const 1; Lt; Return"},
      {"(>= 1 2)", "Const 0; Const 1; Ge; Return"},
      {"(not true)", "Const 0; Not; Return"},
      // Other counts are native calls by row.
      {"(+ 1)", "Const 0; CallNative 18,1; Return"},
      {"(+)", "CallNative 18,0; Return"},
      {"(= 1 2 3)", "Const 0; Const 1; Const 2; CallNative 22,3; Return"},
      // mod is floored, unlike the Rem opcode: always the native.
      {"(mod -7 3)", "Const 0; Const 1; CallNative 97,2; Return"},
      // Operators ignore local bindings of their names; natives do not.
      {"(let [+ 1] (+ 5 3))", "Const 0; SetLocal 0; Const 1; Const 2; Add; Return"},
      {"(let [str list] (str 1))", "GetGlobalSlot " + list_slot + "; SetLocal 0; Const 0; GetLocal 0; Call 1; Return"},
      // A keyword callee is an ordinary call; equal constants share an entry.
      {"(:k {:k (+)})", "Const 0; CallNative 18,0; MakeMap 1; Const 0; Call 1; Return"},
      {"(if true 1 2)", "Const 0; JumpIfFalse 2; Const 1; Jump 1; Const 2; Return"},
      {"(if false 1)", "Const 0; JumpIfFalse 2; Const 1; Jump 1; Const 2; Return"},
      {"(do 1 2)", "Const 0; Pop; Const 1; Return"},
      {"(do)", "Const 0; Return"},
      {"(and)", "Const 0; Return"},
      {"(and 1 2 3)", "Const 0; Dup; JumpIfFalse 6; Pop; Const 1; Dup; JumpIfFalse 2; Pop; Const 2; Return"},
      {"(or nil 7)", "Const 0; Dup; JumpIfTrue 2; Pop; Const 1; Return"},
      {"(def x 5)", "Const 0; Dup; DefGlobal 1; Return"},
      {"(def x \"doc\" 5)", "Const 0; Dup; DefGlobal 1; Return"},
      {"(let [x 1 y x] y)", "Const 0; SetLocal 0; GetLocal 0; SetLocal 1; GetLocal 1; Return"},
      {"(let [x 1] (let [x 2] x))", "Const 0; SetLocal 0; Const 1; SetLocal 1; GetLocal 1; Return"},
      {"(let [_ 1] 2)", "Const 0; Pop; Const 1; Return"},
      {"()", "MakeList 0; Return"},
      // A vector, map or set of constants is a constant; one with any other item is made.
      {"[1 [2 \"s\" :k nil]]", "Const 0; Return"},
      {"{:a #{1.5 [2]} \"b\" {1/2 true}}", "Const 0; Return"},
      {"(let [x 1] [x [2]])", "Const 0; SetLocal 0; GetLocal 0; Const 1; MakeVector 2; Return"},
      {"[[]]", "MakeVector 0; MakeVector 1; Return"},
      {"#{{}}", "MakeMap 0; MakeSet 1; Return"},
      {"#{(+)}", "CallNative 18,0; MakeSet 1; Return"},
      // m/if is `if`; m/x used as a value reads x.
      {"(m/if 1 2 3)", "Const 0; JumpIfFalse 2; Const 1; Jump 1; Const 2; Return"},
  };
  for (const auto& c : cases) EXPECT_EQ(code(c.form), c.code) << c.form;
}

TEST_F(CompilerExpr, UnknownNamesAreReadByNameAtRunTime) {
  auto u = unit("(undefined-thing)");
  ASSERT_TRUE(u.ok());
  const Prototype& p = u.value().prototypes.back();
  EXPECT_EQ(testing::disassemble(p.code), "GetGlobal 0; Call 0; Return");
  ASSERT_TRUE(p.constants[0].is_symbol());
  EXPECT_EQ(vm.resolve(p.constants[0].intern_id()), "undefined-thing");
  // Known globals are read by slot, also through a namespaced symbol.
  EXPECT_EQ(code("m/count"), "GetGlobalSlot " + std::to_string(slot_of("count")) + "; Return");
}

TEST_F(CompilerExpr, DefinitionsReserveTheirSlotWhileCompiling) {
  // b's definition may run before a's (a's branch is not taken): the slots are given out in the
  // machine as the definitions compile, so the read of b by slot is right either way.
  auto u = unit("(do (if false (def a 1)) (def b 2) b)");
  ASSERT_TRUE(u.ok());
  std::string c = testing::disassemble(u.value().prototypes.back().code);
  EXPECT_NE(c.find("Pop; GetGlobalSlot " + std::to_string(slot_of("b")) + "; Return"), std::string::npos) << c;
  EXPECT_EQ(slot_of("b"), slot_of("a") + 1);
  EXPECT_FALSE(vm.get_global("a").has_value());
}

TEST_F(CompilerExpr, ConstantsPoolByKindAndBitPattern) {
  auto u = unit("(do 0.0 -0.0 0.0 1 1.0 \"s\" \"s\" :k :k)");
  ASSERT_TRUE(u.ok());
  const auto& k = u.value().prototypes.back().constants;
  // 0.0, -0.0, 1, 1.0, two string objects, :k
  ASSERT_EQ(k.size(), 7u);
  EXPECT_FALSE(std::signbit(k[0].float_val()));
  EXPECT_TRUE(std::signbit(k[1].float_val()));
  EXPECT_TRUE(k[2].is_int());
  EXPECT_TRUE(k[3].is_float());
  EXPECT_NE(k[4].heap_key(), k[5].heap_key());
  EXPECT_EQ(u.value().heap.size(), 2u);
}

TEST_F(CompilerExpr, SpansOnFailingInstructions) {
  auto u = unit("(+ 1 (< 2 3) (undefined-thing))");
  ASSERT_TRUE(u.ok());
  const Prototype& p = u.value().prototypes.back();
  EXPECT_EQ(testing::disassemble(p.code), "Const 0; Const 1; Const 2; Lt; Add; GetGlobal 3; Call 0; Add; Return");
  std::vector<uint32_t> at;
  for (const auto& [ip, span] : p.spans) at.push_back(ip);
  // Lt, the first Add, the global read by name, the call, the second Add.
  EXPECT_EQ(at, (std::vector<uint32_t>{3, 4, 5, 6, 7}));
  EXPECT_EQ(p.spans[0].second.start, 5u);  // "(< 2 3)"
  EXPECT_EQ(p.spans[1].second.start, 0u);
}

TEST_F(CompilerExpr, DefRecordsDocumentation) {
  auto u = unit("(def x \"the doc\" 5)");
  ASSERT_TRUE(u.ok());
  auto& docs = u.value().docs;
  ASSERT_EQ(docs.size(), 1u);
  const DocEntry& d = docs.at(vm.intern("x"));
  EXPECT_EQ(d.docstring, "the doc");
  EXPECT_EQ(d.kind, DefKind::Def);
  ASSERT_TRUE(d.span.has_value());
  EXPECT_EQ(d.span->start, 1u);
  EXPECT_TRUE(unit("(def x \"s\")").value().docs.empty());
}

TEST_F(CompilerExpr, ForwardJumpsCarryTheirDistance) {
  std::string then = "(do";
  for (int i = 0; i < 150; ++i) then += " 1";
  then += ")";
  // 150 Consts and 149 Pops, then the Jump over the else branch: 300 words.
  std::string c = code("(if true " + then + " 2)");
  EXPECT_EQ(c.rfind("Const 0; JumpIfFalse 300;", 0), 0u) << c.substr(0, 40);
}

TEST_F(CompilerExpr, SyntaxErrors) {
  struct Case {
    const char* form;
    const char* error;
  };
  const Case cases[] = {
      {"(if)", "invalid syntax: if requires a test expression"},
      {"(let)", "invalid syntax: let requires bindings vector"},
      {"(let (x 1) x)", "invalid syntax: let bindings must be a vector"},
      {"(let [x] x)", "invalid syntax: let bindings must have even count"},
      {"(let [:a 1] 1)", "invalid syntax: only simple symbol patterns supported in let bindings"},
      {"(let [a/b 1] 1)", "invalid syntax: only simple symbol patterns supported in let bindings"},
      {"(def x)", "invalid syntax: def requires a name and value"},
      {"(def 1 2)", "invalid syntax: def name must be a symbol"},
      {"(unquote x)", "invalid syntax: unquote outside of syntax-quote"},
      {"(unquote-splicing x)", "invalid syntax: unquote-splicing outside of syntax-quote"},
      {"(if (if) 1)", "invalid syntax: if requires a test expression"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.form), c.error) << c.form;

  Compiler comp = Compiler::with_vm(vm);
  auto r = comp.compile(testing::read_one("(let x 1)"));
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.error().hint.has_value());
  EXPECT_EQ(std::get<hint::UseInstead>(*r.error().hint).text, "use [name value ...] form");
  ASSERT_TRUE(r.error().span.has_value());
  EXPECT_EQ(r.error().span->start, 5u);
}

TEST_F(CompilerExpr, EmptyListAndUnsupportedForms) {
  Compiler c = Compiler::with_vm(vm);
  c.push_function();
  auto st = c.compile_list_with_span(List(), std::nullopt);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "empty list");
  EXPECT_EQ(error_of(Value::atom(std::make_shared<varneth::AtomCell>())), "unsupported expression: atom");
}

std::string repeated(const std::string& open, const std::string& item, size_t n, const std::string& close) {
  std::string s = open;
  for (size_t i = 0; i < n; ++i) s += item;
  return s + close;
}

TEST_F(CompilerExpr, EveryNarrowFieldIsChecked) {
  // Arguments of one call: 255 compile, 256 do not, also for a native head.
  EXPECT_EQ(error(repeated("(f", " 1", 255, ")")), "");
  EXPECT_EQ(error(repeated("(f", " 1", 256, ")")), "invalid syntax: too many arguments (max 255)");
  EXPECT_EQ(error(repeated("(vector", " 1", 256, ")")), "invalid syntax: too many arguments (max 255)");
  // Elements of a collection literal.
  EXPECT_EQ(error(repeated("[", " 1", 65536, "]")), "invalid syntax: vector too large");
  // Constants of one function.
  std::string many = "(do";
  for (int i = 0; i <= 65536; ++i) many += " " + std::to_string(i);
  EXPECT_EQ(error(many + ")"), "too many constants (max 65536)");
  // Local slots: 256 per function.
  std::string locals = "(let [";
  for (int i = 0; i < 256; ++i) locals += "x" + std::to_string(i) + " 1 ";
  EXPECT_EQ(error(locals + "] 1)"), "");
  EXPECT_EQ(error(locals + "y 1] 1)"), "too many locals (max 256)");
  // Jump offsets: a branch of more than 32767 words.
  EXPECT_EQ(error("(if true " + repeated("(do", " 1", 17000, ")") + " 2)"),
            "invalid syntax: jump too far (max 32767 instructions)");
}

TEST_F(CompilerExpr, GlobalsBeyondTheSlotOperandAreReadByName) {
  for (int i = 0; i < 65600; ++i) vm.set_global("g" + std::to_string(i), VMValue::integer(i));
  EXPECT_EQ(code("g100"), "GetGlobalSlot " + std::to_string(slot_of("g100")) + "; Return");
  EXPECT_EQ(code("g65599"), "GetGlobal 0; Return");
}

TEST_F(CompilerExpr, NestingIsBounded) {
  Value form = Value::integer(1);
  for (int i = 0; i < 5000; ++i) form = Value::vector(varneth::PersistentVector{form});
  EXPECT_EQ(error_of(form), "invalid syntax: form nested too deeply");
}

TEST_F(CompilerExpr, EntryPrototypeIsLastAndScopesAreDropped) {
  Compiler c = Compiler::with_vm(vm);
  auto r = c.compile(testing::read_one("(let [a 1] a)"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 0u);
  CompilationUnit u = std::move(c).finish();
  ASSERT_EQ(u.prototypes.size(), 1u);
  EXPECT_EQ(u.prototypes[0].locals, 1);
  EXPECT_EQ(u.prototypes[0].arity, 0);
  EXPECT_FALSE(u.prototypes[0].name.has_value());
}

}  // namespace
}  // namespace varneth::vm
