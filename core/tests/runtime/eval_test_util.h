// Test helpers: evaluate program text through the Runtime and compare readable results.
#pragma once
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/runtime.h"
#include "natives/printing.h"
#include "vm/vm.h"

namespace varneth::vm::testing {

struct EvalCase {
  std::string text;
  std::string expected;  // readable value, or "error: " and the error's text
};

struct EvalFixture {
  Runtime rt;

  // The readable rendering of the text's value, or "error: " and the error's text.
  std::string eval(std::string_view text) {
    auto r = rt.eval_str(text);
    if (!r.ok()) return "error: " + r.error().to_string();
    return natives::value_to_pr_string(rt.vm(), r.value());
  }
  // Each case in this runtime, one after the other.
  void run_steps(std::initializer_list<EvalCase> steps) {
    for (const EvalCase& c : steps) EXPECT_EQ(eval(c.text), c.expected) << c.text;
  }
  // Each case in a runtime of its own.
  void run_table(std::initializer_list<EvalCase> cases) {
    for (const EvalCase& c : cases) {
      Runtime fresh;
      std::swap(rt, fresh);
      EXPECT_EQ(eval(c.text), c.expected) << c.text;
    }
  }
};

}  // namespace varneth::vm::testing
