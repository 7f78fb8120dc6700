"""Values a program still holds survive the collector, checked on random programs.

Each program builds values into holders an ordinary program keeps (a global atom set or swapped,
a map or set grown by a loop, a vector or set grown by a fold, nested collections, sets of atoms,
the continuations of a generator's handler clauses waiting for the rest of the run, a vector whose
items a loop replaces, a vector a loop hands to a function that grows it or whose own loop replaces
its items, a let that takes each step's new vector, a loop taking apart the [vector index] each
step returns, an atom's value changed by swap! and read back by @, a fold handing its map to a
function that updates it, a loop whose vector state is swapped by an update of an update or handed
on by an update to a function that sifts it, a step that reads two items out (maybe the same one) and stores both
back updated, the results and sort keys natives build while they call back, and the kinds listed
in MORE), allocates in between so that young collections come while the holders are at every age, and compares each holder at the end
with the same content built afresh or with what a model in Python gives. Values that could be
updated in place are now and then also kept elsewhere (hold!), and must print the same at the end.
Run this file as a script for a longer search, each program also run as its twin that keeps every
such value: `python tests/test_held_values.py 5000 [seed]`; run it against the Release module and
the collector-stress module (-DVARNETH_GC_STRESS=ON) both.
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
    kind = rng.randrange(20 + len(MORE))
    if kind >= 20:
        return MORE[kind - 20](rng, name, n, f)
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
    if kind == 19:  # a step reads two items out, maybe the same one, and stores both back updated; items and snapshots kept or not
        every = rng.choice([1, 7, 1000])
        keep = "(swap! {a} conj a)" if rng.random() < 0.5 else ""
        step = (f"(fn [v i j] (let [a (nth v i) b (nth v j)] {keep} (assoc v i (conj a j) j (conj b i))))")
        walk = ("(loop [v (mapv (fn [i] [({f} i)]) (range {n})) k 0 snaps []] (if (< k {n}) "
                "(let [s (if (= 0 (rem k {every})) (conj snaps v) snaps)] {churn} "
                "(recur {call} (inc k) s)) [v snaps @{a}]))")
        ij = f"(rem (* k 7) {n}) (rem (* k 3) {n})"
        return (f"(def {name}A (atom [])) (def {name}R (atom nil)) (defn {name}F {step[4:-1].format(a=f'{name}A')}) "
                f"(def {name} {walk.format(f=f, n=n, every=every, a=f'{name}A', churn=churn(rng) if rng.random() < 0.3 else '', call=f'({name}F v {ij})')})",
                f"(let [r (atom []) g {step.format(a='r')}] (= {name} "
                f"{walk.format(f=f, n=n, every=every, a='r', churn='', call=f'(do (reset! {name}R v) (g v {ij}))')}))")
    if kind == 12:  # a result map builds while its function makes garbage
        return (f"(def {name} (map (fn [i] {churn(rng)} ({f} i)) (range {n})))",
                f"(= {name} (mapv {f} (range {n})))")
    if kind == 13:  # keys sort-by computes while its key function makes garbage, or a comparator that makes garbage
        by = rng.choice([f"sort-by (fn [p] {churn(rng)} (first p))",
                         f"sort (fn [p q] {churn(rng)} (= (first p) (first (sort [(first p) (first q)]))))"])
        return (f"(def {name} ({by} "
                f"(map (fn [i] [(str \"k\" (- 99999 i)) ({f} i)]) (range {n}))))",
                f"(= (mapv second {name}) (mapv {f} (reverse (range {n}))))")
    # a map of numbers that a second loop fills with other values
    return (f"(def {name} (loop [m (loop [m {{}} i 0] (if (< i {n}) (recur (assoc m i i) (inc i)) m)) i 0] "
            f"(if (< i {n}) (recur (assoc m i ({f} i)) (inc i)) m)))",
            f"(= {name} (zipmap (range {n}) (map {f} (range {n}))))")



# The kinds below reach the updates in place of the last stops. A value a program keeps may also be
# held by `hold!`, which records it with its printed text; the program's last check prints each
# kept value again: a value changed in place while held prints otherwise.
PRELUDE = "(def KEPT (atom [])) (defn hold! [x] (swap! KEPT conj [x (pr-str x)]) x)"
KEPT_CHECK = "(every? (fn [p] (= (pr-str (first p)) (second p))) @KEPT)"


HOLD_ALL = [False]  # every held() value kept: a program's twin, the same but for the values it also keeps


def held(rng, expr, i="i"):
    """`expr`, now and then also kept by hold! (on steps `i` a multiple of a random period)."""
    keep, period = rng.random() >= 0.6 or HOLD_ALL[0], rng.choice([1, 3, 11])
    return f"(if (= 0 (rem {i} {period})) (hold! {expr}) {expr})" if keep else expr


def lit(v):
    if v is None:
        return "nil"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, str):
        return v[1:] if v.startswith("\0") else f'"{v}"'
    if isinstance(v, dict):
        return "{" + " ".join(f"{lit(k)} {lit(x)}" for k, x in v.items()) + "}"
    if isinstance(v, (set, frozenset)):
        return "#{" + " ".join(lit(x) for x in v) + "}"
    return "[" + " ".join(lit(x) for x in v) + "]"


def kw(name):
    """A keyword for lit()."""
    return "\0:" + name


def vector_items(rng, name, n, f):
    """A vector of heap values whose items a loop replaces (assoc of nth by locals, update, two pairs
    at one index), its old versions kept in a let, an atom, closures or a handler clause's frame."""
    step = rng.choice(["(assoc v i [(nth v i) i])", "(update v i (fn [x] [x i]))", "(assoc v i [(v i) i])",
                       "(assoc v i :tmp i [(get v i) i])"])
    every = rng.choice([1, 3, 50])
    keeper = rng.choice(["let", "atom", "closure", "closure-after", "handler", "none"])
    c = churn(rng) if rng.random() < 0.3 else ""
    snap = f"(fn [i] (mapv (fn [k] (if (< k i) [({f} k) k] ({f} k))) (range {n})))"
    final = f"(mapv (fn [k] [({f} k) k]) (range {n}))"
    snaps = f"(mapv {snap} (filter (fn [i] (= 0 (rem i {every}))) (range {n})))"
    take = f"(= 0 (rem i {every}))"
    start = f"(mapv {f} (range {n}))"
    check = f"[{final} {snaps}]"  # the last vector and the old versions kept
    if keeper == "let":
        body = (f"(loop [v {start} i 0 s []] (if (< i {n}) (let [o v w {held(rng, step)}] {c} "
                f"(recur w (inc i) (if {take} (conj s o) s))) [v s]))")
    elif keeper == "atom":
        body = (f"(let [a (atom [])] [(loop [v {start} i 0] (if (< i {n}) (do (when {take} (swap! a conj v)) {c} "
                f"(recur {held(rng, step)} (inc i))) v)) @a])")
    elif keeper in ("closure", "closure-after"):
        grab = f"(if {take} (conj s (fn [] v)) s)"
        args = f"{held(rng, step)} (inc i) {grab}" if keeper == "closure-after" else f"(inc i) {grab} {held(rng, step)}"
        vars_ = f"v {start} i 0 s []" if keeper == "closure-after" else f"i 0 s [] v {start}"
        body = (f"(loop [{vars_}] "
                f"(if (< i {n}) (do {c} (recur {args})) [v (mapv (fn [g] (g)) s)]))")
    elif keeper == "handler":
        body = (f"(with-handler [{name}E] (loop [v {start} i 0] (if (< i {n}) (do (when {take} ({name}E/y v)) {c} "
                f"(recur {held(rng, step)} (inc i))) [v])) :handle (y [o k] (let [r (k nil)] {c} (conj r o))))")
        check = f"(into [{final}] (reverse {snaps}))"
        return (f"(def {name}E (effect (y [v]))) (def {name} {body})", f"(= {name} {check})")
    else:
        body = f"(loop [v {start} i 0] (if (< i {n}) (do {c} (recur {held(rng, step)} (inc i))) v))"
        check = final
    return f"(def {name} {body})", f"(= {name} {check})"


