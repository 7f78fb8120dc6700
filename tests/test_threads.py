"""Engines on many threads at once. Evaluations run without the interpreter lock, so these are also
the tests the ThreadSanitizer build of the module runs (scripts/test.sh)."""
import gc
import subprocess
import sys
import textwrap
import threading

import pytest

import varneth

THREADS = 8


def on_threads(body, count=THREADS):
    """Runs body(k) on `count` threads started together; returns their results, or raises the first failure."""
    results, errors = [None] * count, []
    start = threading.Barrier(count)

    def run(k):
        try:
            start.wait()
            results[k] = body(k)
        except BaseException as e:  # noqa: B036 - reported to the test's thread
            errors.append(e)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


def test_engines_made_used_and_dropped_on_many_threads():
    def body(k):
        out = []
        for round_ in range(3):
            e = varneth.Engine()
            e.eval("(defdata Shape (Circle [r]) (Square [s]))")
            e.eval("(defn area [s] (match s (Circle r) (* 3 r r) (Square x) (* x x)))")
            src = f"(reduce + (map (fn [i] (area (if (even? i) (Circle i) (Square i)))) (range {100 + k})))"
            out.append(e.eval(src))
            out.append(e.eval("(str :kw/" + str(k) + " 'sym" + str(round_) + ")"))
        return out

    def expected(k):
        area = sum(3 * i * i if i % 2 == 0 else i * i for i in range(100 + k))
        return [x for r in range(3) for x in (area, f":kw/{k}sym{r}")]

    assert on_threads(body) == [expected(k) for k in range(THREADS)]


def test_host_functions_and_handlers_called_from_many_threads():
    def body(k):
        e = varneth.Engine()
        e.define_fn("scale", lambda x: x * (k + 1))
        e.define("base", k)
        e.register_handler("console", lambda op, args: ("resume", [op, k] + list(args)))
        total = e.eval("(loop [i 0 acc 0] (if (< i 3000) (recur (inc i) (+ acc (scale i) base)) acc))")
        printed = e.eval('(console/print "x")')
        return total, printed

    assert on_threads(body) == [(sum(i * (k + 1) + k for i in range(3000)), ["print", k, "x"])
                                for k in range(THREADS)]


def test_collections_under_memory_pressure_on_many_threads():
    src = """
        (defn churn [n]
          (loop [i 0 m {} v []]
            (if (< i n)
              (recur (inc i) (assoc (if (= 0 (mod i 500)) {} m) i (str "v" i)) (conj (if (= 0 (mod i 700)) [] v) [i]))
              [(count m) (count v)])))
        (reduce (fn [acc _] (+ acc (first (churn 20000)))) 0 (range 5))
    """

    def body(k):
        e = varneth.Engine()
        kept = e.eval("(vec (range 50000))")
        r = e.eval(src)
        assert kept == list(range(50000))
        return r

    assert on_threads(body) == [5 * (20000 % 500 or 500)] * THREADS


def test_keywords_and_values_crossing_threads_through_the_host():
    shared_keys = [varneth.Keyword(f"k{i}") for i in range(50)]
    made = varneth.Engine().eval("{:a [1 2.5 \"three\" #{:x}] :b {:c nil}}")

    def body(k):
        e = varneth.Engine()
        e.define("ks", shared_keys)
        e.define("made", made)
        got = e.eval("[(count (distinct ks)) (first ks) (get-in made [:a 3]) (made :b)]")
        back = e.eval("(reduce (fn [m k] (assoc m k (count m))) {} ks)")
        return got, back[shared_keys[k]]

    results = on_threads(body)
    for k, (got, index) in enumerate(results):
        assert got == [50, varneth.Keyword("k0"), {varneth.Keyword("x")}, {varneth.Keyword("c"): None}]
        assert index == k


def test_engines_passed_between_threads_are_refused_and_freed():
    engines = [varneth.Engine() for _ in range(THREADS)]

    def body(k):
        with pytest.raises(BaseException, match="unsendable, but sent to another thread"):
            engines[k].eval("(+ 1 2)")
        return True

    assert on_threads(body) == [True] * THREADS
    hook, sys.unraisablehook = sys.unraisablehook, lambda u: None
    try:
        def drop(k):
            engines[k] = None
            gc.collect()
            return k

        assert on_threads(drop) == list(range(THREADS))
    finally:
        sys.unraisablehook = hook


