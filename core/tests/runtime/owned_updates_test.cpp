// Loop variables that hold their map or set alone are updated in place: every value anyone else
// could have seen stays as it was, and the collector still sees what the changed maps hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "runtime/runtime.h"
#include "tests/runtime/stdlib_test_util.h"
#include "vm/quicken.h"
#include "vm/vm.h"

namespace varneth::vm {
namespace {

class OwnedUpdates : public stdlib_test::StdlibTest {
 protected:
  // Evaluates `prelude`, then the `(defn f ...)` of `text` under a name of its own: the function's
  // prototype, or null when it was not made.
  const Prototype* define(const std::string& prelude, std::string text) {
    const std::string name = "f" + std::to_string(made_++);
    text.replace(text.find("(defn f "), 8, "(defn " + name + " ");
    if (eval(prelude + text) != "<fn>") return nullptr;
    VM& vm = rt().vm();
    for (const Prototype& p : vm.prototypes)
      if (p.name == vm.intern(name)) return &p;
    return nullptr;
  }
  // How many of `words` (positions in f's code) are `op` words.
  static size_t count(const Prototype& f, const std::vector<uint32_t>& words, OpCode op) {
    return static_cast<size_t>(std::count_if(words.begin(), words.end(), [&](uint32_t at) {
      return word_opcode(f.code[at]) == static_cast<uint8_t>(op);
    }));
  }

  // How many of f's held calls (what the machine asks where a frame returns) are of one of `kinds`.
  static size_t held_calls(const Prototype& f, uint8_t kinds) {
    return static_cast<size_t>(
        std::count_if(f.held_calls.begin(), f.held_calls.end(), [&](HeldCall c) { return (c.kinds & kinds) != 0; }));
  }