def pattern_match(v, pat, env):
    """Binds pat against v into env; False when it does not fit."""
    kind = pat[0]
    if kind == "_":
        return True
    if kind == "name":
        env[pat[1]] = v
        return True
    if kind == "lit":
        return v == pat[1] and type(v) is type(pat[1])
    items, rest = pat[1], pat[2]
    if v is not None and not isinstance(v, list):
        raise TypeError  # the whole match fails with a type error
    if not isinstance(v, list) or (len(v) != len(items) if rest is None else len(v) < len(items)):
        return False
    for x, p in zip(v, items):
        if not pattern_match(x, p, env):
            return False
    if rest is not None:
        env[rest] = v[len(items):]
    return True


def pattern_text(pat):
    kind = pat[0]
    if kind == "_":
        return "_"
    if kind == "name":
        return pat[1]
    if kind == "lit":
        return lit(pat[1])
    return "[" + " ".join([pattern_text(p) for p in pat[1]] + ([f"& {pat[2]}"] if pat[2] else [])) + "]"


def pattern_names(pat):
    if pat[0] == "name":
        return [pat[1]]
    if pat[0] == "vec":
        return [n for p in pat[1] for n in pattern_names(p)] + ([pat[2]] if pat[2] else [])
    return []


def N(s):
    return ("name", s)


def L(v):
    return ("lit", v)


def V(*items, rest=None):
    return ("vec", list(items), rest)


# Clauses that bind and then fail on a later part, one binding the scrutinee's own name (x), nested.
PATTERNS = [V(N("x"), L(7)), V(N("a"), V(N("x"), L(9))), V(N("a"), V(N("b"), N("c"))), V(N("a"), N("b"), L(1)),
            V(N("a"), N("b"), N("c")), V(N("a"), N("b"), rest="r"), V(N("x")), V(N("a"), L("s")),
            V(V(N("a"), N("b")), N("c")), V(), L(None), V(N("a"), N("b"))]
INNER = [V(N("d")), V(N("d"), N("e")), V(N("d"), L(7), rest="e")]


def match_value(rng, depth=0):
    r = rng.random()
    if depth > 2 or r < 0.25:
        return rng.choice([1, 7, 9, "s", "t", 0])
    if r < 0.3:
        return None
    return [match_value(rng, depth + 1) for _ in range(rng.choice([0, 1, 2, 2, 3, 3, 4]))]


def shown(names):
    """What a clause's body gives: the names it binds, then the outer x and a it does not."""
    return names + [n for n in ("x", "a") if n not in names]


def match_slots(rng, name, n, f):
    """match in a loop binding into the frame's slots: clauses that bind and then fail, one binding
    the scrutinee's own name, a nested match on a rest; the loop's vector grows in place."""
    clauses = rng.sample(PATTERNS, rng.randint(3, len(PATTERNS)))
    inner = rng.sample(INNER, rng.randint(1, len(INNER)))
    items, expect, texts = [], [], []
    while len(items) < min(n, 60):
        x = match_value(rng)
        try:
            for pat in clauses:
                if pattern_match(x, pat, {}):
                    break
            items.append(x)
        except TypeError:
            pass
    for tag, pat in enumerate(clauses):
        names = pattern_names(pat)
        body = f"[{tag} {' '.join(shown(names))}]"
        if pat[2] if pat[0] == "vec" else False:
            alts = " ".join(f"{pattern_text(q)} [{tag} {' '.join(shown(names + pattern_names(q)))}]" for q in inner)
            body = f"(match r {alts} _ {body})"
        texts.append(f"{pattern_text(pat)} {body}")
    for x in items:
        for tag, pat in enumerate(clauses):
            env = {}
            if pattern_match(x, pat, env):
                outer = {"x": x, "a": kw("outer"), **env}
                got = [tag] + [outer[k] for k in shown(pattern_names(pat))]
                if pat[0] == "vec" and pat[2]:
                    for q in inner:
                        e2 = {}
                        if isinstance(env["r"], list) and pattern_match(env["r"], q, e2):
                            got = [tag] + [{**outer, **e2}[k] for k in shown(pattern_names(pat) + pattern_names(q))]
                            break
                expect.append(got)
                break
        else:
            expect.append(kw("none"))
    keep = rng.random() < 0.5
    step = f"(match x {' '.join(texts)} _ :none)"
    acc = held(rng, "acc") if keep else "acc"
    # the match's value taken by a let, or by a call with values of the frame below it on the stack
    put = rng.choice([f"(recur (conj {acc} y) (inc i))", f"(recur (conj {acc} {step}) (inc i))",
                      f"(recur (conj {acc} (nth [x {step} x] 1)) (inc i))"])
    body = (f"(loop [acc [] i 0] (if (< i {len(items)}) (let [x (nth {name}I i) a :outer y {step}] "
            f"{churn(rng) if rng.random() < 0.2 else ''} {put}) acc))")
    return (f"(def {name}I {lit(items)}) (def {name} {body})", f"(= {name} {lit(expect)})")


KEYS = list(range(12)) + [kw(f"k{i}") for i in range(12)] + [f"s{i}" for i in range(12)] + [(i,) for i in range(8)]


