"""Values a program still holds survive the collector, checked on random programs.

Each program builds values into holders an ordinary program keeps (a global atom set or swapped,
a map or set grown by a loop, a vector or set grown by a fold, nested collections, sets of atoms,
the continuations of a generator's handler clauses waiting for the rest of the run, a vector whose
items a loop replaces, a vector a loop hands to a function that grows it or whose own loop replaces
its items, a let that takes each step's new vector, a loop taking apart the [vector index] each
step returns, a fold handing its map to a function that updates it, the results and sort keys natives build while
they call back), allocates in between so
that young collections come while the holders are at every age, and compares each holder at the end
with the same content built afresh. Run this file as a script for a longer search:
`python tests/test_held_values.py 5000 [seed]`.
"""
import random
import sys

import varneth

VALUES = [
    "[{i}]", "[[{i}]]", "(str \"s\" {i})", "{{:k [{i}]}}", "#{{[{i}]}}", "(list {i} (str {i}))",
    "[{i} (str {i})]", "{i}", "(* 1.5 {i})", "(keyword (str \"k\" {i}))",
]
CHURN = [
    "(dotimes [j {n}] (set (range 50)))",
    "(dotimes [j {n}] (str \"x\" j))",
    "(dotimes [j {n}] (count (map inc (range 30))))",
    "(dotimes [j {n}] {{:a [j]}})",
]


def churn(rng):
    return rng.choice(CHURN).format(n=rng.choice([1, 5, 20, 60, 200]))


def value(rng):
    return rng.choice(VALUES)


