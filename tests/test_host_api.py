"""What a service sets per engine: a time limit, where printed text goes and input comes from,
keyword keys; names define refuses; the module's version and documentation."""
import platform
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import varneth
from varneth import Engine, Keyword

IS_PYPY = platform.python_implementation() == "PyPy"


def run_child(code, timeout=120):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return proc.stdout.splitlines()


# ---- time limit ---------------------------------------------------------------------------------

# Each body runs under a limit of 0.2 s inside a handler of `exn` that would catch a language
# error; the call must raise TimeLimitExceeded soon after the limit, and the engine go on with what
# was defined before. Steps of very different costs: tight loops, calls, natives over large inputs,
# texts and vectors grown by steps that copy more each time, comparisons of long vectors, walks of
# shared structure, a host callback that overruns, and the conversion of a result.
TIME_LIMIT_CHILD = """
    import sys, threading, time, varneth
    e = varneth.Engine()
    e.eval("(def v (reduce (fn [a _] [a a]) 0 (range 60))) (def big (vec (range 300000))) nil")
    e.define_fn("nap", lambda: time.sleep(0.6))
    CATCH = "(with-handler [exn] {} :handle (raise [m k] :caught))"
    bodies = ["(loop [] (recur))",
              "(do (defn spin [n] (if (> n 1000) 0 (+ (spin (+ n 1)) (spin (+ n 1))))) (spin 0))",
              "(count (range 100000000000))",
              "(reduce + 0 (map (fn [x] (* x x)) (range 100000000000)))",
              "(loop [] (sort (fn [a b] (< b a)) big) (recur))",
              "(loop [s \\"\\"] (recur (str \\"abcdefgh\\" s)))",
              "(loop [] (= big (conj (vec (butlast big)) 0)) (recur))",
              "(pr-str v)",
              "(view-all deep v)",
              "(do (nap) (loop [] (recur)))",
              "v"]

    def run(engine, i, body, method="eval"):
        engine.eval("(def before %d)" % i)
        start = time.monotonic()
        try:
            if method == "eval":
                engine.eval(CATCH.format(body))
            elif method == "eval_with_source":
                engine.eval_with_source(CATCH.format(body), "rule.vn")
            else:
                getattr(engine, method)(CATCH.format(body), varneth.AgentJournal())
            return "finished"
        except varneth.TimeLimitExceeded as exc:
            return "%s %s %.2f %s" % (type(exc).__name__, exc, time.monotonic() - start,
                                      engine.eval("[before (+ 1 2)]"))

    e.set_time_limit(0.2)
    for i, body in enumerate(bodies):
        print(run(e, i, body))
    for method in ["eval_with_source", "eval_agent", "eval_text"]:
        print(method, run(e, 0, "(loop [] (recur))", method))
    # On a thread of its own, with an engine of that thread.
    def worker():
        w = varneth.Engine()
        w.set_time_limit(0.2)
        print("thread", run(w, 0, "(loop [] (recur))"))
    t = threading.Thread(target=worker)
    t.start()
    t.join()
    # None lifts the limit: the next call runs to its end.
    e.set_time_limit(None)
    print(e.eval("(do (nap) (count (range 2000000)))"))
"""


def test_time_limit_ends_every_kind_of_work():
    lines = run_child(TIME_LIMIT_CHILD)
    expected = [(str(i), "[%d, 3]" % i) for i in range(11)]
    expected += [("0", "[0, 3]")] * 4
    assert len(lines) == len(expected) + 1, lines
    for n, (line, (i, tail)) in enumerate(zip(lines, expected)):
        m = re.fullmatch(r"(?:\w+ )?TimeLimitExceeded time limit of 0.2 s exceeded (\S+) (.*)", line)
        assert m, line
        # 0.2 s (the callback's 0.6 s, which ends at its return), and what arriving takes on a
        # loaded machine (measured: within a few ms).
        least = 0.6 if n == 9 else 0.2
        assert least <= float(m.group(1)) < least + 0.25, line
        assert m.group(2) == tail, line
    assert lines[-1] == "2000000"