def map_ops(rng, count, start_size, is_set):
    """Ops on a map (or set) whose size walks back and forth across 16 and 17 entries, and the
    state after each: [0 k v] assoc, [1 k] dissoc, [2 map] merge, [3 pairs] into, [4 [k v]] conj,
    [5 k v k v] and [6 k v ...] assoc of two or six pairs, [7 k k k] dissoc of three keys; a set
    takes [4 k] conj and [3 keys] into."""
    state = {}
    while len(state) < start_size:
        state[rng.choice(KEYS)] = rng.randrange(100)
    if is_set:
        state = {k: None for k in state}
    start, ops, states = dict(state), [], []
    for _ in range(count):
        grow = len(state) < 15 or (len(state) < 19 and rng.random() < 0.55)
        k, v = rng.choice(KEYS), rng.choice([rng.randrange(100), (rng.randrange(100),), f"v{rng.randrange(9)}"])
        if is_set:
            if rng.random() < 0.6:
                ops.append((4, k))
                state[k] = None
            else:
                ks = rng.sample(KEYS, rng.randint(0, 4))
                ops.append((3, tuple(ks)))
                state.update((x, None) for x in ks)
        elif not grow and rng.random() < 0.3:
            ks = [rng.choice(list(state)) for _ in range(3)]
            ops.append((7, *ks))
            for x in ks:
                state.pop(x, None)
        elif not grow:
            k = rng.choice(list(state)) if state and rng.random() < 0.8 else k
            ops.append((1, k))
            state.pop(k, None)
        else:
            how = rng.randrange(6)
            if how == 0:
                ops.append((0, k, v))
                state[k] = v
            elif how == 1:
                m = {rng.choice(KEYS): rng.randrange(100) for _ in range(rng.randint(0, 3))}
                ops.append((2, m))
                state.update(m)
            elif how == 2:
                ps = [(rng.choice(KEYS), rng.randrange(100)) for _ in range(rng.randint(0, 3))]
                ops.append((3, tuple(ps)))
                state.update(ps)
            elif how == 3:
                ops.append((4, (k, v)))
                state[k] = v
            elif how == 4:
                k2 = rng.choice(KEYS)
                ops.append((5, k, v, k2, 0))
                state[k] = v
                state[k2] = 0
            else:
                ps = [(rng.choice(KEYS), rng.randrange(100)) for _ in range(6)]
                ops.append((6, *[x for p in ps for x in p]))
                state.update(ps)
        states.append(dict(state))
    return start, ops, states


def flat_maps(rng, name, n, f):
    """A map or set grown and shrunk across 16 and 17 entries by a loop or a fold, in place, with
    snapshots kept now and then."""
    is_set = rng.random() < 0.3
    start, ops, states = map_ops(rng, min(n, 80), rng.choice([10, 14, 16, 17, 20]), is_set)
    conv = (lambda m: set(m)) if is_set else (lambda m: m)
    every = rng.choice([1, 4, 1000])
    step = ("(let [t (nth o 0)] (cond (= t 0) (assoc m (nth o 1) (nth o 2)) (= t 1) (dissoc m (nth o 1)) "
            "(= t 2) (merge m (nth o 1)) (= t 3) (into m (nth o 1)) (= t 4) (conj m (nth o 1)) "
            "(= t 5) (assoc m (nth o 1) (nth o 2) (nth o 3) (nth o 4)) (= t 7) (dissoc m (nth o 1) (nth o 2) (nth o 3)) "
            ":else (assoc m (nth o 1) (nth o 2) (nth o 3) (nth o 4) (nth o 5) (nth o 6) (nth o 7) (nth o 8) "
            "(nth o 9) (nth o 10) (nth o 11) (nth o 12))))")
    ops_t = lit(ops)
    snaps = lit([conv(st) for i, st in enumerate(states) if i % every == 0])
    c = churn(rng) if rng.random() < 0.2 else ""
    if rng.random() < 0.5:
        body = (f"(loop [m {lit(conv(start))} i 0 s []] (if (< i {len(ops)}) (let [o (nth {name}O i) m {step}] {c} "
                f"(recur {held(rng, 'm')} (inc i) (if (= 0 (rem i {every})) (conj s m) s))) [m s]))")
        check = f"[{lit(conv(states[-1] if states else start))} {snaps}]"
    else:
        body = f"(reduce (fn [m o] {c} {step}) {lit(conv(start))} {name}O)"
        check = lit(conv(states[-1] if states else start))
    return f"(def {name}O {ops_t}) (def {name} {body})", f"(= {name} {check})"


WORDS = ["a", "b", "ab", "ba", "abc", "x", "yy", "a", "b", "zz", "hello", "q"]


def shared_pieces(rng, name, n, f):
    """Short pieces of split and re-seq (equal ones may share their text) kept in maps, sets and
    vectors while the program makes garbage."""
    words = [rng.choice(WORDS) for _ in range(min(n, 120))]
    sep = rng.choice([" ", ",", "  "])
    text = sep.join(words)
    pieces = text.split(sep)
    how = rng.randrange(4)
    c = churn(rng) if rng.random() < 0.3 else ""
    if how == 0:
        src = f"(reduce (fn [m w] {c} (assoc m w (inc (get m w 0)))) {{}} (split {lit(text)} {lit(sep)}))"
        freq = {}
        for w in pieces:
            freq[w] = freq.get(w, 0) + 1
        want = lit(freq)
    elif how == 1:
        src = f"(loop [s #{{}} ws (split {lit(text)} {lit(sep)})] (if (seq ws) (do {c} (recur (conj s [(first ws)]) (rest ws))) s))"
        want = lit({(w,) for w in pieces})
    elif how == 2:
        src = f"(let [ws (re-seq #\"[a-z]+\" {lit(text)})] {c} (reduce (fn [v w] (conj v [w (count w)])) [] ws))"
        want = lit([(w, len(w)) for w in words])
    else:
        src = (f"(loop [m {{}} ws (split {lit(text)} {lit(sep)}) i 0] (if (seq ws) (do {c} "
               f"(recur (assoc m (first ws) (conj (get m (first ws) []) i)) (rest ws) (inc i))) m))")
        groups = {}
        for i, w in enumerate(pieces):
            groups.setdefault(w, []).append(i)
        want = lit(groups)
    return f"(def {name} {src})", f"(= {name} {want})"