def holder(rng, name):
    """Text that defines `name` and its check against a fresh copy."""
    n = rng.choice([3, 20, 100, 300])
    v = value(rng)
    f = f"(fn [i] {v.format(i='i')})"
    kind = rng.randrange(19)
    if kind == 0:  # a global atom, set after some churn
        return (f"(def {name} (atom nil)) {churn(rng)} (reset! {name} (mapv {f} (range {n})))",
                f"(= @{name} (mapv {f} (range {n})))")
    if kind == 1:  # an atom swapped step by step
        return (f"(def {name} (atom [])) (dotimes [i {n}] (swap! {name} conj ({f} i)) "
                f"{churn(rng) if rng.random() < 0.3 else ''})",
                f"(= @{name} (mapv {f} (range {n})))")
    if kind == 2:  # a map grown by a loop
        return (f"(def {name} (loop [m {{}} i 0] (if (< i {n}) (recur (assoc m i ({f} i)) (inc i)) m)))",
                f"(= {name} (zipmap (range {n}) (map {f} (range {n}))))")
    if kind == 3:  # a vector grown by a fold
        return (f"(def {name} (reduce (fn [v i] (conj v ({f} i))) [] (range {n})))",
                f"(= {name} (mapv {f} (range {n})))")
    if kind == 4:  # a set grown by a fold
        return (f"(def {name} (reduce (fn [s i] (conj s [i ({f} i)])) #{{}} (range {n})))",
                f"(= {name} (set (map (fn [i] [i ({f} i)]) (range {n}))))")
    if kind == 5:  # nested vectors grown by nested loops
        return (f"(def {name} (loop [v [] i 0] (if (< i {min(n, 40)}) (recur (conj v (loop [w [] j 0] "
                f"(if (< j 4) (recur (conj w ({f} (+ i j))) (inc j)) w))) (inc i)) v)))",
                f"(= {name} (mapv (fn [i] (mapv (fn [j] ({f} (+ i j))) (range 4))) (range {min(n, 40)})))")
    if kind == 6:  # a set of atoms
        return (f"(def {name} (loop [s #{{}} i 0] (if (< i {n}) (recur (conj s (atom ({f} i))) (inc i)) s)))",
                f"(= (set (map deref (into [] {name}))) (set (map {f} (range {n}))))")
    if kind == 7:  # a generator by effects: each clause makes its value, then waits in its continuation
        return (f"(def {name}E (effect (y [i]))) (def {name} (with-handler [{name}E] (do (loop [i 0] (when (< i {n}) "
                f"({name}E/y i) {churn(rng) if rng.random() < 0.3 else ''} (recur (inc i)))) []) "
                f":handle (y [i k] {churn(rng) if rng.random() < 0.3 else ''} (let [x ({f} i)] (conj (k nil) x)))))",
                f"(= {name} (mapv {f} (reverse (range {n}))))")
    if kind == 8:  # a vector of numbers whose items a loop replaces one by one, reading each by nth
        return (f"(def {name} (loop [v (vec (range {n})) i 0] (if (< i {n}) (recur (assoc v i ({f} (nth v i))) (inc i)) v)))",
                f"(= {name} (mapv {f} (range {n})))")
    if kind == 10:  # a vector a loop hands to a function that grows it, snapshots kept now and then
        every = rng.choice([1, 7, 1000])
        return (f"(defn {name}F [v i] (conj v ({f} i))) "
                f"(def {name} (loop [v [] i 0 snaps []] (if (< i {n}) (let [s (if (= 0 (rem i {every})) (conj snaps v) snaps)] "
                f"{churn(rng) if rng.random() < 0.3 else ''} (recur ({name}F v i) (inc i) s)) [v snaps])))",
                f"(= {name} [(mapv {f} (range {n})) (mapv (fn [i] (mapv {f} (range i))) "
                f"(filter (fn [i] (= 0 (rem i {every}))) (range {n})))])")
    if kind == 11:  # a vector handed to a function whose own loop starts from it and replaces items
        return (f"(defn {name}F [v i] (loop [w v j 0] (if (< j 2) (recur (assoc w (rem (+ i j) {n}) ({f} (+ i j))) (inc j)) w))) "
                f"(def {name} (loop [v (vec (range {n})) i 0] (if (< i {n}) (recur ({name}F v i) (inc i)) v)))",
                f"(= {name} (mapv (fn [k] ({f} (if (= k 0) {n} k))) (range {n})))")
    if kind in (14, 15, 16):  # a let takes each step's update, by assoc, by a call, or by a call that calls on; snapshots kept
        every = rng.choice([1, 7, 1000])
        step = {14: f"(assoc v i ({f} i))", 15: f"({name}F v i)", 16: f"({name}G v i)"}[kind]
        snapped = f"(fn [i] (mapv (fn [k] (if (<= k i) ({f} k) k)) (range {n})))"
        return (f"(defn {name}F [v i] (assoc v i ({f} i))) (defn {name}G [v i] ({name}F v i)) "
                f"(def {name} (loop [v (vec (range {n})) i 0 snaps []] (if (< i {n}) (let [w {step} "
                f"s (if (= 0 (rem i {every})) (conj snaps w) snaps)] {churn(rng) if rng.random() < 0.3 else ''} "
                f"(recur w (inc i) s)) [v snaps])))",
                f"(= {name} [(mapv {f} (range {n})) (mapv {snapped} (filter (fn [i] (= 0 (rem i {every}))) (range {n})))])")
    if kind == 17:  # a step returns [vector index], taken apart at once by the loop; snapshots kept
        every = rng.choice([1, 7, 1000])
        return (f"(defn {name}F [v i] (let [w (assoc v i ({f} i))] [w (inc i)])) "
                f"(def {name} (loop [v (vec (range {n})) i 0 snaps []] (if (< i {n}) (let [[w j] ({name}F v i) "
                f"s (if (= 0 (rem i {every})) (conj snaps w) snaps)] {churn(rng) if rng.random() < 0.3 else ''} "
                f"(recur w j s)) [v snaps])))",
                f"(= {name} [(mapv {f} (range {n})) (mapv (fn [i] (mapv (fn [k] (if (<= k i) ({f} k) k)) (range {n}))) "
                f"(filter (fn [i] (= 0 (rem i {every}))) (range {n})))])")
    if kind == 18:  # a fold whose function hands its map to a function that updates it, keeping snapshots or not
        keep = rng.random() < 0.5
        return (f"(def {name}S (atom [])) (defn {name}F [m i] {f'(swap! {name}S conj m)' if keep else ''} "
                f"(update m (rem i 7) (fn [c] (conj (or c []) ({f} i))))) "
                f"(def {name} [(reduce (fn [m i] {churn(rng) if rng.random() < 0.3 else ''} ({name}F m i)) {{}} (range {n})) @{name}S])",
                f"(let [g (fn [j] (into {{}} (map (fn [k] [k (mapv {f} (filter (fn [i] (= (rem i 7) k)) (range j)))]) "
                f"(distinct (map (fn [i] (rem i 7)) (range j))))))] "
                f"(= {name} [(g {n}) {f'(mapv g (range {n}))' if keep else '[]'}]))")
    if kind == 12:  # a result map builds while its function makes garbage
        return (f"(def {name} (map (fn [i] {churn(rng)} ({f} i)) (range {n})))",
                f"(= {name} (mapv {f} (range {n})))")
    if kind == 13:  # keys sort-by computes while its key function makes garbage
        return (f"(def {name} (sort-by (fn [p] {churn(rng)} (first p)) "
                f"(map (fn [i] [(str \"k\" (- 99999 i)) ({f} i)]) (range {n}))))",
                f"(= (mapv second {name}) (mapv {f} (reverse (range {n}))))")
    # a map of numbers that a second loop fills with other values
    return (f"(def {name} (loop [m (loop [m {{}} i 0] (if (< i {n}) (recur (assoc m i i) (inc i)) m)) i 0] "
            f"(if (< i {n}) (recur (assoc m i ({f} i)) (inc i)) m)))",
            f"(= {name} (zipmap (range {n}) (map {f} (range {n}))))")


def program(rng):
    parts, checks = [], []
    for h in range(rng.randint(1, 3)):
        make, check = holder(rng, f"h{h}")
        parts += [churn(rng), make, churn(rng)]
        checks.append(check)
    parts.append(churn(rng))
    return " ".join(parts) + f" [{' '.join(checks)}]"


def run(count, seed):
    rng = random.Random(seed)
    for _ in range(count):
        src = program(rng)
        got = varneth.Engine().eval(src)
        assert all(got), f"{got}: {src}"


def test_random_programs_keep_what_they_hold():
    run(150, 1)


if __name__ == "__main__":
    run(int(sys.argv[1]) if len(sys.argv) > 1 else 1000, int(sys.argv[2]) if len(sys.argv) > 2 else 7)
    print("ok")