def test_time_limit_arguments_and_class():
    assert issubclass(varneth.TimeLimitExceeded, varneth.VarnethError)
    assert "TimeLimitExceeded" in varneth.__all__
    e = Engine.bare()
    for bad, exc in [(0, ValueError), (-1.5, ValueError), (float("nan"), ValueError), ("1", TypeError),
                     (None, None), (10**400, OverflowError)]:
        if exc is None:
            e.set_time_limit(bad)
        else:
            with pytest.raises(exc):
                e.set_time_limit(bad)
    e.set_time_limit(1e30)  # as good as none
    assert e.eval("(+ 1 2)") == 3


def test_an_engine_run_from_a_callback_keeps_the_outer_deadline():
    outer, inner = Engine(), Engine()
    outer.define_fn("run_inner", lambda: inner.eval("(loop [] (recur))"))
    outer.set_time_limit(0.1)
    with pytest.raises(varneth.TimeLimitExceeded):
        outer.eval("(with-handler [exn] (run_inner) :handle (raise [m k] :caught))")
    assert inner.eval("(+ 1 2)") == 3 and outer.eval("(+ 1 2)") == 3


# ---- output and input ---------------------------------------------------------------------------

@pytest.mark.parametrize("src, pieces", [
    ('(println "a" 1)', ["a 1\n"]),
    ('(print "a" :b)', ["a :b"]),
    ('(prn "a" [1 "b"])', ['"a" [1 "b"]\n']),
    ('(console/println "x")', ["x\n"]),
    ('(console/print 2)', ["2"]),
    ('(map println [1 2])', ["1\n", "2\n"]),
    ('(console/println)', ["\n"]),
])
def test_output_goes_to_the_callable(src, pieces):
    e = Engine()
    out = []
    e.set_output(out.append)
    e.eval(src)
    assert out == pieces


def test_output_and_input_per_engine_and_back_to_the_process():
    code = """
        import varneth
        a, b = varneth.Engine(), varneth.Engine()
        got = []
        a.set_output(got.append)
        a.eval('(println "to a")')
        b.eval('(println "to stdout")')
        lines = iter(["first", "second"])
        a.set_input(lambda: next(lines, None))
        print(a.eval("[(console/read-line) (console/read-line) (console/read-line)]"), flush=True)
        a.set_output(None)
        a.set_input(None)
        a.eval('(println (console/read-line))')
        print(got)
    """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], input="from stdin\n",
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["to stdout", "['first', 'second', '']", "from stdin", "['to a\\n']"]


def test_failing_output_and_input_are_host_function_failures():
    e = Engine()

    def full(text):
        raise OSError("disk full")
    e.set_output(full)
    with pytest.raises(varneth.EvalError, match=r"^Value error: handler error: OSError: disk full$"):
        e.eval('(println "x")')
    assert e.eval('(with-handler [exn] (print "x") :handle (raise [m k] :caught))') == Keyword("caught")
    e.set_output(None)
    e.set_input(lambda: 42)
    with pytest.raises(varneth.EvalError, match="handler error: TypeError: 'int' object cannot be converted"):
        e.eval("(console/read-line)")

    def interrupted():
        raise KeyboardInterrupt
    e.set_input(interrupted)
    with pytest.raises(KeyboardInterrupt):
        e.eval("(with-handler [exn] (console/read-line) :handle (raise [m k] :caught))")
    with pytest.raises(TypeError):
        e.set_output(42)


# ---- names define refuses -----------------------------------------------------------------------