def taken_apart(rng, name, n, f):
    """A step returns [vector map index], taken apart at once by a loop; a fold conjoins heap
    values; now and then the values are also kept."""
    if rng.random() < 0.5:
        every = rng.choice([1, 5, 1000])
        # the step's vector returned as made, or kept first, or with its first item kept
        made = rng.choice(["[(conj a ({f} i)) (assoc b (rem i 5) ({f} i)) (inc i)]",
                           "(let [r [(conj a ({f} i)) (assoc b (rem i 5) ({f} i)) (inc i)]] " + held(rng, "r") + " r)",
                           "(let [w (conj a ({f} i)) r [w (assoc b (rem i 5) ({f} i)) (inc i)]] " + held(rng, "w") + " r)"])
        # called straight, through a function that returns its call, or bound and kept before taken apart
        call = rng.choice([f"({name}S {held(rng, 'a')} b i)", f"({name}T {held(rng, 'a')} b i)",
                           f"(let [r ({name}S a b i)] {held(rng, 'r')} r)"])
        return (f"(defn {name}S [a b i] {made.format(f=f)}) (defn {name}T [a b i] (if (< i 0) nil ({name}S a b i))) "
                f"(def {name} (loop [a [] b (vec (range 5)) i 0 s []] (if (< i {n}) (let [[a2 b2 j] {call} "
                f"s (if (= 0 (rem i {every})) (conj s [a2 b2]) s)] {churn(rng) if rng.random() < 0.3 else ''} "
                f"(recur a2 b2 j s)) [a b s])))",
                f"(let [b (fn [m] (mapv (fn [k] (let [l (last (filter (fn [i] (= (rem i 5) k)) (range m)))] "
                f"(if l ({f} l) k))) (range 5)))] "
                f"(= {name} [(mapv {f} (range {n})) (b {n}) (mapv (fn [i] [(mapv {f} (range (inc i))) (b (inc i))]) "
                f"(filter (fn [i] (= 0 (rem i {every}))) (range {n})))]))")
    if rng.random() < 0.5:
        return (f"(def {name} (reduce (fn [v i] {churn(rng) if rng.random() < 0.3 else ''} (conj {held(rng, 'v')} [({f} i) (count v)])) [] (range {n})))",
                f"(= {name} (mapv (fn [i] [({f} i) i]) (range {n})))")
    # a fold over its own start, a vector or a map, which stays as it was
    if rng.random() < 0.5:
        return (f"(def {name}V (mapv {f} (range {n}))) (def {name} (reduce (fn [v x] (conj v [x])) {name}V {name}V))",
                f"(= [{name}V {name}] [(mapv {f} (range {n})) (into (mapv {f} (range {n})) (map (fn [i] [({f} i)]) (range {n})))])")
    return (f"(def {name}M (zipmap (range {n}) (map {f} (range {n})))) "
            f"(def {name} (reduce (fn [m e] (assoc m (+ {n} (first e)) [(second e)])) {name}M {name}M))",
            f"(= [{name}M {name}] [(zipmap (range {n}) (map {f} (range {n}))) "
            f"(merge (zipmap (range {n}) (map {f} (range {n}))) (zipmap (range {n} {2 * n}) (map (fn [i] [({f} i)]) (range {n}))))])")



def handlers(rng, name, n, f):
    """Waiting handler clauses with collections in their values, nested under a second handler the
    body and the clauses perform to, resumed after garbage, or all dropped by an abort."""
    n = min(n, 100)
    c1 = churn(rng) if rng.random() < 0.4 else ""
    c2 = churn(rng) if rng.random() < 0.3 else ""
    abort = rng.random() < 0.3
    how = rng.randrange(3)
    # the clause performs to the outer handler, or resumes at once, or resumes under a handler of
    # its own that the rest of the body performs to
    y = [f"(y [p k] {c1} (let [q ({name}Z/z p)] (conj (k q) q)))",
         f"(y [p k] {c1} (let [x (k p)] (conj x p)))",
         f"(y [p k] {c1} (with-handler [{name}W] (let [x (k p)] (conj x p)) :handle (w [j k2] (k2 [j]))))"][how]
    u = f"({name}W/w i)" if how == 2 else "[i]"
    end = f"({name}Z/stop v)" if abort else "v"
    body = (f"(with-handler [{name}Z] (with-handler [{name}Y] (loop [v [] i 0] (if (< i {n}) "
            f"(let [r ({name}Y/y [i ({f} i)]) u {u} w (if (= 0 (rem i 3)) ({name}Z/z v) v)] {c2} "
            f"(recur (conj {held(rng, 'w')} (if (= u [i]) r :lost)) (inc i))) {end})) "
            f":handle {y}) :handle (z [v k] (k v)) (stop [v k] [:stopped v]))")
    ps = f"(mapv (fn [i] [i ({f} i)]) (range {n}))"
    check = f"[:stopped {ps}]" if abort else f"(into {ps} (reverse {ps}))"
    return (f"(def {name}Y (effect (y [p]))) (def {name}Z (effect (z [v]) (stop [v]))) (def {name}W (effect (w [j]))) "
            f"(def {name} {body})",
            f"(= {name} {check})")



def literals(rng, name, n, f):
    """A function whose loop starts from a collection literal and updates it in place, called again
    and again: the literal stays as written. An atom swapped by updates of its value, old values
    read out of it kept."""
    n = min(n, 40)
    if rng.random() < 0.5:
        kind = rng.randrange(4)
        start, step = [
            ([0, 0, 0, 0], "(assoc v (rem i 4) [i])"),
            ({kw("a"): 1, kw("b"): 2}, "(dissoc (assoc v i [i]) :a)"),
            ({1, 2}, "(conj v [i])"),
            ([[1], [2]], "(conj v [i])"),
        ][kind]
        def model(m):
            v = dict(start) if isinstance(start, dict) else set(start) if isinstance(start, set) else list(start)
            for i in range(m):
                if kind == 0:
                    v[i % 4] = (i,)
                elif kind == 1:
                    v[i] = (i,)
                    v.pop(kw("a"), None)
                elif kind == 2:
                    v.add((i,))
                else:
                    v.append((i,))
            return v
        calls = [rng.randrange(n + 1) for _ in range(4)]
        return (f"(defn {name}F [m] (loop [v {lit(start)} i 0] (if (< i m) (recur {held(rng, step)} (inc i)) v))) "
                f"(def {name} [{' '.join(f'({name}F {m})' for m in calls)}])",
                f"(= {name} {lit([model(m) for m in calls])})")
    upd = rng.choice(["(fn [v] (conj v [i]))", "(fn [v] (assoc v (dec (count v)) [i]))", "(fn [v] (assoc v 0 [i]))"])
    model = {"(fn [v] (conj v [i]))": lambda v, i: v + [(i,)], "(fn [v] (assoc v (dec (count v)) [i]))": lambda v, i: v[:-1] + [(i,)],
             "(fn [v] (assoc v 0 [i]))": lambda v, i: [(i,)] + v[1:]}[upd]
    states, v = [], [kw("x")]
    for i in range(n):
        states.append(v)
        v = model(v, i)
    return (f"(def {name}A (atom [:x])) (def {name} (loop [i 0 olds []] (if (< i {n}) (let [o @{name}A] "
            f"(swap! {name}A {upd}) (recur (inc i) (conj olds o))) [@{name}A olds])))",
            f"(= {name} {lit([v, states])})")



def handing_under_effects(rng, name, n, f):
    """A loop hands its vector to a function that performs between reading it and growing it in
    place: the function's frame, holding the vector alone, waits in a continuation while the
    clause makes garbage, then goes on; the clause resumes at once or waits for the rest."""
    n = min(n, 100)
    c = churn(rng)
    clause = rng.choice([f"(y [c k] {c} (k (+ c 1000)))", f"(y [c k] {c} (let [r (k (+ c 1000))] r))",
                         f"(y [c k] (let [x ({f} c)] {c} (k (+ (count [x]) c 999))))"])
    return (f"(def {name}E (effect (y [c]))) (defn {name}F [v i] (let [c ({name}E/y (count v))] (conj v [({f} c) c i]))) "
            f"(def {name} (with-handler [{name}E] (loop [v [] i 0] (if (< i {n}) (recur ({name}F {held(rng, 'v')} i) (inc i)) v)) "
            f":handle {clause}))",
            f"(= {name} (mapv (fn [i] [({f} (+ i 1000)) (+ i 1000) i]) (range {n})))")



