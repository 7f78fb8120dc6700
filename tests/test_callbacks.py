import enum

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

    # Calls whose arguments and result are all nil, booleans, ints and floats take a way of their own
    # (up to eight arguments): each kind crosses as it does on the general way, exact types kept.
    @pytest.mark.parametrize("args, want", [
        ("nil true false 0 -1 1.5", (None, True, False, 0, -1, 1.5)),
        ("9223372036854775807 -9223372036854775808 1e300", (2**63 - 1, -2**63, 1e300)),
        ("1 2 3 4 5 6 7 8", tuple(range(1, 9))),
        ("1 2 3 4 5 6 7 8 9", tuple(range(1, 10))),
        ('1 "x" 2', (1, "x", 2)),
    ])
    def test_plain_arguments_cross_exactly(self, args, want):
        e = engine_with(f=lambda *a: [[type(x).__name__ for x in a], list(a)])
        assert e.eval(f"(f {args})") == [[type(x).__name__ for x in want], list(want)]

    @pytest.mark.parametrize("result, want", [
        (None, "nil"), (True, "true"), (False, "false"), (-(2**63), "-9223372036854775808"),
        (0.25, "0.25"), (enum.IntEnum("E", "A")(1), "1"), ([1, 2], "[1 2]"),
    ])
    def test_results_after_plain_arguments(self, result, want):
        e = engine_with(f=lambda x: result)
        assert e.eval("(pr-str (f 1))") == want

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

    @pytest.mark.parametrize("kind", ["resume", "abort"])
    def test_reply_value_is_the_result(self, kind):
        e, seen = self.setup_handler((kind, 42))
        assert e.eval('(+ 1 (console/print "x" [1 2]))') == 43
        assert seen == [("print", ["x", [1, 2]])]

    def test_reply_forms(self):
        e, _ = self.setup_handler(["resume", {"a": 1}, "extra items are ignored"])
        assert e.eval("(console/read-line)") == {"a": 1}

    # A reply of another shape is the host's fault: TypeError to the host's caller, naming the
    # effect, the operation and the shape expected, even where the program catches errors; what
    # reading the reply raised is its cause.
    @pytest.mark.parametrize("reply, got, cause", [
        (("stop", 1), "the kind 'stop'", None),
        (None, "a NoneType", TypeError),
        ("resume", "the kind 'r'", None),
        (("resume",), "a tuple", IndexError),
        ((1, 2), "a first item of type int", None),
    ])
    def test_bad_reply_shapes_fail_the_host_call(self, reply, got, cause):
        e, _ = self.setup_handler(reply)
        e.eval("(def before 1)")
        with pytest.raises(TypeError) as err:
            e.eval("(with-handler [exn] (console/print 1) :handle (raise [m k] :caught))")
        assert str(err.value) == ("handler of effect 'console' answered operation 'print' with " + got +
                                  ": expected a pair ('resume', value) or ('abort', value)")
        assert type(err.value.__cause__) is cause if cause else err.value.__cause__ is None
        e.register_handler("console", lambda op, args: ("resume", op))
        assert e.eval("[before (console/print 1)]") == [1, "print"]

    def test_unconvertible_reply_value_is_a_handler_error(self):
        e, _ = self.setup_handler(("resume", 2**70))
        with pytest.raises(varneth.EvalError) as err:
            e.eval("(console/print 1)")
        assert str(err.value).startswith("Value error: handler error: OverflowError: ")

    def test_raising_handler_and_interrupts(self):
        def boom(op, args):
            raise ValueError("no " + op)

        e = Engine.bare()
        e.register_handler("console", boom)
        with pytest.raises(varneth.EvalError, match="^Value error: handler error: ValueError: no println$"):
            e.eval("(console/println)")

        def interrupt(op, args):
            raise KeyboardInterrupt()

        e.register_handler(effect="console", handler=interrupt)
        with pytest.raises(KeyboardInterrupt):
            e.eval("(console/print 1)")

    def test_replies_survive_collections(self):
        # Collection is not held off around a handler, so converting its reply must keep every
        # object it makes alive until the reply is in place.
        e = Engine.bare()
        e.register_handler("console", lambda op, args: ("resume", {"n": args[0], "items": [str(args[0])] * 3,
                                                                   "set": {args[0], -args[0]}}))
        e.define_fn("churn", lambda n: [[str(i)] for i in range(n)])
        src = "[" + " ".join(f"(do (churn 50) (console/print {i}))" for i in range(400)) + "]"
        got = e.eval(src)
        assert got == [{"n": i, "items": [str(i)] * 3, "set": frozenset({i, -i})} for i in range(400)]

    def test_replacing_a_handler(self):
        e, _ = self.setup_handler(("resume", 1))
        e.register_handler("console", lambda op, args: ("resume", 2))
        assert e.eval("(console/print 0)") == 2

    def test_language_effects_and_handler_arguments(self):
        e, seen = self.setup_handler(("resume", None))
        e.eval("(def Log (effect (note [msg])))")
        e.register_handler("Log", lambda op, args: ("resume", [op] + args))
        assert e.eval("(Log/note {:k #{1}})") == ["note", {Keyword("k"): frozenset({1})}]
        assert isinstance(e.effect_id("Log"), int) and e.effect_id("Log") < 0xFFFF0000


class TestLanguageSeesCallbackFailures:
    CATCH = "(with-handler [exn] {body} :handle (raise [m k] [(get m :type) (get m :message)]))"

    def test_exn_handler_catches_handler_errors(self):
        def boom():
            raise ValueError("boom")

        e = engine_with(boom=boom)
        e.register_handler("console", lambda op, args: ("resume", 2**70))
        assert e.eval(self.CATCH.format(body="(boom)")) == [
            Keyword("value-error"), "Value error: handler error: ValueError: boom"]
        caught = e.eval(self.CATCH.format(body="(console/print 1)"))
        assert caught[0] == Keyword("value-error") and caught[1].startswith("Value error: handler error: OverflowError")

    @pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
    def test_interrupts_cannot_be_caught_by_the_language(self, exc):
        calls = []

        def stop():
            calls.append(1)
            raise exc()

        e = engine_with(stop=stop)
        e.register_handler("console", lambda op, args: stop())
        for body in ["(do (stop) (stop))", "(console/print 1)", "(map (fn [x] (stop)) [1 2 3])"]:
            calls.clear()
            with pytest.raises(exc):
                e.eval(self.CATCH.format(body=body))
            assert calls == [1]
        assert e.eval("(+ 1 1)") == 2