@pytest.mark.parametrize("name, why", [
    ("count", "calls of it compile to the built-in native function"),
    ("log", "calls of it compile to the built-in native function"),
    ("println", "calls of it compile to the built-in native function"),
    ("+", "calls of it compile to the operator"),
    ("not", "calls of it compile to the operator"),
    ("if", "it names a special form"),
    ("defn", "it names a special form"),
    ("when", "it names a macro, which calls of it expand"),
    ("->", "it names a macro, which calls of it expand"),
    ("my-macro", "it names a macro, which calls of it expand"),
])
def test_define_refuses_names_calls_would_not_reach(name, why):
    e = Engine()
    e.eval("(defmacro my-macro [x] x)")
    for define in (lambda: e.define(name, 1), lambda: e.define_fn(name, lambda *a: 1)):
        with pytest.raises(ValueError) as err:
            define()
        assert str(err.value) == "cannot define '%s': %s" % (name, why)


def test_define_takes_names_calls_reach():
    e = Engine()
    e.define_fn("inc", lambda x: x + 100)   # a stdlib function written in the language
    e.define_fn("audit", lambda *args: len(args))
    e.define("limit", 1)
    assert e.eval('[(inc 1) (audit "x" 1 :k) (map inc [1]) limit]') == [101, 3, [101], 1]
    assert Engine.bare().define("when", 1) is None  # no stdlib: no such macro


# ---- keyword keys -------------------------------------------------------------------------------

def test_keyword_keys_cross_both_ways():
    e = Engine()
    assert e.eval('{:a 1}') == {Keyword("a"): 1}  # off by default
    e.set_keyword_keys(True)
    seen = []

    def total(order):
        seen.append(order)
        return {"total": sum(line["qty"] for line in order["lines"])}
    e.define_fn("total", total)
    e.register_handler("console", lambda op, args: ("resume", {"op": op, "n": {"deep": 1}}))
    e.define("order", {"lines": [{"qty": 2}, {"qty": 3}], 1: "one", Keyword("k"): "kw"})
    assert e.eval("[(:total (total order)) (get order 1) (:k order) (:deep (:n (console/print 1)))]") == [
        5, "one", "kw", 1]
    assert seen == [{"lines": [{"qty": 2}, {"qty": 3}], 1: "one", "k": "kw"}]
    assert e.eval('{:a #{:b} "c" [:d]}') == {"a": frozenset({Keyword("b")}), "c": [Keyword("d")]}
    assert e.eval_agent('(def m {:x 1})', varneth.AgentJournal())[0]["value"] == {"x": 1}
    with pytest.raises(ValueError, match="map keys 'a' and 'a' are equal in Python"):
        e.eval('{:a 1 "a" 2}')
    with pytest.raises(TypeError):
        e.set_keyword_keys(1)
    e.set_keyword_keys(False)
    assert e.eval("order") == {Keyword("lines"): [{Keyword("qty"): 2}, {Keyword("qty"): 3}], 1: "one",
                               Keyword("k"): "kw"}


# ---- version and documentation ------------------------------------------------------------------

def test_version_is_the_projects():
    pyproject = (Path(__file__).resolve().parent.parent / "pyproject.toml").read_text()
    assert varneth.__version__ == re.search(r'^version = "([^"]+)"$', pyproject, re.M).group(1)


def test_classes_and_methods_are_documented():
    for obj in [Engine, Keyword, varneth.AgentJournal, varneth.parse_edn, varneth.TimeLimitExceeded]:
        assert obj.__doc__ and len(obj.__doc__.strip()) > 20, obj
    if IS_PYPY:
        return  # PyPy shows no documentation of methods that take keyword arguments
    for name in ["bare", "with_defaults", "eval", "eval_with_source", "define", "define_fn",
                 "register_handler", "effect_id", "eval_agent", "eval_text", "set_time_limit",
                 "set_output", "set_input", "set_keyword_keys"]:
        doc = getattr(Engine, name).__doc__
        assert doc and len(doc) > 30, name
    assert "TimeLimitExceeded" in Engine.eval.__doc__
    assert Engine.set_time_limit.__text_signature__ == "($self, seconds)"