 private:
  int made_ = 0;
};

// Each case would show a change in place of a value held elsewhere.
TEST_F(OwnedUpdates, ValuesSeenElsewhereKeepTheirContents) {
  expect_all({
      // The first value came from outside the loop.
      {"(let [m0 {:a 1}] (loop [m m0 i 0] (if (< i 3) (recur (assoc m i i) (inc i)) [m0 (count m)])))",
       "[{:a 1} 4]"},
      // A vector from outside copied once, by the update and by a function each call runs.
      {"(let [v0 [0 1 2]] (loop [v v0 i 0] (if (< i 3) (recur (assoc v i (* 10 i)) (inc i)) [v0 v])))",
       "[[0 1 2] [0 10 20]]"},
      {"(defn rot [p] (loop [i 0 p p] (if (< i 2) (recur (+ i 1) (assoc p i (nth p (+ i 1)))) p)))"
       " (let [x [1 2 3]] [(rot x) (rot x) x])",
       "[[2 3 3] [2 3 3] [1 2 3]]"},
      // Read before the update: into a vector, into a closure.
      {"(loop [m {} i 0 seen []] (if (< i 3) (let [s (conj seen m)] (recur (assoc m i i) (inc i) s)) seen))",
       "[{} {0 0} {0 0 1 1}]"},
      {"(loop [m {} i 0 fs []] (if (< i 3) (let [f (fn [] m)] (recur (assoc m i i) (inc i) (conj fs f)))"
       " (mapv (fn [f] (f)) fs)))",
       "[{} {0 0} {0 0 1 1}]"},
      // Read by a later value of the same recur, and by the update's own arguments.
      {"(loop [m {} i 0 seen []] (if (< i 3) (recur (assoc m i i) (inc i) (conj seen (count m))) seen))", "[0 1 2]"},
      {"(loop [m {} i 0] (if (< i 3) (recur (assoc m (count m) m) (inc i)) (get-in m [2 1 0])))", "{}"},
      // The loop's value, then the first value of another loop while still held.
      {"(let [a (loop [m {} i 0] (if (< i 3) (recur (assoc m i i) (inc i)) m))"
       "      b (loop [m a i 10] (if (< i 13) (recur (assoc m i i) (inc i)) m))] [(count a) (count b)])",
       "[3 6]"},
      // A function's parameters are its recur's variables.
      {"(defn grow [m i] (if (< i 3) (recur (assoc m i i) (inc i)) m)) (let [x {:z 1}] [(grow x 0) x])",
       "[{:z 1 0 0 1 1 2 2} {:z 1}]"},
      // dissoc, conj of an entry, conj into a set, and a set kept while its successor grows.
      {"(loop [m {0 0 1 1 2 2} i 0] (if (< i 2) (recur (dissoc m i) (inc i)) m))", "{2 2}"},
      {"(loop [m {} i 0] (if (< i 3) (recur (conj m [i (* i i)]) (inc i)) m))", "{0 0 1 1 2 4}"},
      {"(let [s0 #{:x}] (loop [s s0 i 0] (if (< i 5) (recur (conj s (rem i 3)) (inc i)) [s0 s])))",
       "[#{:x} #{:x 0 1 2}]"},
      // An update whose argument performs an effect: the loop's frame leaves and comes back.
      {"(def Gen (effect (yield [x])))"
       "(with-handler [Gen] (loop [m {} i 0] (if (< i 3) (recur (assoc m i (Gen/yield i)) (inc i)) m))"
       " :handle (yield [x k] (k (* 10 x))))",
       "{0 0 1 10 2 20}"},
      // count and get borrow the variable without sharing it, before the update; after it (in a
      // later value of the recur) the update is not made in place.
      {"(let [m0 {:x 1}] (loop [m m0 i 0] (if (< i 4) (recur (assoc m (rem i 2) (+ i (count m))) (inc i)) [m m0])))",
       "[{:x 1 0 5 1 6} {:x 1}]"},
      {"(loop [m {} i 0 acc 0] (if (< i 3) (recur (assoc m i i) (inc i) (+ acc (count m))) acc))", "3"},
      // Searches by `=` of a set that grows in place between them: a list finds the vector added
      // since the last search, a float the ratio.
      {"(loop [s #{} i 0 found []] (if (< i 4) (let [f (contains? s (list (dec i)))]"
       " (recur (conj s [i]) (inc i) (conj found f))) found))",
       "[false true true true]"},
      {"(loop [s #{} i 0 found []] (if (< i 5) (let [f (contains? s (* 0.5 (dec i)))]"
       " (recur (conj s (/ i 2)) (inc i) (conj found f))) found))",
       "[false true true true true]"},
      // Vectors: conj in place, a snapshot kept, a first value from outside; other kinds and
      // updates go through the native as before.
      {"(let [v0 [1]] (loop [v v0 i 0 seen []] (if (< i 3) (let [s (conj seen v)] (recur (conj v i) (inc i) s))"
       " [v0 v seen])))",
       "[[1] [1 0 1 2] [[1] [1 0] [1 0 1]]]"},
      {"(loop [v '() i 0] (if (< i 3) (recur (conj v i) (inc i)) v))", "(2 1 0)"},
      {"(loop [v [0 0] i 0] (if (< i 2) (recur (assoc v i 7) (inc i)) v))", "[7 7]"},
  });
}

// Reads that only read (nth, get, count, first, a keyword, comparisons, arithmetic) leave the
// variable held alone; every other way its value goes keeps the value, and whatever kept it sees
// it as it was.
TEST_F(OwnedUpdates, ReadsThatOnlyReadAndValuesKeptElsewhere) {
  expect_all({
      // Swaps by nth, as a permutation is flipped; the first value is the caller's.
      {"(defn flip [p k] (loop [i 0 j k p p] (if (< i j) (recur (+ i 1) (- j 1) (assoc p i (nth p j) j (nth p i))) p)))"
       " (let [p0 [0 1 2 3 4]] [(flip p0 4) (flip p0 2) p0])",
       "[[4 3 2 1 0] [2 1 0 3 4] [0 1 2 3 4]]"},
      {"(loop [m {:a 1} i 0] (if (and (< i 3) (= (:a m) 1) (not= m {})) (recur (assoc m i (+ i (count m))) (inc i)) m))",
       "{:a 1 0 1 1 3 2 5}"},
      // Kept in an atom, captured by a closure, put in a map, handed to a handler.
      {"(let [a (atom nil)] (loop [v [0 0 0] i 0] (if (< i 3) (do (when (= i 1) (reset! a v))"
       " (recur (assoc v i (+ 10 (nth v i))) (inc i))) [v @a])))",
       "[[10 10 10] [10 0 0]]"},
      {"(loop [v [0 0] i 0 fs []] (if (< i 2) (let [g (fn [] (nth v 0))] (recur (assoc v 0 (inc (nth v 0))) (inc i) (conj fs g)))"
       " (mapv (fn [g] (g)) fs)))",
       "[0 1]"},
      {"(loop [v [0] i 0 out []] (if (< i 3) (let [o (conj out {:at i :v v})] (recur (assoc v 0 (+ (nth v 0) 1)) (inc i) o))"
       " (mapv :v out)))",
       "[[0] [1] [2]]"},
      {"(def Peek (effect (peek [x]))) (let [a (atom [])]"
       " [(with-handler [Peek] (loop [v [0 0] i 0 seen []] (if (< i 2) (let [s (Peek/peek v)] (recur (assoc v i 9) (inc i) (conj seen s)))"
       " [v seen])) :handle (peek [x k] (do (swap! a conj x) (k x)))) @a])",
       "[[[9 9] [[0 0] [9 0]]] [[0 0] [9 0]]]"},
      // Read by a later value of the same recur.
      {"(loop [v [0 0] i 0 out []] (if (< i 2) (recur (assoc v 0 (inc i)) (inc i) (conj out (nth v 0))) out))", "[0 1]"},
      // The default a read gives back is the value itself.
      {"(loop [m {:a 1} i 0 out []] (if (< i 2) (let [o (conj out (:zz m m))] (recur (assoc m i i) (inc i) o)) out))",
       "[{:a 1} {:a 1 0 0}]"},
      {"(loop [m {:a 1} i 0 out []] (if (< i 2) (let [o (conj out (get m :x m))] (recur (assoc m i i) (inc i) o)) out))",
       "[{:a 1} {:a 1 0 0}]"},
      {"(loop [v [7] i 0 out []] (if (< i 2) (let [o (conj out (nth v 5 v))] (recur (assoc v 0 i) (inc i) o)) out))",
       "[[7] [0]]"},
      // Taken apart, matched, chosen by an if, kept as the recur's other variable.
      {"(loop [v [1 2] i 0 out []] (if (< i 3) (let [[a b :as all] v] (recur (assoc v 0 (+ a b)) (inc i) (conj out all)))"
       " [v out]))",
       "[[7 2] [[1 2] [3 2] [5 2]]]"},
      {"(defn parts [[a b] v i] (if (< i 2) (parts v (assoc v 0 (+ a b)) (inc i)) [a b v])) (parts [1 2] [1 2] 0)",
       "[3 2 [3 2]]"},
      {"(loop [v [1 2] i 0 out []] (if (< i 3) (let [o (match v [x y] (conj out [x y v]))] (recur (assoc v 1 (+ 9 i)) (inc i) o))"
       " out))",
       "[[1 2 [1 2]] [1 9 [1 9]] [1 10 [1 10]]]"},
      {"(loop [v [0] i 0 out []] (if (< i 3) (let [o (conj out (if (odd? i) [:x] v))] (recur (assoc v 0 (inc i)) (inc i) o)) out))",
       "[[0] [:x] [2]]"},
      {"(loop [prev [] v [0] i 0] (if (< i 3) (recur v (assoc v 0 i) (inc i)) [prev v]))", "[[1] [2]]"},
      // An item read by first is not the collection.
      {"(loop [v [[0] [1]] i 0 out []] (if (< i 2) (let [f (first v)] (recur (assoc v 0 (conj f i)) (inc i) (conj out f)))"
       " [v out]))",
       "[[[0 0 1] [1]] [[0] [0 0]]]"},
      // Nested loops: the inner one starts from the outer's variable.
      {"(loop [v [0 0] i 0 rows []] (if (< i 2) (let [r (loop [w v j 0] (if (< j 2) (recur (assoc w j (+ (nth w j) 1)) (inc j)) w))]"
       " (recur (assoc v i 5) (inc i) (conj rows r))) [v rows]))",
       "[[5 5] [[1 1] [6 1]]]"},
      // Snapshots of vectors deep enough to share inner nodes with their successors.
      {"(let [v0 (vec (range 100))] (loop [v v0 i 0 snaps []] (if (< i 100)"
       " (let [s (if (= 0 (rem i 25)) (conj snaps v) snaps)] (recur (assoc v i (- 0 i)) (inc i) s))"
       " [(= v0 (vec (range 100))) (mapv (fn [s] (reduce + s)) snaps) (reduce + v)])))",
       "[true [4950 4350 2500 -600] -4950]"},
      {"(let [v0 (vec (range 2000))] (loop [v v0 i 0 snaps []] (if (< i 2000)"
       " (let [s (if (= 0 (rem i 700)) (conj snaps v) snaps)] (recur (assoc v i (- 0 i) (- 1999 i) (nth v (- 1999 i))) (inc i) s))"
       " [(= v0 (vec (range 2000))) (mapv (fn [s] (reduce + s)) snaps)])))",
       "[true [1999000 1509700 40400]]"},
      // A fold that reads its accumulator by nth gets it back changed in place.
      {"(let [v0 (vec (range 10))] [(reduce (fn [v i] (assoc v i (nth v (- 9 i)))) v0 (range 10)) v0])",
       "[[9 8 7 6 5 5 6 7 8 9] [0 1 2 3 4 5 6 7 8 9]]"},
  });
}

// assoc on a vector held alone, set in line when its indexes are integers inside it: the values
// and errors the native gives, and a handler's answer to an error taking the vector's place.
TEST_F(OwnedUpdates, VectorsSetInLineAsTheNativeSetsThem) {
  expect_all({
      {"(loop [v [0 0 0] i 0] (if (< i 3) (recur (assoc v i (* i 10) 0 i) (inc i)) v))", "[2 10 20]"},
      {"(loop [v [0 0 0] i 0] (if (< i 3) (recur (assoc v i [i (str i)] 2 (* 0.5 i)) (inc i)) v))",
       "[[0 \"0\"] [1 \"1\"] 1]"},
      {"(loop [v (vec (range 40)) i 0] (if (< i 40) (recur (assoc v i (- (nth v (- 39 i))) (- 39 i) nil) (inc i)) v))",
       "[nil nil nil nil nil nil nil nil nil nil nil nil nil nil nil nil nil nil nil nil"
       " 20 21 22 23 24 25 26 27 28 29 30 31 32 33 34 35 36 37 38 39]"},
      {"(loop [v [0 0] i 0] (if (< i 3) (recur (assoc v i i) (inc i)) v))",
       "error: Value error: vector index out of bounds"},
      {"(loop [v [0 0] i 0] (if (< i 2) (recur (assoc v (dec i) i) (inc i)) v))",
       "error: Value error: vector index out of bounds"},
      {"(loop [v [0 0] i 0] (if (< i 2) (recur (assoc v 0.0 i) (inc i)) v))",
       "error: Type error: vector index must be integer"},
      {"(loop [v [0 0] i 0] (if (< i 2) (recur (assoc v 0 i 1) (inc i)) v))", "[1 0]"},
      {"(loop [c '(1 2) i 0] (if (< i 2) (recur (assoc c 0 i) (inc i)) c))",
       "error: Type error: assoc requires a map, vector, or variant"},
      {"(loop [c {:a 1} i 0] (if (< i 2) (recur (assoc c i i) (inc i)) c))", "{:a 1 0 0 1 1}"},
      {"(with-handler [exn] (loop [v [0 0] i 0] (if (< i 4) (recur (assoc v (if (= i 1) 5 0) i) (inc i)) v))"
       " :handle (raise [e k] (k [7 7])))",
       "[3 7]"},
  });
}

// A value that is one slot's or another's, as two ways of an if meet, while the other slot (held
// alone) is updated: waiting on the stack for a comparison, stored into a let, stored back into one
// of the two slots by recur beside the other's value. Every value anyone else could have seen stays
// as it was.
TEST_F(OwnedUpdates, WaysThatMeetKeepWhatOthersSaw) {
  expect_all({
      {"(defn f [c] (let [v [0] w0 [1 2] w (conj w0 4)] (= (if c v w) (let [z (assoc w 0 9)] z)))) [(f false) (f true)]",
       "[false false]"},
      {"(defn f [c] (let [v [0] w0 [1 2] w (conj w0 4) x (if c v w) y (assoc w 0 9)] [x y])) [(f false) (f true)]",
       "[[[1 2 4] [9 2 4]] [[0] [9 2 4]]]"},
      {"(defn f [w0 c] (loop [w (conj w0 1) v [0] i 0] (if (< i 2) (if (= i 0) (recur w (if c v w) (inc i))"
       " (recur w (assoc v 0 9) (inc i))) [w v]))) [(f [5] false) (f [5] true)]",
       "[[[5 1] [9 1]] [[5 1] [9]]]"},
  });
}

// The words the compiler marks in a function `f`: its updates, its sharing reads, and whether it
// hands back its first argument.
TEST_F(OwnedUpdates, MarkedWords) {
  struct Want {
    const char* text;
    size_t updates, sharing;
    bool hands_back;
  };
  const Want cases[] = {
      // A permutation flipped by swaps: the reads by nth only read; the loop's value shares.
      {"(defn f [p k] (loop [i 0 j k p p] (if (< i j) (recur (+ i 1) (- j 1) (assoc p i (nth p j) j (nth p i))) p)))", 1, 1,
       false},
      // Keyword calls, comparisons, arithmetic, tests, count, get, first: only reads.
      {"(defn f [] (loop [m {} i 0] (if (and (< i (count m)) (= m {}) (:a m 0) (get m 1) (not (empty? m)))"
       " (recur (assoc m (first m) (+ (:b m) (count m))) (inc i)) (count m))))",
       1, 0, false},
      {"(defn f [] (loop [m {} i 0] (if (contains? m i) (recur (dissoc m i) (inc i)) (recur (assoc m i i) (inc i)))))", 2,
       0, false},
      // Reads that keep: into a vector, a closure, a let, a call, a match; the default given back.
      {"(defn f [] (loop [v [] i 0 out []] (if (< i 3) (recur (conj v i) (inc i) (conj out v)) [i out])))", 1, 1, false},
      {"(defn f [g] (loop [v [] i 0] (let [w v h (fn [] v)] (g v) (match v [] 0 _ 1) (get {} 0 v)"
       " (if (< i 3) (recur (conj v i) (inc i)) nil))))",
       1, 5, false},
      // No update: a later value of the recur reads the variable; the update's value goes elsewhere.
      {"(defn f [] (loop [m {} i 0 t 0] (if (< i 3) (recur (assoc m i i) (inc i) (+ t (count m))) t)))", 0, 0, false},
      {"(defn f [] (loop [m {} i 0] (if (< i 3) (recur (count (assoc m i i)) (inc i)) m)))", 0, 0, false},
      // A fold's function: its first parameter read only by nth, updated as its value.
      {"(defn f [v i] (assoc v i (nth v (- 9 i))))", 1, 0, true},
      // Ways that meet: an update on one and the slot's value as it came (or another slot's last
      // read, or an inner loop's value) on the other, stored or returned; the returned read counted.
      {"(defn f [m k] (if (get m k) m (assoc m k 1)))", 1, 1, false},
      {"(defn f [n] (loop [i 0 v (vec (range n))] (if (< i n) (recur (+ i 1) (if (even? i) (assoc v i 0) v)) v)))", 1, 1,
       false},
      {"(defn f [n] (loop [i 0 v (vec (range n))] (if (< i n) (recur (+ i 1) (if (even? i) v (conj v i))) v)))", 1, 1, false},
      {"(defn f [n] (loop [i 0 v (vec (range n))] (if (< i 9) (recur (+ i 1) (if (nth v i)"
       " (loop [j i v v] (if (< j n) (recur (+ j 9) (assoc v j false)) v)) v)) v)))",
       1, 1, false},
      // Two updates that meet are one value of both; the way on keeping another slot still read
      // gets no mark from the join.
      {"(defn f [v n] (loop [i 0 v v] (if (< i n) (recur (+ i 1) (if (even? i) (assoc v 0 i) (conj v i))) v)))", 2, 1,
       false},
      {"(defn f [v w n] (loop [i 0 v v w w] (if (< i n) (recur (+ i 1) (if (even? i) w (assoc v 0 i)) (assoc w 0 i)) v)))",
       1, 1, false},
      // A slot read on one way and read again after the join shares there.
      {"(defn f [v w n] (loop [i 0 v v w w] (if (< i n) (let [w (assoc w 0 i) v (if (even? i) w (assoc v 1 9))]"
       " (recur (inc i) v w)) [v w])))",
       2, 3, false},
      {"(defn f [m k] (let [n m] (assoc m k 1)))", 0, 0, false},
      // An update of an update into a slot: both marked; not when the slot is read after the first.
      {"(defn f [v n] (if (= n 0) v (recur (assoc (conj v n) 0 n) (- n 1))))", 2, 1, false},
      {"(defn f [v n] (if (= n 0) v (recur (assoc (assoc v 0 n) 1 (nth v 0)) (- n 1))))", 0, 0, false},
      {"(defn f [v n] (let [w (count (assoc (assoc v 0 n) 1 n))] w))", 0, 0, false},
  };
  for (const Want& c : cases) {
    const Prototype* f = define("", c.text);
    ASSERT_NE(f, nullptr) << c.text;
    EXPECT_EQ(count(*f, f->owned_words, OpCode::CallNative), c.updates) << c.text;
    EXPECT_EQ(count(*f, f->owned_words, OpCode::GetLocal) + count(*f, f->packing_words, OpCode::GetLocal), c.sharing)
        << c.text;
    EXPECT_EQ(f->hands_back_first, c.hands_back) << c.text;
  }
}

// reduce hands its accumulator to a function whose value is an update of its first parameter;
// every value held elsewhere stays as it was.
TEST_F(OwnedUpdates, ReduceHandsItsAccumulatorOver) {
  expect_all({
      {"(let [m0 {:a 1}] [(reduce (fn [m i] (assoc m i i)) m0 (range 3)) m0])", "[{:a 1 0 0 1 1 2 2} {:a 1}]"},
      // Called directly, such a function leaves its argument and its results alone.
      {"(defn add [m k] (assoc m k 1)) (let [x {} y (add x :a) z (add y :b)] [x y z])", "[{} {:a 1} {:a 1 :b 1}]"},
      // reduce's value, then the first accumulator of another reduce while still held.
      {"(let [f (fn [m i] (assoc m i i)) a (reduce f {} (range 3)) b (reduce f a (range 3 6))] [(count a) (count b)])",
       "[3 6]"},
      // A function that gives back something else on some path: that value is not the loop's own.
      {"(def g {:g 1}) (let [r (reduce (fn [m i] (if (= i 1) g (assoc m i i))) {} (range 3))] [r g])",
       "[{:g 1 2 2} {:g 1}]"},
      {"(def h #{:h}) (let [r (reduce (fn [s i] (if (= i 1) h (conj s i))) #{} (range 3))] [r h])",
       "[#{:h 2} #{:h}]"},
      // An update that fails, answered by a handler's resume with a value held elsewhere (a global,
      // a map the handler made by such a function and kept): that value is not the fold's own.
      {"(def g {:g 1}) (let [r (with-handler [exn] (reduce (fn [v i] (assoc v (if (= i 1) 9 0) i)) [0 0] (range 4))"
       " :handle (raise [e k] (k g)))] [r g])",
       "[{:g 1 0 3} {:g 1}]"},
      {"(defn add [m k] (assoc m k 1)) (def kept (atom nil))"
       " (let [r (with-handler [exn] (reduce (fn [v i] (assoc v (if (= i 1) 9 0) i)) [0 0] (range 4))"
       " :handle (raise [e k] (let [t (add {} :q)] (reset! kept t) (k t))))] [r @kept])",
       "[{:q 1 0 3} {:q 1}]"},
      // Counting words: get borrows the accumulator.
      {"(let [m0 {\"a\" 10}] [(reduce (fn [m w] (assoc m w (inc (get m w 0)))) m0 [\"a\" \"b\" \"a\"]) m0])",
       "[{\"a\" 12 \"b\" 1} {\"a\" 10}]"},
      // No first accumulator: the first item, held by the vector.
      {"(let [v [{:s 1} 1 2]] [(reduce (fn [m i] (assoc m i i)) v) v])", "[{:s 1 1 1 2 2} [{:s 1} 1 2]]"},
      // Over a map's entries; dissoc and conj too.
      {"(reduce (fn [m [k v]] (assoc m v k)) {} {:a 1 :b 2})", "{1 :a 2 :b}"},
      {"(let [m0 {0 0 1 1 2 2}] [(reduce (fn [m k] (dissoc m k)) m0 [0 1]) m0])", "[{2 2} {0 0 1 1 2 2}]"},
      {"(let [s0 #{}] [(reduce (fn [s x] (conj s x)) s0 [1 2 1]) s0])", "[#{1 2} #{}]"},
      {"(let [v0 [:v]] [(reduce (fn [v x] (conj v x)) v0 (range 40)) v0])",
       "[[:v 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 32 33 34 35 36 37 38 39] [:v]]"},
  });
}

// A fold whose function hands its accumulator on to a call (update, a function of its own) keeps
// it held alone through that call; whatever kept one of its values sees it as it was.
TEST_F(OwnedUpdates, FoldsHandTheirAccumulatorOnThroughCalls) {
  expect_all({
      {"(let [m0 {\"a\" 10}] [(reduce (fn [m w] (update m w (fn [c] (inc (or c 0))))) m0 [\"a\" \"b\" \"a\"]) m0])",
       "[{\"a\" 12 \"b\" 1} {\"a\" 10}]"},
      {"(let [m0 {:a {:n 1}}] [(reduce-kv (fn [m k v] (update-in m [k :n] (fn [n] (+ (or n 0) v)))) m0 {:a 2 :b 3}) m0])",
       "[{:a {:n 3} :b {:n 3}} {:a {:n 1}}]"},
      // The callee keeps what it is handed, in an atom; the function keeps it in a closure, or
      // gives back a value held elsewhere.
      {"(def fkept (atom [])) (defn fkeep [m k] (swap! fkept conj m) (assoc m k 1))"
       " [(reduce (fn [m k] (fkeep m k)) {} [:a :b :c]) @fkept]",
       "[{:a 1 :b 1 :c 1} [{} {:a 1} {:a 1 :b 1}]]"},
      {"(defn fadd [m k] (assoc m k 1)) (def fseen (atom []))"
       " (let [r (reduce (fn [m k] (let [n (fadd m k)] (swap! fseen conj (fn [] n)) n)) {} [:a :b])] [r (mapv (fn [g] (g)) @fseen)])",
       "[{:a 1 :b 1} [{:a 1} {:a 1 :b 1}]]"},
      {"(def fg {:g 1}) (let [r (reduce (fn [m k] (if (= k :b) fg (fadd m k))) {} [:a :b :c])] [r fg])",
       "[{:g 1 :c 1} {:g 1}]"},
      // A path function whose value is a value held elsewhere (an empty path), or a level of it.
      {"(let [r (reduce (fn [m k] (if (= k :b) (assoc-in m [] fg) (assoc m k 1))) {} [:a :b :c])] [r fg])",
       "[{:g 1 :c 1} {:g 1}]"},
      {"(let [r (reduce (fn [m k] (if (= k :b) (update-in m nil (fn [_] fg)) (assoc m k 1))) {} [:a :b :c])] [r fg])",
       "[{:g 1 :c 1} {:g 1}]"},
      {"(loop [m {} i 0] (if (< i 3) (recur (if (= i 0) (assoc-in m [:a] fg) (assoc-in m [:a i] i)) (inc i)) [m fg]))",
       "[{:a {:g 1 1 1 2 2}} {:g 1}]"},
      // Each step's value taken apart by the function, the map in it kept by the caller too.
      {"(defn fpair [m k] [(assoc m k 1) k]) (def fpairs (atom []))"
       " [(reduce (fn [m k] (let [[n j] (fpair m k)] (swap! fpairs conj n) n)) {} [:a :b]) @fpairs]",
       "[{:a 1 :b 1} [{:a 1} {:a 1 :b 1}]]"},
      // An effect in the callee: resumed with a value held elsewhere, and aborted.
      {"(def FE (effect (ask [m]))) (defn fask [m k] (assoc (FE/ask m) k 1))"
       " (let [r (with-handler [FE] (reduce (fn [m k] (fask m k)) {} [:a :b]) :handle (ask [m k] (k fg)))] [r fg])",
       "[{:g 1 :b 1} {:g 1}]"},
      {"(def flast (atom nil)) [(with-handler [FE] (reduce (fn [m k] (fask m k)) {} [:a :b :c])"
       " :handle (ask [m k] (if (= (count m) 2) (do (reset! flast m) :stopped) (k m)))) @flast]",
       "[:stopped {:a 1 :b 1}]"},
  });
}

// Maps changed in place after they grew old still show the collector the young values they were
// given (the strings made each step), however often it runs.
TEST_F(OwnedUpdates, YoungCollectionsSeeWhatOldMapsWereGiven) {
  rt().vm().heap.set_min_gc_threshold(4096);
  expect_all({
      {"(let [m (loop [m {} i 0] (if (< i 20000) (do (vec (range 20)) (recur (assoc m i (str \"v\" i)) (inc i))) m))]"
       " [(count m) (reduce (fn [n [k v]] (if (= v (str \"v\" k)) (+ n 1) n)) 0 m)])",
       "[20000 20000]"},
      {"(let [m (reduce (fn [m i] (assoc m (str \"k\" i) (vec (range 3)))) {} (range 20000))]"
       " [(count m) (reduce (fn [n [k v]] (if (= v [0 1 2]) (+ n 1) n)) 0 m) (get m \"k19999\")])",
       "[20000 20000 [0 1 2]]"},
      {"(let [v (loop [v [] i 0] (if (< i 20000) (do (vec (range 20)) (recur (conj v (str \"v\" i)) (inc i))) v))]"
       " [(count v) (= v (mapv (fn [i] (str \"v\" i)) (range 20000)))])",
       "[20000 true]"},
      {"(let [s (loop [s #{} i 0] (if (< i 20000) (do (vec (range 20)) (recur (conj s (str \"s\" i)) (inc i))) s))]"
       " [(count s) (contains? s \"s0\") (contains? s \"s19999\")])",
       "[20000 true true]"},
  });
}

// A map, set or vector that held only numbers when a collection walked it (the collector then
// marks it without reading it) is given strings in place afterwards: every collection after that
// still keeps them.
TEST_F(OwnedUpdates, CollectionsOfNumbersGivenObjectsLater) {
  rt().vm().heap.set_min_gc_threshold(4096);
  // Items 0-9999 are numbers, 10000-19999 strings; the value counts the strings found again.
  expect_all({
      {"(let [c (loop [c {} i 0] (if (< i 20000) (do (vec (range 20))"
       " (recur (assoc c i (if (< i 10000) i (str \"v\" i))) (inc i))) c))]"
       " (count (filter (fn [i] (= (get c i) (str \"v\" i))) (range 10000 20000))))",
       "10000"},
      {"(let [c (loop [c [] i 0] (if (< i 20000) (do (vec (range 20))"
       " (recur (conj c (if (< i 10000) i (str \"v\" i))) (inc i))) c))]"
       " (count (filter (fn [i] (= (get c i) (str \"v\" i))) (range 10000 20000))))",
       "10000"},
      {"(let [c (loop [c (vec (range 20000)) i 0] (if (< i 20000) (do (vec (range 20))"
       " (recur (assoc c i (if (< i 10000) i (str \"v\" i))) (inc i))) c))]"
       " (count (filter (fn [i] (= (get c i) (str \"v\" i))) (range 10000 20000))))",
       "10000"},
      {"(let [c (loop [c #{} i 0] (if (< i 20000) (do (vec (range 20))"
       " (recur (conj c (if (< i 10000) i (str \"v\" i))) (inc i))) c))]"
       " (count (filter (fn [i] (contains? c (str \"v\" i))) (range 10000 20000))))",
       "10000"},
      {"(let [c (reduce (fn [c i] (assoc c i (if (< i 10000) i (str \"v\" i)))) {} (range 20000))]"
       " (count (filter (fn [i] (= (get c i) (str \"v\" i))) (range 10000 20000))))",
       "10000"},
  });
}

#if !VARNETH_GC_STRESS
// The point of it: a map built in place leaves no old versions to collect.
TEST_F(OwnedUpdates, BuildingInPlaceLeavesLittleToCollect) {
  const Heap& heap = rt().vm().heap;
  auto work_of = [&](const char* update) {
    const size_t before = heap.total_work();
    const std::string text =
        "(count (loop [i 0 m {}] (if (< i 200000) (recur (+ i 1) " + std::string(update) + ") m)))";
    EXPECT_EQ(eval(text), "200000") << text;
    return heap.total_work() - before;
  };
  // identity reads the variable, so each step makes a new version as if others held the map.
  const size_t persistent = work_of("(assoc (identity m) i i)");
  const size_t in_place = work_of("(assoc m i i)");
  EXPECT_LT(in_place * 4, persistent);
  const size_t before = heap.total_work();
  EXPECT_EQ(eval("(count (reduce (fn [m i] (assoc m i i)) {} (range 200000)))"), "200000");
  EXPECT_EQ(eval("(count (reduce (fn [m i] (assoc m (rem i 1000) (inc (get m (rem i 1000) 0)))) {} (range 200000)))"),
            "1000");
  EXPECT_LT((heap.total_work() - before) * 4, persistent);
}

// Clauses that collect what their continuations give back build one vector in place.
TEST_F(OwnedUpdates, ClausesCollectInPlace) {
  const Heap& heap = rt().vm().heap;
  auto work_of = [&](const char* clause) {
    const size_t before = heap.total_work();
    const std::string text = "(do (def G (effect (y [v]))) (count (with-handler [G] (do (dotimes [i 50000] (G/y i)) [])"
                             " :handle (y [v k] " + std::string(clause) + "))))";
    EXPECT_EQ(eval(text), "50000") << text;
    return heap.total_work() - before;
  };
  const size_t persistent = work_of("(conj (identity (k nil)) v)");
  const size_t in_place = work_of("(conj (k nil) v)");
  EXPECT_LT(in_place * 2, persistent);
}
#endif

// A loop variable handed to a function as its first argument, the call's value stored back into
// it: every value anyone else could have seen stays as it was, whatever the callee is and does.
TEST_F(OwnedUpdates, ValuesHandedToCallsKeepWhatOthersSaw) {
  expect_all({
      // The callee redefined to one that keeps its argument, between two runs of the same loop.
      {"(defn hstep [v i] (assoc v i (+ 1 (nth v i))))"
       " (defn hrun [] (loop [v [0 0 0] i 0] (if (< i 3) (recur (hstep v i) (inc i)) v)))"
       " (def hfirst (hrun)) (def hkept (atom []))"
       " (defn hstep [v i] (swap! hkept conj v) (assoc v i (+ 1 (nth v i))))"
       " [hfirst (hrun) @hkept]",
       "[[1 1 1] [1 1 1] [[0 0 0] [1 0 0] [1 1 0]]]"},
      // A closure that captured the loop's first value; a native called through a local.
      {"(let [v0 [0 0 0] f (fn [v i] (assoc v i (+ 10 (nth v0 i))))]"
       " [(loop [v v0 i 0] (if (< i 3) (recur (f v i) (inc i)) v)) v0])",
       "[[10 10 10] [0 0 0]]"},
      {"(let [f assoc v0 [0 0]] [(loop [v v0 i 0] (if (< i 2) (recur (f v i 9) (inc i)) v)) v0])", "[[9 9] [0 0]]"},
      // Seen before the call: kept in a vector, captured by a closure.
      {"(defn hput [v i] (loop [w v j 0] (if (< j 1) (recur (assoc w i 5) (inc j)) w)))"
       " (loop [v [0 0] i 0 seen []] (if (< i 2) (let [s (conj seen v)] (recur (hput v i) (inc i) s)) [v seen]))",
       "[[5 5] [[0 0] [5 0]]]"},
      {"(loop [v [0 0] i 0 fs []] (if (< i 2) (let [g (fn [] v)] (recur (hput v i) (inc i) (conj fs g)))"
       " (mapv (fn [g] (g)) fs)))",
       "[[0 0] [5 0]]"},
      // The callee keeps its argument: in an atom, a map, a closure it gives back.
      {"(def hatom (atom nil)) (defn hkeep [v i] (when (= i 1) (reset! hatom v)) (assoc v i 7))"
       " [(loop [v [0 0 0] i 0] (if (< i 3) (recur (hkeep v i) (inc i)) v)) @hatom]",
       "[[7 7 7] [7 0 0]]"},
      {"(defn hmap [m i] (assoc m i {:was m}))"
       " (get-in (loop [m {} i 0] (if (< i 2) (recur (hmap m i) (inc i)) m)) [1 :was])",
       "{0 {:was {}}}"},
      {"(defn hclo [v i] (let [g (fn [] v)] (assoc v 0 (g))))"
       " (loop [v [[]] i 0] (if (< i 2) (recur (hclo v i) (inc i)) v))",
       "[[[[]]]]"},
      // Given back unchanged on one way and changed on another.
      {"(defn hmaybe [v i] (if (odd? i) v (assoc v 0 i))) (defn hmaybe2 [v i] (if (odd? i) (assoc v 1 i) v))"
       " (let [v0 [9 9]] [(loop [v v0 i 0] (if (< i 4) (recur (hmaybe v i) (inc i)) v))"
       " (loop [v v0 i 0] (if (< i 4) (recur (hmaybe2 v i) (inc i)) v)) v0])",
       "[[2 9] [9 3] [9 9]]"},
      // The callee reads its parameter after a loop that started from it; passes it on by a tail
      // call; has clauses of its own.
      {"(defn hafter [p] (let [q (loop [w p j 0] (if (< j 2) (recur (assoc w j 7) (inc j)) w))] (if (= q p) q [q p])))"
       " (loop [v [0 0] i 0] (if (< i 1) (recur (hafter v) (inc i)) v))",
       "[[7 7] [0 0]]"},
      {"(def htail-seen (atom [])) (defn htail2 [v i] (swap! htail-seen conj v) (assoc v i 1)) (defn htail [v i] (htail2 v i))"
       " [(loop [v [0 0] i 0] (if (< i 2) (recur (htail v i) (inc i)) v)) @htail-seen]",
       "[[1 1] [[0 0] [1 0]]]"},
      {"(defn hclauses ([v] v) ([v i] (loop [w v j 0] (if (< j 1) (recur (assoc w i 3) (inc j)) w))))"
       " (let [v0 [0 0]] [(loop [v v0 i 0] (if (< i 2) (recur (hclauses v i) (inc i)) v)) v0])",
       "[[3 3] [0 0]]"},
      // Called directly, not handed: its argument and its value stay the caller's.
      {"(defn hgrow [v] (loop [w v i 0] (if (< i 2) (recur (conj w i) (inc i)) w)))"
       " (let [x [:x] a (hgrow x) b (hgrow a)] [x a b])",
       "[[:x] [:x 0 1] [:x 0 1 0 1]]"},
      // The loop's value, then the first value of another loop, then kept by the caller.
      {"(defn hinc [v i] (assoc v i (+ 1 (nth v i))))"
       " (let [a (loop [v [0 0] i 0] (if (< i 2) (recur (hinc v i) (inc i)) v))"
       "       b (loop [v a i 0] (if (< i 2) (recur (hinc v i) (inc i)) v))] [a b])",
       "[[1 1] [2 2]]"},
      // The callee performs an effect between its updates: resumed, and aborted with the first
      // value still seen.
      {"(def HGen (effect (yield [x]))) (defn hgen [v i] (loop [w v j 0] (if (< j 2) (recur (assoc w j (HGen/yield [i j])) (inc j)) w)))"
       " (with-handler [HGen] (loop [v [0 0] i 0] (if (< i 2) (recur (hgen v i) (inc i)) v)) :handle (yield [x k] (k x)))",
       "[[1 0] [1 1]]"},
      {"(let [v0 [0 0]] [(with-handler [HGen] (loop [v v0 i 0] (if (< i 2) (recur (hgen v i) (inc i)) v))"
       " :handle (yield [x k] (if (= x [1 1]) :stopped (k x)))) v0])",
       "[:stopped [0 0]]"},
      // An error inside the callee, answered by a handler's value, and one that ends the loop.
      {"(defn hfail [v i] (loop [w v j 0] (if (< j 1) (recur (assoc w 0 (if (= i 1) (/ 1 0) i)) (inc j)) w)))"
       " (let [v0 [5 5]] [(with-handler [exn] (loop [v v0 i 0] (if (< i 3) (recur (hfail v i) (inc i)) v))"
       " :handle (raise [e k] (k 9))) v0])",
       "[[2 5] [5 5]]"},
      {"(let [v0 [5 5] a (atom nil)] [(with-handler [exn] (loop [v v0 i 0] (if (< i 3) (do (reset! a v) (recur (hfail v i) (inc i))) v))"
       " :handle (raise [e k] :failed)) @a v0])",
       "[:failed [0 5] [5 5]]"},
      // A fold whose function's loop starts from the accumulator.
      {"(let [v0 [0 0 0]] [(reduce (fn [v i] (loop [w v j 0] (if (< j 1) (recur (assoc w i (+ i 1)) (inc j)) w))) v0 (range 3)) v0])",
       "[[1 2 3] [0 0 0]]"},
  });
}

// A let-bound local that takes an update's or a handing call's value, the slot it came from read no
// more, holds it alone like a loop variable; a tail call hands its first argument on. Every value
// anyone else could have seen stays as it was.
TEST_F(OwnedUpdates, LetsAndTailCallsKeepWhatOthersSaw) {
  expect_all({
      // Read twice, captured by a closure, kept in an atom, kept in a map.
      {"(loop [v [0 0] i 0 out []] (if (< i 2) (let [w (assoc v 0 (+ i 1))] (recur w (inc i) (conj out w))) [v out]))",
       "[[2 0] [[1 0] [2 0]]]"},
      {"(loop [v [0] i 0 fs []] (if (< i 3) (let [w (assoc v 0 i) g (fn [] w)] (recur w (inc i) (conj fs g)))"
       " (mapv (fn [g] (g)) fs)))",
       "[[0] [1] [2]]"},
      {"(def lkept (atom [])) (defn lbump [v i] (assoc v i 1))"
       " [(loop [v [0 0 0] i 0] (if (< i 3) (let [w (lbump v i)] (swap! lkept conj w) (recur w (inc i))) v)) @lkept]",
       "[[1 1 1] [[1 0 0] [1 1 0] [1 1 1]]]"},
      {"(loop [m {} i 0 out []] (if (< i 2) (let [n (assoc m i i) o (conj out {:m n})] (recur n (inc i) o)) (mapv :m out)))",
       "[{0 0} {0 0 1 1}]"},
      // The slot it came from read after the let; the first value from outside; a let of a let.
      {"(let [v0 [0 0]] (loop [v v0 i 0 out []] (if (< i 2) (let [w (assoc v i 5)] (recur w (inc i) (conj out v))) [v out v0])))",
       "[[5 5] [[0 0] [5 0]] [0 0]]"},
      {"(let [v0 [0 0] w (assoc v0 0 1) x (assoc w 1 2)] [v0 w x])", "[[0 0] [1 0] [1 2]]"},
      {"(defn lchain [v] (let [a (assoc v 0 1) b (conj a 2) c b] [c (count b)])) (let [v0 [0]] [(lchain v0) (lchain v0) v0])",
       "[[[1 2] 2] [[1 2] 2] [0]]"},
      // Shadowing the loop's variable, its new value put in a vector or handed round again.
      {"(defn lrot [p] (assoc p 0 (nth p 1) 1 (nth p 0)))"
       " (defn lnext [p c] (loop [p p c c] (let [p (lrot p) c (- c 1)] (if (> c 0) [p c] (recur p 3)))))"
       " (let [p0 [1 2] r (lnext p0 2) s (lnext (first r) 1)] [p0 r s])",
       "[[1 2] [[2 1] 1] [[2 1] 2]]"},
      // An effect between the update's arguments: resumed, and aborted with the first value seen.
      {"(def LGen (effect (yield [x])))"
       " (let [v0 [0 0]] [(with-handler [LGen] (loop [v v0 i 0] (if (< i 2) (let [w (assoc v i (LGen/yield i))] (recur w (inc i))) v))"
       " :handle (yield [x k] (k (* 10 x)))) v0])",
       "[[0 10] [0 0]]"},
      {"(let [v0 [0 0] a (atom nil)] [(with-handler [LGen] (loop [v v0 i 0] (if (< i 2) (let [w (assoc v i (LGen/yield i))]"
       " (reset! a w) (recur w (inc i))) v)) :handle (yield [x k] (if (= x 1) :stopped (k x)))) @a v0])",
       "[:stopped [0 0] [0 0]]"},
      // An update that fails, its value given by a handler: a global the let then holds.
      {"(def lg [7 7]) (let [r (with-handler [exn] (loop [v [0 0] i 0] (if (< i 3) (let [w (assoc v (if (= i 1) 9 0) i)] (recur w (inc i))) v))"
       " :handle (raise [e k] (k lg)))] [r lg])",
       "[[2 7] [7 7]]"},
      // A fold whose function binds its update by a let.
      {"(let [v0 [0 0 0]] [(reduce (fn [v i] (let [w (assoc v i (+ i 1))] w)) v0 (range 3)) v0])", "[[1 2 3] [0 0 0]]"},
      // Tail calls: to a function that keeps it, one that grows it in a loop, one that reads it
      // twice, and from a let.
      {"(def tseen (atom [])) (defn tkeep [v i] (swap! tseen conj v) (assoc v i 1)) (defn tpass [v i] (tkeep v i))"
       " [(loop [v [0 0] i 0] (if (< i 2) (recur (tpass v i) (inc i)) v)) @tseen]",
       "[[1 1] [[0 0] [1 0]]]"},
      {"(defn tgrow [v i] (loop [w v j 0] (if (< j 1) (recur (assoc w i 7) (inc j)) w))) (defn tvia [v i] (tgrow v i))"
       " (let [v0 [0 0]] [(loop [v v0 i 0 snaps []] (if (< i 2) (recur (tvia v i) (inc i) (conj snaps v)) [v snaps])) v0])",
       "[[[7 7] [[0 0] [7 0]]] [0 0]]"},
      {"(defn ttwice [v w] (let [x (assoc v 0 9)] [x w])) (defn tboth [v] (ttwice v v))"
       " (loop [v [0 0] i 0] (if (< i 1) (recur (assoc v 1 1) (inc i)) (tboth v)))",
       "[[9 1] [0 1]]"},
      {"(defn tlet [v i] (let [w (assoc v i 2)] (tgrow w (- 1 i)))) (def tsnap (atom []))"
       " (let [v0 [0 0]] [(loop [v v0 i 0] (if (< i 2) (do (swap! tsnap conj v) (recur (tlet v i) (inc i))) v)) @tsnap v0])",
       "[[7 2] [[0 0] [2 7]] [0 0]]"},
  });
}

// An update whose value another update takes as its first argument (its value stored into a slot),
// or a call that then hands it on: the first makes the value held alone, the rest change it in
// place. Every value anyone else could have seen stays as it was.
TEST_F(OwnedUpdates, UpdatesOfUpdatesKeepWhatOthersSaw) {
  expect_all({
      // The first value from outside; snapshots captured by closures, kept in an atom.
      {"(let [v0 [0 0 0]] (loop [v v0 i 0] (if (< i 2) (recur (assoc (assoc v i 1) (inc i) 2) (inc i)) [v v0])))",
       "[[1 1 2] [0 0 0]]"},
      {"(loop [v [0 0] i 0 fs []] (if (< i 2) (let [g (fn [] v)] (recur (conj (assoc v i 5) i) (inc i) (conj fs g)))"
       " (mapv (fn [g] (g)) fs)))",
       "[[0 0] [5 0 0]]"},
      {"(let [a (atom [])] (loop [v [0 0] i 0] (if (< i 2) (do (swap! a conj v) (recur (assoc (assoc v i 1) (- 1 i) 3) (inc i)))"
       " [v @a])))",
       "[[3 1] [[0 0] [1 3]]]"},
      // The slot read again by the second update's arguments; an item kept elsewhere.
      {"(loop [v [0 0] i 0] (if (< i 2) (recur (assoc (assoc v 0 (+ i 5)) 1 (nth v 0)) (inc i)) v))", "[6 5]"},
      {"(let [row [1 2]] (loop [m {:r row} i 0] (if (< i 2) (recur (assoc (assoc m :r (conj (:r m) i)) i i) (inc i)) [m row])))",
       "[{:r [1 2 0 1] 0 0 1 1} [1 2]]"},
      // An effect between the two updates: resumed, and aborted with the state an atom kept.
      {"(def UGen (effect (yield [x]))) (let [v0 [0 0]] [(with-handler [UGen] (loop [v v0 i 0] (if (< i 2)"
       " (recur (assoc (assoc v i 1) (- 1 i) (UGen/yield i)) (inc i)) v)) :handle (yield [x k] (k (* 10 x)))) v0])",
       "[[10 1] [0 0]]"},
      {"(let [v0 [0 0] a (atom nil)] [(with-handler [UGen] (loop [v v0 i 0] (if (< i 3) (do (reset! a v)"
       " (recur (assoc (assoc v 0 i) 1 (UGen/yield i)) (inc i))) v)) :handle (yield [x k] (if (= x 2) :stopped (k x)))) @a v0])",
       "[:stopped [1 1] [0 0]]"},
      // Handed on to a function: one that changes it in its own loop, one that keeps it, one that
      // returns it inside a vector, one whose value is an update of it, a native, one that fails.
      {"(defn uset [v i] (loop [v v i i] (if (< i 2) (recur (assoc v i 7) (inc i)) v)))"
       " (let [v0 [0 0 0]] (loop [v v0 i 0 seen []] (if (< i 2) (let [w (uset (assoc v 2 i) i)] (recur w (inc i) (conj seen w)))"
       " [v seen v0])))",
       "[[7 7 1] [[7 7 0] [7 7 1]] [0 0 0]]"},
      {"(def ukept (atom [])) (defn ukeep [v i] (swap! ukept conj v) (assoc v i 1))"
       " [(loop [v [0 0] i 0] (if (< i 2) (recur (ukeep (conj v 5) i) (inc i)) v)) @ukept]",
       "[[1 1 5 5] [[0 0 5] [1 0 5 5]]]"},
      {"(defn upair [v i] [v i]) (let [v0 [0]] [(loop [v v0 i 0 ps []] (if (< i 2) (let [p (upair (assoc v 0 (+ i 1)) i)]"
       " (recur (first p) (inc i) (conj ps p))) [v ps])) v0])",
       "[[[2] [[[1] 0] [[2] 1]]] [0]]"},
      {"(defn ugrow [v i] (conj v i)) (let [v0 [0] out (atom [])] (loop [v v0 i 0] (if (< i 3) (let [w (ugrow (assoc v 0 i) i)]"
       " (swap! out conj w) (recur w (inc i))) [v @out v0])))",
       "[[2 0 1 2] [[0 0] [1 0 1] [2 0 1 2]] [0]]"},
      {"(def uf conj) (loop [v [0] i 0 seen []] (if (< i 2) (let [w (uf (assoc v 0 i) i)] (recur w (inc i) (conj seen w)))"
       " [v seen]))",
       "[[1 0 1] [[0 0] [1 0 1]]]"},
      {"(defn ufail [v i] (if (= i 1) (assoc v 9 0) v)) (let [v0 [0 0]] [(with-handler [exn] (loop [v v0 i 0] (if (< i 3)"
       " (recur (ufail (assoc v i 4) i) (inc i)) v)) :handle (raise [e k] (k [9 9]))) v0])",
       "[[9 9] [0 0]]"},
      {"(defn ukeepin [v] (fn [] v)) (let [v0 [0 0]] (loop [v v0 i 0 gs []] (if (< i 2) (let [g (ukeepin (assoc v i 3))]"
       " (recur (assoc (assoc v i 1) 1 i) (inc i) (conj gs g))) [v (mapv (fn [g] (g)) gs) v0])))",
       "[[1 1] [[3 0] [1 3]] [0 0]]"},
  });
}

// Which functions keep a first argument held alone, and which calls hand one over.
TEST_F(OwnedUpdates, HandingCallsAndFunctionsThatKeepTheirFirstArgument) {
  struct Want {
    const char* text;
    size_t handing;
    bool holds_first;
  };
  const Want cases[] = {
      // A loop that starts from the parameter; one that hands its variable to a call.
      {"(defn f [p k] (loop [i 0 j k p p] (if (< i j) (recur (+ i 1) (- j 1) (assoc p i (nth p j) j (nth p i))) p)))", 0,
       true},
      {"(defn f [perm] (loop [p perm n 0] (let [k (nth p 0)] (if (= k 0) n (recur (g p k) (+ n 1))))))", 1, true},
      // Its own recur updates it; the update is its value.
      {"(defn f [v n] (if (= n 0) v (recur (assoc v 0 n) (- n 1))))", 0, true},
      {"(defn f [v i] (assoc v i (nth v 0)))", 0, true},
      // Kept somewhere, or read after the loop that started from it: not kept alone.
      {"(defn f [v] (reset! a v) (assoc v 0 1))", 0, false},
      {"(defn f [p] (let [q (loop [w p j 0] (if (< j 2) (recur (assoc w j 7) (inc j)) w))] [q p]))", 0, false},
      {"(defn f [p] (loop [w p j 0] (if (< j 2) (recur (assoc w j (count p)) (inc j)) w)))", 0, false},
      // A counter handed to inc hands nothing over; a call whose value goes elsewhere is no handing.
      {"(defn f [v] (loop [i 0 v v] (if (< i 3) (recur (inc i) (conj v i)) v)))", 0, true},
      {"(defn f [v] (loop [v v i 0] (if (< i 3) (recur (g (g v)) (inc i)) v)))", 0, false},
      {"(defn f [v] (loop [v v i 0] (if (< i 3) (recur (g v i) (+ i (count v))) v)))", 0, false},
      // Through lets: the let's update or call gives the parameter up; read again, it does not.
      {"(defn f [v] (let [w (assoc v 0 1)] (count w)))", 0, true},
      {"(defn f [v] (let [w (g v 0) x (assoc w 0 1)] x))", 1, true},
      {"(defn f [v] (let [w (g v 0)] [w v]))", 0, false},
      // A tail call hands its first argument on; one that also passes it again does not.
      {"(defn f [v i] (g v i))", 1, true},
      {"(defn f [v i] (g v v))", 0, false},
      // An update's value handed to a call a slot takes; not to one whose value goes elsewhere.
      {"(defn f [v] (let [w (g (assoc v 0 1) 2)] (count w)))", 1, true},
      {"(defn f [v] (loop [v v i 0] (if (< i 3) (recur (g (conj (assoc v 0 i) i)) (inc i)) v)))", 1, true},
      {"(defn f [v] (let [w (g (g (assoc v 0 1)))] (count w)))", 0, false},
      {"(defn f [v] (let [w (g (assoc v 0 1) (count v))] (count w)))", 0, false},
  };
  for (const Want& c : cases) {
    const Prototype* f = define("(def a (atom nil)) (defn g [v & _] v) ", c.text);
    ASSERT_NE(f, nullptr) << c.text;
    EXPECT_EQ(count(*f, f->owned_words, OpCode::Call) + count(*f, f->owned_words, OpCode::TailCall), c.handing)
        << c.text;
    EXPECT_EQ(held_calls(*f, HeldCall::kHands | HeldCall::kHandsOn), count(*f, f->owned_words, OpCode::Call))
        << c.text;
    EXPECT_EQ(f->holds_first_alone, c.holds_first) << c.text;
  }
}

// A loop variable given up as an argument after the first: every value anyone else could have seen
// stays as it was, whatever the callee is and does with it.
TEST_F(OwnedUpdates, ArgumentsGivenUpKeepWhatOthersSaw) {
  expect_all({
      // The callee redefined to one that keeps its argument, between two runs of the same loop.
      {"(def gkept (atom [])) (defn gstep [i v] (assoc v i (+ 1 (nth v i))))"
       " (defn grun [] (loop [v [0 0 0] i 0] (if (< i 3) (recur (gstep i v) (inc i)) v)))"
       " (def gfirst (grun)) (defn gstep [i v] (swap! gkept conj v) (assoc v i (+ 1 (nth v i)))) [gfirst (grun) @gkept]",
       "[[1 1 1] [1 1 1] [[0 0 0] [1 0 0] [1 1 0]]]"},
      // Seen before the call: kept in a vector, captured by a closure.
      {"(defn gput [i v] (loop [w v j 0] (if (< j 1) (recur (assoc w i 5) (inc j)) w)))"
       " (loop [v [0 0] i 0 seen []] (if (< i 2) (let [s (conj seen v)] (recur (gput i v) (inc i) s)) [v seen]))",
       "[[5 5] [[0 0] [5 0]]]"},
      {"(loop [v [0 0] i 0 fs []] (if (< i 2) (let [g (fn [] v)] (recur (gput i v) (inc i) (conj fs g)))"
       " (mapv (fn [g] (g)) fs)))",
       "[[0 0] [5 0]]"},
      // Given twice, given beside the first argument, read again after the call.
      {"(defn gtwo [i v w] (let [x (assoc v i 1)] [x w]))"
       " (loop [v [0 0] i 0 out nil] (if (< i 2) (let [r (gtwo i v v)] (recur (first r) (inc i) r)) out))",
       "[[1 1] [1 0]]"},
      {"(defn gboth [v i w] (let [x (assoc w i 1)] [(assoc v i 2) x])) (let [v0 [0 0]] [(gboth v0 0 v0) v0])",
       "[[[2 0] [1 0]] [0 0]]"},
      {"(defn gafter [i v] (let [w (gput i v)] [w v])) (let [v0 [0 0]] [(gafter 1 v0) v0])", "[[[0 5] [0 0]] [0 0]]"},
      // Handed on as a later argument to a function that keeps it.
      {"(def gheld (atom nil)) (defn gkeep [i v] (reset! gheld v) (assoc v i 3)) (defn gon [i v] (gkeep i v))"
       " [(loop [v [0 0] i 0] (if (< i 2) (recur (gon i v) (inc i)) v)) @gheld]",
       "[[3 3] [3 0]]"},
      // Held alone by a let when given up to a function that keeps it, directly or through another:
      // an update of the kept value later leaves it as it was.
      {"(let [r (loop [v [0 0] i 0] (if (< i 2) (let [w (assoc v 1 (+ i 5))] (recur (gkeep i w) (inc i))) v))"
       " x @gheld y (assoc x 0 :changed)] [r @gheld y])",
       "[[3 3] [3 6] [:changed 6]]"},
      {"(let [r (loop [v [0 0] i 0] (if (< i 2) (let [w (assoc v 1 (+ i 5))] (recur (gon i w) (inc i))) v))"
       " x @gheld y (assoc x 0 :changed)] [r @gheld y])",
       "[[3 3] [3 6] [:changed 6]]"},
      // A permutation and its counts handed round, changed, packed into a vector taken apart.
      {"(defn grot [p] (assoc p 0 (nth p 1) 1 (nth p 0)))"
       " (defn gnext [p c r] (loop [p p c c r r] (let [p (grot p) c (assoc c r (- (nth c r) 1))]"
       " (if (or (> (nth c r) 0) (= r 0)) [p c r] (recur p (assoc c r 2) (- r 1))))))"
       " (loop [p [1 2] c [2 2] r 1 seen []] (if (< (count seen) 3) (let [[p2 c2 r2] (gnext p c r)]"
       " (recur p2 c2 r2 (conj seen [p c]))) [seen p c]))",
       "[[[[1 2] [2 2]] [[2 1] [2 1]] [[2 1] [1 2]]] [1 2] [0 2]]"},
      // The callee performs an effect between its changes: resumed, and aborted with the first
      // value still seen; an error answered by a handler's value.
      {"(def GG (effect (yield [x]))) (defn ggen [i v] (loop [w v j 0] (if (< j 2) (recur (assoc w j (GG/yield [i j])) (inc j)) w)))"
       " (let [v0 [0 0]] [(with-handler [GG] (loop [v v0 i 0] (if (< i 2) (recur (ggen i v) (inc i)) v)) :handle (yield [x k] (k x))) v0])",
       "[[[1 0] [1 1]] [0 0]]"},
      {"(let [v0 [0 0]] [(with-handler [GG] (loop [v v0 i 0] (if (< i 2) (recur (ggen i v) (inc i)) v))"
       " :handle (yield [x k] (if (= x [1 1]) :stopped (k x)))) v0])",
       "[:stopped [0 0]]"},
      {"(defn gfail [i v] (loop [w v j 0] (if (< j 1) (recur (assoc w 0 (if (= i 1) (/ 1 0) i)) (inc j)) w)))"
       " (let [v0 [5 5] a (atom nil)] [(with-handler [exn] (loop [v v0 i 0] (if (< i 3) (do (reset! a v) (recur (gfail i v) (inc i))) v))"
       " :handle (raise [e k] (k 9))) @a v0])",
       "[[2 5] [9 5] [5 5]]"},
      // A map and a set.
      {"(defn gm [k m] (assoc m k k)) (let [m0 {:a 1}] [(loop [m m0 i 0] (if (< i 3) (recur (gm i m) (inc i)) m)) m0])",
       "[{:a 1 0 0 1 1 2 2} {:a 1}]"},
      {"(defn gs [k s] (conj s k)) (loop [s #{} i 0 seen []] (if (< i 3) (let [t (gs i s)] (recur t (inc i) (conj seen s)))"
       " [s seen]))",
       "[#{0 1 2} [#{} #{0} #{0 1}]]"},
  });
}

// Which parameters after the first keep their arguments held alone, and which arguments after the
// first calls give up (bits of given_arg).
TEST_F(OwnedUpdates, ArgumentsGivenUpAndParametersThatKeepThem) {
  struct Want {
    const char* text;
    uint8_t given, later_held;
  };
  const Want cases[] = {
      // Updated as the function's value, by a let, by a loop; kept, or read after its update.
      {"(defn f [v w] (assoc w 0 (count v)))", 0, given_arg(1)},
      {"(defn f [v w u] (let [x (conj u 1)] [x (count w)]))", 0, given_arg(2)},
      {"(defn f [p c r] (loop [c c i r] (if (> i 0) (recur (assoc c i (nth p i)) (- i 1)) c)))", 0, given_arg(1)},
      {"(defn f [v w] (reset! a w) (assoc w 0 1))", 0, 0},
      {"(defn f [v w] (let [x (conj w 1)] [x w]))", 0, 0},
      {"(defn f [[v] w] (conj w v))", 0, 0},
      // An update's value given up by a loop, after a read that only reads, and as the last an
      // 8-bit C can name; not when passed twice, read after the call, or past the last. Parameters
      // only passed on give nothing up.
      {"(defn f [v] (loop [w (conj v 0) i 0] (if (< i 3) (recur (g i w) (inc i)) w)))", given_arg(1), 0},
      {"(defn f [v] (let [w (conj v 0)] (g (count w) w)))", given_arg(1), 0},
      {"(defn f [v] (let [w (conj v 0)] (g 1 2 3 4 5 6 7 8 w)))", given_arg(8), 0},
      {"(defn f [v] (let [w (conj v 0)] (g 0 w w)))", 0, 0},
      {"(defn f [v] (let [w (conj v 0) x (g 0 w)] [x w]))", 0, 0},
      {"(defn f [v] (let [w (conj v 0)] (g 1 2 3 4 5 6 7 8 9 w)))", 0, 0},
      {"(defn f [i j] (g 0 j i))", 0, 0},
  };
  for (const Want& c : cases) {
    const Prototype* f = define("(def a (atom nil)) (defn g [v & _] v) ", c.text);
    ASSERT_NE(f, nullptr) << c.text;
    uint8_t given = 0;
    for (const uint32_t w : f->code)
      if (word_opcode(w) == static_cast<uint8_t>(OpCode::Call)) given |= word_c(w);
    EXPECT_EQ(given, c.given) << c.text;
    EXPECT_EQ(f->later_held, c.later_held) << c.text;
  }
}

// A vector made of last reads and returned, taken apart at once by the caller's vector binding:
// its items stay held alone there. Every value anyone else could have seen stays as it was.
TEST_F(OwnedUpdates, VectorsTakenApartAtOnceKeepWhatOthersSaw) {
  expect_all({
      // The items grown further after the binding; the callee reading one of them after packing it.
      {"(defn pk [v] (let [w (conj v 1)] [w (count w)])) (let [v0 [0] [a n] (pk v0) b (conj a 2) c (conj b 3)] [v0 a b c n])",
       "[[0] [0 1] [0 1 2] [0 1 2 3] 2]"},
      {"(defn pk2 [v] (let [w (conj v 1)] [w w])) (let [[a b] (pk2 [0]) c (conj a 2)] [a b c])",
       "[[0 1] [0 1] [0 1 2]]"},
      // The vector itself kept: by a name, by :as, by a rest, read again, read at one index twice.
      {"(defn pk3 [v] (let [w (conj v 1)] [w 0])) (let [r (pk3 [0]) [a n] r c (conj a 2)] [r c])", "[[[0 1] 0] [0 1 2]]"},
      {"(let [[a n :as r] (pk3 [0]) c (conj a 2)] [r c])", "[[[0 1] 0] [0 1 2]]"},
      {"(defn pk3b [v] (let [w (conj v 1)] [0 w])) (let [[n & more] (pk3b [0]) c (conj (first more) 2)] [more c])",
       "[[[0 1]] [0 1 2]]"},
      {"(let [r (pk3 [0]) [a n] r [b m] r c (conj a 2)] [b c])", "[[0 1] [0 1 2]]"},
      {"(let [r (pk3 [0]) a (nth r 0) b (nth r 0) c (conj a 2)] [b c])", "[[0 1] [0 1 2]]"},
      {"(let [[[a] n] [(pk3 [0]) 1] c (conj a 2)] [a c])", "[[0 1] [0 1 2]]"},
      // Kept by the callee before it returns: in an atom, in a closure; a vector it keeps.
      {"(def pkept (atom nil)) (defn pk4 [v] (let [w (conj v 1)] (reset! pkept w) [w 0]))"
       " (let [[a n] (pk4 [0]) c (conj a 2)] [@pkept c])",
       "[[0 1] [0 1 2]]"},
      {"(defn pk5 [v] (let [w (conj v 1) g (fn [] w)] [w g])) (let [[a g] (pk5 [0]) c (conj a 2)] [(g) c])",
       "[[0 1] [0 1 2]]"},
      {"(defn pk6 [v] (let [w (conj v 1) r [w 0]] (reset! pkept r) r)) (let [[a n] (pk6 [0]) c (conj a 2)] [@pkept c])",
       "[[[0 1] 0] [0 1 2]]"},
      // Through a call whose value its caller returns, and into a loop that takes it apart each step
      // and keeps snapshots; the same call's value taken apart and kept.
      {"(defn pk7 [v i] (pk3 v)) (let [[a n] (pk7 [0] 1) c (conj a 2)] [a c])", "[[0 1] [0 1 2]]"},
      {"(defn pstep [v i] (let [w (assoc v i 1)] [w (inc i)]))"
       " (loop [v [0 0 0] i 0 snaps []] (if (< i 3) (let [[w j] (pstep v i)] (recur w j (conj snaps w))) [v snaps]))",
       "[[1 1 1] [[1 0 0] [1 1 0] [1 1 1]]]"},
      {"(if-let [[a n] (pk3 [0])] (let [c (conj a 2) d (conj c 3)] [a c d]) nil)", "[[0 1] [0 1 2] [0 1 2 3]]"},
      // Returned through a fold's function, and from under an effect: resumed, aborted, resumed
      // with a value kept elsewhere.
      {"(let [v0 [0]] [(reduce (fn [acc i] (let [[w n] (pk3 acc)] (conj w i))) v0 (range 2)) v0])", "[[0 1 0 1 1] [0]]"},
      {"(def PGen (effect (yield [x]))) (defn pk8 [v] (let [w (conj v 1)] [w (PGen/yield w)]))"
       " (def pseen (atom [])) [(with-handler [PGen] (let [[a x] (pk8 [0]) c (conj a 2)] [a x c])"
       " :handle (yield [x k] (swap! pseen conj x) (k x))) @pseen]",
       "[[[0 1] [0 1] [0 1 2]] [[0 1]]]"},
      {"[(with-handler [PGen] (let [[a x] (pk8 [0]) c (conj a 2)] [a c]) :handle (yield [x k] (reset! pkept x) :stopped)) @pkept]",
       "[:stopped [0 1]]"},
      // An error after the packed read, answered by a handler's resume; the items then grown.
      {"(defn pk10 [v] (let [w (conj v 1)] [w (nth [] 3)]))"
       " (let [v0 [0] r (with-handler [exn] (let [[a x] (pk10 v0) c (conj a 2)] [a x c]) :handle (raise [e k] (k 9)))] [v0 r])",
       "[[0] [[0 1] nil [0 1 2]]]"},
      {"(def pg [7]) (defn pk9 [v] (let [w (conj v 1)] [(PGen/yield w) 0]))"
       " [(with-handler [PGen] (let [[a n] (pk9 [0]) c (conj a 2)] c) :handle (yield [x k] (k pg))) pg]",
       "[[7 2] [7]]"},
  });
}

// A call whose value an update takes at once receives it held alone when the callee's frame, or the
// clause or body that answers a continuation's call, held it so: every value anyone else could have
// seen stays as it was.
TEST_F(OwnedUpdates, ValuesReceivedFromCallsKeepWhatOthersSaw) {
  expect_all({
      {"(def a (atom nil)) (def G (effect (y [v]))) (def H (effect (y [v]) (stop [])))"
       " (defn mk [] (loop [v [] i 0] (if (< i 3) (recur (conj v i) (inc i)) v)))"
       " (defn kept [] (loop [v [] i 0] (if (< i 2) (recur (conj v i) (inc i)) (do (reset! a v) v))))"
       " (defn same [v] v) nil",
       "nil"},
      // The callee's value: held alone by it, kept by it elsewhere, the caller's own argument.
      {"[(conj (mk) 9) (conj (mk) 9)]", "[[0 1 2 9] [0 1 2 9]]"},
      {"[(conj (kept) 9) @a]", "[[0 1 9] [0 1]]"},
      {"(let [x [1]] [(assoc (same x) 0 5) (conj (same x) 2) x])", "[[5] [1 2] [1]]"},
      // Stored into a slot held alone, then read into a vector and updated again.
      {"(let [w (conj (mk) 9) s [w]] [(conj w 10) s])", "[[0 1 2 9 10] [[0 1 2 9]]]"},
      {"(loop [v [] i 0] (if (< i 3) (recur (conj (same v) i) (inc i)) v))", "[0 1 2]"},
      // Continuations: the body's value kept outside; each clause's value kept by an atom.
      {"(let [b [0]] [(with-handler [G] (do (G/y 1) (G/y 2) b) :handle (y [v k] (conj (k nil) v))) b])",
       "[[0 2 1] [0]]"},
      {"(do (reset! a []) [(with-handler [G] (do (G/y 1) (G/y 2) (G/y 3) [])"
       " :handle (y [v k] (let [r (conj (k nil) v)] (swap! a conj r) r))) @a])",
       "[[3 2 1] [[3] [3 2] [3 2 1]]]"},
      // A clause that ends the form without resuming answers the waiting clauses with a value kept.
      {"(do (reset! a [7]) [(with-handler [H] (do (H/y 1) (H/y 2) (H/stop) [])"
       " :handle (y [v k] (conj (k nil) v)) (stop [k] @a)) @a])",
       "[[7 2 1] [7]]"},
      // k called from a function the clause calls; a handler inside the clause; nested handlers.
      {"(defn pass [k v] (conj (k nil) v))"
       " (with-handler [G] (do (G/y 1) (G/y 2) [0]) :handle (y [v k] (pass k (* 10 v))))",
       "[0 20 10]"},
      {"(with-handler [G] (do (G/y 1) (G/y 2) [0])"
       " :handle (y [v k] (with-handler [H] (conj (k nil) v) :handle (y [w k2] (k2 w)) (stop [k2] nil))))",
       "[0 2 1]"},
      {"(with-handler [G] (with-handler [H] (do (G/y 1) (H/y 2) (G/y 3) (H/y 4) [0])"
       " :handle (y [v k] (conj (k nil) (- v))) (stop [k] nil)) :handle (y [v k] (conj (k nil) v)))",
       "[0 -4 -2 3 1]"},
      // The continuation's value read again after the update.
      {"(with-handler [G] (do (G/y 1) (G/y 2) [0]) :handle (y [v k] (let [r (k nil)] [(conj r v) r])))",
       "[[[0 2] [0] 1] [[0 2] [0]]]"},
  });
}

// Which calls receive their value held alone.
TEST_F(OwnedUpdates, ReceivingCalls) {
  struct Want {
    const char* text;
    size_t receiving, updates;
  };
  const Want cases[] = {
      {"(defn f [k v] (conj (k nil) v))", 1, 1},
      {"(defn f [g] (let [r (assoc (g) 0 1)] (count r)))", 1, 1},
      {"(defn f [g] (let [a (conj (g 1) 2) b (assoc (g 2) 0 3)] [(count a) (count b)]))", 2, 2},
      // The call's value kept by a slot, read twice; the update's value goes to another call.
      {"(defn f [k v] (let [r (k nil)] (conj r v)))", 0, 0},
      {"(defn f [g] (conj (g) (g)))", 1, 1},
      {"(defn f [g] (count (conj (g) 1)))", 0, 0},
      {"(defn f [g] (g (conj (g) 1)))", 0, 0},
      {"(defn f [g] (conj (first (g)) 1))", 0, 0},
  };
  for (const Want& c : cases) {
    const Prototype* f = define("", c.text);
    ASSERT_NE(f, nullptr) << c.text;
    const size_t receiving = static_cast<size_t>(std::count_if(f->held_calls.begin(), f->held_calls.end(), [&](HeldCall c) {
      return word_opcode(f->code[c.at]) == static_cast<uint8_t>(OpCode::Call) && (c.kinds & HeldCall::kReceives) != 0;
    }));
    EXPECT_EQ(receiving, c.receiving) << c.text;
    EXPECT_EQ(count(*f, f->owned_words, OpCode::CallNative), c.updates) << c.text;
  }
}

// A vector, map or set literal of constants is one object every evaluation shares: each update that
// starts from it, however the value travels (a loop, a fold, a handing call, a vector taken apart,
// nested items), makes a new one, so the next evaluation sees the literal as written.
TEST_F(OwnedUpdates, ConstantLiteralsStayAsWritten) {
  expect_all({
      {"(defn cl1 [] (loop [v [1] i 0] (if (< i 2) (recur (conj v i) (inc i)) v))) [(cl1) (cl1)]",
       "[[1 0 1] [1 0 1]]"},
      {"(defn cl2 [] (reduce (fn [acc x] (conj acc x)) [:a] [1 2])) [(cl2) (cl2)]", "[[:a 1 2] [:a 1 2]]"},
      {"(defn cl3 [v n] (if (< n 2) (recur (conj v n) (inc n)) v)) (defn cl4 [] (cl3 [:z] 0)) [(cl4) (cl4)]",
       "[[:z 0 1] [:z 0 1]]"},
      {"(defn cl5 [] [[1] [2]])"
       " (defn cl6 [] (let [[a b] (cl5)] (loop [a a i 0] (if (< i 2) (recur (conj a i) (inc i)) [a b])))) [(cl6) (cl6)]",
       "[[[1 0 1] [2]] [[1 0 1] [2]]]"},
      {"(defn cl7 [] (loop [v [[0] [0]] i 0] (if (< i 2) (recur (assoc v i (conj (nth v i) i)) (inc i)) v))) [(cl7) (cl7)]",
       "[[[0 0] [0 1]] [[0 0] [0 1]]]"},
      {"(defn cl8 [] (loop [v [\"s\" 1.5 1/2 nil true] i 0] (if (< i 2) (recur (assoc v i i) (inc i)) v)))"
       " [(cl8) (cl8) (= [1 2] [1 2])]",
       "[[0 1 1/2 nil true] [0 1 1/2 nil true] true]"},
      {"(defn cl9 [] (loop [m {:a 1} s #{:x} i 0] (if (< i 2) (recur (assoc m i i) (conj s i) (inc i)) [m s])))"
       " [(cl9) (cl9) (cl9)]",
       "[[{:a 1 0 0 1 1} #{:x 0 1}] [{:a 1 0 0 1 1} #{:x 0 1}] [{:a 1 0 0 1 1} #{:x 0 1}]]"},
  });
}

// Which reads go into a returned vector that keeps them held alone for a caller taking it apart,
// and which calls take their value apart at once.
TEST_F(OwnedUpdates, PackedReadsAndCallsTakenApart) {
  struct Want {
    const char* text;
    size_t packed, apart;
  };
  const Want cases[] = {
      {"(defn f [v u] (let [w (conj v 1) x (conj u 2)] [w x 3]))", 2, 0},
      // Read twice, into a vector kept, into a nested vector: no packed read.
      {"(defn f [v] (let [w (conj v 1)] [w (count w)]))", 0, 0},
      {"(defn f [v] (let [w (conj v 1) r [w]] (reset! a r) r))", 0, 0},
      {"(defn f [v] (let [w (conj v 1)] [[w] 0]))", 0, 0},
      // Taken apart by a let, through if-let, and in a loop; not when the vector is kept or read
      // otherwise.
      {"(defn f [] (let [[x y] (g 1) z (conj x 2)] [z y]))", 2, 1},
      {"(defn f [] (if-let [[x y] (g 1)] x nil))", 0, 1},
      {"(defn f [] (loop [v [] i 0] (if (< i 3) (let [[w j] (g v i)] (recur (conj w j) j)) v)))", 0, 1},
      {"(defn f [] (let [[x y :as r] (g 1)] [x r]))", 0, 0},
      {"(defn f [] (let [[x & ys] (g 1)] [x ys]))", 0, 0},
      {"(defn f [] (let [r (g 1) [x y] r] (first r)))", 0, 0},
      {"(defn f [] (let [r (g 1) x (nth r 0) y (nth r 0)] [x y]))", 0, 0},
  };
  for (const Want& c : cases) {
    const Prototype* f = define("(def a (atom nil)) (defn g [v & _] [v 1]) ", c.text);
    ASSERT_NE(f, nullptr) << c.text;
    EXPECT_EQ(count(*f, f->packing_words, OpCode::GetLocal), c.packed) << c.text;
    EXPECT_EQ(count(*f, f->packing_words, OpCode::Call), c.apart) << c.text;
    EXPECT_EQ(held_calls(*f, HeldCall::kTakesApart), c.apart) << c.text;
  }
}

// A function whose first parameter is a vector of names takes it apart; the updates of its items
// into the vector it returns are marked, and only where nothing reads the item after them.
TEST_F(OwnedUpdates, FirstParametersTakenApart) {
  struct Want {
    const char* text;
    bool apart;
    size_t updates, packed;
  };
  const Want cases[] = {
      {"(defn f [[m s n] x] [(assoc m x n) (conj s x) (inc n)])", true, 2, 0},
      {"(defn f [[m s] x] (if (get m x) [m s] [(assoc m x 1) s]))", true, 1, 3},
      // Read again after the update, or the vector not the function's value: no update into it.
      {"(defn f [[m s] x] [(assoc m x 1) (count m)])", true, 0, 0},
      {"(defn f [[m s] x] (count [(assoc m x 1) s]))", true, 0, 0},
      // Not a vector of distinct names, a guard: nothing taken apart; a clause of several is not
      // handed a fold's accumulator.
      {"(defn f [[m & s] x] [(assoc m x 1) s])", false, 0, 0},
      {"(defn f [[m s :as all] x] [(assoc m x 1) s])", false, 0, 0},
      {"(defn f [[[m] s] x] [(assoc m x 1) s])", false, 0, 0},
      {"(defn f [[m s] x :when (some? x)] [(assoc m x 1) s])", false, 0, 0},
      {"(defn f ([[m s] x] [(assoc m x 1) s]) ([a b c] a))", false, 1, 1},
      // A plain first parameter updated into the vector the function returns.
      {"(defn f [m x] [(assoc m x 1) x])", false, 1, 0},
  };
  for (const Want& c : cases) {
    const Prototype* f = define("", c.text);
    ASSERT_NE(f, nullptr) << c.text;
    EXPECT_EQ(f->takes_first_apart, c.apart) << c.text;
    EXPECT_EQ(count(*f, f->packing_words, OpCode::CallNative), c.updates) << c.text;
    EXPECT_EQ(count(*f, f->packing_words, OpCode::GetLocal), c.packed) << c.text;
  }
}

// A fold whose function takes its accumulator apart changes the items the accumulator holds alone
// in place: every value anyone else could have seen stays as it was.
TEST_F(OwnedUpdates, FoldsTakingTheirAccumulatorApartKeepWhatOthersSaw) {
  expect_all({
      {"(defn tstep [[v n] x] [(conj v x) (inc n)]) (def TG (effect (peek [v]))) (def tkept (atom nil)) nil", "nil"},
      // Items that came from outside the fold, and a map grown at each step.
      {"(let [v0 [5] m0 {:a 1} r (reduce (fn [[m v n] x] [(assoc m x n) (conj v x) (inc n)]) [m0 v0 0] (range 3))]"
       " [(= r [{:a 1 0 0 1 1 2 2} [5 0 1 2] 3]) m0 v0])",
       "[true {:a 1} [5]]"},
      // The fold's value taken apart twice and grown, and handed to a second fold.
      {"(let [r (reduce tstep [[] 0] (range 3)) [a _] r [b _] r] [(conj a 9) (conj b 8) r])",
       "[[0 1 2 9] [0 1 2 8] [[0 1 2] 3]]"},
      {"(let [r (reduce tstep [[] 0] (range 2)) r2 (reduce tstep r (range 2))] [r r2])", "[[[0 1] 2] [[0 1 0 1] 4]]"},
      {"(let [r (reduce tstep [[] 0] (range 2)) [v n] r] (loop [v v i 0] (if (< i 2) (recur (conj v i) (inc i)) [v r])))",
       "[[0 1 0 1] [[0 1] 2]]"},
      // Kept by a closure, by an atom, by the next accumulator, at each step.
      {"(let [fs (atom []) r (reduce (fn [[v n] x] (swap! fs conj (fn [] v)) [(conj v x) (inc n)]) [[] 0] (range 3))]"
       " [r (mapv (fn [f] (f)) @fs)])",
       "[[[0 1 2] 3] [[] [0] [0 1]]]"},
      {"[(reduce (fn [[v n] x] (reset! tkept v) [(conj v x) n]) [[] 0] (range 3)) @tkept]", "[[[0 1 2] 0] [0 1]]"},
      {"(reduce (fn [[seen v] x] [(conj seen v) (conj v x)]) [[] []] (range 3))", "[[[] [0] [0 1]] [0 1 2]]"},
      // A vector's items set in line, kept first; set past its end, which fails as assoc's call does.
      {"[(reduce (fn [[v n] x] (reset! tkept v) [(assoc v 0 x) n]) [[9] 0] (range 3)) @tkept]", "[[[2] 0] [1]]"},
      {"(reduce (fn [[v n] x] [(assoc v (dec (count v)) x) (inc n)]) [[7] 0] (range 3))", "[[2] 3]"},
      {"(reduce (fn [[v n] x] [(assoc v (count v) x) (inc n)]) [[7] 0] (range 3))",
       "error: Value error: vector index out of bounds"},
      {"(reduce (fn [[v w] x] [(conj v x) v]) [[] []] (range 3))", "[[0 1 2] [0 1]]"},
      // Stopped by reduced, then grown; an inner fold of its own in each step.
      {"(let [r (reduce (fn [[v n] x] (if (= x 2) (Reduced [v n]) [(conj v x) (inc n)])) [[] 0] (range 5)) [v n] r]"
       " [(conj v 9) r])",
       "[[0 1 9] [[0 1] 2]]"},
      {"(reduce (fn [[v n] x] [(conj v (reduce tstep [[] 0] (range x))) (inc n)]) [[] 0] (range 3))",
       "[[[[] 0] [[0] 1] [[0 1] 2]] 3]"},
      // The step's value made by a function it calls; a step that is not a vector of names.
      {"(reduce (fn [[v n] x] (tstep [v n] x)) [[] 0] (range 3))", "[[0 1 2] 3]"},
      {"(let [v0 [7]] [(reduce (fn [[v & more] x] [(conj v x)]) [v0] (range 2)) v0])", "[[[7 0 1]] [7]]"},
      // An effect in the step: resumed with the item it saw, and aborting the fold.
      {"(let [seen (atom []) r (with-handler [TG] (reduce (fn [[v n] x] [(conj v (TG/peek v)) (inc n)]) [[] 0] (range 3))"
       " :handle (peek [v k] (swap! seen conj v) (k (count v))))] [r @seen])",
       "[[[0 1 2] 3] [[] [0] [0 1]]]"},
      {"(let [v0 [5] r (with-handler [TG] (reduce (fn [[v n] x] (let [y (TG/peek x)] [(conj v y) (inc n)])) [v0 0] (range 4))"
       " :handle (peek [x k] (if (= x 2) (do (reset! tkept x) :stopped) (k x))))] [r v0])",
       "[:stopped [5]]"},
      {"(let [r (with-handler [TG] (reduce (fn [[v n] x] (let [y (TG/peek v)] [(conj v x) (inc n)])) [[] 0] (range 3))"
       " :handle (peek [v k] (reset! tkept v) (k v)))] [r @tkept])",
       "[[[0 1 2] 3] [0 1]]"},
  });
}

// A read into a fold's start, its slot's only read there and its last, reads plainly; a fold whose
// value is taken apart at once is a call the machine asks about.
TEST_F(OwnedUpdates, FoldStartsAndFoldsTakenApart) {
  struct Want {
    const char* text;
    size_t shares, apart;
  };
  const Want cases[] = {
      {"(defn f [v] (let [w (conj v 1) [a b] (reduce g [w 0] (range 2))] (conj a 2)))", 0, 1},
      {"(defn f [v] (let [w (conj v 1) [a b] (reduce g [0 w] (range 2))] (conj a 2)))", 0, 1},
      // Read again after, twice in the start, into a start of more than eight, into a vector that
      // is not the start (each shares, and so does `a` returned).
      {"(defn f [v] (let [w (conj v 1) r (reduce g [w 0] (range 2))] [w r]))", 1, 0},
      {"(defn f [v] (let [w (conj v 1) [a b] (reduce g [w w] (range 2))] a))", 3, 1},
      {"(defn f [v] (let [w (conj v 1) [a b] (reduce g [w 1 2 3 4 5 6 7 8] (range 2))] a))", 2, 1},
      {"(defn f [v] (let [w (conj v 1) [a b] (reduce g [0] [w 0])] a))", 2, 1},
      {"(defn f [v] (let [w (conj v 1) [a b] (reduce g [0] (conj [w] 0))] a))", 2, 1},
      // The fold's value kept, or read otherwise than item by item.
      {"(defn f [v] (let [w (conj v 1) r (reduce g [w 0] (range 2)) [a b] r] [a r]))", 0, 0},
      {"(defn f [v] (let [w (conj v 1) r (reduce g [w 0] (range 2))] (first r)))", 0, 0},
  };
  for (const Want& c : cases) {
    const Prototype* f = define("(defn g [[a b] x] [a b]) ", c.text);
    ASSERT_NE(f, nullptr) << c.text;
    EXPECT_EQ(count(*f, f->owned_words, OpCode::GetLocal), c.shares) << c.text;
    EXPECT_EQ(held_calls(*f, HeldCall::kTakesApart), c.apart) << c.text;
  }
}

// A fold started from a vector of last reads holds those items alone in its first step, and a
// fold whose value is taken apart at once leaves the items it held alone to the slots they go to:
// every value anyone else could have seen stays as it was.
TEST_F(OwnedUpdates, FoldsStartedAndTakenApartKeepWhatOthersSaw) {
  expect_all({
      {"(defn tstep [[v n] x] [(conj v x) (inc n)]) (def TG (effect (peek [v]))) (def tkept (atom nil)) (def v0 [5]) nil",
       "nil"},
      // Started from loop variables, taken apart and recurred, kept by closures and by an atom each round.
      {"(loop [v [] n 0 r 0 fs []] (if (< r 3) (let [[v n] (reduce tstep [v n] (range 2))] (recur v n (inc r) (conj fs (fn [] v)))) [v n (mapv (fn [f] (f)) fs)]))",
       "[[0 1 0 1 0 1] 6 [[0 1] [0 1 0 1] [0 1 0 1 0 1]]]"},
      {"(do (reset! tkept []) (let [r (loop [v [] n 0 r 0] (if (< r 3) (let [[v n] (reduce tstep [v n] (range 2))] (swap! tkept conj v) (recur v n (inc r))) [v n]))] [r @tkept]))",
       "[[[0 1 0 1 0 1] 6] [[0 1] [0 1 0 1] [0 1 0 1 0 1]]]"},
      // An item read again after the fold, read twice into the start, from a global.
      {"(let [e [1] v (conj e 2) r (reduce tstep [v 0] (range 2))] [v r])",
       "[[1 2] [[1 2 0 1] 2]]"},
      {"(let [e [] v (conj e 1) [a b] (reduce (fn [[a b] x] [(conj a x) b]) [v v] (range 2))] [a b])",
       "[[1 0 1] [1]]"},
      {"(let [[v n] (reduce tstep [v0 0] (range 2))] [(conj v 9) v0])",
       "[[5 0 1 9] [5]]"},
      // A function that does not take its first argument apart keeps an item of the start, or the start.
      {"(let [e [] v (conj e 1) [w n] (reduce (fn [acc x] (reset! tkept (first acc)) acc) [v 0] (range 1)) u (conj w 2)] [u @tkept])",
       "[[1 2] [1]]"},
      {"(let [e [] v (conj e 1) [w n] (reduce (fn [acc x] (reset! tkept acc) acc) [v 0] (range 1)) u (conj w 2)] [u @tkept])",
       "[[1 2] [[1] 0]]"},
      {"(let [m (assoc {} :a 1) [w n] (reduce (fn ([[w n] x] [(assoc w x n) n]) ([a b c] a)) [m 0] (range 2))] [(assoc w :b 2) m])",
       "[{:a 1 :b 2 0 0 1 0} {:a 1}]"},
      // No step; stopped by reduced; taken apart twice; handed to a second fold.
      {"(let [e [] v (conj e 1) [w n] (reduce tstep [v 0] [])] [(conj w 2) n])",
       "[[1 2] 0]"},
      {"(loop [v [] i 0] (if (< i 2) (let [[w n] (reduce (fn [[w n] x] (if (= x 1) (Reduced [w n]) [(conj w x) (inc n)])) [v i] (range 3))] (recur (conj w 9) (inc i))) v))",
       "[0 9 0 9]"},
      {"(let [e [] v (conj e 1) r (reduce (fn [[w n] x] (if (= x 1) (Reduced [w n]) [(conj w x) (inc n)])) [v 0] (range 3)) [a _] r [b _] r] [(conj a 7) (conj b 8) r])",
       "[[1 0 7] [1 0 8] [[1 0] 1]]"},
      {"(loop [v [] i 0 out []] (if (< i 2) (let [r (reduce tstep [v i] (range 2)) [a _] r [b _] r] (recur (conj a 9) (inc i) (conj out b))) [v out]))",
       "[[0 1 9 0 1 9] [[0 1] [0 1 9 0 1]]]"},
      {"(let [e [] v (conj e 1) [w n] (reduce tstep [v 0] (range 2)) r2 (reduce tstep [w n] (range 2))] [r2 (conj w 5)])",
       "[[[1 0 1 0 1] 4] [1 0 1 5]]"},
      {"(let [e [] v (conj e 1) [w n] (reduce tstep [v 0] (range 2)) r2 (reduce tstep [w n] (range 2))] r2)",
       "[[1 0 1 0 1] 4]"},
      // A nested fold started from the step's own items.
      {"(reduce (fn [[v n] x] (let [[w k] (reduce tstep [v n] (range x))] [(conj w x) k])) [[] 0] (range 3))",
       "[[0 0 1 0 1 2] 3]"},
      {"(let [seen (atom [])] [(reduce (fn [[v n] x] (let [[w k] (reduce tstep [v n] (range x))] (swap! seen conj w) [(conj w x) k])) [[] 0] (range 3)) @seen])",
       "[[[0 0 1 0 1 2] 3] [[] [0 0] [0 0 1 0 1]]]"},
      // An effect resumed with the item it saw; aborting the fold in a later round, or at its second step.
      {"(let [seen (atom []) r (with-handler [TG] (loop [w [] n 0 r 0] (if (< r 2) (let [[w n] (reduce (fn [[w n] x] [(conj w (TG/peek w)) (inc n)]) [w n] (range 2))] (recur w n (inc r))) [w n])) :handle (peek [v k] (swap! seen conj v) (k (count v))))] [r @seen])",
       "[[[0 1 2 3] 4] [[] [0] [0 1] [0 1 2]]]"},
      {"(let [seen (atom []) r (with-handler [TG] (loop [w [] n 0 r 0] (if (< r 3) (let [[w n] (reduce (fn [[w n] x] (let [y (TG/peek x)] [(conj w y) (inc n)])) [w n] (range 2))] (swap! seen conj w) (recur w n (inc r))) [w n])) :handle (peek [x k] (if (= (count @seen) 1) (do (reset! tkept x) :stopped) (k x))))] [r @seen])",
       "[:stopped [[0 1]]]"},
      {"(let [e [] v (conj e 1) r (with-handler [TG] (let [[w n] (reduce (fn [[w n] x] (TG/peek w) [(conj w x) (inc n)]) [v 0] (range 3))] (conj w 9)) :handle (peek [w k] (reset! tkept w) (if (= (count w) 2) :stopped (k nil))))] [r @tkept])",
       "[:stopped [1 0]]"},
  });
}

// Updates whose values meet from the ways of an if, and calls whose values go into the vector a
// function returns: the updates, handing calls and packed reads marked, and where they are not.
TEST_F(OwnedUpdates, UpdatesOfIfWaysAndCallsIntoReturnedVectors) {
  struct Want {
    const char* text;
    size_t updates, handing, packed_hands;
    bool holds_first;
  };
  const Want cases[] = {
      // An update on each way handed on to a call whose value is the function's; directly; nested.
      {"(defn f [h x] (g (if (even? x) (conj h x) (assoc h 0 x)) 1))", 2, 1, 0, true},
      {"(defn f [h x] (g (conj h x) 1))", 1, 1, 0, true},
      {"(defn f [h x] (g (if (even? x) (conj h x) (if (= x 3) (dissoc h 0) (assoc h 0 x))) 1))", 3, 1, 0, true},
      // One way gives the value as it came, the value read after, a call that is not the last.
      {"(defn f [h x] (g (if (even? x) (conj h x) h) 1))", 0, 0, 0, false},
      {"(defn f [h x] (g (if (even? x) (conj h x) (assoc h 0 x)) (count h)))", 0, 0, 0, false},
      {"(defn f [h x] (g 1 (if (even? x) (conj h x) (assoc h 0 x))))", 0, 0, 0, false},
      {"(defn f [h x] (count (g (if (even? x) (conj h x) (assoc h 0 x)) 1)))", 0, 0, 0, false},
      // The ways' updates into a slot, as the function's value.
      {"(defn f [h x] (let [w (if (even? x) (conj h x) (assoc h 0 x))] (conj w 1)))", 3, 0, 0, true},
      {"(defn f [h x] (if (even? x) (conj h x) (assoc h 0 x)))", 2, 0, 0, true},
      // An item handed to a call whose value goes into the vector the function returns; not when
      // read again, nor when that vector is not the function's value.
      {"(defn f [[h n] x] [(g h x) (inc n)])", 0, 1, 1, false},
      {"(defn f [[h n] x] (if (< n 3) [(g h x) (inc n)] [h n]))", 0, 1, 1, false},
      {"(defn f [[h n] x] [(g h x) (count h)])", 0, 0, 0, false},
      {"(defn f [[h n] x] (count [(g h x) n]))", 0, 0, 0, false},
  };
  for (const Want& c : cases) {
    const Prototype* f = define("(defn g [v & _] v) ", c.text);
    ASSERT_NE(f, nullptr) << c.text;
    EXPECT_EQ(count(*f, f->owned_words, OpCode::CallNative) + count(*f, f->packing_words, OpCode::CallNative),
              c.updates)
        << c.text;
    EXPECT_EQ(count(*f, f->owned_words, OpCode::Call), c.handing) << c.text;
    EXPECT_EQ(held_calls(*f, HeldCall::kHandsPacked), c.packed_hands) << c.text;
    EXPECT_EQ(count(*f, f->packing_words, OpCode::GetLocal) >= c.packed_hands, true) << c.text;
    EXPECT_EQ(f->holds_first_alone, c.holds_first) << c.text;
  }
}

// A heap in a vector, an item of a fold's accumulator, handed to a function that updates it on
// either way of an if and hands it on to one that sifts it: every value anyone else could have seen
// stays as it was.
TEST_F(OwnedUpdates, HeapsHandedOnThroughFoldsKeepWhatOthersSaw) {
  expect_all({
      {"(defn hsift [h i] (if (= i 0) h (let [p (quot (- i 1) 2) x (nth h i) y (nth h p)]"
       " (if (< x y) (recur (assoc (assoc h i y) p x) p) h))))"
       " (defn hpush [h n x] (hsift (if (< n (count h)) (assoc h n x) (conj h x)) n))"
       " (defn hstep [[h n] x] [(hpush h n x) (inc n)])"
       " (def HE (effect (peek [h]))) (def hkept (atom nil)) (def H0 [1 5]) nil",
       "nil"},
      // Started from a global, the fold's value taken apart and grown, kept, folded again.
      {"(let [[h n] (reduce hstep [H0 2] [4 0 3])] [h n H0])", "[[0 1 4 5 3] 5 [1 5]]"},
      {"(let [r (reduce hstep [[] 0] [3 1 2]) r2 (reduce hstep r [0]) [h n] r] [(conj h 9) r r2])",
       "[[1 3 2 9] [[1 3 2] 3] [[0 1 2 3] 4]]"},
      // The step called directly; its value kept, then a fold started from it.
      {"(let [r (hstep [[2 3] 2] 1) r2 (reduce hstep r [0])] [r r2])", "[[[1 3 2] 3] [[0 1 2 3] 4]]"},
      // Kept by a closure and by an atom in the step, in hpush's caller's vector; read again after.
      {"(let [fs (atom []) r (reduce (fn [[h n] x] (swap! fs conj (fn [] h)) [(hpush h n x) (inc n)]) [[] 0] [3 1 2])]"
       " [r (mapv (fn [f] (f)) @fs)])",
       "[[[1 3 2] 3] [[] [3] [1 3]]]"},
      {"[(reduce (fn [[h n] x] (reset! hkept h) [(hpush h n x) (inc n)]) [[] 0] [3 1 2]) @hkept]",
       "[[[1 3 2] 3] [1 3]]"},
      {"(reduce (fn [[h n old] x] [(hpush h n x) (inc n) h]) [[] 0 nil] [3 1 2])", "[[1 3 2] 3 [1 3]]"},
      // A push function that keeps what it is given, or sifts a value held elsewhere.
      {"(defn hpush2 [h n x] (reset! hkept h) (hsift (conj h x) n))"
       " [(reduce (fn [[h n] x] [(hpush2 h n x) (inc n)]) [[] 0] [3 1 2]) @hkept]",
       "[[[1 3 2] 3] [1 3]]"},
      {"(defn hpush3 [h n x] (hsift (if (= x 1) H0 (conj h x)) n))"
       " [(reduce (fn [[h n] x] [(hpush3 h n x) (inc n)]) [[] 0] [3 1 2]) H0]",
       "[[[1 5 2] 3] [1 5]]"},
      // A sift that reads past the heap's end fails; stopped by reduced and grown after.
      {"(reduce (fn [[h n] x] [(hpush h (+ n 1) x) (inc n)]) [[] 0] [3 1])", "error: Type error: expected numbers"},
      {"(let [[h n] (reduce (fn [[h n] x] (if (= x 2) (Reduced [h n]) [(hpush h n x) (inc n)])) [[] 0] [3 1 2 0])]"
       " [(conj h 7) n])",
       "[[1 3 7] 2]"},
      // An effect while sifting: resumed with the heap it saw, and aborting the fold.
      {"(defn hsift2 [h i] (HE/peek h) (hsift h i)) (defn hpush4 [h n x] (hsift2 (conj h x) n))"
       " (let [seen (atom []) r (with-handler [HE] (reduce (fn [[h n] x] [(hpush4 h n x) (inc n)]) [[] 0] [3 1 2])"
       " :handle (peek [h k] (swap! seen conj h) (k nil)))] [r @seen])",
       "[[[1 3 2] 3] [[3] [3 1] [1 3 2]]]"},
      {"(let [r (with-handler [HE] (reduce (fn [[h n] x] [(hpush4 h n x) (inc n)]) [[] 0] [3 1 2])"
       " :handle (peek [h k] (if (= (count h) 2) (do (reset! hkept h) :stopped) (k nil))))] [r @hkept])",
       "[:stopped [3 1]]"},
  });
}

// An atom holds its value alone from a swap! whose value goes nowhere on: each later swap! with
// assoc, conj or dissoc changes it in place. Every value read out of the atom, handed to a
// function or given back by a swap! stays as it was.
TEST_F(OwnedUpdates, AtomsKeepWhatOthersSaw) {
  expect_all({
      // A deref kept, before and between the updates; a swap!'s value kept.
      {"(let [a (atom {}) s @a] (swap! a assoc 1 1) (swap! a assoc 2 2) [s @a])", "[{} {1 1 2 2}]"},
      {"(let [a (atom {})] (swap! a assoc 1 1) (let [s @a] (swap! a assoc 2 2) (swap! a dissoc 1) [s @a]))",
       "[{1 1} {2 2}]"},
      {"(let [a (atom [])] (swap! a conj 1) (let [r (swap! a conj 2)] (swap! a conj 3) [r @a]))", "[[1 2] [1 2 3]]"},
      // The value given to the update itself, to another atom, into a set, a closure, a string.
      {"(let [a (atom [])] (swap! a conj 1) (swap! a conj @a) (swap! a conj 2) @a)", "[1 [1] 2]"},
      {"(let [a (atom {})] (swap! a assoc 1 1) (let [b (atom @a)] (swap! a assoc 2 2) (swap! b assoc 3 3) [@a @b]))",
       "[{1 1 2 2} {1 1 3 3}]"},
      {"(let [a (atom {})] (swap! a assoc 1 1) (let [s #{@a}] (swap! a assoc 2 2) [(contains? s {1 1}) (count @a)]))",
       "[true 2]"},
      {"(let [a (atom [])] (swap! a conj 1) (let [f (let [v @a] (fn [] v))] (swap! a conj 2) [(f) @a]))",
       "[[1] [1 2]]"},
      {"(let [a (atom [])] (swap! a conj 1) (let [t (pr-str @a)] (swap! a conj 2) [t @a]))", "[\"[1]\" [1 2]]"},
      // A read whose other argument changes the atom first sees the value as it was then.
      {"(let [a (atom {:n 0})] (swap! a assoc :n 1) (get @a (do (swap! a assoc :n 2) :n)))", "1"},
      {"(let [a (atom [0]) f (fn [] (swap! a assoc 0 5) 0)] (swap! a conj 1) [(nth @a (f)) @a])", "[0 [5 1]]"},
      // A function of the program's own keeps the value; the next update copies it.
      {"(let [a (atom {}) kept (atom nil)] (swap! a assoc 1 1) (swap! a (fn [m] (reset! kept m) m))"
       " (swap! a assoc 2 2) [@kept @a])",
       "[{1 1} {1 1 2 2}]"},
      {"(let [a (atom #{}) kept (atom nil)] (swap! a conj 1) (swap! a (fn [s x] (reset! kept s) (conj s x)) 2)"
       " (swap! a conj 3) [@kept @a])",
       "[#{1} #{1 2 3}]"},
      // Counts by bucket read back by nth, a set grown and read, updates that do not apply.
      {"(let [c (atom (vec (repeat 4 0)))] (dotimes [i 10] (swap! c assoc (rem i 4) (+ (nth @c (rem i 4)) i))) @c)",
       "[12 15 8 10]"},
      {"(let [a (atom #{})] (dotimes [i 3] (swap! a conj i)) (let [s @a] (swap! a conj 9) [(count s) (count @a) (contains? s 9)]))",
       "[3 4 false]"},
      {"(let [a (atom [1])] (swap! a conj 2) [(with-handler [exn] (swap! a assoc 5 0) :handle (raise [e k] :failed)) @a])", "[:failed [1 2]]"},
      // A native that keeps the value it is given (in a vector, a list, a map): the value it kept
      // is seen elsewhere, so the next update by another atom, or by the first, copies it.
      {"(let [a (atom {})] (swap! a assoc 1 1) (swap! a vector) (let [b (atom (first @a))] (swap! b assoc 2 2)"
       " (swap! b assoc 3 3) [@a @b]))",
       "[[{1 1}] {1 1 2 2 3 3}]"},
      {"(let [a (atom [])] (swap! a conj 1) (swap! a list 0) (let [b (atom (first @a))] (swap! b conj 2) [@a @b]))",
       "[([1] 0) [1 2]]"},
      // Updates that fail keep the value: odd pairs, an index past the end, a wrong kind of value.
      {"(let [a (atom {})] (swap! a assoc 1 1) [(with-handler [exn] (swap! a assoc 2) :handle (raise [e k] :failed))"
       " (with-handler [exn] (swap! a + 1) :handle (raise [e k] :failed)) @a])",
       "[:failed :failed {1 1}]"},
      {"(let [a (atom [0 0])] (swap! a conj 1) [(with-handler [exn] (swap! a assoc 0 7 9 1) :handle (raise [e k] :failed)) @a])",
       "[:failed [0 0 1]]"},
      {"(let [a (atom 1)] (swap! a + 2) [(with-handler [exn] (swap! a + \"x\") :handle (raise [e k] :failed)) (swap! a inc) @a])",
       "[:failed 4 4]"},
      // A clause that updates the atom and resumes: the value the body read before stays.
      {"(def AS (effect (all []) (put [j v]))) (let [r (atom [0 0])] (swap! r assoc 0 1)"
       " (with-handler [AS] (let [before (AS/all)] (AS/put 1 5) (AS/put 0 6) [before (AS/all) @r])"
       " :handle (all [k] (k @r)) (put [j v k] (swap! r assoc j v) (k nil))))",
       "[[1 0] [6 5] [6 5]]"},
      // A native's callback that changes the atom (its change is overwritten) and grows the stack.
      {"(defn deep [n] (if (= n 0) 0 (+ 1 (deep (- n 1))))) (let [a (atom [7]) g (atom nil)]"
       " (swap! a conj 8) (reset! g (fn [x] (swap! a conj (deep 3000)) (+ x 1))) (swap! g map @a)"
       " (swap! a conj 9) [@g @a])",
       "[[8 9] [7 8 3000 3000 9]]"},
  });
}

// The derefs and swap!s whose values go nowhere else: the first argument of a native that reads it
// at once with only reads of locals and constants before it, or dropped at once.
TEST_F(OwnedUpdates, AtomWordsWhoseValuesGoNowhereElse) {
  const std::pair<const char*, size_t> cases[] = {
      {"(defn f [a k] (get @a k))", 1},
      {"(defn f [a k] (+ (count @a) (nth @a k) (count (swap! a conj k))))", 3},
      {"(defn f [a k v] (swap! a assoc k v) (swap! a dissoc 0) nil)", 2},
      {"(defn f [a k] (loop [i 0] (when (< i k) (if (odd? i) (swap! a conj i) (swap! a dissoc i))"
       " (when (> i 2) (swap! a conj 0)) (recur (inc i)))))",
       3},
      // Kept, returned, or read after a call that may change the atom.
      {"(defn f [a k] (let [m @a] (get m k)))", 0},
      {"(defn f [a k v] (swap! a assoc k v))", 0},
      {"(defn f [a g] (nth @a (g)))", 0},
      {"(defn f [a] (pr-str @a))", 0},
      {"(defn f [a] [@a (deref a)])", 0},
  };
  for (const auto& [text, unseen] : cases) {
    const Prototype* f = define("", text);
    ASSERT_NE(f, nullptr) << text;
    EXPECT_EQ(count(*f, f->owned_words, OpCode::CallNative), unseen) << text;
  }
}

}  // namespace
}  // namespace varneth::vm
