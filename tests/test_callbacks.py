import pytest

import varneth
from varneth import Engine, Keyword


def engine_with(**fns):
    e = Engine.bare()
    for name, fn in fns.items():
        e.define_fn(name, fn)
    return e


class TestHostFunctions:
    def test_arguments_and_result(self):
        calls = []

        def f(*args):
            calls.append(args)
            return {"sum": sum(a for a in args if isinstance(a, int))}

        e = engine_with(f=f)
        assert e.eval('(f 1 2 "x" :k [3])') == {"sum": 3}
        assert calls == [(1, 2, "x", Keyword("k"), [3])]
        assert e.eval("(f)") == {"sum": 0}

    def test_results_convert(self):
        class Odd:
            def __str__(self):
                return "odd"

        e = engine_with(s=lambda: {1, 2}, o=lambda: Odd(), n=lambda: None)
        assert e.eval("(s)") == frozenset({1, 2})
        assert e.eval("(o)") == "odd"
        assert e.eval("(n)") is None

    def test_redefinition_uses_the_newest(self):
        e = engine_with(f=lambda: 1)
        e.define_fn("f", lambda: 2)
        assert e.eval("(f)") == 2

    @pytest.mark.parametrize("fn, text", [
        (lambda: 1 / 0, "ZeroDivisionError: division by zero"),
        (lambda: (_ for _ in ()).throw(ValueError("boom")), "ValueError: boom"),
        (lambda: 2**64, "OverflowError: "),
        (lambda: [1, 2**64], "OverflowError: "),
    ])
    def test_failures_become_value_errors(self, fn, text):
        e = engine_with(f=fn)
        with pytest.raises(varneth.EvalError) as err:
            e.eval("(f)")
        assert str(err.value).startswith("Value error: handler error: " + text)

    def test_not_callable_fails_only_when_called(self):
        e = engine_with(f=42)
        with pytest.raises(varneth.EvalError, match="^Value error: handler error: TypeError: "):
            e.eval("(f)")

    def test_argument_that_python_cannot_hash(self):
        e = engine_with(f=lambda m: "unreachable")
        with pytest.raises(varneth.EvalError, match="handler error: TypeError: .*unhashable"):
            e.eval("(f {[1] 2})")

    def test_exception_whose_str_fails(self):
        class Weird(Exception):
            def __str__(self):
                raise RuntimeError("nope")

        def f():
            raise Weird()

        with pytest.raises(varneth.EvalError) as err:
            engine_with(f=f).eval("(f)")
        assert str(err.value).endswith("handler error: " + Weird.__qualname__ + ": <exception str() failed>")

    @pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit])
    def test_non_exceptions_pass_through_unchanged(self, exc):
        raised = exc("stop")

        def f():
            raise raised

        e = engine_with(f=f)
        with pytest.raises(exc) as got:
            e.eval("(def before 1) (f) (def after 2)")
        assert got.value is raised
        assert e.eval("before") == 1
        with pytest.raises(varneth.EvalError):
            e.eval("after")
        assert e.eval("(+ 1 1)") == 2


class TestHandlers:
    def setup_handler(self, reply):
        e = Engine.bare()
        seen = []

        def handler(op, args):
            seen.append((op, args))
            return reply(op, args) if callable(reply) else reply

        e.register_handler("console", handler)
        return e, seen
