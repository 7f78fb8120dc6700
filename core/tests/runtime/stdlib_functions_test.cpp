// The stdlib's functions, end to end through a runtime that loaded it.
#include "tests/runtime/stdlib_test_util.h"

namespace varneth::vm::stdlib_test {
namespace {

using StdlibFunctions = StdlibTest;

TEST_F(StdlibFunctions, LogicArithmeticAndFunctions) {
  expect_all({
      {"(zero? 0.0)", "true"},
      {"(zero? 1/2)", "false"},
      {"(some? false)", "true"},
      {"(some? nil)", "false"},
      {"(true? 1)", "false"},
      {"(false? false)", "true"},
      {"(map not [true nil 0])", "[false true false]"},
      {"(apply not= [1 1])", "false"},
      {"(apply not= [1 2])", "true"},
      {"[(inc 1) (dec 1) (pos? 0) (neg? -1) (abs -5) (abs 2.5)]", "[2 0 false true 5 2.5]"},
      {"(inc \"a\")", "error: Type error: expected numbers"},
      // On a tie the second argument wins.
      {"(float? (min 1 1.0))", "true"},
      {"(float? (max 2 2.0))", "true"},
      {"[(min 5 3 4) (max 5 3 4) (min 7) (apply max [1 9 2 8])]", "[3 5 7 9]"},
      {"(identity :x)", ":x"},
      {"((constantly 1) 2 3)", "1"},
      {"((constantly 1))", "1"},
      {"((comp inc inc) 1)", "3"},
      {"(= (comp) identity)", "true"},
      {"((comp str inc (fn [x] (* x 10))) 1)", "\"11\""},
      {"((comp inc) 1)", "2"},
      {"((partial + 1 2 3 4) 5)", "15"},
      {"[((partial list 1) 2 3) ((partial list 1 2) 3) ((partial list))]", "[(1 2 3) (1 2 3) ()]"},
      {"((complement odd?) 2)", "true"},
      {"((juxt inc dec str) 5)", "[6 4 \"5\"]"},
      {"(unreduced {:value 3})", "3"},
      {"(unreduced 4)", "nil"},
  });
}

TEST_F(StdlibFunctions, Maps) {
  expect_all({
      {"(get-in {:a {:b 1}} [:a :b])", "1"},
      {"(get-in {:a {:b 1}} [:a :c])", "nil"},
      {"(get-in {} [:a] :none)", ":none"},
      {"(get-in {:a nil} [:a] 0)", "0"},
      {"(get-in {:a 1} [] 0)", "{:a 1}"},
      {"(update {:a 1} :a inc)", "{:a 2}"},
      {"(update-in {:a {:b 1}} [:a :b] inc)", "{:a {:b 2}}"},
      {"(update-in {} [:a :b] (fn [x] (if (nil? x) 0 x)))", "{:a {:b 0}}"},
      {"(assoc-in {} [:a :b] 1)", "{:a {:b 1}}"},
      {"(assoc-in {:a {:c 2}} [:a :b] 1)", "{:a {:c 2 :b 1}}"},
      {"(assoc-in [1 2] [0] :x)", "[:x 2]"},
      {"(merge {:a 1} nil {:a 2 :b 3})", "{:a 2 :b 3}"},
      {"(merge)", "{}"},
      // A map merged into nothing yet is taken whole; later maps still win, other entry shapes still count.
      {"(merge {} {:a 1 :b 1} nil {:a 2} {})", "{:a 2 :b 1}"},
      {"(merge [[:a 1]] {:b 2} [[:b 3]])", "{:a 1 :b 3}"},
      {"(merge {:a 1} \"ab\")", "error: Type error: reduce requires a sequence"},
      {"[(second [1 2]) (second [1]) (second '(1 2)) (second nil)]", "[2 nil 2 nil]"},
      {"(second #{1 2})", "error: Type error: rest requires a sequence"},
      {"(select-keys {:a 1 :b 2 :c nil} [:a :c :d])", "{:a 1 :c nil}"},
      {"(zipmap [:a :b] [1 2 3])", "{:a 1 :b 2}"},
      {"(zipmap [] [1])", "{}"},
      {"(update-keys {:a 1} name)", "{\"a\" 1}"},
      {"(update-vals {:a 1 :b 2} inc)", "{:a 2 :b 3}"},
      {"(find {:a 1} :a)", "[:a 1]"},
      {"(find {:a nil} :a)", "[:a nil]"},
      {"(find {:a 1} :b)", "nil"},
      {"(reduce-kv (fn [acc k v] (conj acc [v k])) #{} {:a 1 :b 2})", "#{[1 :a] [2 :b]}"},
      {"(frequencies [:a :b :a])", "{:a 2 :b 1}"},
      {"(group-by odd? [1 2 3])", "{true [1 3] false [2]}"},
  });
}

// get-in walks a path of any keys through maps, vectors, lists, sets and data values; two
// arguments read it as (reduce get m path) does (a Reduced value found ends the walk with its
// content, a map or set path gives its entries or members), three as (seq path) gives it, with the
// default wherever a step finds nil or the value found is nil.
TEST_F(StdlibFunctions, GetInWalksPathsAsTheLanguageDoes) {
  expect_all({
      {"(get-in {:a {:b {:c 1}}} [:a :b :c])", "1"},
      {"(get-in {:players [{:score 1} {:score 2}]} [:players 1 :score])", "2"},
      {"(get-in {:a [1 2]} [:a 2])", "nil"},
      {"(get-in {:a [1 2]} [:a -1])", "nil"},
      {"(get-in {:a {:b 1}} [:a :x :c])", "nil"},
      {"(get-in {:a {:b 1}} [:a :b :c])", "nil"},
      {"(get-in nil [:a :b])", "nil"},
      {"(get-in {:a 1} [])", "{:a 1}"},
      {"(get-in {:a {:b 1}} '(:a :b))", "1"},
      {"(get-in {:a 1} nil)", "{:a 1}"},
      {"(get-in {nil {1.5 {[1 2] {{:k 1} :found}}}} [nil 1.5 [1 2] {:k 1}])", ":found"},
      {"(get-in {:a \"xy\" :s #{3}} [:s 3])", "3"},
      {"(get-in {:a {:b 1}} #{:a})", "{:b 1}"},
      {"(get-in {[:a 1] 5} {:a 1})", "5"},
      {"(get-in {:a 1} :a)", "error: Type error: reduce requires a sequence"},
      {"(get-in {:a 1} \"a\")", "error: Type error: reduce requires a sequence"},
      {"(get-in {:a (Reduced {:b 1})} [:a :b])", "{:b 1}"},
      {"(get-in {:a (Reduced {:b 1})} '(:a :b))", "{:b 1}"},
      {"(get-in {:a {:b {:c {:d {:e {:f {:g {:h {:i {:j 7}}}}}}}}}} [:a :b :c :d :e :f :g :h :i :j])", "7"},
      {"(get-in {:a {:b false}} [:a :b] 0)", "false"},
      {"(get-in {:a {:b nil}} [:a :b] 0)", "0"},
      {"(get-in {:a nil} [:a :b] 0)", "0"},
      {"(get-in {:a 5} [:a :b] 0)", "0"},
      {"(get-in {:a [1 2]} [:a 2] 0)", "0"},
      {"(get-in nil [] 0)", "nil"},
      {"(get-in nil [:a] 0)", "0"},
      {"(get-in {:a {:b 1}} '(:a :b) 0)", "1"},
      {"(get-in {:a {:b 1}} '(:a :c) 0)", "0"},
      {"(get-in {:a 1} nil 0)", "{:a 1}"},
      {"(get-in {:a (Reduced {:b 1})} [:a :b] 0)", "0"},
      {"(get-in {:a 1} #{:a} 0)", "error: Type error: seq requires a seqable"},
      {"(get-in {:a 1} :a 0)", "error: Type error: seq requires a seqable"},
      {"(get-in {:a 1})", "error: Value error: Wrong number of arguments (1), function expects [2, 3]"},
  });
}

// update-in calls its function once, with the value at the path or nil, then sets the result in by
// assoc at each level, the deepest first: vectors take assoc's index rules and errors, a missing
// level becomes a map, an empty path gives (f m), and what the map held before stays as it was.
TEST_F(StdlibFunctions, UpdateInChangesPathsAsTheLanguageDoes) {
  expect_all({
      {"(update-in {:a {:b {:c 1}}} [:a :b :c] inc)", "{:a {:b {:c 2}}}"},
      {"(update-in {:players [{:score 1} {:score 2}]} [:players 1 :score] inc)", "{:players [{:score 1} {:score 3}]}"},
      {"(update-in {:a {:b 1}} [:a :x :c] (fn [x] [x]))", "{:a {:x {:c [nil]} :b 1}}"},
      {"(update-in nil [:a :b] (fn [x] [x]))", "{:a {:b [nil]}}"},
      {"(update-in {:a 1} [] (fn [m] [m]))", "[{:a 1}]"},
      {"(update-in {:a 1} nil (fn [m] [m]))", "[{:a 1}]"},
      {"(update-in {:a {:b 1}} '(:a :b) inc)", "{:a {:b 2}}"},
      {"(update-in {nil {1.5 {[1 2] 0}}} [nil 1.5 [1 2]] inc)", "{nil {1.5 {[1 2] 1}}}"},
      {"(update-in {:a [1 2]} [:a 2] (fn [x] 9))", "error: Value error: vector index out of bounds"},
      {"(update-in {:a [1 2]} [:a -1] (fn [x] 9))", "error: Value error: vector index out of bounds"},
      {"(update-in {:a [1 2]} [:a :x] (fn [x] 9))", "error: Type error: vector index must be integer"},
      {"(update-in {:a 5} [:a :b] (fn [x] 1))", "error: Type error: assoc requires a map, vector, or variant"},
      // The vector's index error comes before the list's own.
      {"(update-in '([1 2]) [0 5] (fn [x] 1))", "error: Value error: vector index out of bounds"},
      {"(:value (:a (update-in {:a (Reduced {:b 1})} [:a :value :b] inc)))", "{:b 2}"},
      {"(update-in {:a {:b {:c {:d {:e {:f {:g {:h {:i {:j 7}}}}}}}}}} [:a :b :c :d :e :f :g :h :i :j] inc)",
       "{:a {:b {:c {:d {:e {:f {:g {:h {:i {:j 8}}}}}}}}}}"},
      {"(update-in {:a 1} :a inc)", "error: Type error: empty? requires a collection"},
      {"(update-in {:a 1} \"ab\" (fn [x] 2))", "error: Type error: first requires a sequence"},
      {"(update-in {:a 1} [:a] + 1)", "error: Value error: Wrong number of arguments (4), function expects [3]"},
      {"(update-in {:a 1} [:a] nil)", "error: Value is not callable"},
      {"(update-in {:a {:b 1}} [:a :b] (fn [x] (/ x 0)))", "error: Division by zero"},
      // The function has run, once, when an assoc fails.
      {"(def seen (atom [])) (update-in {:a 5} [:a :b] (fn [x] (swap! seen conj x) 1))",
       "error: Type error: assoc requires a map, vector, or variant"},
      {"@seen", "[nil]"},
      // The function may perform an effect; the handler's answer is what goes in.
      {"(def PE (effect (ask [x]))) (with-handler [PE] (update-in {:a {:b 1}} [:a :b] (fn [x] (PE/ask x))) :handle (ask [x k] (k (* 10 x))))",
       "{:a {:b 10}}"},
      {"(let [m {:a {:b 1}} n (update-in m [:a :b] inc)] [m n])", "[{:a {:b 1}} {:a {:b 2}}]"},
  });
}

// assoc-in sets a value at the keys of (seq path), a missing or nil level becoming a map, by assoc
// at each level, the deepest first, with its errors; an empty path gives the value itself.
TEST_F(StdlibFunctions, AssocInSetsPathsAsTheLanguageDoes) {
  expect_all({
      {"(assoc-in {:a {:b {:c 1}}} [:a :b :c] 2)", "{:a {:b {:c 2}}}"},
      {"(assoc-in {:players [{:score 1} {:score 2}]} [:players 1 :score] 10)", "{:players [{:score 1} {:score 10}]}"},
      {"(assoc-in nil [:a :b] 1)", "{:a {:b 1}}"},
      {"(assoc-in {:a nil} [:a :b] 1)", "{:a {:b 1}}"},
      {"(assoc-in {:a 1} [] 2)", "2"},
      {"(assoc-in {:a 1} nil 2)", "2"},
      {"(assoc-in {:a 1} '(:b :c) 2)", "{:b {:c 2} :a 1}"},
      {"(assoc-in {} [nil 1.5 [1 2]] 3)", "{nil {1.5 {[1 2] 3}}}"},
      {"(assoc-in [[1 2] [3 4]] [1 0] :x)", "[[1 2] [:x 4]]"},
      {"(assoc-in {:a [1 {}]} [:a 1 :b] 1)", "{:a [1 {:b 1}]}"},
      {"(assoc-in {:a [1 2]} [:a 2] 1)", "error: Value error: vector index out of bounds"},
      {"(assoc-in {:a [1 2]} [:a -1] 1)", "error: Value error: vector index out of bounds"},
      {"(assoc-in {:a [1 2]} [:a :k] 1)", "error: Type error: vector index must be integer"},
      {"(assoc-in {:a [1 2]} [:a 5 :b] 1)", "error: Value error: vector index out of bounds"},
      {"(assoc-in {:a 5} [:a :b] 1)", "error: Type error: assoc requires a map, vector, or variant"},
      {"(assoc-in 5 [:a] 2)", "error: Type error: assoc requires a map, vector, or variant"},
      {"(assoc-in {:a #{1}} [:a 1 :b] 3)", "error: Type error: assoc requires a map, vector, or variant"},
      // The vector's index error comes before the list's own.
      {"(assoc-in '([1 2]) [0 5] :x)", "error: Value error: vector index out of bounds"},
      {"(:value (:a (assoc-in {:a (Reduced {:b 1})} [:a :value :b] 3)))", "{:b 3}"},
      {"(:value (:a (assoc-in {:a (Reduced {:b 1})} [:a :zz :b] 3)))", "{:b 1}"},
      {"(assoc-in {} [:a :b :c :d :e :f :g :h :i :j] 1)", "{:a {:b {:c {:d {:e {:f {:g {:h {:i {:j 1}}}}}}}}}}"},
      {"(assoc-in {:a 1} :a 2)", "error: Type error: seq requires a seqable"},
      {"(assoc-in {:a 1} #{:a} 2)", "error: Type error: seq requires a seqable"},
      {"(assoc-in {:a 1} [:a])", "error: Value error: Wrong number of arguments (2), function expects [3]"},
      {"(let [m {:a {:b 1}} n (assoc-in m [:a :b] 2)] [m n])", "[{:a {:b 1}} {:a {:b 2}}]"},
  });
}

// frequencies counts the items reduce takes, items equal in content one key, as assoc keys them.
TEST_F(StdlibFunctions, FrequenciesCountsAsTheLanguageDoes) {
  expect_all({
      {"(frequencies [1 2 1 \"a\" (str \"a\") nil [1] [1]])", "{1 2 2 1 \"a\" 2 nil 1 [1] 2}"},
      {"(frequencies [1 1.0 1])", "{1 2 1.0 1}"},
      {"(count (frequencies [(/ 0.0 0.0) (/ 0.0 0.0)]))", "2"},
      {"[(frequencies nil) (frequencies []) (frequencies #{:a :b}) (frequencies (list :a :a))]",
       "[{} {} {:a 1 :b 1} {:a 2}]"},
      {"(frequencies {:a 1 :b 1})", "{[:a 1] 1 [:b 1] 1}"},
      {"(let [f (frequencies (map (fn [i] (mod i 7)) (range 700)))] [(count f) (get f 3)])", "[7 100]"},
      {"(frequencies 5)", "error: Type error: reduce requires a sequence"},
      {"(frequencies \"aba\")", "error: Type error: reduce requires a sequence"},
  });
}

// mapv and filterv give a vector whatever the collection's kind, as (vec (map ...)) and
// (vec (filter ...)) do, with map's and filter's errors.
TEST_F(StdlibFunctions, MapvAndFiltervGiveVectors) {
  expect_all({
      {"[(mapv inc (list 1 2)) (vector? (mapv inc (list 1 2))) (vector? (mapv inc nil)) (mapv :a [{:a 1} {}])]",
       "[[2 3] true true [1 nil]]"},
      {"[(filterv odd? (list 1 2 3)) (vector? (filterv odd? (list 2))) (filterv some? [1 nil false 2])]",
       "[[1 3] true [1 false 2]]"},
      {"(let [v (mapv inc [1 2]) w (filterv odd? (list 1 3))] [(conj v 4) v (conj w 5) w])",
       "[[2 3 4] [2 3] [1 3 5] [1 3]]"},
      {"(mapv inc 5)", "error: Type error: map requires a sequence"},
      {"(filterv odd? {:a 1})", "error: Type error: filter requires a sequence"},
      {"(mapv (fn [x] (/ 1 x)) (list 1 0))", "error: Division by zero"},
  });
}

// group-by takes the items reduce takes and calls the function on each as a call in the language
// would: each group in the order of its items, keys equal in content one key, the same errors.
TEST_F(StdlibFunctions, GroupByGroupsAsTheLanguageDoes) {
  expect_all({
      {"(group-by :k [{:k 1} {:k 2} {:k 1} {}])", "{1 [{:k 1} {:k 1}] 2 [{:k 2}] nil [{}]}"},
      {"(group-by (fn [x] (str \"k\" (mod x 3))) (range 7))", "{\"k0\" [0 3 6] \"k1\" [1 4] \"k2\" [2 5]}"},
      {"(group-by (fn [x] [x]) [1 2 1])", "{[1] [1 1] [2] [2]}"},
      {"(group-by (fn [x] (if (= x 1) 1 1.0)) [1 2 3])", "{1 [1] 1.0 [2 3]}"},
      {"(count (group-by (fn [x] (/ 0.0 0.0)) [1 2]))", "2"},
      {"(group-by first {:a 1 :b 2})", "{:a [[:a 1]] :b [[:b 2]]}"},
      {"(group-by identity #{1 2})", "{1 [1] 2 [2]}"},
      {"(group-by identity (list 3 1 3))", "{1 [1] 3 [3 3]}"},
      {"[(group-by :a nil) (group-by (fn [] 1) [])]", "[{} {}]"},
      {"(group-by (fn [& xs] (count xs)) [7 8])", "{1 [7 8]}"},
      {"[(group-by {1 :one} [1 2]) (group-by [:x :y] [1 0]) (group-by #{1} [1 2]) (group-by + [1 2])]",
       "[{:one [1] nil [2]} {:y [1] :x [0]} {1 [1] nil [2]} {1 [1] 2 [2]}]"},
      {"(let [g (group-by odd? [1 2 3])] [(conj (get g true) 5) g])", "[[1 3 5] {true [1 3] false [2]}]"},
      {"(let [g (group-by (fn [[k v]] (mod v 3)) (zipmap (range 300) (range 300)))]"
       " [(count g) (reduce + 0 (map count (vals g))) (get g 5) (count (get g 2))])",
       "[3 300 nil 100]"},
      {"(count (group-by (fn [x] (Reduced x)) [1 2 1]))", "2"},
      {"(group-by :a 5)", "error: Type error: reduce requires a sequence"},
      {"(group-by count \"abc\")", "error: Type error: reduce requires a sequence"},
      {"(group-by (fn [] 1) [1])", "error: Value error: Wrong number of arguments (1), function expects [0]"},
      {"(group-by (fn ([a b] a) ([a b c] a)) [1])", "error: Value error: Wrong number of arguments (1), function expects [2, 3]"},
      {"(group-by (fn [x :when (> x 1)] x) [1])", "error: No matching clause"},
      {"(group-by 5 [1])", "error: Value is not callable"},
      {"(group-by (fn [x] (/ 1 x)) [1 0])", "error: Division by zero"},
  });
}

// A callback that is a closure of one clause whose parameters are patterns of names: each call's
// arguments fit as a call written in code would fit them; a value that does not fit, or fits only
// the general way (a string's characters, a list), takes the general way, and the calls after it go
// on as before.
TEST_F(StdlibFunctions, CallbacksOfPatternClausesFitAsWrittenCalls) {
  expect_all({
      {"(reduce (fn [[a b] x] [b (+ a x)]) [0 0] (range 5))", "[4 6]"},
      {"(reduce (fn [[a b] x] (if (= x 1) \"pq\" [b a])) [0 0] (range 4))", "[\"p\" \"q\"]"},
      {"(reduce (fn [[a b] x] (if (= x 1) (list b a) [b (+ a x)])) [0 0] (range 4))", "[2 3]"},
      {"(reduce (fn [[a b] x] (if (= x 2) [1 2 3] [b (+ a x)])) [0 0] (range 5))", "error: No matching clause"},
      {"(reduce (fn [[a b] x] (if (= x 2) 7 [b (+ a x)])) [0 0] (range 5))", "error: Type error: expected sequential"},
      {"(reduce (fn [[a b] x] (if (= x 3) (Reduced [a b]) [b (+ a x)])) [0 0] (range 10))", "[1 2]"},
      // A first value that fits only as a written call fits it, or fails as one does.
      {"(reduce (fn [[a b] x] [b a]) \"pq\" [1])", "[\"q\" \"p\"]"},
      {"(reduce (fn [[a b] x] [b a]) (list 1 2) [1])", "[2 1]"},
      {"(reduce (fn [[a b] x] [b a]) 7 [1])", "error: Type error: expected sequential"},
      {"(reduce (fn [[a b] x] [b a]) [1 2 3] [1])", "error: No matching clause"},
      {"(let [kept (atom [])] [(reduce (fn [[v n] x] (swap! kept conj v) [(conj v x) (inc n)]) [[] 0] (range 3)) @kept])",
       "[[[0 1 2] 3] [[] [0] [0 1]]]"},
      {"(mapv (fn [[k v]] (+ k v)) [[1 2] nil [3 4]])", "error: No matching clause"},
      {"(filter (fn [[a b]] (< a b)) [[1 2] [3 1] [0 5]])", "[[1 2] [0 5]]"},
      {"(map (fn [[a b] c] a) [[1 2]])", "error: Wrong number of arguments: expected 2, got 1"},
      {"(sort (fn [[a] [b]] (< a b)) [[3] [1] [2]])", "([1] [2] [3])"},
      {"(sort (fn [[a] [b c]] (< a b)) [[3] [1] [2]])", "error: No matching clause"},
      {"(reduce-kv (fn [[s n] k v] [(+ s v) (inc n)]) [0 0] {1 2 3 4})", "[6 2]"},
      {"(def FlatAsk (effect (ask [x])))"
       " [(with-handler [FlatAsk] (reduce (fn [[a b] x] [b (+ a (FlatAsk/ask x))]) [0 0] [1 2 3])"
       " :handle (ask [x k] (k (* 10 x))))"
       " (with-handler [FlatAsk] (reduce (fn [[a b] x] (if (= x 2) (FlatAsk/ask x) [b (+ a x)])) [0 0] [1 2 3])"
       " :handle (ask [x k] :stopped))]",
       "[[20 40] :stopped]"},
  });
}

// reduce-kv gives a closure of one plain clause of three parameters each key and value straight from
// the map; every other function, and every collection but a map, meets the entries as a call from
// the language would, with the same results and errors.
TEST_F(StdlibFunctions, ReduceKvCallsTheFunctionAsTheLanguageDoes) {
  expect_all({
      {"(reduce-kv (fn [a k v] (+ a k v)) 0 {1 2 3 4})", "10"},
      {"(reduce-kv (fn [a k v] (+ a v)) 0 {})", "0"},
      // Entries after one whose call makes code for the first time (a function first run then).
      {"(defn later [x] (* x 1000)) (reduce-kv (fn [a k v] (if (= k 3) (+ a (later v)) (- a v))) 0 {1 2 3 4 5 6})",
       "3992"},
      {"(reduce-kv (fn [a k v] (if (= k 3) (Reduced [:at k v]) a)) 0 {1 2 3 4 5 6})", "[:at 3 4]"},
      {"(reduce-kv + 0 {1 2 3 4})", "10"},
      {"(reduce-kv (fn ([a k v] (+ a v)) ([a] a)) 0 {1 2})", "2"},
      {"(reduce-kv (fn [a k & v] (conj a v)) [] {1 2})", "[(2)]"},
      {"(reduce-kv (fn [a k v] (+ a k v)) 0 [[1 2] '(3 4)])", "10"},
      {"(reduce-kv (fn [a k v] (conj a [k v])) #{} #{[1 2]})", "#{[1 2]}"},
      {"(reduce-kv (fn [a k v] (+ a v)) 7 nil)", "7"},
      {"(reduce-kv (fn [a b] a) 0 {1 2})", "error: Value error: Wrong number of arguments (3), function expects [2]"},
      {"(reduce-kv (fn [a k v] (x)) 0 {1 2})", "error: Undefined variable: x"},
      {"(reduce-kv :a 0 {1 2})", "error: Wrong number of arguments: expected 1, got 3"},
      {"(reduce-kv {} 0 {1 2})", "error: Wrong number of arguments: expected 1, got 3"},
      {"(reduce-kv (fn [a k v] a) 0 [1])", "error: Type error: first requires a sequence"},
      {"(reduce-kv (fn [a k v] a) 0 5)", "error: Type error: reduce requires a sequence"},
      {"(reduce-kv 1 2)", "error: Value error: Wrong number of arguments (2), function expects [3]"},
      // An accumulator the function hands back updated may change in place, never the map passed in.
      {"(let [m {0 0}] [(reduce-kv (fn [a k v] (assoc a k v)) m {1 2}) m])", "[{0 0 1 2} {0 0}]"},
  });
}

TEST_F(StdlibFunctions, SearchingAndTesting) {
  expect_all({
      {"(second [1 2])", "2"},
      {"(second [1])", "nil"},
      {"(some even? [1 3 4])", "4"},
      {"(some even? [])", "nil"},
      {"(some (fn [x] false) [1])", "nil"},
      {"(every? odd? [])", "true"},
      {"(every? odd? [1 2])", "false"},
      // Lists and vectors stop at the answer (the item after it would fail); other shapes as before.
      {"[(some #(if (> % 2) (/ 1 0) (= % 2)) '(1 2 3)) (every? #(if (> % 2) (/ 1 0) (odd? %)) [1 2 3])]", "[2 false]"},
      {"[(some identity [nil false 3]) (some odd? nil) (every? odd? nil) (every? odd? '(1 3))]", "[3 nil true true]"},
      {"(some odd? #{1})", "error: Type error: first requires a sequence"},
      {"(includes? [1 2] 2)", "true"},
      // nil and false elements are found like any other.
      {"[(includes? [nil] nil) (includes? [false] false) (includes? [1 nil] false)]",
       "[true true false]"},
      {"[(not-any? nil? [nil]) (not-any? false? [1 false]) (not-any? nil? [])]", "[false false true]"},
      {"(not-any? odd? [2 3])", "false"},
      {"[(not-empty []) (not-empty [1])]", "[nil [1]]"},
      {"(bounded-count 2 [1 2 3])", "2"},
      {"[(blank? nil) (blank? \"\") (blank? \" \\t\") (blank? \" a \")]", "[true true true false]"},
      {"(blank? 1)", "error: Type error: expected a string"},
  });
}

TEST_F(StdlibFunctions, BuildingSequences) {
  expect_all({
      {"(partition 2 [1 2 3])", "[[1 2]]"},
      {"(partition-all 2 [1 2 3])", "[[1 2] [3]]"},
      {"(partition-all 2 [])", "[]"},
      {"(partition-by odd? [1 3 2 4 5])", "[[1 3] [2 4] [5]]"},
      {"(partition-by odd? [])", "[]"},
      {"(interpose :x [1 2 3])", "[1 :x 2 :x 3]"},
      {"(interpose :x [])", "[]"},
      {"(interleave [1 2] [:a :b :c])", "[1 :a 2 :b]"},
      {"(interleave [1 2] (list :a :b) [true false])", "[1 :a true 2 :b false]"},
      {"(flatten [1 [2 [3]] nil])", "[1 2 3]"},
      {"(flatten [(list 1 [2]) {:a 3}])", "[1 2 :a 3]"},
      {"(distinct [1 2 1 3 2 nil nil false [1] [1]])", "[1 2 3 nil false [1]]"},
      {"(butlast [1 2 3])", "[1 2]"},
      {"(butlast [])", "nil"},
      {"(mapcat (fn [x] [x x]) [1 2])", "[1 1 2 2]"},
      {"(mapcat reverse [[1 2] (list 3 4)])", "[2 1 4 3]"},
      {"(remove odd? [1 2 3])", "[2]"},
      {"(keep identity [1 nil false])", "[1 false]"},
      {"(take-while odd? [1 3 4 5])", "[1 3]"},
      {"(drop-while odd? [1 3 4 5])", "[4 5]"},
      {"(drop-while odd? [1 3])", "[]"},
      {"(nthnext [1 2 3] 1)", "(2 3)"},
      {"(nthnext [] 1)", "nil"},
      {"(nthnext [1 2] 0)", "(1 2)"},
      {"(nthrest [1 2 3] 2)", "[3]"},
      {"(take-last 5 [1 2])", "[1 2]"},
      {"(take-last 2 (list 1 2 3))", "[2 3]"},
      {"(split-at 1 [1 2 3])", "[[1] [2 3]]"},
      {"(split-with odd? [1 3 4 5])", "[[1 3] [4 5]]"},
      {"(iterate inc 0 3)", "[0 1 2]"},
      {"(iterate inc 0 0)", "[0]"},
      {"(count (iterate inc 0))", "1000"},
      {"(repeatedly 3 (fn [] 1))", "[1 1 1]"},
      {"(cycle [1 2] 2)", "[1 2 1 2]"},
      {"(cycle [1 2] 0)", "[]"},
      {"(mapv inc (list 1 2))", "[2 3]"},
      {"(filterv odd? (list 1 2 3))", "[1 3]"},
      {"(map-indexed vector [:a :b])", "([0 :a] [1 :b])"},
      {"(map-indexed vector [])", "[]"},
      {"(keep-indexed (fn [i x] (if (odd? i) x nil)) [:a :b :c :d])", "(:b :d)"},
  });
}

// Calls that would never finish if the definitions were taken word for word end instead.
TEST_F(StdlibFunctions, DegenerateArgumentsEnd) {
  expect_all({
      {"(partition 0 [1 2])", "[]"},
      {"(partition-all -1 [1 2])", "[]"},
      {"(interleave)", "[]"},
      {"(assoc-in {:a 1} [] 5)", "5"},
  });
}

// Long inputs run in loops, not in recursion as deep as the input is long.
TEST_F(StdlibFunctions, LongCollections) {
  expect_all({
      {"(def big (vec (range 100000))) (count big)", "100000"},
      {"(some (fn [x] (= x 99999)) big)", "99999"},
      {"(every? number? big)", "true"},
      {"(count (distinct (concat big big)))", "100000"},
      {"(count (interleave big big))", "200000"},
      {"(last (map-indexed (fn [i x] (+ i x)) big))", "199998"},
      {"(count (partition-by even? big))", "100000"},
      {"(count (nthnext big 99990))", "10"},
      {"(count (take-while number? big))", "100000"},
      {"(count (zipmap big big))", "100000"},
  });
}

// The natives that call a function on each item read the items after the one in hand ahead of
// time: each item still reaches exactly one call, in order, whatever the length (none, fewer than
// are read ahead, across the vector's leaves) and whatever the items are (maps, vectors, texts kept
// in the value or beside it, plain values, a map's entries).
TEST_F(StdlibFunctions, EveryLengthAndKindOfItemReachesItsCall) {
  expect_all({
      {R"((defn item [i]
            (let [k (rem i 5)]
              (cond (= k 0) {:v i} (= k 1) [i] (= k 2) (str "a text long enough to leave its value " i)
                    (= k 3) (str i) :else i)))
          (defn weight [x] (cond (map? x) (:v x) (vector? x) (first x) (string? x) (count x) :else x))
          (defn by-loop [n] (loop [i 0 acc []] (if (< i n) (recur (+ i 1) (conj acc (weight (item i)))) acc)))
          (defn agrees [n]
            (let [xs (vec (map item (range n)))
                  ws (by-loop n)
                  m (reduce (fn [m i] (assoc m i (item i))) {} (range n))]
              (and (= (map weight xs) ws)
                   (= (mapv (fn [x] (weight x)) xs) ws)
                   (= (filter (fn [x] (map? x)) xs) (filter map? xs))
                   (= (reduce (fn [acc x] (+ acc (weight x))) 0 xs) (reduce + 0 ws))
                   (= (reduce-kv (fn [acc k v] (+ acc k (weight v))) 0 m) (+ (reduce + 0 (range n)) (reduce + 0 ws)))
                   (= (map weight (sort-by (fn [x] (- (weight x))) xs)) (sort (fn [a b] (> a b)) ws)))))
          (filter (fn [n] (not (agrees n))) (concat (range 20) [31 32 33 40 64 65 70 200])))",
       "()"},
  });
}

