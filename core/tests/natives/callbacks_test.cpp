// Natives that call back into functions written in the language, end to end through the runtime.
#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "natives/printing.h"
#include "vm/vm.h"

namespace varneth::vm {
namespace {

std::string eval(Runtime& rt, std::string_view text) {
  auto r = rt.eval_str(text);
  if (!r.ok()) return "error: " + r.error().to_string();
  return natives::value_to_pr_string(rt.vm(), r.value());
}

TEST(NativesCallbacks, ClosuresAsCallbacks) {
  Runtime rt;
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"(def a (atom 5)) (swap! a (fn [x y] (+ x y)) 10)", "15"},
      {"(deref a)", "15"},
      // A change f makes to the atom is overwritten by f's result.
      {"(def b (atom 1)) (swap! b (fn [x] (reset! b 100) (+ x 1))) (deref b)", "2"},
      // A failing f leaves the atom unchanged.
      {"(swap! b (fn [x] (+ x \"s\")))", "error: Type error: expected numbers"},
      {"(deref b)", "2"},
      // A native f gets the atom's value and the extra arguments, more than a few too.
      {"(def c (atom 1)) (swap! c + 2 3 4 5 6 7)", "28"},
      // f's arguments stay whole while the callbacks it makes grow the value stack far.
      {"(defn deep [n] (if (= n 0) 0 (+ 1 (deep (- n 1)))))"
       " (def r (atom (fn [acc x] (+ acc (deep x))))) (swap! r reduce 5 [20000 7]) (deref r)",
       "20012"},
      {"(map (fn [x] (* x x)) [1 2 3])", "[1 4 9]"},
      {"(filter (fn [x] (> x 1)) '(1 2 3))", "(2 3)"},
      {"(reduce (fn [acc x] (+ acc x)) 0 [1 2 3])", "6"},
      {"(apply (fn [a b c] (+ a b c)) 1 [2 3])", "6"},
      {"(sort (fn [a b] (- b a)) [1 3 2])", "(3 2 1)"},
      {"(sort (fn [a b] (< a b)) [3 1 2])", "(1 2 3)"},
      {"(sort (fn [a b] (- a b)) [2.0 1.0])", "(1 2)"},
      {"(sort-by (fn [p] (nth p 1)) [[:a 3] [:b 1] [:c 2]])", "([:b 1] [:c 2] [:a 3])"},
      // A Bool false asks again with the arguments swapped: counted through an atom.
      {"(def n (atom 0)) (sort (fn [a b] (swap! n (fn [k] (+ k 1))) false) [1 2]) (deref n)", "2"},
      {"(map (fn [x] (/ 1 x)) [1 0])", "error: Division by zero"},
      // Comparators that only compare their parameters, over more than 20 items with equal numbers
      // (an Int and a Float) that keep their input order, or fail at the first pair they refuse.
      {"(def xs (conj (vec (map (fn [i] (rem (* i 7) 23)) (range 23))) 4.0 0)) (defn tag [s] (map (fn [x] (if (float? x) :f x)) s))",
       "<fn>"},
      {"(tag (sort (fn [a b] (< a b)) xs))", "(0 0 1 2 3 4 :f 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22)"},
      {"(tag (sort (fn [x y] (> y x)) xs))", "(0 0 1 2 3 4 :f 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22)"},
      {"(tag (sort (fn [a b] (>= a b)) xs))", "(22 21 20 19 18 17 16 15 14 13 12 11 10 9 8 7 6 5 :f 4 3 2 1 0 0)"},
      {"(sort (fn [a b] (< a b)) (conj xs :k))", "error: Type error: expected numbers"},
      // Every way a callback's call can end, item after item in one native call: a tail call of a
      // native, of another closure and of itself, a handler inside the callback, a frame of a
      // handler's clause, callbacks that run natives calling back, and a failure at a later item.
      {"(map (fn [x] (str x)) [1 2 3])", "[\"1\" \"2\" \"3\"]"},
      {"(defn dbl [x] (* 2 x)) (map (fn [x] (dbl x)) '(1 2 3))", "(2 4 6)"},
      {"(map (fn [x] (if (> x 2) (recur (- x 2)) x)) [1 2 3 4 5])", "[1 2 1 2 1]"},
      {"(map (fn [x] (with-handler [exn] (/ 6 x) :handle (raise [e k] :inf))) [1 0 2])", "[6 :inf 3]"},
      {"(def Ask (effect (ask []))) (map (fn [x] (with-handler [Ask] (+ x (Ask/ask)) :handle (ask [k] (k 10)))) [1 2])",
       "[11 12]"},
      {"(map (fn [x] (with-handler [Ask] (+ x (Ask/ask)) :handle (ask [k] x))) [1 2])", "[1 2]"},
      {"(map (fn [v] (reduce (fn [a x] (+ a x)) 0 (filter (fn [x] (odd? x)) v))) [[1 2 3] [] [5]])", "[4 0 5]"},
      {"(filter (fn [x] (< x 3)) [1 2 3 4 1])", "[1 2 1]"},
      {"(reduce (fn [acc x] (conj acc x)) [] '(1 2 3))", "[1 2 3]"},
      // Calls after one that makes code for the first time (a function first run at a later item),
      // of one and of two arguments.
      {"(defn later1 [x] (* x 100)) (map (fn [x] (if (< x 3) (- x) (later1 x))) [1 2 3 4])", "[-1 -2 300 400]"},
      {"(defn later2 [x] (* x 10)) (reduce (fn [a x] (if (= x 3) (+ a (later2 x)) (- a x))) 0 [1 2 3 4 5])",
       "18"},
      {"(map (fn [x] (+ x 1)) [1 2 :a 4])", "error: Type error: expected numbers"},
      // A keyword called on each item: small and large maps, a record's field, anything else nil.
      {"(defdata Rec (R [a b])) (map :a [{:a 1} nil {:b 2} 5 (R 7 8) {:a 3 :b 0 :c 0 :d 0 :e 0 :f 0 :g 0 :h 0 :i 0"
       " :j 0 :k 0 :l 0 :m 0 :n 0 :o 0 :p 0 :q 0} \"a\" {:a nil}])",
       "[1 nil nil nil 7 3 nil nil]"},
      {"(reduce :a {:a {:a 5}} [:x :y])", "5"},
      {"(sort-by :k [{:k 3} {:k 1} {:k 2}])", "({:k 1} {:k 2} {:k 3})"},
      {"(reduce (fn [acc x] (+ acc x)) 0 [1 2 nil])", "error: Type error: expected numbers"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(rt, c.text), c.expected) << c.text;
}

// A comparator's calls are made one after another from inside the sort: the result is the stable
// order by key and the calls are those of the sort (counted: a false answer asks again swapped), at
// lengths sorted by insertion and by merging; effects resumed and aborting inside the comparator,
// a failure at a later comparison, and a comparator that sorts inside each call.
TEST(NativesCallbacks, ComparatorCalls) {
  Runtime rt;
  ASSERT_EQ(eval(rt, "(def n (atom 0)) (defn count! [] (swap! n (fn [k] (+ k 1)))) (def Ask (effect (ask [])))"
                     " (defn by-less [a b] (count!) (< (first a) (first b)))"
                     " (defn by-sign [a b] (count!) (- (first a) (first b)))"
                     " (defn check [cmp k] (let [ys (vec (map (fn [i] [(rem (* i 37) 11) i]) (range k)))]"
                     "   (reset! n 0) [(= (sort cmp ys) (sort-by first ys)) (deref n)]))"),
            "<fn>");
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"(map (fn [k] (check by-less k)) [0 1 2 7 20 21 70])",
       "[[true 0] [true 0] [true 2] [true 19] [true 110] [true 121] [true 611]]"},
      {"(map (fn [k] (check by-sign k)) [0 1 2 7 20 21 70])",
       "[[true 0] [true 0] [true 1] [true 13] [true 91] [true 76] [true 384]]"},
      {"(with-handler [Ask] (sort (fn [a b] (< (* a (Ask/ask)) (* b (Ask/ask)))) (range 30)) :handle (ask [k] (k -1)))",
       "(29 28 27 26 25 24 23 22 21 20 19 18 17 16 15 14 13 12 11 10 9 8 7 6 5 4 3 2 1 0)"},
      {"(with-handler [Ask] (sort (fn [a b] (if (= a 25) (Ask/ask) (< b a))) (range 30)) :handle (ask [k] :stopped))",
       ":stopped"},
      {"(reset! n 0) [(sort (fn [a b] (count!) (if (= a 25) (/ 1 a 0) (< b a))) (range 30)) (deref n)]",
       "error: Division by zero"},
      {"(deref n)", "13"},
      {"(map first (sort (fn [a b] (< (first (sort > a)) (first (sort (fn [x y] (> x y)) b))))"
       " (map (fn [i] [(rem (* i 7) 25) 0]) (range 25))))",
       "(0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24)"},
      {"(sort (fn ([a] a) ([a b] (> a b))) (range 22))",
       "(21 20 19 18 17 16 15 14 13 12 11 10 9 8 7 6 5 4 3 2 1 0)"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(rt, c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace varneth::vm
