"""Deep values and deep text on a thread with a 256 KB stack: every operation ends with its own
error (or succeeds), never with a signal. Each case runs in a child process, so a crash fails only
its own case."""
import subprocess
import sys
import textwrap

import pytest

import varneth

PYPY = sys.implementation.name == "pypy"

NEST = "(loop [i 0 v 1] (if (< i {n}) (recur (inc i) [v]) v))"

# name: (statements making `e` and `x` from N, the expression that is the operation, error text)
CASES = {
    "parse_edn": ("", "varneth.parse_edn('[' * N + ']' * N)", "Nesting too deep"),
    "reader through eval": ("e = varneth.Engine.bare()", "e.eval('[' * N + ']' * N)", "Nesting too deep"),
    "read-string": ("e = varneth.Engine.bare()", "e.eval('(read-string \"' + '[' * N + ']' * N + '\")')",
                    "Nesting too deep"),
    "hashing": ("e = varneth.Engine()", f"e.eval('(count (hash-set {NEST}))'.format(n=N))", "too deep"),
    "equality": ("e = varneth.Engine()", f"e.eval('(= {NEST} {NEST})'.format(n=N))", "too deep"),
    "printing": ("e = varneth.Engine()", f"e.eval('(count (pr-str {NEST}))'.format(n=N))", "too deep"),
    "view-all deep": ("e = varneth.Engine()", f"e.eval('(count (view-all deep {NEST}))'.format(n=N))",
                      "nested too deeply"),
    "over deep": ("e = varneth.Engine()", f"e.eval('(count (over deep identity {NEST}))'.format(n=N))",
                  "nested too deeply"),
    "macro result to form": ("e = varneth.Engine()\n"
                             f"e.eval('(defmacro m [] (list (quote quote) {NEST}))'.format(n=N))",
                             "e.eval('(m)')", "nested too deeply"),
    "value to Python": ("e = varneth.Engine()", f"e.eval('{NEST}'.format(n=N))", "levels deep"),
    "Python value to define": ("e = varneth.Engine()\nx = 1\nfor _ in range(N): x = [x]", "e.define('x', x)",
                               "levels deep"),
    "Python dict to define": ("e = varneth.Engine()\nx = 1\nfor _ in range(N): x = {'k': x}", "e.define('x', x)",
                              "levels deep"),
    "callback recursion": ("e = varneth.Engine()\n"
                           "e.eval('(defn walk [t] (if (vector? t) (reduce + 0 (map walk t)) 1))')",
                           f"e.eval('(walk {NEST})'.format(n=N))", "stack overflow"),
}

CHILD = """
import sys, threading, varneth
results = []
def body():
    for N in (300, 1000, 100000):
        try:
{setup}
            {op}
            results.append("ok")
        except Exception as ex:
            results.append(str(ex))
threading.stack_size(256 * 1024)
t = threading.Thread(target=body)
t.start()
t.join()
print(repr(results))
"""


@pytest.mark.parametrize("name", list(CASES))
def test_deep_operation_on_small_stack_ends_in_its_error(name):
    setup, op, error = CASES[name]
    code = CHILD.format(setup=textwrap.indent(setup, " " * 12) if setup else "", op=op)
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, f"{name}: ended with {p.returncode}: {p.stderr[-500:]}"
    results = eval(p.stdout)
    assert len(results) == 3
    for depth, r in zip((300, 1000, 100000), results):
        # PyPy caps nested native calls, which may end a walk through callbacks first.
        assert r == "ok" or error in r or (PYPY and "too many nested native calls" in r), \
            f"{name} at depth {depth}: {r}"


# PyPy's compatibility layer has a stack budget of its own for callbacks run deep inside native
# calls, so there the nesting of native calls is capped (150 levels).
DEEP = 100 if PYPY else 10000


def test_callback_recursion_goes_deep_on_the_main_thread():
    e = varneth.Engine()
    e.define_fn("one", lambda: 1)
    e.eval("(defn walk [t] (if (vector? t) (reduce + 0 (map walk t)) (one)))")
    assert e.eval("(walk " + NEST.format(n=DEEP) + ")") == 1
    e.eval("(defn down [n] (if (= n 0) 0 (inc (first (map down [(dec n)])))))")
    assert e.eval(f"(down {DEEP})") == DEEP
    with pytest.raises(varneth.EvalError, match="stack overflow"):
        e.eval("(down 1000000)")
    assert e.eval("(down 100)") == 100  # usable afterwards


# Python code in a callback may recurse in C as far as Python's own limit lets it. Deep in natives
# that call back, the machine had left such a callback only its small reserve of the stack.
HOST_RECURSION = """
import varneth
def rec(n):
    return 0 if n == 0 else 1 + sum(map(rec, [n - 1]))
e = varneth.Engine()
e.define_fn("host", lambda: rec(900))
e.register_handler("console", lambda op, args: ("resume", rec(900)))
e.eval("(defn walk [n] (when (= 0 (mod n 5)) ({call})) (if (= n 0) 0 (inc (first (map walk [(dec n)])))))")
try:
    print(e.eval("(walk 3000)"))
except varneth.EvalError as ex:
    print(ex)
"""


