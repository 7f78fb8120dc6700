// Deep effect handlers and one-shot continuations, written in the language: aborts from resumed
// code, forwarding, nesting, closures kept across resumes, effects inside native callbacks, and
// continuations used after their time.
#include <gtest/gtest.h>

#include "tests/runtime/eval_test_util.h"

namespace varneth::vm {
namespace {

// Ask: one operation without arguments. Gen: a generator's yield.
constexpr const char* kPrelude =
    "(def Ask (effect (ask [])))"
    "(def Gen (effect (yield [x])))"
    "(def E (effect (op [x])))"
    "(def A (effect (a [])))"
    "(def B (effect (b [])))"
    "(def saved (atom nil))";

class EffectsLanguage : public ::testing::Test, public testing::EvalFixture {
 protected:
  void table(std::initializer_list<testing::EvalCase> cases) {
    for (const testing::EvalCase& c : cases) {
      Runtime fresh;
      std::swap(rt, fresh);
#if VARNETH_GC_VERIFY
      // Continuations change as their clauses resume: every young collection checks that the
      // collector was told.
      rt.vm().heap.set_verification(Heap::Verify::Every);
#endif
      ASSERT_EQ(eval(kPrelude), "<atom>");
      EXPECT_EQ(eval(c.text), c.expected) << c.text;
    }
  }
};

TEST_F(EffectsLanguage, AbortFromResumedCode) {
  table({
      // A generator that stops early: the abort happens inside code that was resumed twice.
      {"(+ 1000 (with-handler [Gen] (do (Gen/yield 1) (Gen/yield 2) (Gen/yield 3) :done)"
       "           :handle (yield [x k] (if (= x 2) x (k nil)))))",
       "1002"},
      // Every yield resumed: the handler's values wrap the body's.
      {"(with-handler [Gen] (do (Gen/yield 1) (Gen/yield 2) :done)"
       "  :handle (yield [x k] (conj [x] (k nil))))",
       "[1 [2 :done]]"},
      // Collecting yields into an atom, then the body's own value.
      {"(def out (atom []))"
       "[(with-handler [Gen] (do (Gen/yield 1) (Gen/yield 2) (Gen/yield 3) :end)"
       "   :handle (yield [x k] (do (swap! out conj x) (k nil))))"
       " (deref out)]",
       "[:end [1 2 3]]"},
  });
}

// Performs of different effects one after the other, an effect name bound only later, and a name
// rebound to another effect: each perform reads the effect its name holds now.
TEST_F(EffectsLanguage, PerformsReadTheirEffectsGlobal) {
  table({
      {"(with-handler [A] (with-handler [B] [(A/a) (B/b) (A/a) (B/b)] :handle (b [k] (k 2))) :handle (a [k] (k 1)))",
       "[1 2 1 2]"},
      {"(defn p [] (Later/x)) [(with-handler [exn] (p) :handle (raise [e k] (:message e)))"
       " (do (def Later (effect (x []))) (with-handler [Later] (p) :handle (x [k] (k :found))))]",
       "[\"Undefined variable: Later\" :found]"},
      {"(def Old A) (defn p [] (A/a)) (with-handler Old (fn [k] (k :old)) (p))", ":old"},
      {"(def Old A) (defn p [] (A/a)) (with-handler Old (fn [k] (k :old)) (p)) (def A (effect (a [])))"
       "(with-handler [A] (p) :handle (a [k] (k :new)))",
       ":new"},
      {"(def Old A) (defn p [] (A/a)) (with-handler Old (fn [k] (k :old)) (p)) (def A (effect (a [])))"
       "(with-handler Old (fn [k] (k :old)) (p))",
       "error: Unhandled effect: A"},
      // One handler performed with other operations and other argument counts in turn: each
      // perform enters the clause its own operation and count choose.
      {"(with-handler [Gen] [(Gen/yield 1) (Gen/yield 1 2)] :handle (yield [v k] (k v)))",
       "error: Wrong number of arguments: expected 2, got 3"},
      {"(def Two (effect (one [x]) (two [x y])))"
       "(with-handler Two (fn [x k] (k x)) [(Two/one 1) (Two/two 2 3)])",
       "error: Wrong number of arguments: expected 2, got 3"},
      {"(def Two (effect (one [x]) (two [x y])))"
       "(with-handler Two (fn ([x k] (k x)) ([x y k] (k (+ x y)))) [(Two/one 1) (Two/two 2 3) (Two/one 4)])",
       "[1 5 4]"},
      {"(def Two (effect (one [x]) (two [x y])))"
       "(with-handler [Two] [(Two/one 1) (Two/two 2 3) (Two/one 4)]"
       "  :handle (one [x k] [:one (k x)]) (two [x y k] (k (+ x y))))",
       "[:one [:one [1 5 4]]]"},
  });
}

TEST_F(EffectsLanguage, ForwardingKeepsTheInnerHandler) {
  table({
      // The inner handler performs the same effect; the outer one resumes into the inner handler,
      // which then resumes the body.
      {"(with-handler [E]"
       "  (with-handler [E] (+ 1 (E/op 10))"
       "    :handle (op [x k] (let [y (E/op (* x 2))] (k (+ y 1)))))"
       "  :handle (op [x k] (k (+ x 5))))",
       "27"},
      // The outer handler aborts: both forms end with its value.
      {"[(with-handler [E]"
       "   (with-handler [E] (+ 1 (E/op 10)) :handle (op [x k] (k (E/op x))))"
       "   :handle (op [x k] [:outer x]))"
       " :after]",
       "[[:outer 10] :after]"},
  });
}

TEST_F(EffectsLanguage, NestedForms) {
  table({
      // An inner abort ends only the inner form; the code after it runs, under the outer handler.
      {"(with-handler [A]"
       "  (let [r (with-handler [B] (+ 1 (B/b)) :handle (b [k] :inner-abort))] [r (A/a)])"
       "  :handle (a [k] (k :resumed)))",
       "[:inner-abort :resumed]"},
      // An outer abort from inside the inner form ends both.
      {"[(with-handler [A] (with-handler [B] (+ 1 (A/a)) :handle (b [k] (k 0))) :handle (a [k] :outer)) :after]",
       "[:outer :after]"},
      // Resumes at both levels.
      {"(with-handler [A]"
       "  (with-handler [B] (+ (A/a) (B/b) (A/a)) :handle (b [k] (k 10)))"
       "  :handle (a [k] (k 1)))",
       "12"},
      // No handler stays installed after its form ends: normally, by abort, or after resumes.
      {"(do (with-handler [A] 1 :handle (a [k] (k 2))) (A/a))", "error: Unhandled effect: A"},
      {"(do (with-handler [A] (A/a) :handle (a [k] 5)) (A/a))", "error: Unhandled effect: A"},
      {"(do (with-handler [A] (A/a) :handle (a [k] (k 5))) (A/a))", "error: Unhandled effect: A"},
      {"(do (with-handler [A] (with-handler [B] (A/a) :handle (b [k] 0)) :handle (a [k] 5)) (B/b))",
       "error: Unhandled effect: B"},
      // Inside a loop, many times over.
      {"(loop [i 0 acc 0] (if (= i 100) acc"
       "  (recur (+ i 1) (+ acc (with-handler [Ask] (+ i (Ask/ask)) :handle (ask [k] (if (odd? i) 0 (k 1))))))))",
       "2500"},
  });
}

// A clause's own handlers sit between the computation it resumes and the handlers outside the
// form: they handle what the resumed code performs and raises.
TEST_F(EffectsLanguage, ClauseHandlersSeeTheResumedComputation) {
  table({
      {"(with-handler [A] (do (A/a) (/ 1 0)) :handle (a [k] (with-handler [exn] (k 1) :handle (raise [e k2] :caught))))",
       ":caught"},
      {"(with-handler [A] (+ 1 (A/a) (B/b)) :handle (a [k] (with-handler [B] (k 1) :handle (b [k2] (k2 10)))))", "12"},
      // An outer handler of the same effect comes after the clause's.
      {"(with-handler [B]"
       "  (with-handler [A] (+ 1 (A/a) (B/b)) :handle (a [k] (with-handler [B] (k 1) :handle (b [k2] (k2 10)))))"
       "  :handle (b [k] (k 1000)))",
       "12"},
      {"(with-handler [exn]"
       "  (with-handler [A] (do (A/a) (/ 1 0)) :handle (a [k] (with-handler [exn] (k 1) :handle (raise [e k2] :caught))))"
       "  :handle (raise [e k] :outer))",
       ":caught"},
      // The values of the clauses wrap each other in the order of the deep reading.
      {"(with-handler [A] (+ 1 (A/a) (B/b)) :handle (a [k] [:a (with-handler [B] (k 1) :handle (b [k2] [:b (k2 10)]))]))",
       "[:a [:b 12]]"},
      {"(with-handler [A] (+ 1 (A/a) (B/b) (B/b))"
       "  :handle (a [k] [:a (with-handler [B] (k 1) :handle (b [k2] [:b (k2 10)]))]))",
       "[:a [:b [:b 22]]]"},
      // The clause's handler aborts: the resumed computation and the rest of (k 1)'s form end.
      {"(with-handler [A] (+ 1 (A/a) (B/b)) :handle (a [k] [:a (with-handler [B] (k 1) :handle (b [k2] :stop))]))",
       "[:a :stop]"},
      // A state handler installed by the clause serves the rest of the computation.
      {"(def Get (effect (get [])))"
       "(with-handler [A] (let [x (A/a)] (+ x (Get/get) (Get/get)))"
       "  :handle (a [k] (with-handler [Get] (k 1) :handle (get [k2] (k2 20)))))",
       "41"},
  });
}

TEST_F(EffectsLanguage, ClauseHandlersAfterSeveralResumes) {
  table({
      // Effects performed after several resumes: the latest clause's handler answers first.
      {"(with-handler [A] (+ (A/a) (B/b) (A/a) (B/b))"
       "  :handle (a [k] (with-handler [B] (k 1) :handle (b [k2] (k2 10)))))",
       "22"},
      {"(def n (atom 0))"
       "(with-handler [A] (+ (A/a) (B/b) (A/a) (B/b))"
       "  :handle (a [k] (let [i (swap! n (fn [v] (+ v 1)))] (with-handler [B] (k 1) :handle (b [k2] (k2 (* 10 i)))))))",
       "32"},
      // Errors raised after a second perform: the second clause's handler catches; the first
      // clause then gets the second one's value back from its (k i).
      {"(def n (atom 0))"
       "(with-handler [A] (do (A/a) (A/a) (/ 1 0))"
       "  :handle (a [k] (let [i (swap! n (fn [v] (+ v 1)))] [i (with-handler [exn] (k i) :handle (raise [e k2] [:caught i]))])))",
       "[1 [2 [:caught 2]]]"},
      // Only the first clause installed a handler: its abort also ends the second clause, which ran
      // inside the first one's (k 1).
      {"(def n (atom 0))"
       "(with-handler [A] (do (A/a) (A/a) (/ 1 0))"
       "  :handle (a [k] (let [i (swap! n (fn [v] (+ v 1)))]"
       "    (if (= i 1) [i (with-handler [exn] (k i) :handle (raise [e k2] [:caught i]))] [i (k i)]))))",
       "[1 [:caught 1]]"},
      // The exn handler resumes: the division answers 5 and the body goes on.
      {"(with-handler [A] (do (A/a) (A/a) (+ 1 (/ 1 0)))"
       "  :handle (a [k] (with-handler [exn] (k 0) :handle (raise [e k2] (k2 5)))))",
       "6"},
      // A generator whose clause serves the rest of the computation with a handler of its own:
      // the latest one answers, and forwarding passes through the earlier clauses' handlers to the
      // one outside the form.
      {"(def Sum (effect (add [x])))"
       "(with-handler [Gen] (do (Gen/yield 1) (Gen/yield 2) (Gen/yield 3) (Sum/add 0))"
       "  :handle (yield [x k] (with-handler [Sum] (k nil) :handle (add [y k2] (k2 (+ x y))))))",
       "3"},
      {"(def Sum (effect (add [x])))"
       "(with-handler [Sum]"
       "  (with-handler [Gen] (do (Gen/yield 1) (Gen/yield 2) (Gen/yield 3) [(Sum/add 0) (Sum/add 10)])"
       "    :handle (yield [x k] (with-handler [Sum] (k nil) :handle (add [y k2] (k2 (Sum/add (+ x y)))))))"
       "  :handle (add [y k] (k [:total y])))",
       "[[:total 6] [:total 16]]"},
  });
}

TEST_F(EffectsLanguage, ClauseHandlersNestedThreeDeep) {
  table({
      {"(with-handler [A] (+ 1 (A/a) (B/b) (E/op 100))"
       "  :handle (a [k] (with-handler [B] (k 1)"
       "    :handle (b [k2] (with-handler [E] (k2 10) :handle (op [x k3] (k3 (* 2 x))))))))",
       "212"},
      {"(with-handler [A] (+ 1 (A/a) (B/b) (Ask/ask))"
       "  :handle (a [k] [:a (with-handler [B] (k 1)"
       "    :handle (b [k2] [:b (with-handler [Ask] (k2 10) :handle (ask [k3] [:ask (k3 100)]))]))]))",
       "[:a [:b [:ask 112]]]"},
      {"(with-handler [A] (+ 1 (A/a) (B/b) (Ask/ask))"
       "  :handle (a [k] [:a (with-handler [B] (k 1)"
       "    :handle (b [k2] [:b (with-handler [Ask] (k2 10) :handle (ask [k3] :stop))]))]))",
       "[:a [:b :stop]]"},
      // An error after three levels reaches the exn handler of the first clause, past the others.
      {"(with-handler [A] (+ 1 (A/a) (B/b) (Ask/ask) (/ 1 0))"
       "  :handle (a [k] [:a (with-handler [exn]"
       "    (with-handler [B] (k 1)"
       "      :handle (b [k2] [:b (with-handler [Ask] (k2 10) :handle (ask [k3] (k3 100)))]))"
       "    :handle (raise [e k4] (k4 1000)))]))",
       "[:a [:b 1112]]"},
      {"(with-handler [A] (+ 1 (A/a) (B/b) (Ask/ask) (/ 1 0))"
       "  :handle (a [k] [:a (with-handler [exn]"
       "    (with-handler [B] (k 1)"
       "      :handle (b [k2] [:b (with-handler [Ask] (k2 10) :handle (ask [k3] (k3 100)))]))"
       "    :handle (raise [e k4] (:type e)))]))",
       "[:a :division-by-zero]"},
      // Each form ends cleanly: nothing stays installed afterwards.
      {"(do (with-handler [A] (+ (A/a) (B/b)) :handle (a [k] (with-handler [B] (k 1) :handle (b [k2] (k2 1))))) (B/b))",
       "error: Unhandled effect: B"},
  });
}

TEST_F(EffectsLanguage, ResumedCodeKeepsItsClosure) {
  table({
      {"(defn f [x] (let [y (* x 2)] (+ (Ask/ask) x y)))"
       "(with-handler [Ask] (f 10) :handle (ask [k] (k 1)))",
       "31"},
      {"(let [base 100 g (fn [n] (fn [] (+ base n (Ask/ask))))]"
       "  (with-handler [Ask] ((g 5)) :handle (ask [k] (k 1))))",
       "106"},
      // Captured values read after two resumes in a deeper call chain.
      {"(defn inner [a] (let [b (Ask/ask)] (fn [] (+ a b (Ask/ask)))))"
       "(with-handler [Ask] ((inner 1)) :handle (ask [k] (k 10)))",
       "21"},
  });
}

TEST_F(EffectsLanguage, WaitingClausesWithManyValuesAndFrames) {
  table({
      // Each waiting clause calls k three calls deep with many locals of its own; both wait, and
      // each gets back what the rest of the computation gave.
      {"(defn d3 [k v] (let [a 1 b 2 c 3 d 4 e 5 f 6 g 7 h 8 i 9] [(+ a b c d e f g h i) (k v)]))"
       "(defn d2 [k v] [:d2 (d3 k v)])"
       "(defn d1 [k v] [:d1 (d2 k v)])"
       "(with-handler [E] [(E/op 1) (E/op 2)]"
       "  :handle (op [x k] (let [p 1 q 2 r 3 s 4 t 5 u 6 w 7 z 8] [x (+ p q r s t u w z) (d1 k (* x 10))])))",
       "[1 36 [:d1 [:d2 [45 [2 36 [:d1 [:d2 [45 [10 20]]]]]]]]]"},
      // The clause of a handler that another clause installed resumes that other clause's k: the
      // waiting clause takes the inner clause along, and both end their forms in order.
      {"(with-handler [A] (+ 1 (A/a))"
       "  :handle (a [k] [:a (with-handler [B] [:body (B/b)] :handle (b [k2] [:b (k 5)]))]))",
       "[:a [:b 6]]"},
      {"(with-handler [A] [(A/a) (A/a)]"
       "  :handle (a [k] [:a (with-handler [B] [:body (B/b)] :handle (b [k2] [:b (k 5)]))]))",
       "[:a [:b [:a [:b [5 5]]]]]"},
  });
}

// A deep generator whose waiting clauses each hold a value made just before they wait, while the
// producer makes garbage: young collections come between the yields, and the clauses that wait
// longest are no longer taken as roots one by one. Every value held must still be there when its
// clause goes on.
TEST_F(EffectsLanguage, WaitingClausesKeepTheirValuesAcrossCollections) {
  table({
      {"(defn produce [n] (loop [i 0] (if (< i n) (do (Gen/yield (rem (count (vec (range i))) 7)) (recur (+ i 1))) 0)))"
       "(with-handler [Gen] (produce 2000)"
       "  :handle (yield [x k] (let [held (vec (range x))] (+ (count held) (reduce + 0 held) (k nil)))))",
       "15980"},
      // The same generator's handler installed by a clause that waits: each yield queues a clause
      // inside that waiting clause, which must be taken as a root again.
      {"(defn produce [n] (loop [i 0] (if (< i n) (do (Gen/yield (rem (count (vec (range i))) 7)) (recur (+ i 1))) 0)))"
       "(with-handler [A] (do (A/a) (produce 2000))"
       "  :handle (a [k] (with-handler [Gen] (k nil)"
       "    :handle (yield [x k2] (let [held (vec (range x))] (+ (count held) (reduce + 0 held) (k2 nil)))))))",
       "15980"},
  });
}

TEST_F(EffectsLanguage, AcrossNativeCallbacks) {
  table({
      // An abort inside a callback ends the native call and the form with the handler's value.
      {"(with-handler [Ask] (map (fn [x] (+ x (Ask/ask))) [1 2 3]) :handle (ask [k] :stopped))", ":stopped"},
      {"(with-handler [Ask] (filter (fn [x] (Ask/ask)) [1 2 3]) :handle (ask [k] :stopped))", ":stopped"},
      {"(with-handler [Ask] (reduce (fn [a x] (+ a (Ask/ask))) 0 [1 2]) :handle (ask [k] :stopped))", ":stopped"},
      {"(with-handler [Ask] (apply (fn [x] (Ask/ask)) [1]) :handle (ask [k] :stopped))", ":stopped"},
      {"(with-handler [Ask] (sort-by (fn [x] (Ask/ask)) [3 1 2]) :handle (ask [k] :stopped))", ":stopped"},
      {"(with-handler [Ask] (over :a (fn [v] (Ask/ask)) {:a 1}) :handle (ask [k] :stopped))", ":stopped"},
      {"(def a (atom 1))"
       "[(with-handler [Ask] (swap! a (fn [x] (+ x (Ask/ask)))) :handle (ask [k] :stopped)) (deref a)]",
       "[:stopped 1]"},
      // A resume continues the callback.
      {"(with-handler [Ask] (map (fn [x] (+ x (Ask/ask))) [1 2 3]) :handle (ask [k] (k 10)))", "[11 12 13]"},
      {"(with-handler [Ask] (filter (fn [x] (= x (Ask/ask))) [1 2 3]) :handle (ask [k] (k 2)))", "[2]"},
      {"(with-handler [Ask] (reduce (fn [a x] (+ a x (Ask/ask))) 0 [1 2 3]) :handle (ask [k] (k 1)))", "9"},
      {"(with-handler [Ask] (apply (fn [x y] (+ x y (Ask/ask))) [1 2]) :handle (ask [k] (k 3)))", "6"},
      {"(with-handler [Ask] (sort-by (fn [x] (* x (Ask/ask))) [3 1 2]) :handle (ask [k] (k -1)))", "(3 2 1)"},
      {"(with-handler [Ask] (over :a (fn [v] (+ v (Ask/ask))) {:a 1}) :handle (ask [k] (k 10)))", "{:a 11}"},
      {"(def a (atom 1))"
       "[(with-handler [Ask] (swap! a (fn [x] (+ x (Ask/ask)))) :handle (ask [k] (k 5))) (deref a)]",
       "[6 6]"},
      // A generator inside a callback that stops early; forwarding from inside a callback.
      {"(+ 1000 (with-handler [Gen] (reduce (fn [a x] (Gen/yield x)) 0 [1 2 3])"
       "           :handle (yield [x k] (if (= x 2) x (k nil)))))",
       "1002"},
      {"(+ 1000 (with-handler [Gen] (map (fn [x] (Gen/yield x)) [1 2 3])"
       "           :handle (yield [x k] (if (= x 2) x (k nil)))))",
       "1002"},
      {"(with-handler [E]"
       "  (with-handler [E] (map (fn [v] (+ 1 (E/op v))) [10 20]) :handle (op [x k] (k (E/op x))))"
       "  :handle (op [x k] (k (* x 2))))",
       "[21 41]"},
      // Errors raised inside a callback reach an exn handler.
      {"(with-handler [exn] (map (fn [x] (/ x 0)) [1 2]) :handle (raise [e k] (:type e)))", ":division-by-zero"},
      // A callback's call that fails while its clause is chosen (guard, pattern, arity) fails as
      // the call: a resume answers that call, as for a direct call in the language.
      {"(defn g ([x :when (/ 1 x)] :yes) ([x] :no))"
       "[(with-handler [exn] (map g [1 0 2]) :handle (raise [e k] (k true)))"
       " (with-handler [exn] [(g 1) (g 0)] :handle (raise [e k] (k true)))"
       " (with-handler [exn] (map g [1 0 2]) :handle (raise [e k] :aborted))]",
       "[[:yes true :yes] [:yes true] :aborted]"},
      {"(defn g ([x :when (/ 1 x)] :yes) ([x] :no)) (map g [1 0 2])", "error: Division by zero"},
      {"(with-handler [exn] (map (fn [x y] x) [1 2]) :handle (raise [e k] (k (:type e))))",
       "[:arity-error :arity-error]"},
      {"(with-handler [exn] (reduce (fn [acc [a b]] (+ acc a b)) 0 [[1 2] 3 [4 5]]) :handle (raise [e k] (k 100)))",
       "109"},
      // The handler's own value wraps the body's after a resume inside a callback.
      {"(with-handler [Ask] (map (fn [x] (+ x (Ask/ask))) [1 2]) :handle (ask [k] [:h (k 0)]))",
       "[:h [:h [1 2]]]"},
  });
}

// k called inside a callback of a native that the clause runs: the rest of the computation runs
// on top of the callback, and (k x) returns the value of the with-handler body.
TEST_F(EffectsLanguage, ResumeInsideANativesCallback) {
  table({
      {"(with-handler [Ask] (+ 1 (Ask/ask)) :handle (ask [k] (map (fn [x] (k x)) [1])))", "[2]"},
      {"(with-handler [A] (+ 1000 (let [y (A/a)] (* y 2)))"
       "  :handle (a [k] [:c (reduce (fn [acc x] (+ acc (k x))) 0 [5])]))",
       "[:c 1010]"},
      // From inside a function called by the body; a second perform from the resumed copy.
      {"(defn f [x] (+ x (A/a))) (with-handler [A] (+ 1 (f 10)) :handle (a [k] (reduce (fn [acc x] (k x)) 0 [5])))",
       "16"},
      {"(with-handler [A] (+ 1 (A/a) (A/a)) :handle (a [k] (reduce (fn [acc x] (k x)) 0 [5])))", "11"},
      {"(with-handler [A] (+ 1 (A/a) (A/a)) :handle (a [k] [:c (reduce (fn [acc x] [acc (k x)]) 0 [5])]))",
       "[:c [0 [:c [0 11]]]]"},
      // The second clause aborts: its value returns to the first clause's (k 5).
      {"(def n (atom 0))"
       "(with-handler [A] (do (A/a) (A/a) :end)"
       "  :handle (a [k] (let [i (swap! n (fn [v] (+ v 1)))] (if (= i 2) [:stop] [i (reduce (fn [acc x] (k x)) 0 [5])]))))",
       "[1 [:stop]]"},
      // The clause's handlers around the native serve the resumed computation.
      {"(with-handler [A] (+ 1 (A/a) (B/b))"
       "  :handle (a [k] (with-handler [B] (reduce (fn [acc x] (k x)) 0 [5]) :handle (b [k2] (k2 10)))))",
       "16"},
      {"(with-handler [A] (+ 1 (A/a) (/ 1 0))"
       "  :handle (a [k] (with-handler [exn] (reduce (fn [acc x] (k x)) 0 [5]) :handle (raise [e k2] :caught))))",
       ":caught"},
      {"(def a (atom 0))"
       "[(with-handler [A] (+ 1 (A/a)) :handle (a [k] (swap! a (fn [v] (k v))))) (deref a)]",
       "[1 1]"},
      // Still one-shot; and no handler stays installed afterwards.
      {"(with-handler [A] (+ 1 (A/a)) :handle (a [k] (do (reduce (fn [acc x] (k x)) 0 [5]) (k 1))))",
       "error: Invalid continuation"},
      {"(do (with-handler [A] (+ 1 (A/a)) :handle (a [k] (map (fn [x] (k x)) [1]))) (A/a))",
       "error: Unhandled effect: A"},
      // The clause of a handler that another clause installed calls that clause's k, comes back
      // with it, and resumes its own k inside a callback: it finds its handler where it went back.
      {"(with-handler [A] (+ 1 (A/a))"
       "  :handle (a [k] (with-handler [B] (+ 100 (B/b))"
       "    :handle (b [k2] [:b (k 1) (reduce (fn [acc x] (k2 x)) 0 [5])]))))",
       "[:b 2 105]"},
      {"(with-handler [E] (with-handler [A] (+ 1 (A/a) (E/op 7))"
       "  :handle (a [k] (with-handler [B] (+ 100 (B/b))"
       "    :handle (b [k2] [:b (k 1) (reduce (fn [acc x] (k2 x)) 0 [5])]))))"
       "  :handle (op [x k3] (k3 (* 10 x))))",
       "[:b 72 105]"},
      // The computation to resume holds a native call of its own: it cannot be copied.
      {"(with-handler [A] (map (fn [x] (+ x (A/a))) [1 2]) :handle (a [k] (reduce (fn [acc x] (k x)) 0 [5])))",
       "error: Value error: continuation cannot be resumed across a native call"},
  });
}

// A call of one argument reaches every kind of callee; k among them resumes, once, and only with
// one argument.
TEST_F(EffectsLanguage, CallsOfOneArgument) {
  table({
      {"(let [f [10 20]] (f 1))", "20"},
      {"(let [f {:a 1}] (f :a))", "1"},
      {"(let [f #{3}] (f 3))", "3"},
      {"(let [f count] (f [1 2]))", "2"},
      {"(let [f :a] (f {:a 2}))", "2"},
      {"(let [f 5] (f 1))", "error: Value is not callable"},
      {"(with-handler [Gen] (+ 1 (Gen/yield 2)) :handle (yield [x k] (let [g k] (* 10 (g x)))))", "30"},
      {"(with-handler [Gen] (+ 1 (Gen/yield 2)) :handle (yield [x k] [(k x) (k x)]))", "error: Invalid continuation"},
      {"(with-handler [Gen] (+ 1 (Gen/yield 2)) :handle (yield [x k] (k)))",
       "error: Wrong number of arguments: expected 1, got 0"},
      {"(with-handler [Gen] (+ 1 (Gen/yield 2)) :handle (yield [x k] (k 1 2)))",
       "error: Wrong number of arguments: expected 1, got 2"},
      // A generator of many values whose clauses all wait on (k nil).
      {"(defn produce [n] (loop [i 0] (if (< i n) (do (Gen/yield i) (recur (+ i 1))))) 0)"
       "(with-handler [Gen] (produce 1000) :handle (yield [v k] (+ v (k nil))))",
       "499500"},
  });
}

TEST_F(EffectsLanguage, ContinuationsAfterTheirTime) {
  table({
      // The prompt is gone: the form ended by abort.
      {"(with-handler [Ask] (+ 1 (Ask/ask)) :handle (ask [k] (do (reset! saved k) :aborted)))"
       "((deref saved) 5)",
       "error: Invalid continuation"},
      // The form ended normally after a resume.
      {"(with-handler [Ask] (+ 1 (Ask/ask)) :handle (ask [k] (do (reset! saved k) (k 1))))"
       "((deref saved) 5)",
       "error: Invalid continuation"},
      // A continuation resumed from another handler's clause.
      {"(with-handler [Ask]"
       "  (with-handler [E] (+ (E/op 1) (Ask/ask)) :handle (op [x k] (do (reset! saved k) (k x))))"
       "  :handle (ask [k2] ((deref saved) 5)))",
       "error: Invalid continuation"},
      // A second resume.
      {"(with-handler [Ask] (+ 1 (Ask/ask)) :handle (ask [k] (do (k 1) (k 2))))", "error: Invalid continuation"},
      // The machine is still sound after those failures.
      {"(with-handler [Ask] (+ 1 (Ask/ask)) :handle (ask [k] (do (k 1) (k 2))))", "error: Invalid continuation"},
  });
  ASSERT_EQ(eval("(with-handler [Ask] (+ 1 (Ask/ask)) :handle (ask [k] (do (k 1) (k 2))))"),
            "error: Invalid continuation");
  EXPECT_EQ(eval("[(with-handler [Ask] (+ 1 (Ask/ask)) :handle (ask [k] (k 1))) (count [1 2])]"), "[2 2]");
  EXPECT_EQ(eval("(Ask/ask)"), "error: Unhandled effect: Ask");
}

// A clause that does nothing with k but call it gets, at its handler's next perform, the
// continuation object of the one before it; a k that a clause keeps (stored, captured, put in a
// vector, bound to another name) is never taken again: the second yield calls the first yield's k,
// which must fail rather than resume the second one's computation.
TEST_F(EffectsLanguage, ContinuationsOfClausesThatOnlyResume) {
  table({
      {"(with-handler [Gen] (do (Gen/yield 1) (Gen/yield 2) :end)"
       "  :handle (yield [x k] (if (= x 1) (do (reset! saved k) (k nil)) ((deref saved) :again))))",
       "error: Invalid continuation"},
      {"(with-handler [Gen] (do (Gen/yield 1) (Gen/yield 2) :end)"
       "  :handle (yield [x k] (if (= x 1) (do (reset! saved (fn [v] (k v))) (k nil)) ((deref saved) :again))))",
       "error: Invalid continuation"},
      {"(with-handler [Gen] (do (Gen/yield 1) (Gen/yield 2) :end)"
       "  :handle (yield [x k] (if (= x 1) (do (reset! saved [k]) (k nil)) ((first (deref saved)) :again))))",
       "error: Invalid continuation"},
      {"(with-handler [Gen] (do (Gen/yield 1) (Gen/yield 2) :end)"
       "  :handle (yield [x k] (let [kk k] (if (= x 1) (do (reset! saved kk) (kk nil)) ((deref saved) :again)))))",
       "error: Invalid continuation"},
      // One handler, a clause that keeps k between clauses that only resume it (in tail position
      // and not): the kept k stays its own.
      {"(def St (effect (get []) (keep []) (use [])))"
       "(with-handler [St] [(St/get) (St/keep) (St/get) (St/use) (St/get)]"
       "  :handle (get [k] (k 1))"
       "          (keep [k] (reset! saved k) (k 2))"
       "          (use [k] [:use (k 3)]))",
       "[:use [1 2 1 3 1]]"},
      {"(def St (effect (get []) (keep []) (use [])))"
       "[(with-handler [St] [(St/get) (St/keep) (St/get) (St/use)]"
       "   :handle (get [k] (k 1)) (keep [k] (reset! saved k) (k 2)) (use [k] ((deref saved) 3)))"
       " (with-handler [St] [(St/get) (St/get)] :handle (get [k] (k 1)))]",
       "error: Invalid continuation"},
      // A clause put back after its (k nil) performs again (an outer handler answers) and then
      // calls its k a second time: that k was not taken again meanwhile.
      {"(with-handler [Gen]"
       "  (with-handler [Gen] (do (Gen/yield 1) :end) :handle (yield [x k] (do (k nil) (Gen/yield 2) (k 3))))"
       "  :handle (yield [x k] (k x)))",
       "error: Invalid continuation"},
      // Clauses that wait share one continuation: each one put back finds it resumed, also when
      // a later clause that took it again was cut off before resuming (its error ended a form
      // the first clause had installed).
      {"(with-handler [Gen] (do (Gen/yield 1) (Gen/yield 2) :end)"
       "  :handle (yield [x k] (if (= x 1) (+ x (k nil) (k nil)) x)))",
       "error: Invalid continuation"},
      {"(with-handler [Gen] (do (Gen/yield 1) (Gen/yield 2) :end)"
       "  :handle (yield [x k] (if (= x 1) [(with-handler [exn] (k nil) :handle (raise [e k2] :caught)) (k nil)] (/ 1 0))))",
       "error: Invalid continuation"},
      // Many performs resumed in tail position while the producer makes garbage: collections free
      // the continuation waiting to be taken again, or keep it.
      {"(defn produce [n] (loop [i 0 acc 0] (if (< i n) (recur (+ i 1) (+ acc (Gen/yield (count (vec (range (rem i 9))))))) acc)))"
       "(with-handler [Gen] (produce 3000) :handle (yield [x k] (k (* 2 x))))",
       "23982"},
  });
}

// One handler serving more operations than it keeps found, performed in turn: each perform runs
// its own operation's clause, with the arguments it was given; a count that fits no clause and an
// operation the handler lacks fail as they would on the first perform.
TEST_F(EffectsLanguage, HandlersOfManyOperations) {
  constexpr const char* kSix =
      "(def M (effect (a [x]) (b [x]) (c [x]) (d [x]) (e [x]) (f [x])))"
      "(defn run [n] (loop [i 0 acc []] (if (< i n)"
      "  (recur (+ i 1) (conj acc (M/a i) (M/f i) (M/b i) (M/e i) (M/c i) (M/d i))) acc)))";
  const std::string six = kSix;
  table({
      {six + "(with-handler [M] (run 2)"
             "  :handle (a [x k] (k [:a x])) (b [x k] (k [:b x])) (c [x k] (k [:c x]))"
             "          (d [x k] (k [:d x])) (e [x k] (k [:e x])) (f [x k] (k [:f x])))",
       "[[:a 0] [:f 0] [:b 0] [:e 0] [:c 0] [:d 0] [:a 1] [:f 1] [:b 1] [:e 1] [:c 1] [:d 1]]"},
      // The clauses keep state in an atom, the body reads it back between writes.
      {"(def St (effect (get []) (put [v]) (add [v]) (reg [j]) (set-reg [j v])))"
       "(let [acc (atom 0) regs (atom [0 0 0])]"
       "  (with-handler [St]"
       "    (loop [i 0] (if (< i 9) (do (St/set-reg (rem i 3) (+ (St/reg (rem i 3)) (St/get)))"
       "                                (St/put (+ (St/get) 1)) (St/add i) (recur (+ i 1)))"
       "                            [(St/get) @regs]))"
       "    :handle (get [k] (k @acc)) (put [v k] (reset! acc v) (k nil)) (add [v k] (swap! acc + v) (k nil))"
       "            (reg [j k] (k (nth @regs j))) (set-reg [j v k] (swap! regs assoc j v) (k nil))))",
       "[45 [27 39 54]]"},
      {six + "(with-handler [M] [(M/a 1) (M/b 2) (M/a 1 2)]"
             "  :handle (a [x k] (k x)) (b [x k] (k x)))",
       "error: Wrong number of arguments: expected 2, got 3"},
      {six + "(with-handler [M] [(M/a 1) (M/b 2) (M/c 3) (M/d 4) (M/e 5)]"
             "  :handle (a [x k] (k x)) (b [x k] (k x)) (c [x k] (k x)) (d [x k] (k x)))",
       "error: Unhandled operation 'M/e' "},
  });
}

TEST_F(EffectsLanguage, HostHandlerAnswersWhenTheLanguageHasNone) {
  ASSERT_EQ(eval(kPrelude), "<atom>");
  auto st = rt.register_native_handler_by_name(
      "Ask", make_native_handler([](NativeContext&, InternId, std::vector<VMValue>) -> Result<HandlerAction> {
        return HandlerAction::abort(VMValue::integer(7));
      }));
  ASSERT_TRUE(st.ok());
  // An abort answer from the host is taken as a resume.
  EXPECT_EQ(eval("(+ 1 (Ask/ask))"), "8");
  // A language handler comes first.
  EXPECT_EQ(eval("(with-handler [Ask] (+ 1 (Ask/ask)) :handle (ask [k] (k 100)))"), "101");
}

}  // namespace
}  // namespace varneth::vm