def branchy_hands(rng, name, n, f):
    """A loop hands its vector to a function that updates it through another function on some
    steps and gives it back as it came on others, or keeps it in a closure first; snapshots kept."""
    every = rng.choice([1, 4, 1000])
    other = rng.choice(["v", f"(do (swap! {name}A conj [i (fn [] v)]) v)", f"(do {held(rng, 'v')} v)"])
    grab = rng.choice(["", f"(swap! {name}A conj [i (fn [] v)])"])
    snap = f"(fn [i] (mapv (fn [k] (if (and (<= k i) (even? k)) [({f} k) k] ({f} k))) (range {n})))"
    return (f"(def {name}A (atom [])) (defn {name}G [v i] {grab} (assoc v i [(nth v i) i])) "
            f"(defn {name}F [v i] (if (even? i) ({name}G v i) {other})) "
            f"(def {name} (loop [v (mapv {f} (range {n})) i 0 s []] (if (< i {n}) (let [w ({name}F v i) "
            f"s (if (= 0 (rem i {every})) (conj s w) s)] {churn(rng) if rng.random() < 0.3 else ''} (recur w (inc i) s)) [v s])))",
            f"(and (= {name} [({snap} {n}) (mapv {snap} (filter (fn [i] (= 0 (rem i {every}))) (range {n})))]) "
            f"(every? (fn [[i g]] (= (g) ({snap} (dec i)))) @{name}A))")


def resumed_results(rng, name, n, f):
    """A handler clause updates what its continuation returns: the body's last value is made
    fresh, is a global's, was kept by hold!, or sits in an atom; the clause conjoins, assocs or
    updates it, at once or after binding it; the global's, the atom's and the held values stay."""
    n = min(n, 100)
    c = churn(rng) if rng.random() < 0.3 else ""
    start = rng.choice(["[]", f"{name}G", f"(hold! [])", f"@{name}A", f"(do (reset! {name}A [:a]) @{name}A)"])
    up = rng.choice(["(conj r x)", "(assoc (conj r nil) (count r) x)", "(update (conj r nil) (count r) (fn [_] x))",
                     "(let [s (conj r x)] (if (= (count s) (inc (count r))) s :lost))"])
    bind = rng.choice(["(let [r (k nil)] {up})", "(let [r {held} ] {up})", "(let [r (k nil)] (reset! {name}A r) {up})"])
    clause = (f"(y [i k] {c} (let [x ({f} i)] " + bind.format(up=up, held=held(rng, "(k nil)"), name=name) + "))")
    base = {"[]": "[]", f"{name}G": "[:g]", "(hold! [])": "[]", f"@{name}A": "[:a]",
            f"(do (reset! {name}A [:a]) @{name}A)": "[:a]"}[start]
    atom_ok = f"(contains? #{{[:a] (into [:a] (mapv {f} (reverse (range {n}))))}} @{name}A)"
    if "reset!" in bind:  # the atom holds the last clause's value: the whole run but its first value
        atom_ok = f"(= @{name}A (into {base} (mapv {f} (reverse (range 1 {n})))))"
    return (f"(def {name}E (effect (y [i]))) (def {name}G [:g]) (def {name}A (atom [:a])) "
            f"(def {name} (with-handler [{name}E] (do (dotimes [i {n}] ({name}E/y i)) {start}) :handle {clause}))",
            f"(and (= {name} (into {base} (mapv {f} (reverse (range {n}))))) (= {name}G [:g]) {atom_ok})")


def updated_by_fn(rng, name, n, f):
    """A fold counts or groups keys by update with a fn or by assoc of a default read back, where the fn
    may read the map being updated, fail on some key (the failure caught outside, the map as
    it was before kept), or keep the map; every map kept along the way stays as it was."""
    n = min(n, 200)
    keys = rng.choice(["(rem i 7)", "(str \"w\" (rem i 5))", "[(rem i 3)]", "(keyword (str \"k\" (rem i 4)))"])
    step = rng.choice(["(update m w (fn [c] (if c (inc c) 1)))", "(update m w (fn [c] (inc (or c 0))))",
                       "(assoc m w (inc (get m w 0)))", "(update m w (fn [c] (+ (or c 0) 1 (* 0 (count m)))))",
                       "(update m w (fn [c] (if (= (get m w) c) (inc (or c 0)) :lost)))"])
    throw = rng.random() < 0.3
    c = churn(rng) if rng.random() < 0.2 else ""
    fold = f"(reduce (fn [m i] (let [w {keys}] {c} {held(rng, step)})) {{}} (range {n}))"
    if throw:
        body = (f"(let [m0 {fold}] [m0 (with-handler [exn] (reduce (fn [m i] (let [w {keys}] "
                f"(if (= i {n}) (update m w (fn [c] (inc :stop))) {step}))) m0 (range {n} {n + 1})) "
                f":handle (raise [e k] (count m0)))])")
        want = f"(let [m0 (frequencies (map (fn [i] {keys}) (range {n})))] [m0 (count m0)])"
    else:
        body = f"[{fold}]"
        want = f"[(frequencies (map (fn [i] {keys}) (range {n})))]"
    return f"(def {name} {body})", f"(= {name} {want})"


def nested_paths(rng, name, n, f):
    """State kept as nested maps and vectors, changed by update-in and assoc-in in a loop or a fold,
    from a start a global also holds (its inner values then shared with it) or a fresh one; steps
    kept now and then, and every state kept must stay as it was."""
    n = min(n, 120)
    players, slots = rng.choice([2, 3, 5]), rng.choice([3, 9])
    start = {kw("players"): [{kw("score"): 0} for _ in range(players)], kw("tally"): {}}
    steps = [("(update-in m [:players (rem i {p}) :score] (fn [c] (+ c i)))",
              lambda m, i: m[kw("players")][i % players].__setitem__(kw("score"), m[kw("players")][i % players][kw("score")] + i)),
             ("(assoc-in m [:tally (rem i {t})] i)", lambda m, i: m[kw("tally")].__setitem__(i % slots, i)),
             ("(update-in m [:tally :n] (fn [c] (inc (or c 0))))",
              lambda m, i: m[kw("tally")].__setitem__(kw("n"), m[kw("tally")].get(kw("n"), 0) + 1)),
             ("(assoc-in m [:players (rem i {p})] {{:score i}})", lambda m, i: m[kw("players")].__setitem__(i % players, {kw("score"): i}))]
    chosen = rng.sample(steps, rng.randint(1, len(steps)))
    body = "(let [t (rem i " + str(len(chosen)) + ")] (cond " + " ".join(
        f"(= t {k}) {text.format(p=players, t=slots)}" for k, (text, _) in enumerate(chosen)) + "))"
    model = {kw("players"): [dict(x) for x in start[kw("players")]], kw("tally"): {}}
    for i in range(n):
        chosen[i % len(chosen)][1](model, i)
    first = rng.choice([lit(start), f"{name}S", f"(hold! {name}S)"])
    c = churn(rng) if rng.random() < 0.2 else ""
    if rng.random() < 0.5:
        run = f"(loop [m {first} i 0] (if (< i {n}) (recur {held(rng, body)} (inc i)) m))"
    else:
        run = f"(reduce (fn [m i] {c} {held(rng, body)}) {first} (range {n}))"
    return (f"(def {name}S {lit(start)}) (def {name} {run})",
            f"(and (= {name} {lit(model)}) (= {name}S {lit(start)}))")


