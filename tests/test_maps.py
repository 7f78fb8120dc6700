"""Maps and sets of every size up to a few dozen entries, keys of every kind: a small map is one flat
node and grows into a trie, so every operation is checked on both sides of that size and across it."""
from varneth import Engine

PROGRAM = """
(def ks [:k0 'sym "str" 7 -3 1.5 -0.0 1/3 [1 2] {:a 1} #{2} :k1 :k2 :k3 'b 100000000000 2.25 2/7
         "other" nil true false (list 3) :k4 :k5 :k6 :k7 :k8 :k9 'c 11 12])
(def nan (/ 0.0 0.0))
(defn entries [n] (map (fn [i] [(nth ks i) i]) (range n)))
(defn grow [n] (reduce (fn [m i] (assoc m (nth ks i) i)) {} (range n)))
(defn shrink [n] (reduce (fn [m i] (dissoc m (nth ks i))) (grow (count ks)) (range (- (count ks) 1) (- n 1) -1)))
(defn same-keys [n] (reduce (fn [s i] (conj s (nth ks i))) #{} (range n)))
(defn check [n]
  (let [g (grow n) s (shrink n) b (into {} (entries n)) h (apply hash-map (apply concat (entries n)))
        more (assoc g (nth ks 0) :first (nth ks n) :next (nth ks 0) :again)
        fails (fn [name ok] (if ok [] [[n name]]))]
    (concat
      (fails "count" (= n (count g) (count s) (count b) (count h)))
      (fails "equal" (and (= g s) (= s g) (= g b) (= b h)))
      (fails "hash" (and (contains? #{g} s) (contains? #{s} b) (= :v (get {h :v} s))))
      (fails "found" (every? (fn [i] (let [k (nth ks i)] (= i (get g k) (get s k) (get b k) (get h k))))
                             (range n)))
      (fails "absent" (every? (fn [i] (not (or (contains? g (nth ks i)) (contains? s (nth ks i)))))
                              (range n (count ks))))
      (fails "zero" (or (< n 7) (= 6 (get g 0.0) (get s 0.0))))
      (fails "keys" (= (set (keys g)) (set (keys s)) (same-keys n)))
      (fails "vals" (= (set (vals s)) (set (range n))))
      (fails "multi-assoc" (or (= n 0)
                               (and (= (+ n 1) (count more)) (= :again (get more (nth ks 0)))
                                    (= :next (get more (nth ks n)))
                                    (= (dissoc more (nth ks 0) (nth ks n)) (dissoc g (nth ks 0))))))
      (fails "update-present" (or (= n 0)
                                  (let [k (fn [i] (nth ks (mod i n)))
                                        u (assoc g (k 0) :a (k 1) :b (k 2) :c (k 0) :d)
                                        chain (assoc (assoc (assoc (assoc g (k 0) :a) (k 1) :b) (k 2) :c) (k 0) :d)]
                                    (and (= u chain) (= n (count u)) (= (set (keys u)) (set (keys g)))
                                         (contains? #{u} chain) (= :d (get u (k 0)))))))
      (fails "dissoc-absent" (= g (dissoc s (nth ks n)) (dissoc g :nowhere)))
      (fails "nan" (let [m (assoc s nan 1 nan 2)] (and (= (+ n 2) (count m)) (nil? (get m nan)) (not= m s))))
      (fails "sets" (and (= (same-keys n) (set (map first (entries n)))) (contains? #{(same-keys n)} (set (keys s))))))))
(vec (mapcat check (range (count ks))))
"""


def test_maps_of_every_size_agree_however_they_were_made():
    assert Engine().eval(PROGRAM) == []


# A map a loop holds alone (edited in place) grows past the flat size and shrinks back, ten times.
def test_loop_edits_across_the_flat_size():
    text = """
    (loop [i 0 m {}]
      (let [j (mod i 40)]
        (cond (= i 400) m
              (< j 20) (recur (+ i 1) (assoc m j i))
              (< j 36) (recur (+ i 1) (dissoc m (- j 20)))
              :else (recur (+ i 1) m))))
    """
    assert Engine().eval(f"(= {{16 376 17 377 18 378 19 379}} {text})") is True


# A map an atom holds alone grows in place by swap! into a trie of thousands of entries (the nodes an
# edit in place grows keep room for the next ones); maps read out by @ along the way, kept in a
# vector, by a closure or as another map's value, stay as they were read, and so does the start.
def test_atom_map_grown_in_place_keeps_what_was_read_out():
    text = """
    (let [start {1 1}
          memo (atom start)
          kept (atom [])
          later (atom nil)
          members (atom {})
          upto (fn [m i] (reduce-kv (fn [ok k v] (and ok (<= v i) (= k (rem (* v 7919) 10007)))) true m))]
      (dotimes [i 6000]
        (let [k (rem (* i 7919) 10007)]
          (when (nil? (get @memo k)) (swap! memo assoc k i))
          (when (= 0 (rem i 997)) (swap! kept conj [i (count @memo) @memo]))
          (when (= i 2500) (let [m @memo] (reset! later (fn [] m))))
          (when (= i 4000) (swap! members assoc :m @memo))
          (when (= 0 (rem i 3)) (swap! memo dissoc (rem (* (- i 1) 7919) 10007)))))
      [(every? (fn [[i n m]] (and (= n (count m) (count (keys m))) (upto (dissoc m 1) i))) @kept)
       (upto (dissoc (@later) 1) 2500)
       (upto (dissoc (get @members :m) 1) 4000)
       (= start {1 1})
       (count @memo)])
    """
    *ok, size = Engine().eval(text)
    assert ok == [True, True, True, True]
    expected = {1: 1}
    for i in range(6000):
        k = (i * 7919) % 10007
        expected.setdefault(k, i)
        if i % 3 == 0:
            expected.pop(((i - 1) * 7919) % 10007, None)
    assert size == len(expected)
