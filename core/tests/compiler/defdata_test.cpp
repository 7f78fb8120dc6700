// defdata: registration at compile time, constructors, predicates, fields, singletons.
#include <gtest/gtest.h>

#include "tests/compiler/test_util.h"
#include "tests/runtime/eval_test_util.h"

namespace varneth::vm {
namespace {

class Defdata : public ::testing::Test, public testing::EvalFixture {};

TEST_F(Defdata, ConstructorsPredicatesAndFields) {
  run_table({
      {"(defdata Shape (Circle [r]) (Rect [w h]))", "nil"},
      {"(defdata Shape (Circle [r]) (Rect [w h])) [(:r (Circle 2)) (:h (Rect 3 4)) (:r (Rect 3 4))]", "[2 4 nil]"},
      {"(defdata Shape (Circle [r]) (Rect [w h])) [(Circle? (Circle 1)) (Circle? (Rect 1 2)) (Rect? 5)]",
       "[true false false]"},
      {"(defdata Shape (Circle [r]) (Rect [w h])) [(Shape? (Circle 1)) (Shape? (Rect 1 2)) (Shape? nil)]",
       "[true true false]"},
      {"(defdata Shape (Circle [r]) (Rect [w h])) (= (Circle 1) (Circle 1))", "true"},
      // A type without variants: only its predicate, false for everything.
      {"(defdata T) [(T? 1) (T? nil)]", "[false false]"},
      // Field-less variants are one shared instance each.
      {"(defdata T (A) (B [])) [(= (A) (A)) (A? (A)) (B? (A)) (T? (B))]", "[true true false true]"},
      // The type predicate, bound last, wins over a variant predicate of the same name.
      {"(defdata Point (Point [x y])) [(:y (Point 1 2)) (Point? (Point 1 2)) (Point? 3)]", "[2 true false]"},
      {"(defdata T (A [x x])) (:x (A 1 2))", "2"},
      {"(defdata T (A [x] ignored)) (:x (A 7))", "7"},
      {"(defdata ns/T (ns/A [ns/f])) [(:f (A 1)) (T? (A 1))]", "[1 true]"},
      // The variant is known to patterns of the same form, before its code runs.
      {"(do (defdata T (A [x])) (match (A 1) (A v) v))", "1"},
      {"(defdata T (A [x])) (let [(A v) (A 5)] v)", "5"},
      {"(defdata T (A [x])) (A 1 2)", "error: Value error: Wrong number of arguments (2), function expects [1]"},
  });
}

TEST_F(Defdata, RedefinitionMakesANewType) {
  ASSERT_EQ(eval("(defdata T (A [x]) (B))"), "nil");
  ASSERT_EQ(eval("(def old (A 1)) (def old-b (B))"), "#T/B");
  ASSERT_EQ(eval("(defdata T (A [x]))"), "nil");
  EXPECT_EQ(eval("[(A? old) (T? old) (A? (A 1)) (:x old)]"), "[false false true 1]");
  // B is not in the new definition: its old constructor and predicate stay.
  EXPECT_EQ(eval("[(B? old-b) (= (B) old-b)]"), "[true true]");
  EXPECT_EQ(rt.vm().type_registry.size(), 2u);
}

TEST_F(Defdata, SyntaxErrorsRegisterNothing) {
  run_table({
      {"(defdata)", "error: compile error: invalid syntax: defdata requires a type name"},
      {"(defdata \"T\")", "error: compile error: invalid syntax: defdata name must be a symbol"},
      {"(defdata T A)", "error: compile error: invalid syntax: variant spec must be a list like (Name [field1 field2])"},
      {"(defdata T ())", "error: compile error: invalid syntax: empty variant spec"},
      {"(defdata T (\"A\"))", "error: compile error: invalid syntax: variant name must be a symbol"},
      {"(defdata T (A x))", "error: compile error: invalid syntax: variant fields must be a vector"},
      {"(defdata T (A [x 1]))", "error: compile error: invalid syntax: field name must be a symbol"},
  });
  EXPECT_EQ(eval("(defdata T (A [x]) (B 5))"), "error: compile error: invalid syntax: variant fields must be a vector");
  EXPECT_EQ(rt.vm().type_registry.size(), 0u);
  EXPECT_EQ(eval("A"), "error: Undefined variable: A");
}

TEST(DefdataCode, ConstructorAndPredicateClauses) {
  testing::CompileFixture f;
  auto u = f.unit("(defdata T (A [x y]) (B))");
  ASSERT_TRUE(u.ok());
  const auto& protos = u.value().prototypes;
  // A's constructor: the fields, then MakeVariant of type 0, variant 0.
  EXPECT_EQ(testing::disassemble(protos[0].code), "GetLocal 0; GetLocal 1; MakeVariant 0,0; Return");
  EXPECT_EQ(testing::disassemble(protos[1].code), "MakeVariant 0,1; Return");
  const TypeDef* def = f.vm.type_registry.get(0);
  ASSERT_NE(def, nullptr);
  ASSERT_EQ(def->variants.size(), 2u);
  EXPECT_FALSE(def->variants[0].singleton_key.has_value());
  EXPECT_TRUE(def->variants[1].singleton_key.has_value());
  const std::string entry = testing::disassemble(protos.back().code);
  EXPECT_EQ(entry.substr(0, entry.find("; MakeMultiClosure")),
            "MakeClosure 0,0; Dup; DefGlobal 0; Pop; MakeClosure 1,0; Dup; DefGlobal 1; Pop");
  EXPECT_TRUE(entry.ends_with("DefGlobal 7; Pop; Const 8; Return")) << entry;
}

}  // namespace
}  // namespace varneth::vm
