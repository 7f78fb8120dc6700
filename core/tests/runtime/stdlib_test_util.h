// A runtime with the stdlib loaded, host handlers for `console` and `random` that record what is
// performed, and a helper that renders a value (or an error) as text.
#pragma once
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "natives/printing.h"
#include "vm/vm.h"

namespace varneth::vm::stdlib_test {

struct Case {
  const char* text;
  const char* value;  // readable rendering, or "error: " and the error's text
};

class StdlibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Runtime::with_stdlib();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    rt_.emplace(std::move(r).value());
  }

  Runtime& rt() { return *rt_; }

  std::string eval(std::string_view text) {
    auto r = rt().eval_str(text);
    if (!r.ok()) return "error: " + r.error().to_string();
    return natives::value_to_pr_string(rt().vm(), r.value());
  }

  // Values holding maps or sets are compared by equality with the quoted expected value (their
  // printed order follows hashing); everything else by its readable rendering, which also tells
  // lists from vectors.
  void expect_all(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      std::string_view want = c.value;
      if (want.starts_with("error:") || want.find('{') == std::string_view::npos) {
        EXPECT_EQ(eval(c.text), want) << c.text;
        continue;
      }
      auto got = rt().eval_str(c.text);
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().to_string();
      auto expected = rt().eval_str("'" + std::string(want));
      ASSERT_TRUE(expected.ok()) << want;
      EXPECT_TRUE(rt().vm().values_equal(got.value(), expected.value()))
          << c.text << " gave " << natives::value_to_pr_string(rt().vm(), got.value()) << ", expected " << want;
    }
  }

  // Records every operation performed on the named effect as "op arg..." (readable args) and
  // resumes with the next scripted answer (nil once the script runs out).
  void record_effect(std::string_view effect, std::deque<VMValue> answers = {}) {
    answers_ = std::move(answers);
    auto st = rt().register_native_handler_by_name(
        effect, make_native_handler([this](NativeContext& vm, InternId op, std::vector<VMValue> args) -> Result<HandlerAction> {
          std::string line(vm.resolve(op));
          for (VMValue a : args) line += " " + natives::value_to_pr_string(vm, a);
          performed.push_back(line);
          VMValue answer = VMValue::nil();
          if (!answers_.empty()) {
            answer = answers_.front();
            answers_.pop_front();
          }
          return HandlerAction::resume(answer);
        }));
    ASSERT_TRUE(st.ok()) << st.error().to_string();
  }

  std::vector<std::string> performed;

 private:
  std::optional<Runtime> rt_;
  std::deque<VMValue> answers_;
};

}  // namespace varneth::vm::stdlib_test
