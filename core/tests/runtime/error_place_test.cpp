// Where a runtime error happened: the span of the failing instruction and the stack trace, also for
// code that natives call back into, and a bounded trace for deep stacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "vm/vm.h"

namespace varneth::vm {
namespace {

// The error of the text (a default EvalError, which is no runtime error, when it succeeds).
EvalError error_of(Runtime& rt, std::string_view text) {
  auto r = rt.eval_str(text);
  if (r.ok()) return {};
  return r.error();
}

std::vector<std::string> names(const RichVMError& e) {
  std::vector<std::string> out;
  for (const VMStackFrame& f : e.stack_trace) out.push_back(f.name.value_or("-"));
  return out;
}

TEST(ErrorPlace, CodeCalledBackFromANativeKeepsItsFrames) {
  Runtime rt;
  EvalError err = error_of(rt,
                           "(defn f [x]\n"
                           "  (let [y (+ x 1)]\n"
                           "    (/ y 0)))\n"
                           "(map f [1])");
  const RichVMError* e = err.runtime_error();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->display(), "Division by zero");
  ASSERT_TRUE(e->span);
  EXPECT_EQ(e->span->line, 2u);
  EXPECT_EQ(names(*e), (std::vector<std::string>{"f", "-"}));
  ASSERT_TRUE(e->stack_trace[1].span);
  EXPECT_EQ(e->stack_trace[1].span->line, 3u);
}

TEST(ErrorPlace, ACaughtErrorLeavesNoPlaceBehind) {
  Runtime rt;
  ASSERT_TRUE(rt.eval_str("(defn f [x] (let [y (+ x 1)] (/ y 0)))").ok());
  ASSERT_TRUE(rt.eval_str("(with-handler [exn] (map f [1]) :handle (raise [e k] 0))").ok());
  // A native swallowing nothing: the error that ends the next form is placed where it arose.
  EvalError err = error_of(rt, "\n(+ 1 :a)");
  const RichVMError* e = err.runtime_error();
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->span);
  EXPECT_EQ(e->span->line, 1u);
  EXPECT_EQ(e->stack_trace.size(), 1u);
}

TEST(ErrorPlace, DeepStacksGiveABoundedTrace) {
  Runtime rt;
  EvalError err = error_of(rt, "(defn deep [n] (+ 1 (deep n)))\n(deep 0)");
  const RichVMError* e = err.runtime_error();
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->stack_trace.size(), kMaxTraceFrames);
  EXPECT_EQ(e->stack_trace.front().name, "deep");
  EXPECT_FALSE(e->stack_trace.back().name);  // the entry form, outermost
  ASSERT_TRUE(e->stack_trace.back().span);
  EXPECT_EQ(e->stack_trace.back().span->line, 1u);
}

TEST(ErrorPlace, TagsDoNotMakeErrorsDiffer) {
  VMError e = VMError::division_by_zero();
  e.set_place(7);
  e = std::move(e).with_host_cause(3);
  EXPECT_EQ(e, VMError::division_by_zero());
  EXPECT_EQ(e.place(), 7u);
  EXPECT_EQ(e.host_cause(), 3u);
}

}  // namespace
}  // namespace varneth::vm
