// Compiled code of effect definitions, perform, effect-operation calls and assert.
#include <gtest/gtest.h>

#include "tests/compiler/test_util.h"

namespace varneth::vm {
namespace {

class CompilerEffect : public ::testing::Test, public testing::CompileFixture {};

TEST_F(CompilerEffect, CodeShapes) {
  struct Case {
    const char* form;
    const char* code;
  };
  // Each case pairs a form with its expected disassembly. E/if compiles exactly like if. The
  // message and the third argument of assert leave the code identical to the one-argument form.
  const Case cases[] = {
      {"(effect)", "MakeVector 0; GetGlobal 0; Call 1; Return"},
      {"(effect (op [a b] ignored) (q))", "Const 0; Const 1; Const 2; Const 3; MakeVector 4; GetGlobal 4; Call 1; Return"},
      {"(perform E 1)", "Const 0; Perform 1,1; Return"},
      {"(perform ns/E)", "Perform 0,0; Return"},
      {"(console/println \"hi\")", "Const 0; PerformOp 1,2,1; Return"},
      {"(E/if 1 2)", "Const 0; JumpIfFalse 2; Const 1; Jump 1; Const 2; Return"},
      {"(assert x)", "GetGlobal 0; JumpIfTrue 4; Const 1; GetGlobal 2; Call 1; Jump 1; Const 3; Return"},
      {"(assert x \"m\" (f))", "GetGlobal 0; JumpIfTrue 4; Const 1; GetGlobal 2; Call 1; Jump 1; Const 3; Return"},
  };
  for (const auto& c : cases) EXPECT_EQ(code(c.form), c.code) << c.form;
}

TEST_F(CompilerEffect, Errors) {
  struct Case {
    std::string form;
    const char* error;
  };
  // crowded is "(do 0 1 ... 255", which adds 256 distinct integer constants.
  std::string crowded = "(do";
  for (int i = 0; i < 256; ++i) crowded += " " + std::to_string(i);
  std::string many_args = "(E/op";
  for (int i = 0; i < 256; ++i) many_args += " 1";
  // Builds an effect with one operation whose parameters are p0 to p(n-1), so n sets the parameter
  // count directly.
  auto op_with_params = [](int n) {
    std::string op = "(effect (op [";
    for (int i = 0; i < n; ++i) op += " p" + std::to_string(i);
    return op + "]))";
  };
  // The two crowded cases use the same constants and differ only in whether (E/op) compiles after
  // them (an error) or before them (no error).
  const Case cases[] = {
      // Like a function, an operation takes at most 255 parameters.
      {op_with_params(255), ""},
      {op_with_params(256), "invalid syntax: too many parameters (max 255)"},
      {"(effect Name (op [x]))", "invalid syntax: effect operation must be a list"},
      {"(effect ())", "invalid syntax: empty operation definition"},
      {"(effect (a/b))", "invalid syntax: operation name must be an unqualified symbol"},
      {"(perform)", "invalid syntax: perform requires an effect"},
      {"(perform 42)", "invalid syntax: perform effect must be a symbol"},
      {"(assert)", "invalid syntax: assert requires an expression"},
      {"(loop [x 1] (perform E (recur 2)))", "invalid syntax: recur must be in tail position"},
      {"(loop [x 1] (E/op (recur 2)))", "invalid syntax: recur must be in tail position"},
      {crowded + " (E/op))", "too many constants (max 65536)"},
      {"(do (E/op) " + crowded.substr(4) + ")", ""},
      {many_args + ")", "invalid syntax: too many arguments (max 255)"},
  };
  // An empty expected text means the form compiles. Only the first 40 characters of a form are
  // printed, since the generated ones are long.
  for (const auto& c : cases) EXPECT_EQ(error(c.form), c.error) << c.form.substr(0, 40);
}

}  // namespace
}  // namespace varneth::vm
