"""Python code that runs while a value crosses (signal handlers, __str__, finalisers) may change the
containers being read: the conversion gives a value or an error, never a crash. Large conversions
stay linear and stop soon after a pending signal. Each case runs in a child process."""
import subprocess
import sys
import textwrap

import pytest

PRELUDE = textwrap.dedent("""
    import gc, resource, signal, sys, varneth
    resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))

    class Timeout(Exception):
        pass

    e = varneth.Engine()
""")


def run(script, timeout=120):
    proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(script)], capture_output=True,
                          text=True, timeout=timeout)
    assert proc.returncode == 0, (proc.returncode, proc.stdout[-2000:], proc.stderr[-2000:])
    return proc.stdout.splitlines()


# A handler run at a poll of the conversion changes the container being read, once, at the first
# alarm after the conversion has begun. Each row: the data, then what the handler does to it.
SIGNAL_CHANGES = """
    N = 1000000

    def nested():
        return {"a": [[i] for i in range(N)], "b": (list(range(10)),)}

    class Sub(list):
        pass

    class SubDict(dict):
        pass

    def replace_items(d):
        d[:] = [object() for _ in range(10)]

    def refill(d):
        for k in list(d)[:1000]:
            d[k] = [k]

    rows = [
        ("ints cleared", lambda: list(range(N)), lambda d: d.clear()),
        ("strs cleared", lambda: [str(i) for i in range(N)], lambda d: d.clear()),
        ("floats cleared", lambda: [i + 0.5 for i in range(N)], lambda d: d.clear()),
        ("lists cleared", lambda: [[i] for i in range(N)], lambda d: d.clear()),
        ("items replaced", lambda: [str(i) for i in range(N)], replace_items),
        ("list grown", lambda: list(range(N)), lambda d: d.extend(range(N))),
        ("inner lists cleared", lambda: tuple([i, i] for i in range(N // 2)), lambda d: [x.clear() for x in d]),
        ("subclass cleared", lambda: Sub(range(N)), lambda d: d.clear()),
        ("str dict cleared", lambda: {str(i): i for i in range(N)}, lambda d: d.clear()),
        ("int dict cleared", lambda: {i: [i] for i in range(N)}, lambda d: d.clear()),
        ("dict values replaced", lambda: {i: i for i in range(N)}, refill),
        ("dict grown", lambda: {i: i for i in range(N)}, lambda d: d.update({-i: i for i in range(1, 100)})),
        ("dict subclass cleared", lambda: SubDict({i: i for i in range(N)}), lambda d: d.clear()),
        ("set cleared", lambda: {str(i) for i in range(N)}, lambda d: d.clear()),
        ("nested cleared", nested, lambda d: (d["a"].clear(), d.clear())),
    ]
    for name, make, change in rows:
        data = make()
        done = []

        def on_alarm(signum, frame):
            if not done:
                done.append(1)
                change(data)
                gc.collect()

        signal.signal(signal.SIGALRM, on_alarm)
        signal.setitimer(signal.ITIMER_REAL, 0.02, 0.01)
        try:
            e.define("x", data)
            outcome = "value"
        except RuntimeError as exc:
            outcome = "error"
        signal.setitimer(signal.ITIMER_REAL, 0)
        del data
        print(name, outcome, e.eval("(+ 1 2)"))
        sys.stdout.flush()
"""


def test_containers_changed_by_a_signal_handler_give_a_value_or_an_error():
    lines = run(SIGNAL_CHANGES, timeout=600)
    assert len(lines) == 15, lines
    for line in lines:
        assert line.split()[-2:] in (["value", "3"], ["error", "3"]), line


# Python code run by the conversion itself (__str__ of an object that is no value, a finaliser)
# changes the list or dict being read: what was read before gives the value.
CODE_CHANGES = """
    target = None

    class Clears:
        def __str__(self):
            target.clear()
            gc.collect()
            return "cleared"

    class Finaliser:
        def __str__(self):
            return "kept"

        def __del__(self):
            target.clear()

    class Drops:
        def __str__(self):
            target[3] = 0  # the list held the last reference to the Finaliser
            return "dropped"

    for data in ([1, "two", Clears(), [4], 5.0] + [str(i) for i in range(1000)], [1, Drops(), 2, Finaliser(), [3], 4],
                 {"a": Clears(), "b": [1], "c": 3}, {Clears(), "z"}):
        target = data
        e.define("x", data)
        x = e.eval("x")
        print(sorted(x.items()) if isinstance(x, dict) else sorted(x) if isinstance(x, frozenset) else x[:6])
    inner = [Clears(), 1]
    target = inner
    e.define("x", (1, inner, [2]))
    print(e.eval("x"))
"""


