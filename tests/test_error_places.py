"""Errors say where: every exception an evaluation raises for the language carries `source`, `line`
and `column` (1-based, None without a span) and `trace` (outermost call first), while its text stays
the error's own; a failing host function is the EvalError's __cause__."""
import subprocess
import sys
import textwrap

import pytest

import varneth

NESTED = """\
(defn inner [x]
  (/ x 0))
(defn outer [x]
  (+ 1
     (inner x)))
(outer 5)"""

# (source text, exception class, text, source, line, column, trace or None to leave unchecked)
CASES = {
    "reader: the unclosed form's opening": (
        "(def a 1)\n(let [x 1]\n  (+ x", varneth.CompileError, "Reader error: Unclosed list",
        "<eval>", 3, 3, []),
    "reader: columns count characters, not bytes": (
        '(str "äöü" #{1', varneth.CompileError, "Reader error: Unclosed set", "<eval>", 1, 12, []),
    "compile error": (
        "(def a 1)\n\n  (if)", varneth.CompileError,
        "compile error: invalid syntax: if requires a test expression", "<eval>", 3, 4, []),
    "compile error without a span": (
        "(defmacro m3 [] (list (quote if)))\n(m3)", varneth.CompileError,
        "compile error: invalid syntax: if requires a test expression", "<eval>", None, None, []),
    "runtime error in nested functions": (
        NESTED, varneth.EvalError, "Division by zero", "<eval>", 2, 3,
        [(None, "<eval>", 6, 1), ("outer", "<eval>", 5, 6), ("inner", "<eval>", 2, 3)]),
    "error inside a native the script called": (
        '(def xs [1 "a"])\n(reduce + xs)', varneth.EvalError, "Type error: + requires numbers",
        "<eval>", 2, 1, [(None, "<eval>", 2, 1)]),
    "instruction without a span (code a macro built)": (
        "(defmacro m2 [] `(let [x# 0] (/ 1 x#)))\n(m2)", varneth.EvalError, "Division by zero",
        "<eval>", None, None, [(None, None, None, None)]),
    "anonymous function": (
        "((fn [x]\n   (undefined-thing x)) 1)", varneth.EvalError, "Undefined variable: undefined-thing",
        "<eval>", 2, 5, [(None, "<eval>", 1, 1), (None, "<eval>", 2, 5)]),
}


@pytest.mark.parametrize("name", list(CASES))
def test_error_places(name):
    src, cls, text, source, line, column, trace = CASES[name]
    with pytest.raises(cls) as info:
        varneth.Engine().eval(src)
    err = info.value
    assert (str(err), err.source, err.line, err.column) == (text, source, line, column)
    assert err.trace == trace
    assert err.__cause__ is None


def test_stdlib_frames_name_their_source():
    # The failing instruction is in the stdlib's max, called by its clamp: the place is theirs.
    with pytest.raises(varneth.EvalError) as info:
        varneth.Engine().eval('(def lo 1)\n(clamp "a" lo 2)')
    err = info.value
    assert str(err) == "Type error: expected numbers" and err.source == "<stdlib>"
    assert [(f[0], f[1]) for f in err.trace] == [(None, "<eval>"), ("clamp", "<stdlib>"), ("max", "<stdlib>")]
    assert err.trace[0][2:] == (2, 1) and err.trace[-1][2:] == (err.line, err.column)


def test_source_names():
    engine = varneth.Engine()
    with pytest.raises(varneth.EvalError) as info:
        engine.eval_with_source(NESTED, "rules.vn")
    assert (info.value.source, info.value.line) == ("rules.vn", 2)
    assert {f[1] for f in info.value.trace} == {"rules.vn"}
    # A function keeps the source it was read from when a later text calls it.
    with pytest.raises(varneth.EvalError) as info:
        engine.eval("\n(outer 1)")
    assert (info.value.source, info.value.line, info.value.column) == ("rules.vn", 2, 3)
    assert info.value.trace[0] == (None, "<eval>", 2, 1)
    with pytest.raises(varneth.CompileError) as info:
        engine.eval_with_source("(+ 1\n  [2", "broken.vn")
    assert (info.value.source, info.value.line, info.value.column) == ("broken.vn", 2, 3)
    for run in (lambda s: engine.eval_agent(s, varneth.AgentJournal()),
                lambda s: engine.eval_text(s, varneth.AgentJournal())):
        with pytest.raises(varneth.EvalError) as info:
            run("(def x 1)\n(def y (/ x 0))")
        assert (str(info.value), info.value.source, info.value.line, info.value.column) == \
            ("Division by zero", "<agent>", 2, 8)


class Refused(Exception):
    pass


def test_host_function_failure_is_the_cause():
    engine = varneth.Engine()
    raised = []

    def check(x):
        raised.append(Refused(f"no {x}"))
        raise raised[-1]

    engine.define_fn("check", check)
    with pytest.raises(varneth.EvalError) as info:
        engine.eval("(defn rule [x]\n  (check x))\n(map rule [7])")
    err = info.value
    assert str(err) == "Value error: handler error: Refused: no 7"
    assert err.__cause__ is raised[-1] and err.__cause__.__traceback__ is not None
    assert [f[0] for f in err.trace] == [None, "rule"] and (err.line, err.column) == (2, 3)
    # The same from a host effect handler.
    engine.eval("(def audit (effect (log [x])))")
    engine.register_handler("audit", lambda op, args: check(args[0]))
    with pytest.raises(varneth.EvalError) as info:
        engine.eval("(audit/log 3)")
    assert info.value.__cause__ is raised[-1]
    # A failure the script catches is no cause of a later, different one.
    with pytest.raises(varneth.EvalError) as info:
        engine.eval("(with-handler [exn] (check 1) :handle (raise [e k] nil))\n(/ 1 0)")
    assert str(info.value) == "Division by zero" and info.value.__cause__ is None
    assert engine.eval("(with-handler [exn] (check 2) :handle (raise [e k] :caught))") == varneth.Keyword("caught")


def test_errors_outside_an_evaluation_have_no_place():
    engine = varneth.Engine()
    with pytest.raises(varneth.EffectNotFoundError) as info:
        engine.register_handler("nope", print)
    with pytest.raises(varneth.CompileError) as edn:
        varneth.parse_edn("(1")
    made = varneth.EvalError("made by the host")
    for err in (info.value, edn.value, made):
        assert (err.source, err.line, err.column, list(err.trace)) == (None, None, None, [])


def test_deep_recursion_gives_a_bounded_trace():
    # 100,000 frames deep: the trace keeps the outermost and innermost 32 frames.
    code = textwrap.dedent("""
        import time, varneth
        e = varneth.Engine()
        e.eval("(defn deep [n]\\n  (+ 1 (deep (inc n))))")
        start = time.perf_counter()
        try:
            e.eval("(deep 0)")
        except varneth.EvalError as err:
            assert str(err) == "Value error: stack overflow: too many nested calls", str(err)
            assert len(err.trace) == 64 and err.trace[0] == (None, "<eval>", 1, 1), err.trace[:2]
            assert set(err.trace[1:]) == {("deep", "<eval>", 2, 8)}, set(err.trace[1:])
            assert (err.line, err.column) == (2, 8)
        assert time.perf_counter() - start < 5
        print("ok")
    """)
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert p.returncode == 0 and p.stdout == "ok\n", p.stderr