@pytest.mark.parametrize("call", ["host", "console/print"])
def test_python_callbacks_deep_in_native_calls_get_room_to_recurse(call):
    p = subprocess.run([sys.executable, "-c", HOST_RECURSION.format(call=call)], capture_output=True, text=True,
                       timeout=300)
    assert p.returncode == 0, f"ended with {p.returncode}: {p.stderr[-500:]}"
    # PyPy measures its recursion limit on the machine stack, which the language's nested calls have used.
    assert p.stdout.strip() == "3000" or (PYPY and ("too many nested native calls" in p.stdout or
                                                    "handler error: RecursionError" in p.stdout))


def on_thread_stack(kb, body):
    """What `body` (statements appending to `out`) left in `out`, run in a child process on a thread
    with a stack of `kb` KB."""
    code = ("import threading, varneth\nout = []\ndef body():\n" + textwrap.indent(textwrap.dedent(body), "    ") +
            f"threading.stack_size({kb} * 1024)\nt = threading.Thread(target=body)\nt.start()\nt.join()\nprint(out)\n")
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, f"ended with {p.returncode}: {p.stderr[-500:]}"
    return eval(p.stdout)


# Recursion through natives that call back on the smallest stack a Python thread may have: one level
# (the loop, the native and its callback) takes more of the stack than a small stack's reserve, so
# the nested loops leave the thread's stack while there is still room to.
SMALLEST_STACK = """
try:
    e = varneth.Engine()
    e.eval("(defn f [n] (if (= n 0) 0 (inc (reduce (fn [a x] (f x)) 0 [(dec n)]))))")
except varneth.VarnethError as ex:  # PyPy's own frames leave too little even for the stdlib
    out.append(str(ex))
    return
for n in (10, 1000, 100000):
    try:
        out.append(e.eval("(f %d)" % n))
    except varneth.EvalError as ex:
        out.append(str(ex))
"""


def test_recursion_through_natives_on_the_smallest_thread_stack():
    out = on_thread_stack(32, SMALLEST_STACK)
    if PYPY:  # no fresh stack segments there: an error at any depth, but no crash
        assert all(isinstance(r, int) or "too deep" in r or "stack overflow" in r for r in out), out
    else:
        assert out[:2] == [10, 1000]
        assert "stack overflow: too many nested native calls" in out[2]


# With a raised recursion limit, Python code in a callback recurses in C as deep at any depth of
# natives that call back as at the top: it always has about the stack of the thread. Where no such
# stack can be had (the segments of the nested calls took all there is), the callback is refused
# with the machine's error, and the engine goes on.
RAISED_LIMIT = """
import sys, varneth
sys.setrecursionlimit(100000)
def rec(n):
    return 0 if n == 0 else 1 + sum(map(rec, [n - 1]))
e = varneth.Engine()
e.define_fn("host", rec)
e.eval("(defn walk [n k] (if (= n 0) (host k) (inc (first (map (fn [m] (walk m k)) [(dec n)])))))")
e.eval("(defn every [n] (host 20) (if (= n 0) 0 (inc (first (map every [(dec n)])))))")
out = []
for src in ["(walk 0 5000)", "(walk 700 5000)", "(walk 2000 5000)", "(walk 3000 5000)", "(every 1000000)",
            "(walk 10 10)"]:
    try:
        out.append(e.eval(src))
    except varneth.EvalError as ex:
        out.append(str(ex))
print(out)
"""


def test_python_callbacks_with_a_raised_recursion_limit_recurse_as_deep_anywhere():
    p = subprocess.run([sys.executable, "-c", RAISED_LIMIT], capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, f"ended with {p.returncode}: {p.stderr[-500:]}"
    out = eval(p.stdout)
    overflow = "stack overflow: too many nested native calls"
    if PYPY:  # nested native calls are capped there
        assert out[0] == 5000 and out[-1] == 20 and all(r == 5000 + n or overflow in str(r)
                                                         for r, n in zip(out[1:4], (700, 2000, 3000))), out
        return
    # The thread's stack or the count of frames runs out first, by the size of the machine's frames.
    assert out[:4] == [5000, 5700, 7000, 8000] and "stack overflow: too many nested" in out[4] and out[5] == 20, out


# An engine made and used on a thread with a 64 KB stack: loading the stdlib and running programs
# collect with little of the stack left.
SMALL_STACK_COLLECTIONS = """
try:
    e = varneth.Engine()
    out.append(e.eval("(count (reduce (fn [acc i] (conj acc (str i))) [] (range 100000)))"))
    out.append(e.eval("(count (map inc (range 1000)))"))
except varneth.VarnethError as ex:  # PyPy's own frames may leave too little even for the stdlib
    out.append(str(ex))
"""


def test_collections_on_a_small_thread_stack():
    out = on_thread_stack(64, SMALL_STACK_COLLECTIONS)
    assert out == [100000, 1000] or (PYPY and len(out) == 1 and "too deep" in out[0]), out