def test_containers_changed_by_conversion_code_give_what_was_read():
    assert run(CODE_CHANGES) == [
        "[1, 'two', 'cleared', [4], 5.0, '0']",
        "[1, 'dropped', 2, 'kept', [3], 4]",
        "[('a', 'cleared'), ('b', [1]), ('c', 3)]",
        "['cleared', 'z']",
        "[1, ['cleared', 1], [2]]",
    ]


# More than 1 << 20 collections cross in each direction, as a program's result, a callback's
# argument, a defined value and a callback's result: each conversion is linear (a quadratic one
# takes minutes here).
MANY_COLLECTIONS = """
    N = (1 << 20) + 50000
    e.define_fn("size", len)
    e.define_fn("make", lambda: [[i] for i in range(N)])
    print(len(e.eval("(vec (map (fn [i] [i]) (range %d)))" % N)))
    print(len(e.eval("(zipmap (range %d) (map (fn [i] [i]) (range %d)))" % (N, N))))
    print(len(e.eval("(set (map (fn [i] #{i}) (range %d)))" % N)))
    print(e.eval("(size (vec (map (fn [i] {:a [i]}) (range %d))))" % N))
    e.define("x", [[i] for i in range(N)])
    e.define("y", {i: (i,) for i in range(N)})
    e.define("z", {frozenset([i]) for i in range(N)})
    print(e.eval("[(count x) (count y) (count z) (count (make))]") == [N] * 4)
"""


def test_more_than_a_million_collections_cross_in_linear_time():
    assert run(MANY_COLLECTIONS, timeout=600)[-1] == "True"


# An alarm during a long conversion in either direction ends it soon, and the engine goes on. Each
# row runs for well over a second here when nothing polls in it. The bound is generous: the
# machine may be busy.
ALARMS = """
    import time
    def on_alarm(signum, frame):
        raise Timeout("too slow")

    signal.signal(signal.SIGALRM, on_alarm)
    N = 3000000
    e.eval("(def vs (vec (map (fn [i] [i (str i)]) (range %d)))) nil" % N)
    e.eval("(def m (zipmap (map str (range %d)) (range %d))) nil" % (N, N))
    e.eval("(def s (set (map str (range %d)))) nil" % N)
    e.define_fn("f", lambda x: None)
    # The first calls after building the data collect it whole, with no poll inside a collection (the
    # collector-stress build collects at them); the rows time conversions, so these come first.
    for _ in range(3):
        e.eval("(f 1)")
    journal = varneth.AgentJournal()
    rows = [("result", lambda: e.eval("vs")), ("map result", lambda: e.eval("m")),
            ("set result", lambda: e.eval("s")), ("argument", lambda: e.eval("(f vs)")),
            ("agent result", lambda: e.eval_agent("vs", journal)),
            ("define lists", lambda: e.define("x", lists)), ("define strs", lambda: e.define("x", strs)),
            ("define dict", lambda: e.define("x", table)), ("define set", lambda: e.define("x", members))]
    lists = [[i, str(i)] for i in range(N)]
    strs = [str(i) for i in range(N)]
    table = {str(i): [i] for i in range(N // 2)}
    members = set(strs)
    if hasattr(gc, "freeze"):  # the collector's full passes over this data are no conversion's delay
        gc.freeze()
    for name, call in rows:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        start = time.perf_counter()
        try:
            call()
            print(name, "not interrupted")
        except (Timeout, varneth.EvalError) as exc:  # a callback's argument: the program's error
            assert "too slow" in str(exc), exc
            late = time.perf_counter() - start - 0.05
            print(name, "late" if late > 0.5 else "in-time", e.eval("(+ 1 2)"), "%.3f" % late)
        signal.setitimer(signal.ITIMER_REAL, 0)
"""


def test_an_alarm_ends_a_long_conversion_soon():
    lines = run(ALARMS, timeout=300)
    assert len(lines) == 9 and all(line.split()[-3:-1] == ["in-time", "3"] for line in lines), lines
