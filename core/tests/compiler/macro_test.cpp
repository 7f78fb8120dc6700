// Macros and syntax-quote, end to end through the Runtime, plus the code syntax-quote compiles to.
#include <gtest/gtest.h>

#include <string>

#include "tests/compiler/test_util.h"
#include "tests/runtime/eval_test_util.h"

namespace varneth::vm {
namespace {

class Macros : public ::testing::Test, public testing::EvalFixture {};

TEST_F(Macros, DefinitionAndExpansion) {
  run_table({
      {"(defmacro unless2 [c & body] (list 'if c nil (cons 'do body)))", "nil"},
      {"(defmacro unless2 [c & body] (list 'if c nil (cons 'do body))) (unless2 false 1 2)", "2"},
      {"(do (defmacro m [] 42) (m))", "42"},
      // The argument arrives unevaluated and the result is compiled in place of the call.
      {"(defmacro m [x] x) (m (+ 1 2))", "3"},
      {"(defmacro q [x] (list 'quote x)) (q (a b))", "(a b)"},
      {"(defmacro greet [] \"hi\") (greet)", "\"hi\""},
      // A macro result that is itself a macro call is expanded in turn.
      {"(defmacro one [] 1) (defmacro wrap [] '(one)) (wrap)", "1"},
      // A macro name wins over locals in head position; a namespaced head is never a macro call.
      {"(defmacro two [] 2) (let [two (fn [] 3)] (two))", "2"},
      {"(defmacro two [] 2) (def m {:two 5}) (two/x)", "error: Undefined variable: two"},
      // Redefinition replaces the macro for later forms only.
      {"(defmacro m [] 1) (def f (fn [] (m))) (defmacro m [] 2) [(f) (m)]", "[1 2]"},
      // A macro body may use its own nested functions and quoted data.
      {"(defmacro sq [x] (let [f (fn [v] (list '* v v))] (f x))) (sq 7)", "49"},
      {"(defmacro k [] '{:a [1 \"s\"]}) (k)", "{:a [1 \"s\"]}"},
      {"(defmacro m [& xs] (let [f (fn ([] 0) ([a & r] (count r)))] (list 'quote [(f) (apply f xs)]))) (m 1 2 3)",
       "[0 2]"},
      // Globals of earlier forms are visible to the macro; captured variables are nil.
      {"(def n 5) (defmacro m [] n) (m)", "5"},
      {"(let [y 9] (defmacro m [] y)) (m)", "nil"},
  });
}

TEST_F(Macros, KeptOnlyWhenTheFormCompiles) {
  // A form that compiles and then fails at run time keeps its macros.
  EXPECT_EQ(eval("(do (defmacro m [] 7) (undefined-fn))"), "error: Undefined variable: undefined-fn");
  EXPECT_EQ(eval("(m)"), "7");
  // A form that fails to compile defines none, and an earlier macro of the name stays.
  EXPECT_EQ(eval("(do (defmacro m [] 8) (defmacro n [] 9) (if))"),
            "error: compile error: invalid syntax: if requires a test expression");
  rt.vm().collect_garbage();
  EXPECT_EQ(eval("(m)"), "7");
  EXPECT_EQ(eval("(n)"), "error: Undefined variable: n");
}

TEST_F(Macros, ExpansionErrors) {
  run_table({
      {"(defmacro m [x] x) (m)",
       "error: compile error: macro expansion error: Wrong number of arguments: expected 1, got 0"},
      {"(defmacro m [] (fn [] 1)) (m)", "error: compile error: invalid macro result: cannot convert closure to AST"},
      {"(defmacro m [] (atom 1)) (m)", "error: compile error: invalid macro result: cannot convert atom to AST"},
      {"(defmacro m [] [(fn [] 1)]) (m)", "error: compile error: invalid macro result: cannot convert closure to AST"},
      {"(defmacro m [] +) (m)", "error: compile error: invalid macro result: cannot convert native function to AST"},
      {"(defmacro m [] (undefined-thing)) (m)",
       "error: compile error: macro expansion error: Undefined variable: undefined-thing"},
      // A macro that expands to itself forever is a macro expansion error, not a crash; a long
      // expansion that ends is fine.
      {"(defmacro m [] '(m)) (m)", "error: compile error: macro expansion error: expansion nested too deeply"},
      {"(defmacro m [] '(do [(m)])) (m)", "error: compile error: macro expansion error: expansion nested too deeply"},
      {"(defmacro m [] '(m)) (macroexpand (m))",
       "error: compile error: macro expansion error: expansion does not end after 2048 steps"},
      {"(defmacro m [] '(m)) (macroexpand '(m))",
       "error: compile error: macro expansion error: expansion does not end after 2048 steps"},
      {"(defmacro m [] '(m)) (macroexpand-1 '(m))", "(m)"},
      {"(defmacro nest [n] (if (= n 0) 0 (list 'nest (- n 1)))) (nest 1500)", "0"},
  });
}

TEST_F(Macros, SyntaxErrors) {
  run_table({
      {"(defmacro m)", "error: compile error: invalid syntax: defmacro requires a name and parameter vector"},
      {"(defmacro \"m\" [] 1)", "error: compile error: invalid syntax: defmacro name must be a symbol"},
      {"(defmacro m \"doc\")", "error: compile error: invalid syntax: defmacro parameters must be a vector"},
      {"(defmacro m (x) 1)", "error: compile error: invalid syntax: defmacro parameters must be a vector"},
      {"(defmacro m [a & b c] a)", "error: compile error: invalid syntax: only one rest parameter allowed"},
      {"(defmacro m [a & & b] a)", "error: compile error: invalid syntax: multiple & in parameters"},
      {"(defmacro m [&] 1)", "error: compile error: invalid syntax: missing rest parameter after &"},
      {"(defmacro m [[a]] a)", "error: compile error: invalid syntax: defmacro parameter must be a symbol"},
      {"(defmacro m [] (recur))", "error: compile error: invalid syntax: recur outside of loop"},
      {"(macroexpand)", "error: compile error: invalid syntax: macroexpand expects exactly 1 argument"},
      {"(macroexpand-1 a b)", "error: compile error: invalid syntax: macroexpand expects exactly 1 argument"},
  });
}

TEST_F(Macros, Macroexpand) {
  run_table({
      {"(defmacro w [c & body] (list 'if c (cons 'do body) nil)) (macroexpand-1 '(w a b))", "(if a (do b) nil)"},
      {"(defmacro w [c & body] (list 'if c (cons 'do body) nil)) (macroexpand-1 (w a b))", "(if a (do b) nil)"},
      {"(macroexpand '(+ 1 2))", "(+ 1 2)"},
      {"(macroexpand 'x)", "x"},
      // One step against all steps; sub-forms are never expanded.
      {"(defmacro a [] '(b)) (defmacro b [] '(c (b))) (macroexpand-1 '(a))", "(b)"},
      {"(defmacro a [] '(b)) (defmacro b [] '(c (b))) (macroexpand '(a))", "(c (b))"},
  });
}

TEST_F(Macros, Documentation) {
  ASSERT_EQ(eval("(defmacro m \"Doubles.\" [x] (list '* 2 x)) (m 4)"), "8");
  const DocEntry& doc = rt.vm().docs.at(rt.intern("m"));
  EXPECT_EQ(doc.docstring, "Doubles.");
  EXPECT_EQ(doc.kind, DefKind::Defmacro);
  EXPECT_TRUE(doc.span.has_value());
}

// Macro closures and macro arguments survive collections: while the form that defines them still
// compiles, between forms, and while the arguments are being converted.
TEST_F(Macros, SurviveCollections) {
  ASSERT_EQ(eval("(defmacro m1 [x] (list 'quote x))"), "nil");
  // A macro defined in this form must survive collections that later expansions in the same form
  // start; garbage is made inside the second macro's run.
  const char* form =
      "(do (defmacro m2 [x] (do (reduce (fn [a i] (conj a [i])) [] (range 5000)) (list 'quote x)))"
      "    (defmacro m3 [] '(m2 ok))"
      "    [(m2 a) (m3) (m1 [1 2 {:k \"v\"}])])";
  EXPECT_EQ(eval(form), "[a ok [1 2 {:k \"v\"}]]");
  for (int i = 0; i < 3; ++i) rt.vm().collect_garbage();
  EXPECT_EQ(eval("[(m1 z) (m2 y) (m3)]"), "[z y ok]");
  // Arguments with many nested collections, converted while the heap is due for a collection.
  std::string big = "(m1 [";
  for (int i = 0; i < 3000; ++i) big += "[" + std::to_string(i) + " {:k (" + std::to_string(i) + ")}] ";
  big += "])";
  EXPECT_EQ(eval("(count " + big + ")"), "3000");
}

// ---- syntax-quote ----

TEST_F(Macros, SyntaxQuoteValues) {
  const char* prelude = "(def x 2) (def ys [3 4]) ";
  auto with = [&](const char* t) { return std::string(prelude) + t; };
  run_table({
      {with("`(a ~x ~@ys 5)"), "(a 2 3 4 5)"},
      {with("`[a ~x ~@ys]"), "[a 2 3 4]"},
      {with("`(a ~@[])"), "(a)"},
      {with("`(a ~@nil)"), "(a)"},
      {with("`(~@ys)"), "(3 4)"},
      {"`(let [v# 1] v#)", "(let [v__1__auto 1] v__1__auto)"},
      {"`(f a# b# a#)", "(f a__1__auto b__2__auto a__1__auto)"},
      // Names are fixed when a form is compiled and never shared between two forms.
      {"[`a# `a# `b#]", "[a__1__auto a__2__auto b__3__auto]"},
      {"(defn g [] `x#) [(g) (g) `x#]", "[x__1__auto x__1__auto x__2__auto]"},
      {"`ns/sym", "ns/sym"},
      {"`if", "if"},
      {"`()", "()"},
      {"`(a ())", "(a ())"},
      {"`(a \"s\" :k 1.5 nil)", "(a \"s\" :k 1.5 nil)"},
      {with("`{:k ~x}"), "{:k (unquote x)}"},
      // A nested syntax-quote in a template is data; its unquotes are evaluated by the outer one.
      {with("`(a `(b ~x))"), "(a (syntax-quote (b 2)))"},
      // An unquoted expression holding a syntax-quote has its own generated names.
      {"`(a# ~`a#)", "(a__1__auto a__2__auto)"},
      // Splicing reads the globals concat and vec by name.
      {with("(def concat (fn [a b] [:c])) `(a ~@ys)"), "[:c]"},
      {with("(def vec (fn [s] :v)) `[a ~@ys]"), ":v"},
      {with("`(a ~@5)"), "error: Type error: concat requires sequences"},
      {"`(unquote-splicing ys)", "error: compile error: invalid syntax: unquote-splicing not in list context"},
      {"`(a (unquote-splicing ys zs))", "error: compile error: invalid syntax: unquote-splicing expects 1 argument"},
      {"`(a (unquote))", "error: compile error: invalid syntax: unquote expects 1 argument"},
      {"(syntax-quote)", "error: compile error: invalid syntax: syntax-quote expects exactly 1 argument"},
      {"~x", "error: compile error: invalid syntax: unquote outside of syntax-quote"},
      {"(loop [i 0] `(~(recur 1)))", "error: compile error: invalid syntax: recur must be in tail position"},
  });
}

TEST_F(Macros, MacrosWithSyntaxQuote) {
  run_table({
      {"(defmacro my-when [c & body] `(if ~c (do ~@body) nil)) [(my-when true 1 2) (my-when false 1)]", "[2 nil]"},
      // Generated names keep a macro's locals apart from the caller's.
      {"(defmacro twice [e] `(let [v# ~e] (+ v# v#))) (let [v 5] (twice (+ v 1)))", "12"},
      {"(defmacro timed [e] `(let [t# \"start\"] [t# ~e])) (timed 3)", "[\"start\" 3]"},
      {"(defmacro m [] `(quote ~(list 1 2))) (m)", "(1 2)"},
  });
}

// Macros of the shapes a standard library is written with: recursive expansion, threading at
// expansion time, generated names across nested templates, macros expanding to other macros.
TEST_F(Macros, LibraryShapedMacros) {
  ASSERT_EQ(eval("(defmacro when [test & body] `(if ~test (do ~@body) nil))"
                 "(defmacro cond [& clauses] (if (empty? clauses) nil"
                 "  `(if ~(first clauses) ~(first (rest clauses)) (cond ~@(rest (rest clauses))))))"
                 "(defmacro -> [x & forms] (reduce (fn [acc form] (if (list? form)"
                 "  (cons (first form) (cons acc (rest form))) (list form acc))) x forms))"
                 "(defmacro when-let [bindings & body]"
                 "  `(let [temp# ~(nth bindings 1)] (when temp# (let [~(first bindings) temp#] ~@body))))"
                 "(defmacro doseq [bindings & body]"
                 "  `(do (reduce (fn [_ ~(first bindings)] ~@body nil) nil ~(nth bindings 1)) nil))"
                 "(defmacro is [test] (list 'assert test))"),
            "nil");
  EXPECT_EQ(eval("[(cond false 1 nil 2 :else 3) (cond false 1) (cond)]"), "[3 nil nil]");
  EXPECT_EQ(eval("(-> 5 (- 3) (* 10) str)"), "\"20\"");
  EXPECT_EQ(eval("[(when-let [x (first [7])] (+ x 1)) (when-let [x nil] :no)]"), "[8 nil]");
  EXPECT_EQ(eval("(let [acc (atom [])] (doseq [[a b] [[1 2] [3 4]]] (swap! acc conj (+ a b))) (deref acc))"),
            "[3 7]");
  EXPECT_EQ(eval("(is (= 1 2))"), "error: Assertion failed: assertion failed");
  EXPECT_EQ(eval("(macroexpand '(when-let [v 1] v))"),
            "(let [temp__1__auto 1] (when temp__1__auto (let [v temp__1__auto] v)))");
}

TEST(SyntaxQuoteCode, BuildsWithMakeListAndConcat) {
  testing::CompileFixture f;
  EXPECT_EQ(f.code("`(a b)"), "Const 0; Const 1; MakeList 2; Return");
  EXPECT_EQ(f.code("`[a]"), "Const 0; MakeVector 1; Return");
  EXPECT_EQ(f.code("`(a ~@b)"),
            "MakeList 0; Const 0; MakeList 1; GetGlobal 1; Call 2; GetGlobal 2; GetGlobal 1; Call 2; Return");
  EXPECT_EQ(f.code("`[~@b]"), "MakeList 0; GetGlobal 0; GetGlobal 1; Call 2; GetGlobal 2; Call 1; Return");
}

}  // namespace
}  // namespace varneth::vm