# Host functions that block until a host function on another thread runs (one waits for an event the
# other sets, while that one calls host functions in a loop, and evaluates a second engine of its
# own from a host function): both evaluations finish.
BLOCKING_CALLBACKS = """
    import threading, varneth
    started, answered = threading.Event(), threading.Event()
    results = {}
    def waiter():
        e = varneth.Engine()
        e.define_fn("wait_answer", lambda: (started.set(), answered.wait(60))[1])
        results["waiter"] = e.eval("(wait_answer)")
    def answerer():
        e = varneth.Engine()
        inner = varneth.Engine()
        inner.define_fn("two", lambda: 2)
        e.define_fn("tick", lambda i: i)
        e.define_fn("inner", lambda: inner.eval("(+ (two) (two))"))
        e.define_fn("answer", lambda: (started.wait(60), answered.set())[0])
        src = "(do (answer) (+ (inner) (loop [i 0 acc 0] (if (< i 20000) (recur (inc i) (+ acc (tick i))) acc))))"
        results["answerer"] = e.eval(src)
    threads = [threading.Thread(target=f) for f in (waiter, answerer)]
    for t in threads: t.start()
    for t in threads: t.join()
    print(results["waiter"], results["answerer"])
"""


def test_host_functions_blocking_on_each_other_across_threads():
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(BLOCKING_CALLBACKS)], capture_output=True, text=True,
                       timeout=300)
    assert (r.returncode, r.stdout.split()) == (0, ["True", str(4 + sum(range(20000)))]), r.stderr[-2000:]


# Text printed by engines on several threads at once reaches standard output line by line, none
# lost or torn.
PRINTING = """
    import threading, varneth
    def body(k):
        e = varneth.Engine()
        e.eval('(dotimes [i 200] (println "thread" %s "line" i))' % k)
        e.eval('(dotimes [i 200] (console/println (str "console " %s " " i)))' % k)
    threads = [threading.Thread(target=body, args=(k,)) for k in range(6)]
    for t in threads: t.start()
    for t in threads: t.join()
"""


def test_printing_from_many_threads_keeps_lines_whole():
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(PRINTING)], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr[-2000:]
    want = {f"thread {k} line {i}" for k in range(6) for i in range(200)}
    want |= {f"console {k} {i}" for k in range(6) for i in range(200)}
    lines = r.stdout.splitlines()
    assert len(lines) == len(want) and set(lines) == want


# Daemon threads inside evaluations (a plain loop, host callbacks) while the interpreter exits: the
# process ends normally, with nothing for a sanitizer to report.
DAEMONS_AT_EXIT = """
    import threading, time, varneth
    def body(src):
        e = varneth.Engine()
        e.define_fn("cb", lambda: None)
        e.eval(src)
    for src in ["(loop [i 0] (recur (inc i)))", "(loop [i 0] (cb) (recur (inc i)))"] * 2:
        threading.Thread(target=body, args=(src,), daemon=True).start()
    time.sleep(0.5)
    print("exit")
"""


def test_daemon_threads_evaluating_at_exit():
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(DAEMONS_AT_EXIT)], capture_output=True, text=True,
                       timeout=120)
    assert (r.returncode, r.stdout.strip()) == (0, "exit"), r.stderr[-2000:]


# Standard output into a full pipe that a thread of this process drains once a host function lets
# it, and standard input from a pipe that a thread of this process fills once the read waits, each
# right after host calls: neither the write nor the read waits with the interpreter lock held.
PIPES_SERVED_IN_PROCESS = """
    import os, threading, time, varneth
    r, w = os.pipe()
    os.write(w, b"." * 65536)  # full
    real_stdout = os.dup(1)
    os.dup2(w, 1)
    os.close(w)
    drained, go = [], threading.Event()
    def drain():
        go.wait()
        while chunk := os.read(r, 65536):
            drained.append(len(chunk))
    reader = threading.Thread(target=drain)
    reader.start()
    e = varneth.Engine()
    e.define_fn("go", go.set)
    e.eval('(do (go) (println "x"))')
    del e
    os.dup2(real_stdout, 1)
    reader.join()
    r, w = os.pipe()
    os.dup2(r, 0)
    os.close(r)
    def feed():
        time.sleep(0.2)
        os.write(w, b"hello\\n")
    threading.Thread(target=feed).start()
    e = varneth.Engine()
    e.define_fn("f", lambda i: i)
    line = e.eval("(do (f 1) (f 2) (console/read-line))")
    print(sum(drained), line)
"""


def test_pipes_served_by_threads_of_the_process_after_host_calls():
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(PIPES_SERVED_IN_PROCESS)], capture_output=True,
                       text=True, timeout=120)
    assert (r.returncode, r.stdout.split()) == (0, ["65538", "hello"]), r.stderr[-2000:]