def atom_updates(rng, name, n, f):
    """An atom's map, vector or set changed step by step by swap! with assoc, conj, dissoc or a fn of
    the program's own, read back through @ by get, nth, count or contains? (in the update's own
    arguments too, and where another argument changes the atom first), its value read out or a
    swap!'s value kept now and then; every value kept stays as it was, and so does a start a
    global also holds."""
    n = min(n, 200)
    a = f"{name}A"
    kind = rng.choice(["map", "vec", "set"])
    if kind == "map":
        start = {}

        def swap_read(m, i):
            old = m.get(i % 5)
            m[i % 5] = i
            m[kw("r")] = old
        ops = [("(swap! {a} assoc (rem i 5) (+ i (get @{a} (rem i 5) 0)))", lambda m, i: m.__setitem__(i % 5, i + m.get(i % 5, 0))),
               ("(swap! {a} dissoc (rem i 5))", lambda m, i: m.pop(i % 5, None)),
               ("(swap! {a} (fn [m] (assoc m (rem i 5) (count m))))", lambda m, i: m.__setitem__(i % 5, len(m))),
               ("(swap! {a} (fn [m x] (if (odd? x) (hold! m) (assoc (hold! m) :x x))) i)",
                lambda m, i: i % 2 or m.__setitem__(kw("x"), i)),
               ("(swap! {a} assoc (rem i 5) (count (hold! @{a})))", lambda m, i: m.__setitem__(i % 5, len(m))),
               ("(hold! (swap! {a} assoc :k i))", lambda m, i: m.__setitem__(kw("k"), i)),
               ("(swap! {a} assoc :r (get @{a} (do (swap! {a} assoc (rem i 5) i) (rem i 5))))", swap_read)]
    elif kind == "vec":
        start = [0, 0, 0, 0]

        def swap_read(v, i):
            old = v[i % 4]
            v[i % 4] = i
            v[0] = old
        ops = [("(swap! {a} assoc (rem i 4) (+ i (nth @{a} (rem i 4))))", lambda v, i: v.__setitem__(i % 4, i + v[i % 4])),
               ("(swap! {a} conj i)", lambda v, i: v.append(i)),
               ("(swap! {a} (fn [v] (assoc v (rem i 4) (count v))))", lambda v, i: v.__setitem__(i % 4, len(v))),
               ("(swap! {a} (fn [v x] (if (odd? x) (hold! v) (assoc (hold! v) 1 x))) i)",
                lambda v, i: i % 2 or v.__setitem__(1, i)),
               ("(swap! {a} assoc (rem i 4) (count (hold! @{a})))", lambda v, i: v.__setitem__(i % 4, len(v))),
               ("(hold! (swap! {a} conj (count @{a})))", lambda v, i: v.append(len(v))),
               ("(swap! {a} assoc 0 (nth @{a} (do (swap! {a} assoc (rem i 4) i) (rem i 4))))", swap_read)]
    else:
        start = set()

        def swap_read(s, i):
            had = 200 + i % 3 in s
            s.add(200 + i % 3)
            s.add(kw("had") if had else kw("new"))
        ops = [("(swap! {a} conj (rem i 9))", lambda s, i: s.add(i % 9)),
               ("(swap! {a} conj (str \"s\" (rem i 4)))", lambda s, i: s.add(f"s{i % 4}")),
               ("(swap! {a} (fn [s] (conj s (+ 100 (count s)))))", lambda s, i: s.add(100 + len(s))),
               ("(swap! {a} (fn [s x] (if (odd? x) (hold! s) (conj (hold! s) (- x)))) i)",
                lambda s, i: i % 2 or s.add(-i)),
               ("(swap! {a} conj (+ 50 (count (hold! @{a}))))", lambda s, i: s.add(50 + len(s))),
               ("(hold! (swap! {a} conj [(rem i 3)]))", lambda s, i: s.add((i % 3,))),
               ("(swap! {a} conj (if (contains? @{a} (do (swap! {a} conj (+ 200 (rem i 3))) (+ 200 (rem i 3)))) :had :new))",
                swap_read)]
    chosen = rng.sample(ops, rng.randint(2, len(ops)))
    model = type(start)(start)
    for i in range(n):
        chosen[i % len(chosen)][1](model, i)
    c = churn(rng) if rng.random() < 0.2 else ""
    body = "(let [t (rem i " + str(len(chosen)) + ")] (cond " + " ".join(
        f"(= t {k}) (do {text.format(a=a)} {churn(rng) if rng.random() < 0.1 else ''} nil)" if rng.random() < 0.5 else
        f"(= t {k}) {text.format(a=a)}"
        for k, (text, _) in enumerate(chosen)) + "))"
    first = rng.choice([lit(start), f"{name}S"])
    return (f"(def {name}S {lit(start)}) (def {a} (atom {first})) (dotimes [i {n}] {c} {body}) (def {name} @{a})",
            f"(and (= {name} {lit(model)}) (= {name}S {lit(start)}))")


def push_model(v, x, keeps3):
    """What the functions P and U of tuple_folds do to a vector: x put at the end (x even) or first
    (but for 3 when `keeps3`), then moved down to the front while it is smaller than the item before it."""
    if keeps3 and x == 3:
        return
    k = len(v) if x % 2 == 0 else 0
    if k:
        v.append(x)
    else:
        v[0] = x
    while k >= 1 and v[k] < v[k - 1]:
        v[k], v[k - 1] = v[k - 1], v[k]
        k -= 1


