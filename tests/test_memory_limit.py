"""An engine's memory limit and its own count of what it holds, and memory given back after an
evaluation that ran out. Cases that grow memory run in child processes: the resident size is then
theirs alone, and running out of memory cannot end the test run."""
import gc
import subprocess
import sys

import pytest

import varneth

PYPY = sys.implementation.name == "pypy"
LINUX = sys.platform == "linux"

PRELUDE = """
import sys, varneth

def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096 / 2**20
"""


def run_child(code, timeout=300):
    p = subprocess.run([sys.executable, "-c", PRELUDE + code], capture_output=True, text=True, timeout=timeout)
    assert p.returncode == 0, f"ended with {p.returncode}: {p.stderr[-800:]}"
    return p.stdout.splitlines()


# Ways a script grows what the engine holds, each without end.
GROWTH = {
    "vector grown in a loop": "(loop [v [] i 0] (recur (conj v i) (inc i)))",
    "map grown in a loop": "(loop [m {} i 0] (recur (assoc m i [i]) (inc i)))",
    "set grown in a loop": "(loop [s #{} i 0] (recur (conj s (str i)) (inc i)))",
    "string built by appends": '(loop [s "" i 0] (recur (str s "abcdefghijklmnop" i) (inc i)))',
    "closures and atoms kept": "(loop [v [] i 0] (recur (conj v (fn [] i) (atom i)) (inc i)))",
    "realised range": "(count (vec (range 1000000000)))",
    "atom swapped": "(do (def acc (atom [])) (dotimes [i 1000000000] (swap! acc conj [i])))",
    # Every level holds a vector of its own while the calls below it run.
    "deep recursion": "(do (defn deep [n] (let [v (vec (range 2000))] (if (= n 0) 0 (+ (count v) (deep (dec n))))))"
                      " (deep 90000))",
}

LIMITED = """
e = varneth.Engine()
e.eval("(def kept (vec (range 1000)))")
e.eval("(dotimes [i 100000] [i])")
used, rss = e.memory_used(), rss_mb()
e.set_memory_limit(64 << 20)
try:
    e.eval({src!r})
    print("no error")
except varneth.MemoryLimitExceeded as ex:
    print("MemoryLimitExceeded", isinstance(ex, MemoryError))
print(e.eval("(count kept)"), e.eval("(reduce + (map inc (range 1000)))"))
print(used, e.memory_used(), round(rss), round(rss_mb()))
"""


@pytest.mark.skipif(not LINUX, reason="resident size read from /proc")
@pytest.mark.parametrize("name", list(GROWTH))
def test_growth_past_the_limit_is_stopped_and_given_back(name):
    lines = run_child(LIMITED.format(src=GROWTH[name]))
    assert lines[0] == "MemoryLimitExceeded True", lines
    assert lines[1] == "1000 500500", lines
    used, used_after, rss, rss_after = map(int, lines[2].split())
    # What the evaluation made is freed: the count and the resident size are back near where they
    # were (the resident size with room for the interpreter's own growth).
    assert used_after < used + (2 << 20), lines
    assert rss_after < rss + 24, lines


CONVERTED = """
e = varneth.Engine()
e.set_memory_limit(32 << 20)
big = [str(i) for i in range(3000000)]
rss = rss_mb()
try:
    e.define("big", big)
    print("no error")
except varneth.MemoryLimitExceeded:
    print("MemoryLimitExceeded")
print(e.eval("(count (str 1 2))"), e.memory_used() < (4 << 20), round(rss_mb() - rss))
e.set_memory_limit(None)
e.define("big", big[:100000])
print(e.eval("(count big)"))
"""


@pytest.mark.skipif(not LINUX, reason="resident size read from /proc")
def test_value_converted_from_python_counts_against_the_limit():
    lines = run_child(CONVERTED)
    assert lines[0] == "MemoryLimitExceeded" and lines[2] == "100000", lines
    count, small, grown = lines[1].split()
    assert (count, small) == ("2", "True"), lines
    # PyPy's own heap grows by more than that while it hands the items over.
    if not PYPY:
        assert int(grown) < 24, lines


def test_script_cannot_catch_the_limit_and_later_evaluations_run():
    e = varneth.Engine()
    e.eval("(def before 1)")
    e.set_memory_limit(16 << 20)
    caught = []
    e.define_fn("note", lambda x: caught.append(x))
    src = """(with-handler [exn]
               (loop [v [] i 0] (recur (conj v i) (inc i)))
               :handle (raise [err k] (note err) :caught))"""
    with pytest.raises(varneth.MemoryLimitExceeded):
        e.eval(src)
    assert caught == []
    # A definition of the failing text made before the failing form stays, as after any error.
    with pytest.raises(varneth.MemoryLimitExceeded):
        e.eval("(def during 2) (count (vec (range 100000000)))")
    assert e.eval("[before during]") == [1, 2]
    # Within the limit, evaluation goes on as before; a raised limit lets more through.
    assert e.eval("(count (vec (range 100000)))") == 100000
    e.set_memory_limit(None)
    assert e.eval("(count (vec (range 3000000)))") == 3000000


