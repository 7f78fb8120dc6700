// Number, type and printing natives reached from program text: direct native calls and natives used
// as values.
#include "tests/natives/test_util.h"
#include "runtime/runtime.h"

namespace varneth::vm::testing {
namespace {

// Each source string is evaluated in one Runtime shared by all rows. A success is shown in
// readable form and a failure as its error text, so both fit the one expected column.
TEST(NativesPipeline, CallsFromProgramText) {
  Runtime rt;
  struct Row {
    const char* src;
    const char* expected;
  };
  // apply and reduce reach natives as values, and the overflow and type errors of direct calls
  // come through unchanged. reduce multiplies left to right, so 2^62 times 2 overflows before the
  // 1/2 could bring the product back into range.
  const Row rows[] = {
      {"(apply + [1 2 3])", "6"},
      {"(apply - [-9223372036854775808])", "Type error: ratio overflow"},
      {"(apply * [4611686018427387904 2])", "Type error: ratio overflow"},
      {"[(apply + [7 -9]) (apply - [7 9]) (apply * [-7 9]) (reduce * [3 2 1/2])]", "[-2 -2 -63 3]"},
      {"(reduce * [4611686018427387904 2 1/2])", "Type error: ratio overflow"},
      {"[(apply + [9223372036854775807 -1 1]) (apply + [1 2.5]) (apply * [2 1/2]) (apply - [1/2 1])]",
       "[9223372036854775807 3.5 1 -1/2]"},
      {"(apply + [9223372036854775807 1])", "Type error: ratio overflow"},
      {"(apply - [-9223372036854775808 1])", "Type error: ratio overflow"},
      {"(apply + [1 :a])", "Type error: + requires numbers"},
      {"(/ 2)", "1/2"},
      {"(apply < [1/3 0.34])", "true"},
      {"(sqrt 1 2)", "Wrong number of arguments: expected 1, got 2"},
      {"(quot 1 0)", "Value error: division by zero"},
      {"[(type +) (fn? nth) (seq? [1]) (type (fn [x] x))]", "[:fn true false :fn]"},
      {"(pr-str [1.0 -0.0 1e21 1/2 \"a\\\"b\"])", "\"[1 -0 1000000000000000000000 1/2 \\\"a\\\\\\\"b\\\"]\""},
      {"(format \"%s=%d%%\" :k 50)", "\":k=50%\""},
  };
  for (const Row& r : rows) {
    auto v = rt.eval_str(r.src);
    // Printing in readable form is why string results appear here quoted with escapes.
    std::string got = v.ok() ? natives::value_to_pr_string(rt.vm(), v.value()) : v.error().to_string();
    EXPECT_EQ(got, r.expected) << r.src;
  }
}

}  // namespace
}  // namespace varneth::vm::testing
