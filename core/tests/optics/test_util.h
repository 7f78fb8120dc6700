// Helpers for optic tests: evaluate program text and describe the outcome as one comparable text.
#pragma once
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "runtime/runtime.h"
#include "natives/printing.h"
#include "vm/vm.h"

namespace varneth::vm::testing {

// A few functions the tests call back into (defined in the language, as a user would).
inline constexpr const char* kOpticPrelude =
    "(def inc (fn [x] (+ x 1)))"
    "(def always (fn [v] (fn [x] v)))";

// The readable rendering of the value, or the error's text.
inline std::string eval_text(Runtime& rt, std::string_view src) {
  auto v = rt.eval_str(src);
  return v.ok() ? natives::value_to_pr_string(rt.vm(), v.value()) : v.error().to_string();
}

struct Row {
  const char* src;
  const char* expected;
};

inline void expect_rows(Runtime& rt, std::span<const Row> rows) {
  for (const Row& r : rows) EXPECT_EQ(eval_text(rt, r.src), r.expected) << r.src;
}

// A runtime with the prelude loaded.
inline Runtime optic_runtime() {
  Runtime rt;
  auto r = rt.eval_str(kOpticPrelude);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return rt;
}

}  // namespace varneth::vm::testing