def tuple_folds(rng, name, n, f, pushes=False):
    """A fold whose function takes its accumulator [map vector count] apart and returns it updated
    (assoc, dissoc, conj, or a function of the program's own, P, that updates the vector on either
    way of an if and hands it on to U, which moves an item down as a heap's sift does), now and then
    as it came, through a function of the program's own, or stopped early; the items are kept now and
    then (also in P and in U), the start's items are globals, and the fold's value is taken apart and
    grown after; the fold may run again in a loop, started from the loop's variables and its value
    taken apart into them, each round's value kept now and then; every value kept stays as it was.
    With `pushes`, the vector is always updated by P."""
    n = min(n, 200)
    puts = ["(if (even? x) (conj h x) (assoc h 0 x))", "(if (odd? x) (assoc h 0 x) (conj h x))",
            "(if (even? x) (conj h x) (if (= x 3) h (assoc h 0 x)))"]
    put = rng.choice(puts)
    keeps3 = put == puts[2]
    ops = [("(assoc m (rem x 7) (+ x c))", lambda m, v, c, x: m.__setitem__(x % 7, x + c)),
           ("(dissoc m (rem x 3))", lambda m, v, c, x: m.pop(x % 3, None)),
           ("(assoc m :n (count v))", lambda m, v, c, x: m.__setitem__(kw("n"), len(v))),
           ("(assoc m (rem x 5) (get m (rem x 7) 0))", lambda m, v, c, x: m.__setitem__(x % 5, m.get(x % 7, 0)))]
    vops = [("(conj v x)", lambda v, m, c, x: v.append(x)),
            ("(assoc v 0 (count m))", lambda v, m, c, x: v.__setitem__(0, len(m))),
            ("(conj v (get m (rem x 7) -1))", lambda v, m, c, x: v.append(m.get(x % 7, -1))),
            (f"({name}P v x)", lambda v, m, c, x: push_model(v, x, keeps3))]
    mop, mf = rng.choice(ops)
    vop, vf = vops[-1] if pushes else rng.choice(vops)
    every = rng.choice([2, 3, 1000])
    step = f"[{held(rng, mop, 'x')} {held(rng, vop, 'x')} (inc c)]"
    shape = rng.randrange(3)
    body = [step, f"(if (= 0 (rem x {every})) [m v c] {step})", f"(if (= 0 (rem x {every})) ({name}K m v c) {step})"][shape]
    stop = rng.random() < 0.3
    if stop:
        body = f"(if (= x {n // 2}) (Reduced [m v c]) {body})"
    rounds = rng.choice([1, 1, 2, 3])
    keep = rng.random() < 0.5 or HOLD_ALL[0]
    def one(m, v, c, x):  # a step of the fold's function: the new count
        if shape > 0 and x % every == 0:
            return c + (shape == 2)
        before = dict(m)
        mf(m, v, c, x)
        vf(v, before, c, x)
        return c + 1

    m, v, c = {kw("s"): 1}, [9], 0
    kept = []
    for _ in range(rounds):
        for x in range(n):
            if stop and x == n // 2:
                break
            c = one(m, v, c, x)
        kept.append(f"[{lit(m)} {lit(v)} {c}]")
    # The function called on the fold's value directly (its value not taken apart there), and a fold
    # started from that value, which is kept too.
    dm, dv = dict(m), list(v)
    dc = one(dm, dv, c, n)
    direct = f"[{lit(dm)} {lit(dv)} {dc}]"
    for x in range(3):
        dc = one(dm, dv, dc, x)
    direct_fold = f"[{lit(dm)} {lit(dv)} {dc}]"
    m2, v2 = dict(m), list(v)
    m2[kw("z")] = 1
    v2.append(-1)
    step_fn = f"(fn [[m v c] x] {churn(rng) if rng.random() < 0.2 else ''} {body})"
    fold = f"(reduce {step_fn} [{name}M {name}V 0] (range {n}))"
    if rounds > 1:
        keep_round = f"(swap! {name}H conj [m v c])" if keep else ""
        fold = (f"(loop [m {name}M v {name}V c 0 r 0] (if (< r {rounds}) (let [[m v c] (reduce {step_fn} [m v c] (range {n}))] "
                f"{keep_round} (recur m v c (inc r))) [m v c]))")
    rounds_kept = f"[{' '.join(kept)}]" if rounds > 1 and keep else "[]"
    keep_p = "(hold! h)" if rng.random() < 0.2 or HOLD_ALL[0] else ""
    keep_u = f"(when (= k {rng.choice([1, 2])}) (hold! h))" if rng.random() < 0.3 or HOLD_ALL[0] else ""
    push = (f"(defn {name}U [h k] (if (< k 1) h (let [a (nth h (dec k)) b (nth h k)] {keep_u} "
            f"(if (< b a) (recur (assoc (assoc h k a) (dec k) b) (dec k)) h)))) "
            f"(defn {name}P [h x] {keep_p} (let [k (if (even? x) (count h) 0)] ({name}U {put} k))) ")
    direct_text, direct_check = "", "true"
    if not stop:
        direct_text = (f"(def {name}F {step_fn}) "
                       f"(def {name}D (let [r ({name}F {name}R {n}) r2 (reduce {name}F r (range 3))] [r r2])) ")
        direct_check = f"(= {name}D [{direct} {direct_fold}])"
    return (f"{push}(def {name}M {{:s 1}}) (def {name}V [9]) (def {name}H (atom [])) (defn {name}K [m v c] [m v (inc c)]) (def {name}R {fold}) "
            f"{direct_text}"
            f"(def {name} (let [[m v c] {name}R] (loop [m m v v i 0] (if (< i 1) (recur (assoc m :z 1) (conj v -1) (inc i)) [m v c {name}R]))))",
            f"(and (= {name} [{lit(m2)} {lit(v2)} {c} [{lit(m)} {lit(v)} {c}]]) (= {name}M {{:s 1}}) (= {name}V [9]) (= @{name}H {rounds_kept}) {direct_check})")


def pushing_folds(rng, name, n, f):
    """tuple_folds whose fold's function hands its vector to P."""
    return tuple_folds(rng, name, n, f, pushes=True)


def vector_loops(rng, name, n, f):
    """A loop whose state is a vector: two items swapped by an update of an update (one item maybe
    passed through an effect's operation first, or read out after the first update), grown by conj after an assoc, or updated and handed
    to a function of the program's own that swaps an item down to the front in its own loop, as a
    heap's sift does; the state is now and then kept, in the loop and in the function (as it comes, or in its loop), and the
    handler may stop the loop, whose last state an atom keeps; every value kept stays as it was."""
    n = min(n, 120)

    def rotate(v, k):
        for q in range(k, 0, -1):
            v[q], v[q - 1] = v[q - 1], v[q]

    def swap(v, i, j, k):
        v[j], v[k] = v[k], v[j]

    def grow(v, i, j, k):
        v[0] = -i
        v.append(i)

    def hand(v, i, j, k):
        v[j] = 1000 + i
        rotate(v, j)

    def hand_grown(v, i, j, k):
        v.append(i)
        rotate(v, len(v) - 1)
    ops = [("(let [x (nth v j) y (nth v k)] (recur (assoc (assoc v j y) k x) (inc i)))", swap),
           ("(let [x (nth v j) y (nth v k)] (recur (assoc (assoc v j y) k ({n}E/y x i)) (inc i)))", swap),
           ("(recur (conj (assoc v 0 ({f} (- i))) ({f} i)) (inc i))", grow),
           ("(recur ({n}D (assoc v j ({f} (+ 1000 i))) j) (inc i))", hand),
           ("(let [w ({n}D (conj v ({f} i)) (count v))] (recur w (inc i)))", hand_grown),
           ("(recur (assoc (assoc v j (nth v k)) k (nth v j)) (inc i))", swap)]
    chosen = rng.sample(range(len(ops)), rng.randint(2, len(ops)))
    stop = rng.randrange(n) if rng.random() < 0.3 else None
    model, result = list(range(6)), None
    for i in range(n):
        op = chosen[i % len(chosen)]
        if op == 1 and stop is not None and i >= stop:
            result = list(model)
            break
        size = len(model)
        ops[op][1](model, i, i % size, (3 * i + 1) % size)
    result = model if result is None else result
    keep_in_fn = f"(when (= k {rng.choice([1, 2, 5])}) (hold! h))" if rng.random() < 0.4 or HOLD_ALL[0] else ""
    keep_first = "(hold! h)" if rng.random() < 0.3 or HOLD_ALL[0] else ""
    keep_v = f"(when (= 0 (rem i {rng.choice([1, 4, 13])})) (hold! v))" if rng.random() < 0.5 or HOLD_ALL[0] else ""
    kept = f"(reset! {name}A v)" if stop is not None else ""
    body = "(cond " + " ".join(f"(= t {t}) {ops[op][0].format(n=name, f=f)}" for t, op in enumerate(chosen)) + ")"
    first = rng.choice([f"{name}S", f"(mapv {f} (range 6))"])
    clause = f"(y [x i k] (if (>= i {stop}) :stopped (k x)))" if stop is not None else "(y [x i k] (k x))"
    loop = (f"(loop [v {first} i 0] (if (< i {n}) (let [t (rem i {len(chosen)}) j (rem i (count v)) "
            f"k (rem (+ 1 (* 3 i)) (count v))] {kept} {keep_v} {churn(rng) if rng.random() < 0.2 else ''} {body}) v))")
    return (f"(def {name}S (mapv {f} (range 6))) (def {name}A (atom nil)) (def {name}E (effect (y [x i]))) "
            f"(defn {name}D [h k] {keep_first} (loop [h h k k] (if (< k 1) h (let [a (nth h (dec k)) b (nth h k)] {keep_in_fn} "
            f"(recur (assoc (assoc h k a) (dec k) b) (dec k)))))) "
            f"(def {name} (let [r (with-handler [{name}E] {loop} :handle {clause})] (if (= r :stopped) @{name}A r)))",
            f"(and (= {name} (mapv {f} {lit(result)})) (= {name}S (mapv {f} (range 6))))")