TEST_F(StdlibFunctions, NumbersAndOptics) {
  expect_all({
      {"(clamp 15 0 10)", "10"},
      {"(clamp -1 0 10)", "0"},
      {"(let [d (degrees (pi))] [(float? d) (= d 180.0)])", "[true true]"},
      {"(radians 180)", "3.141592653589793"},
      {"(+= :a 1 {:a 1})", "{:a 2}"},
      {"(-= :a 1 {:a 5})", "{:a 4}"},
      {"(*= [:a :b] 3 {:a {:b 2}})", "{:a {:b 6}}"},
      {"((+= :a 1) {:a 1})", "{:a 2}"},
      {"(+= each 10 [1 2])", "[11 12]"},
      {"(set= :a 0 {:a 5})", "{:a 0}"},
      {"((set= 1 :x) [1 2])", "[1 :x]"},
      {"(++= :a [3] {:a [1 2]})", "{:a (1 2 3)}"},
      {"(conj= :a 3 {:a [1 2]})", "{:a [1 2 3]}"},
      {"(view (by-id 2) [{:id 1} {:id 2 :v 9}])", "{:id 2 :v 9}"},
      {"(view (by :k :x) {:a [{:k :y} {:k :x :n 1}]})", "{:k :x :n 1}"},
      {"(count (view-all (by-all :t :x) [{:t :x :n 1} {:t :y} {:t :x :n 2}]))", "2"},
      {"(over (by-all-id 1) (fn [m] (assoc m :seen true)) [{:id 1} {:id 2}])", "[{:id 1 :seen true} {:id 2}]"},
  });
}

