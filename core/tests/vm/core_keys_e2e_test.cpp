// Keys of equal content are one key on every path, end to end through reading, compiling and
// running; plus the sound edges of the operator opcodes.
#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "natives/printing.h"
#include "vm/vm.h"

using namespace varneth::vm;

namespace {
// Evaluates the text and gives back the value's printed form, or "error: " followed by the error's
// text, so successes and failures are both checked as one string.
std::string eval(Runtime& rt, const std::string& text) {
  auto r = rt.eval_str(text);
  if (!r.ok()) return "error: " + r.error().to_string();
  return natives::value_to_pr_string(rt.vm(), r.value());
}
}  // namespace

TEST(VmCoreKeysEndToEnd, EqualContentIsOneKey) {
  Runtime rt;
  struct Case {
    const char* text;
    const char* want;
  };
  // All cases run in order on one runtime, so m defined in one case is still bound for the next
  // two, which look it up with keys built by other paths: a literal vector and a vector made from
  // a list.
  const Case cases[] = {
      {R"(({"a" 1} "a"))", "1"},
      {R"((dissoc {"a" 1} "a"))", "{}"},
      {R"((count (hash-set [1 2] [1 2])))", "1"},
      {R"((def m {[1 2] :x}) (def q '[1 2]) (get m q))", ":x"},
      {R"((get m [1 2]))", ":x"},
      {R"((m (vec (list 1 2))))", ":x"},
      {R"((#{"a"} (str "a")))", "\"a\""},
      {R"((get (assoc {} (str "k" 12) 1) "k12"))", "1"},
      {R"((get {"a-longer-key-text" 2} (str "a-longer" "-key-text")))", "2"},
      {R"((count (conj #{""} (str))))", "1"},
      {R"((contains? #{[1]} [1]))", "true"},
      {R"((count (conj #{[1 2]} '[1 2])))", "1"},
      {R"((count {0.0 :a -0.0 :b}))", "1"},
      {R"((count #{1 1.0}))", "2"},
      {R"((= #{1 1.0} #{1 2}))", "false"},
      {R"((= #{1 2} #{1 1.0}))", "false"},
  };
  // The case text is printed on a mismatch; {0.0 :a -0.0 :b} counts 1 because the two zeros are
  // one key, while #{1 1.0} keeps both members.
  for (const Case& c : cases) EXPECT_EQ(eval(rt, c.text), c.want) << c.text;
}

TEST(VmCoreKeysEndToEnd, OperatorsNeverWrap) {
  Runtime rt;
  struct Case {
    const char* text;
    const char* want;
  };
  // 9223372036854775807 is the largest 64-bit integer, so each case that leaves that range fails
  // with an error instead of wrapping; rem of the smallest integer by -1 gives 0.
  const Case cases[] = {
      {"(+ 9223372036854775807 1)", "error: Type error: ratio overflow"},
      {"(- -9223372036854775807 2)", "error: Type error: ratio overflow"},
      {"(* 4611686018427387904 2)", "error: Type error: ratio overflow"},
      {"(- (- -9223372036854775807 1))", "error: Type error: ratio overflow"},
      {"(/ (- -9223372036854775807 1) -1)", "error: Type error: ratio overflow"},
      {"(rem (- -9223372036854775807 1) -1)", "0"},
      {"(+ 1/2 1/2)", "1"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(rt, c.text), c.want) << c.text;
}