def test_limit_and_count_arguments():
    e = varneth.Engine()
    assert isinstance(e.memory_used(), int) and e.memory_used() > 0
    e.eval("(def v (vec (range 1000000)))")
    held = e.memory_used()
    assert held > 8_000_000
    e.eval("(def v nil)")
    e.eval("(dotimes [i 300000] [i])")
    assert e.memory_used() < held / 2
    for bad, exc in [(0, ValueError), (-5, ValueError), (1.5, TypeError), ("1", TypeError), (True, TypeError)]:
        with pytest.raises(exc):
            e.set_memory_limit(bad)
    e.set_memory_limit(1 << 80)  # larger than any address space: no limit in effect
    assert e.eval("(count (vec (range 10)))") == 10
    # A limit already passed stops the next evaluation that allocates.
    e.eval("(def v (vec (range 1000000)))")
    e.set_memory_limit(1 << 20)
    with pytest.raises(varneth.MemoryLimitExceeded, match="at most 1048576 bytes"):
        e.eval("(dotimes [i 100000] [i])")
    e.eval("(def v nil)")
    assert e.eval("(count (vec (range 10)))") == 10


# Engines on one thread count apart: one engine's allocations in another's host callback are not
# the caller's.
def test_engines_count_apart():
    a, other = varneth.Engine(), varneth.Engine()
    a.set_memory_limit(8 << 20)
    a.define_fn("call_other", lambda: other.eval("(def x (vec (range 2000000))) 1"))
    for _ in range(3):
        assert a.eval("(call_other)") == 1
    assert a.memory_used() < (4 << 20)
    assert other.memory_used() > (16 << 20)


# An engine dropped while another runs (here by Python's cycle collector, which the conversion of
# the other's result sets off) takes nothing off what the running engine counts as its own.
def test_dropping_an_engine_leaves_the_others_counts():
    a = varneth.Engine()
    a.eval("(def w (vec (range 1000000))) nil")
    held = a.memory_used()
    for _ in range(3):
        big = varneth.Engine()
        big.eval("(def v (vec (range 3000000))) nil")
        cycle = [big]
        cycle.append(cycle)
        del big, cycle
        assert len(a.eval("(vec (map vector (range 5000)))")) == 5000
        assert a.memory_used() > held * 0.9


# Places where the host's Python code runs while engine `a` works: another engine `b` evaluated there
# (it makes a 300 k-item vector, about 5 MB) counts for `b` alone.
BIG = "(def big (vec (range 300000))) nil"


class RunsOther(frozenset):
    def __iter__(self):
        RunsOther.other.eval(BIG)
        return super().__iter__()


INSIDE = {
    "host function": ("(f)", lambda a, b: a.define_fn("f", lambda: b.eval(BIG))),
    "host function's result converted": ("(f)", lambda a, b: (setattr(RunsOther, "other", b),
                                                             a.define_fn("f", lambda: RunsOther([1, 2])))),
    "handler": ("(console/print 1)",
                lambda a, b: a.register_handler("console", lambda op, args: ("resume", b.eval(BIG)))),
    "output": ('(println "x")', lambda a, b: a.set_output(lambda text: b.eval(BIG))),
    "input": ("(console/read-line)", lambda a, b: a.set_input(lambda: b.eval(BIG) or "line")),
}


@pytest.mark.parametrize("name", list(INSIDE))
def test_another_engine_run_inside_counts_for_itself(name):
    src, install = INSIDE[name]
    a, b = varneth.Engine(), varneth.Engine()
    install(a, b)
    a.eval("[]")
    before_a, before_b = a.memory_used(), b.memory_used()
    a.set_memory_limit(before_a + (2 << 20))
    a.eval(src)
    assert a.memory_used() - before_a < 1 << 20
    assert b.memory_used() - before_b > 4 << 20


# Under an address-space limit, a loop that runs the process out of memory leaves the engine
# usable and its memory given back: the host can allocate again at once.
RLIMIT = """
import resource
e = varneth.Engine()
rss = rss_mb()
resource.setrlimit(resource.RLIMIT_AS, ({mb} << 20, {mb} << 20))
try:
    e.eval({src!r})
    print("no error")
except MemoryError as ex:
    print(type(ex).__name__)
print(e.eval("(+ 1 2)"), round(rss_mb() - rss) < 40)
try:
    print(len(bytearray(100 << 20)) >> 20)
except MemoryError:
    print("host MemoryError")
"""

ELEMENTS = {"strings": '(str "s" i)', "closures": "(fn [] i)", "atoms": "(atom i)", "integers": "i",
            "small vectors": "[i i]", "small maps": "{:a i}"}


@pytest.mark.skipif(not LINUX, reason="address-space limits as on Linux")
@pytest.mark.parametrize("name", list(ELEMENTS))
def test_memory_given_back_after_running_out(name):
    src = "(loop [v [] i 0] (recur (conj v %s) (inc i)))" % ELEMENTS[name]
    # PyPy's own heap takes about 300 MB of address space before anything runs.
    mb = 600 if PYPY else 300
    assert run_child(RLIMIT.format(src=src, mb=mb)) == ["MemoryError", "3 True", "100"]