def branch_joins(rng, name, n, f):
    """A loop whose vector states v and w go through branches that meet before recur takes them: an
    update on one way and the state as it came on the other, an inner loop that moves the state in
    and updates it, three ways, or v taking w's value (after which w's update must leave v as it
    was); the states are now and then kept in the loop and by hold!, and every value kept stays."""
    n = min(n, 100)
    every = rng.choice([1, 3, 7])
    conds = [("(even? i)", lambda i: i % 2 == 0), ("(= 0 (rem i 3))", lambda i: i % 3 == 0),
             ("(> (rem i 5) 1)", lambda i: i % 5 > 1)]

    def grow(v, w, i):
        v[0] = i
        v.append(i)

    def inner(v, w, i):
        for k in range(3):
            v[(i + k) % len(v)] = k
    steps_v = [  # (text with {c}, model of the change when {c} holds, model otherwise)
        ("(if {c} " + held(rng, "(assoc v (rem i (count v)) (+ (nth v (rem i (count v))) i))") + " v)",
         lambda v, w, i: v.__setitem__(i % len(v), v[i % len(v)] + i), None),
        ("(if {c} v " + held(rng, "(conj (assoc v 0 i) i)") + ")", None, grow),
        ("(if {c} (loop [k 0 v v] (if (< k 3) (recur (inc k) (assoc v (rem (+ i k) (count v)) k)) v)) v)", inner, None),
        ("(if {c} w (assoc v (rem i (count v)) (- i)))", "w", lambda v, w, i: v.__setitem__(i % len(v), -i)),
        ("(cond {c} (assoc v 0 i) (odd? i) (conj v i) :else v)", lambda v, w, i: v.__setitem__(0, i),
         lambda v, w, i: v.append(i) if i % 2 else None),
        # in a let, after w's step: v may take the new w, which the let's w still holds
        ("(if {c} w (assoc v (rem i (count v)) (- i)))", "w", lambda v, w, i: v.__setitem__(i % len(v), -i)),
    ]
    steps_w = [("(if {c} (assoc w (rem i (count w)) (* 2 i)) w)", lambda w, i: w.__setitem__(i % len(w), 2 * i)),
               ("(assoc w (rem i (count w)) (* 2 i))", None)]
    sv, cv = rng.choice(steps_v), rng.choice(conds)
    sw, cw = rng.choice(steps_w), rng.choice(conds)
    in_let = sv is steps_v[-1]
    v, w, snaps = list(range(8)), list(range(100, 105)), []
    for i in range(n):
        if i % every == 0:
            snaps.append([list(v), list(w)])
        if in_let and (sw[1] is None or cw[1](i)):
            w[i % len(w)] = 2 * i
        yes, no = sv[1], sv[2]
        act = yes if cv[1](i) else no
        if act == "w":
            v = list(w)
        elif act is not None:
            act(v, w, i)
        if not in_let and (sw[1] is None or cw[1](i)):
            w[i % len(w)] = 2 * i
    step_v = sv[0].format(c=cv[0])
    step_w = sw[0].format(c=cw[0])
    snap = f"(if (= 0 (rem i {every})) (conj s [v w]) s)"
    step = (f"(let [s {snap} w {step_w} v {step_v}] (recur (inc i) s v w))" if in_let
            else f"(recur (inc i) {snap} {step_v} {step_w})")
    body = f"(loop [i 0 s [] v (vec (range 8)) w {name}W] (if (< i {n}) {step} [v w s]))"
    return (f"(def {name}W (vec (range 100 105))) (def {name} {body})",
            f"(and (= {name} {lit([v, w, snaps])}) (= {name}W (vec (range 100 105))))")


MORE = [vector_items, match_slots, flat_maps, shared_pieces, taken_apart, handlers, literals, handing_under_effects, branchy_hands,
        resumed_results, updated_by_fn, nested_paths, atom_updates, tuple_folds, pushing_folds, vector_loops,
        branch_joins]

def program(rng):
    parts, checks = [PRELUDE], []
    for h in range(rng.randint(1, 3)):
        make, check = holder(rng, f"h{h}")
        parts += [churn(rng), make, churn(rng)]
        checks.append(check)
    parts.append(churn(rng))
    checks.append(KEPT_CHECK)
    return " ".join(parts) + f" [{' '.join(checks)}]"


def run(count, seed, twins=False):
    """Runs `count` random programs; with `twins`, each also as its twin that keeps every value
    held() marks, which must give the same."""
    rng = random.Random(seed)
    for _ in range(count):
        state = rng.getstate()
        srcs = [program(rng)]
        if twins:
            twin = random.Random()
            twin.setstate(state)
            HOLD_ALL[0] = True
            try:
                srcs.append(program(twin))
            finally:
                HOLD_ALL[0] = False
        for src in srcs:
            got = varneth.Engine().eval(src)
            assert all(got), f"{got}: {src}"


def test_random_programs_keep_what_they_hold():
    run(150, 1)
    run(60, 29)


if __name__ == "__main__":
    run(int(sys.argv[1]) if len(sys.argv) > 1 else 1000, int(sys.argv[2]) if len(sys.argv) > 2 else 7, twins=True)
    print("ok")
