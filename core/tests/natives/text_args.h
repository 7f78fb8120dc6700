// Case tables whose arguments are written as program text: each argument is read with
// `read-string`, so collections and strings are spelled as in the language ("[1 2]", "\"a\"").
#pragma once
#include "tests/natives/test_util.h"

namespace varneth::vm::testing {

inline VMValue read_value(VM& vm, std::string_view text) {
  auto r = call_values(vm, "read-string", {vm.alloc_string(text)});
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? r.value() : VMValue::nil();
}

struct TextCase {
  const char* native;
  std::vector<const char*> args;
  const char* expected;  // as `describe` renders the outcome
};

inline void run_text_cases(VM& vm, const std::vector<TextCase>& cases) {
  for (const TextCase& c : cases) {
    std::vector<VMValue> values;
    std::string shown;
    for (const char* a : c.args) {
      values.push_back(read_value(vm, a));
      shown += std::string(" ") + a;
    }
    EXPECT_EQ(describe(vm, call_values(vm, c.native, values)), c.expected) << "(" << c.native << shown << ")";
  }
}

}  // namespace varneth::vm::testing
