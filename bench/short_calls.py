"""The cost of one call of the natives that call a function back, and of their kin, on short
collections: each form below evaluated many times in a loop of the language, its time per call
printed in nanoseconds (the best of a few rounds, the builds taking turns, the loop's own cost
taken off).

    python3 bench/short_calls.py                                    # every form
    python3 bench/short_calls.py --build build/rel mapv range
    python3 bench/short_calls.py --build old=/work/base --build new=build/rel

--build takes a directory put on PYTHONPATH (as LABEL=PATH to name it; repeatable); without one,
the `varneth` this Python imports runs. Each build runs in a process of its own.
"""
import argparse
import os
import subprocess
import sys
import time

SETUP = """
(def v6 [1 2 3 4 5 6])
(def m3 {:a 1 :b 2 :c 3})
(defn inc1 [k] (+ k 1))
"""

FORMS = {
    "map": "(map inc1 v6)",
    "map-fn": "(map (fn [k] k) v6)",
    "mapv": "(mapv (fn [k] (nth v6 k)) (range 6))",
    "filter": "(filter odd? v6)",
    "filterv": "(filterv odd? v6)",
    "reduce": "(reduce + 0 v6)",
    "reduce-fn": "(reduce (fn [a b] (+ a b)) 0 v6)",
    "reduce-kv": "(reduce-kv (fn [a k v] (+ a v)) 0 m3)",
    "some": "(some (fn [x] (> x 5)) v6)",
    "range": "(range 6)",
    "key-path": "(conj (mapv (fn [k] (nth v6 k)) (range (count v6))) :end)",
}


def child(names, calls, rounds):
    import varneth

    e = varneth.Engine()
    e.eval(SETUP)
    e.eval("(defn run-nil [n] (loop [i 0 acc nil] (if (< i n) (recur (+ i 1) nil) acc)))")

    def best(fn_name):
        e.eval(f"({fn_name} 1000)")
        t = float("inf")
        for _ in range(rounds):
            start = time.perf_counter()
            e.eval(f"({fn_name} {calls})")
            t = min(t, time.perf_counter() - start)
        return t / calls * 1e9

    empty = best("run-nil")
    for i, name in enumerate(names):
        e.eval(f"(defn run-{i} [n] (loop [i 0 acc nil] (if (< i n) (recur (+ i 1) {FORMS[name]}) acc)))")
        print(f"{name}\t{best(f'run-{i}') - empty:.1f}", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("forms", nargs="*", help="names of the forms (default: all)")
    ap.add_argument("--build", action="append", default=[], help="[LABEL=]PATH of a module directory")
    ap.add_argument("-n", "--calls", type=int, default=200000)
    ap.add_argument("-r", "--rounds", type=int, default=5)
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    names = args.forms or list(FORMS)
    unknown = [n for n in names if n not in FORMS]
    if unknown:
        ap.error("unknown forms: " + ", ".join(unknown) + " (known: " + ", ".join(FORMS) + ")")
    if args.child:
        return child(names, args.calls, args.rounds)
    builds = [b.split("=", 1) if "=" in b else [b, b] for b in args.build] or [["this", None]]
    # The builds take turns, one round each, so a change of the machine's load falls on all of them.
    best = {label: {} for label, _ in builds}
    for _ in range(args.rounds):
        for label, path in builds:
            env = dict(os.environ)
            if path:
                env["PYTHONPATH"] = os.path.abspath(path) + os.pathsep + env.get("PYTHONPATH", "")
            out = subprocess.run(
                [sys.executable, os.path.abspath(__file__), "--child", "-n", str(args.calls), "-r", "1"] + names,
                env=env, check=True, capture_output=True, text=True).stdout
            for line in out.splitlines():
                name, ns = line.split("\t")
                best[label][name] = min(best[label].get(name, float("inf")), float(ns))
    print("ns per call".ljust(12) + "".join(label.rjust(12) for label, _ in builds))
    for name in names:
        print(name.ljust(12) + "".join(f"{best[label][name]:.1f}".rjust(12) for label, _ in builds))


if __name__ == "__main__":
    main()
