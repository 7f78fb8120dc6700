// Helpers for native-function tests: build arguments, call a row of the standard table by name,
// and describe the outcome as one comparable text.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "natives/natives.h"
#include "natives/printing.h"
#include "vm/vm.h"

namespace varneth::vm::testing {
// An inline namespace of its own: the interpreter's test helpers live in the same namespace and
// also have an I(int64_t), so the two must not share a linker name.
inline namespace native_cases {

// An argument written in a test table.
struct Arg {
  enum Kind { Int, Float, Ratio, Str, Nil, Kw, Bool } kind = Nil;
  int64_t i = 0, j = 0;
  double d = 0;
  const char* s = "";
};
inline Arg I(int64_t n) { return {Arg::Int, n}; }
inline Arg F(double x) { return {Arg::Float, 0, 0, x}; }
inline Arg R(int64_t n, int64_t d) { return {Arg::Ratio, n, d}; }
inline Arg S(const char* s) { return {Arg::Str, 0, 0, 0, s}; }
inline Arg K(const char* s) { return {Arg::Kw, 0, 0, 0, s}; }
inline Arg B(bool b) { return {Arg::Bool, b}; }
inline Arg N() { return {}; }

inline VMValue to_value(VM& vm, const Arg& a) {
  switch (a.kind) {
    case Arg::Int: return VMValue::integer(a.i);
    case Arg::Float: return VMValue::from_float(a.d);
    case Arg::Ratio: return VMValue::ratio(a.i, a.j);
    case Arg::Str: return vm.alloc_string(a.s);
    case Arg::Kw: return VMValue::keyword(vm.intern(a.s));
    case Arg::Bool: return VMValue::boolean(a.i != 0);
    case Arg::Nil: break;
  }
  return VMValue::nil();
}

// "int 5", "float 5", "ratio 1/2", "bool true", "nil", the readable rendering of anything else,
// or the display text of the error.
inline std::string describe(const VM& vm, const Result<VMValue>& r) {
  if (!r.ok()) return r.error().display();
  VMValue v = r.value();
  std::string text = natives::value_to_pr_string(vm, v);
  if (v.is_int()) return "int " + text;
  if (v.is_float()) return "float " + text;
  if (v.is_ratio()) return "ratio " + text;
  if (v.is_bool()) return "bool " + text;
  return text;
}

inline int row_of(const VM& vm, std::string_view name) {
  const auto& rows = vm.native_table();
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].name == name) return static_cast<int>(i);
  ADD_FAILURE() << "no native named " << name;
  return -1;
}

inline Result<VMValue> call_values(VM& vm, std::string_view name, const std::vector<VMValue>& args) {
  int row = row_of(vm, name);
  if (row < 0) return VMError::value_error("missing native");
  vm.heap.inhibit_gc();
  auto r = vm.native_table()[row].func(vm, args);
  vm.heap.allow_gc();
  return r;
}

inline Result<VMValue> call(VM& vm, std::string_view name, const std::vector<Arg>& args) {
  std::vector<VMValue> values;
  for (const Arg& a : args) values.push_back(to_value(vm, a));
  return call_values(vm, name, values);
}

// One row of a case table: native, arguments, expected description.
struct Case {
  const char* native;
  std::vector<Arg> args;
  const char* expected;
};

inline void run_cases(VM& vm, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string args;
    for (const Arg& a : c.args) args += " " + natives::value_to_pr_string(vm, to_value(vm, a));
    EXPECT_EQ(describe(vm, call(vm, c.native, c.args)), c.expected) << "(" << c.native << args << ")";
  }
}

}  // namespace native_cases
}  // namespace varneth::vm::testing
