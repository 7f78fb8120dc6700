// with-handler: compiled code, errors and behaviour with effects; assert's less obvious paths.
#include <gtest/gtest.h>

#include "tests/compiler/test_util.h"
#include "tests/runtime/eval_test_util.h"

namespace varneth::vm {
namespace {

class Handlers : public ::testing::Test, public testing::EvalFixture {};

TEST(HandlerCode, EmittedInstructions) {
  testing::CompileFixture f;
  EXPECT_EQ(f.code("(with-handler E h)"), "GetGlobal 0; PushHandler 1; Const 2; PopHandler; Return");
  EXPECT_EQ(f.code("(with-handler E h 1 2)"), "GetGlobal 0; PushHandler 1; Const 2; Pop; Const 3; PopHandler; Return");
  EXPECT_EQ(f.code("(with-handler [E] 1 :handle (ask [k] (k 1)) (tell [x k] x))"),
            "Const 0; MakeClosure 0,0; Const 1; MakeClosure 1,0; MakeMap 2; PushHandler 2; Const 3; PopHandler; Return");

  // A clause with a destructuring parameter receives it in a hidden local.
  auto u = f.unit("(with-handler [E] 1 :handle (get [[a b] k] (k (+ a b))))");
  ASSERT_TRUE(u.ok());
  const Prototype& clause = u.value().prototypes[0];
  EXPECT_EQ(clause.arity, 2);
  EXPECT_EQ(testing::disassemble(clause.code).substr(0, 10), "GetLocal 0");
  EXPECT_EQ(clause.locals, 5);  // __arg0__, k, the vector taken apart, a, b
}

TEST_F(Handlers, SyntaxErrors) {
  run_table({
      {"(with-handler E)", "error: compile error: invalid syntax: with-handler requires at least effect and body"},
      {"(with-handler (make-eff) h 1)",
       "error: compile error: invalid syntax: with-handler requires a named effect; local effects from let bindings "
       "are not supported \u2014 use def instead"},
      {"(with-handler [E F] 1 :handle (op [k] k))",
       "error: compile error: invalid syntax: with-handler effect binding must contain exactly one expression"},
      {"(with-handler [] 1 :handle (op [k] k))",
       "error: compile error: invalid syntax: with-handler effect binding must contain exactly one expression"},
      {"(with-handler [E] 1)", "error: compile error: invalid syntax: with-handler requires at least one :handle clause"},
      {"(with-handler [(f)] 1 :handle (op [k] k))",
       "error: compile error: invalid syntax: with-handler requires a named effect; local effects from let bindings "
       "are not supported \u2014 use def instead"},
      {"(with-handler [E] :handle (ask [k] (k 1)) (+ 1 2))",
       "error: compile error: invalid syntax: handler params must be a vector"},
      {"(with-handler [E] 1 :handle 5)", "error: compile error: invalid syntax: :handle clause must be a list"},
      {"(with-handler [E] 1 :handle (ask [k]))",
       "error: compile error: invalid syntax: :handle clause requires (op-name [params] body...)"},
      {"(with-handler [E] 1 :handle (\"ask\" [k] 1))",
       "error: compile error: invalid syntax: handler operation name must be a symbol"},
      {"(with-handler [E] 1 :handle (ask k 1))", "error: compile error: invalid syntax: handler params must be a vector"},
      {"(loop [i 0] (with-handler E h (recur 1)))", "error: compile error: invalid syntax: recur must be in tail position"},
  });
}

TEST_F(Handlers, DefinePerformAndHandle) {
  run_table({
      {"(def Ask (effect (ask [])))"
       "(with-handler [Ask] (+ 1 (Ask/ask)) :handle (ask [k] (k 41)))",
       "42"},
      {"(def Ask (effect (ask [])))"
       "(with-handler Ask {'ask (fn [k] (k 10))} (* 2 (Ask/ask)))",
       "20"},
      // A handler closure for every operation; `perform` uses the effect's name as the operation.
      {"(def Log (effect (Log [x])))"
       "(with-handler Log (fn [x k] (k (* x 3))) (perform Log 5))",
       "15"},
      // Returning without resuming aborts to the end of the form.
      {"(def Ask (effect (ask [])))"
       "[(with-handler [Ask] (+ 1 (Ask/ask)) :handle (ask [k] :aborted)) :after]",
       "[:aborted :after]"},
      // The handler's parameters: arguments, then the continuation; destructuring ones work.
      {"(def St (effect (get [p])))"
       "(with-handler [St] (St/get [2 3]) :handle (get [[a b] k] (k (+ a b))))",
       "5"},
      {"(def St (effect (get [p])))"
       "(with-handler [St] (St/get {:a 1}) :handle (get [{:keys [a]} k] (k a)))",
       "1"},
      // Clauses after several :handle keywords are all clauses; the body may be empty of performs.
      {"(def E (effect (a []) (b [])))"
       "(with-handler [E] [(E/a) (E/b)] :handle (a [k] (k 1)) :handle (b [k] (k 2)))",
       "[1 2]"},
      {"(def E (effect (a [])))" "(with-handler [E] :handle (a [k] (k 1)))", "nil"},
      // The effect gets its name from the first def; a second name does not rename it.
      {"(def E (effect (a []))) (def F E) (E/a)", "error: Unhandled effect: E"},
      {"(def E (effect (a []))) (def F E) (F/a)", "error: Unhandled effect: E"},
      // Two evaluations make two different effects.
      {"(def E (effect (a []))) (def E1 E) (def E (effect (a [])))"
       "(with-handler [E1] (E/a) :handle (a [k] (k 1)))",
       "error: Unhandled effect: E"},
      // A symbol bound by let still names the global.
      {"(def E (effect (a []))) (let [E 5] (with-handler [E] (E/a) :handle (a [k] (k 3))))", "3"},
      {"(with-handler [Nope] 1 :handle (a [k] (k 3)))", "error: Undefined variable: Nope"},
      {"(def X 5) (with-handler [X] 1 :handle (a [k] (k 3)))", "error: Type error: expected effect"},
      {"(def E (effect (a []) (b [])))" "(with-handler [E] (E/b) :handle (a [k] (k 1)))",
       "error: Unhandled operation 'E/b' "},
      {"(X/op 1)", "error: Undefined variable: X"},
      // Handlers capture their surroundings.
      {"(def Ask (effect (ask [])))"
       "(let [base 100] (with-handler [Ask] (Ask/ask) :handle (ask [k] (k base))))",
       "100"},
  });
}

TEST_F(Handlers, Assert) {
  run_table({
      {"[(assert 0) (assert [])]", "[nil nil]"},
      {"(assert false)", "error: Assertion failed: assertion failed"},
      // The message is evaluated only on failure; arguments after it never are.
      {"(def hits (atom 0)) (assert true (swap! hits inc)) @hits", "0"},
      {"(def hits (atom 0)) (assert 1 \"a\" (swap! hits (fn [x] (+ x 1)))) (deref hits)", "0"},
      // assert-failed is read by name: a redefinition is followed.
      {"(def assert-failed (fn [m] [:failed m])) (assert false \"m\")", "[:failed \"m\"]"},
      // The failure is offered to the language as exn/raise.
      {"(with-handler [exn] (assert false \"x\") :handle (raise [e k] [(:type e) (:message e)]))",
       "[:assertion-failed \"Assertion failed: x\"]"},
      // In tail position the check still runs.
      {"(defn f [x] (assert (match x 1 true _ false))) [(f 1) (f 2)]", "error: Assertion failed: assertion failed"},
      {"(defn f [x] (assert (match x 1 true _ false))) (f 1)", "nil"},
  });
}

}  // namespace
}  // namespace varneth::vm