TEST_F(StdlibFunctions, PrintingAsValuesGoesThroughTheConsoleEffect) {
  record_effect("console");
  EXPECT_EQ(eval("(apply print [\"a\" 1 :b])"), "nil");
  EXPECT_EQ(eval("(apply println [\"x\"])"), "nil");
  EXPECT_EQ(eval("(mapv prn [\"q\"])"), "[nil]");
  EXPECT_EQ(eval("(apply prn [1 2])"), "error: Wrong number of arguments: expected 1, got 2");
  // A direct call runs the printing native and involves no handler.
  EXPECT_EQ(eval("(print \"\")"), "nil");
  EXPECT_EQ(performed, (std::vector<std::string>{"print \"a1:b\"", "println \"x\"", "println \"\\\"q\\\"\""}));
}

TEST_F(StdlibFunctions, RandomChoiceThroughTheRandomEffect) {
  EXPECT_EQ(eval("(rand-nth [1 2])"), "error: Unhandled effect: random");
  record_effect("random", {VMValue::integer(2), VMValue::integer(0), VMValue::integer(0)});
  EXPECT_EQ(eval("(rand-nth [])"), "nil");
  EXPECT_EQ(eval("(shuffle [1])"), "[1]");
  EXPECT_TRUE(performed.empty());
  EXPECT_EQ(eval("(rand-nth (list :a :b :c))"), ":c");
  // Fisher-Yates from the end: swap 2<->0, then 1<->0.
  EXPECT_EQ(eval("(shuffle [1 2 3])"), "[2 3 1]");
  EXPECT_EQ(performed, (std::vector<std::string>{"rand-int 3", "rand-int 3", "rand-int 2"}));
}

TEST_F(StdlibFunctions, DocumentationAndLateBinding) {
  const auto& docs = rt().vm().docs;
  auto doc = [&](std::string_view name) -> std::string {
    auto it = docs.find(rt().intern(name));
    return it == docs.end() ? "<none>" : it->second.docstring;
  };
  EXPECT_EQ(doc("inc"), "Num -> Num\n  Increments by one.");
  EXPECT_EQ(doc("+="), "Optic s Num × Num × s -> s\n  Adds n at optic focus.");
  EXPECT_EQ(docs.at(rt().intern("+=")).kind, DefKind::Def);
  EXPECT_EQ(docs.at(rt().intern("min")).kind, DefKind::Defn);
  EXPECT_EQ(doc("op-curry"), "<none>");
  EXPECT_EQ(doc("map-indexed-helper"), "<none>");
  // Stdlib functions read the globals they call when they run.
  EXPECT_EQ(eval("(defn identity [x] :replaced) (keep identity [1])"), "[:replaced]");
}


// Functions of several clauses that differ by their parameter counts, called every way a call is
// made (a local, a global's call site, a tail call, apply, a native calling back), at every count
// and a wrong one, beside clauses the count does not pick alone (a pattern, a guard, a rest
// parameter before a longer clause) and globals defined anew: each text's value or error as the
// choice among the clauses gives it.
TEST_F(StdlibFunctions, CallsOfClausesByTheirCount) {
  expect_all({
      {"[(min 4) (min 4 2) (min 4 2 7 1) (max 4) (max 4 9) (max 4 9 2 11)]",
       "[4 2 1 4 9 11]"},
      {"(min)",
       "error: Value error: Wrong number of arguments (0), function expects [1, 2, 2+]"},
      {"(max)",
       "error: Value error: Wrong number of arguments (0), function expects [1, 2, 2+]"},
      {"[(get-in {:a {:b 1}} [:a :b]) (get-in {:a {:b 1}} [:a :c] :none) (get-in {:a 1} [:b])]",
       "[1 :none nil]"},
      {"(get-in {:a 1})",
       "error: Value error: Wrong number of arguments (1), function expects [2, 3]"},
      {"(do (defn f ([] :zero) ([x] [:one x]) ([x y] [:two x y]) ([x y & r] [:more x y r])) [(f) (f 1) (f 1 2) (f 1 2 3) (f 1 2 3 4)])",
       "[:zero [:one 1] [:two 1 2] [:more 1 2 (3)] [:more 1 2 (3 4)]]"},
      {"(do (defn g ([x] [:one x]) ([x y] [:two x y])) (g 1 2 3))",
       "error: Value error: Wrong number of arguments (3), function expects [1, 2]"},
      {"(do (defn g ([x] [:one x]) ([x y] [:two x y])) (g))",
       "error: Value error: Wrong number of arguments (0), function expects [1, 2]"},
      {"(let [h (fn ([x] [:one x]) ([x y] [:two x y]))] [(h 1) (h 1 2)])",
       "[[:one 1] [:two 1 2]]"},
      {"(let [h (fn ([x] [:one x]) ([x y] [:two x y]))] (h 1 2 3))",
       "error: Value error: Wrong number of arguments (3), function expects [1, 2]"},
      {"(do (defn v ([x] [:one x]) ([x & r] [:rest x r]) ([x y] [:never x y])) [(v 1) (v 1 2) (v 1 2 3)])",
       "[[:one 1] [:rest 1 (2)] [:rest 1 (2 3)]]"},
      {"(do (defn p ([0] :zero) ([n] [:n n]) ([a b] [:ab a b])) [(p 0) (p 5) (p 1 2)])",
       "[:zero [:n 5] [:ab 1 2]]"},
      {"(do (defn q ([x :when (pos? x)] :pos) ([x] :other) ([x y] :two)) [(q 1) (q -1) (q 1 2)])",
       "[:pos :other :two]"},
      {"(do (defn s ([n] (s n 0)) ([n acc] (if (zero? n) acc (s (dec n) (+ acc n))))) [(s 10) (s 1000)])",
       "[55 500500]"},
      {"(do (defn r ([n] (r n 0)) ([n acc] (if (zero? n) acc (recur (dec n) (+ acc 1))))) (r 100000))",
       "100000"},
      {"(do (defn t ([x] (t x 1 2)) ([x y] (+ x y))) (t 1))",
       "error: Value error: Wrong number of arguments (3), function expects [1, 2]"},
      {"(do (defn c ([x] (* x 10)) ([x y] (+ x y))) [(vec (map c [1 2 3])) (reduce c 0 [1 2 3]) (reduce c [1 2 3]) (vec (filter c [1 2]))])",
       "[[10 20 30] 6 6 [1 2]]"},
      {"[(reduce max 0 [3 9 2]) (reduce min [3 9 2]) (sort-by - [3 1 2]) (reduce max [])]",
       "error: Wrong number of arguments: expected 1, got 0"},
      {"(do (defn c ([x y] (+ x y)) ([x y z] z)) (vec (map c [1 2])))",
       "error: Wrong number of arguments: expected 2, got 1"},
      {"(do (defn c ([x] (/ 1 x)) ([x y] (+ x y))) (vec (map c [1 0])))",
       "error: Division by zero"},
      {"[(apply min [3]) (apply min [3 1]) (apply min [3 1 0 5]) (apply max 1 [2 3])]",
       "[3 1 0 3]"},
      {"(apply min [])",
       "error: Wrong number of arguments: expected 1, got 0"},
      {"(do (defn g ([x] [:one x]) ([x y] [:two x y])) [(apply g [1]) (apply g 1 [2])])",
       "[[:one 1] [:two 1 2]]"},
      {"(do (defn g ([x] [:one x]) ([x y] [:two x y])) (apply g [1 2 3]))",
       "error: Wrong number of arguments: expected 1, got 3"},
      {"(do (defn ee ([x] (ee x 0)) ([x y] (/ x y))) (ee 1))",
       "error: Division by zero"},
      {"(do (defn ee ([x] (ee x :k)) ([x y] (+ x y))) (ee 1))",
       "error: Type error: expected numbers"},
      {"(do (defn k ([x] [:a x]) ([x y] [:a x y])) (defn use [] [(k 1) (k 1 2)]) (def before (use)) (defn k ([x] [:b x]) ([x y] [:b x y])) [before (use)])",
       "[[[:a 1] [:a 1 2]] [[:b 1] [:b 1 2]]]"},
      {"(do (defn k ([x] [:a x]) ([x y] [:a x y])) (defn use [] (k 1 2)) (def before (use)) (defn k [x y] [:one-clause x y]) [before (use)])",
       "[[:a 1 2] [:one-clause 1 2]]"},
      {"(do (defn k [x y] [:one x y]) (defn use [] (k 1 2)) (def before (use)) (defn k ([x] [:m x]) ([x y] [:m x y])) [before (use)])",
       "[[:one 1 2] [:m 1 2]]"},
      {"(do (defn k ([x] [:a x]) ([x y] [:a x y])) (defn use [] (k 1 2)) (def before (use)) (defn k ([x] [:b x])) (use))",
       "error: Value error: Wrong number of arguments (2), function expects [1]"},
      {"(vec (for [i [1 2 3]] (let [h (fn ([] i) ([x] (+ i x)))] [(h) (h 10)])))",
       "[[1 11] [2 12] [3 13]]"},
      {"(do (defn lf ([a] a) ([a b] (if (< a b) a b))) (loop [i 0 s 0] (if (< i 1000) (recur (inc i) (+ s (lf i 500))) s)))",
       "374750"},
      {"(do (defn put ([m] (put m :x)) ([m k] (assoc m k 1))) (let [a {:y 2} b (put a) c (put a :z)] [(= a {:y 2}) (= b {:y 2 :x 1}) (= c {:y 2 :z 1})]))",
       "[true true true]"},
      {"(do (defn add ([v] (add v 0)) ([v x] (conj v x))) (let [a [1] b (add a) c (add a 5)] [a b c]))",
       "[[1] [1 0] [1 5]]"},
      {"(do (defn acc ([m] m) ([m x] (assoc m x true))) (let [base {:k 0} r (reduce acc base [:a :b])] [(= base {:k 0}) (= r {:k 0 :a true :b true})]))",
       "[true true]"},
      {"(do (defn w ([] (w 1)) ([x] (+ x (/ x 0)))) (with-handler [exn] (w) :handle (raise [m k] (k 41))))",
       "42"},
      {"(do (defn w ([] (w 1)) ([x] (+ x (/ x 0)))) (with-handler [exn] (w) :handle (raise [m k] (:message m))))",
       "\"Division by zero\""},
  });
}

}  // namespace
}  // namespace varneth::vm::stdlib_test
