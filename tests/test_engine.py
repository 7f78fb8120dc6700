import sys
import threading

import pytest

import varneth
from varneth import Engine

IS_PYPY = sys.implementation.name == "pypy"


def drop_quietly(objects):
    """Drops objects made on another thread, collecting what is reported about them."""
    reports = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: reports.append(str(u.exc_value))
    try:
        objects.clear()
        import gc

        gc.collect()
    finally:
        sys.unraisablehook = old
    return reports


def test_module_names_in_order():
    names = ["Engine", "Keyword", "AgentJournal", "parse_edn", "VarnethError", "EvalError", "CompileError",
             "HandlerError", "EffectNotFoundError"]
    assert varneth.__all__ == names + ["TimeLimitExceeded", "MemoryLimitExceeded"]
    assert all(hasattr(varneth, n) for n in names)


@pytest.mark.skipif(IS_PYPY, reason="PyPy does not derive signatures and docs from C method documentation")
def test_signatures_and_docs():
    assert Engine.__text_signature__ == "()"
    assert varneth.Keyword.__text_signature__ == "(name)"
    assert varneth.AgentJournal.__text_signature__ == "()"
    sigs = {"bare": "()", "with_defaults": "()", "eval": "($self, src)",
            "eval_with_source": "($self, src, source_name)", "define": "($self, name, val)",
            "define_fn": "($self, name, func)", "register_handler": "($self, effect, handler)",
            "effect_id": "($self, name)"}
    for name, sig in sigs.items():
        assert getattr(Engine, name).__text_signature__ == sig, name
    assert varneth.parse_edn.__text_signature__ == "(src)"


class TestConstruction:
    def test_bare_from_class_and_instance(self):
        e = Engine.bare()
        assert isinstance(e, Engine)
        other = e.bare()
        assert isinstance(other, Engine) and other is not e
        # A bare engine has the natives but not the stdlib.
        assert e.eval("(+ 1 2)") == 3

    def test_constructor_takes_no_arguments(self):
        with pytest.raises(TypeError):
            Engine(1)
        with pytest.raises(TypeError):
            Engine(x=1)
        with pytest.raises(TypeError):
            Engine.bare(1)

    @pytest.mark.parametrize("make, name", [(Engine, "varneth.Engine"), (varneth.AgentJournal, "varneth.AgentJournal")])
    def test_copying_and_pickling_are_refused(self, make, name):
        import copy
        import pickle

        obj = make()
        for attempt in [copy.copy, copy.deepcopy, pickle.dumps, lambda o: pickle.dumps(o, protocol=0)]:
            with pytest.raises(TypeError, match=f"cannot pickle '{name}' object"):
                attempt(obj)
        if make is Engine:
            assert obj.eval("(+ 1 2)") == 3


class TestEval:
    def test_arguments_by_position_and_keyword(self):
        e = Engine.bare()
        assert e.eval(src="(* 6 7)") == 42
        assert e.eval_with_source(src="(+ 1 1)", source_name="<mine>") == 2
        assert e.eval("") is None

    @pytest.mark.parametrize("call", [
        lambda e: e.eval(3),
        lambda e: e.eval_with_source(3, "x"),
        lambda e: e.eval_with_source("1", None),
        lambda e: e.define(1, 2),
        lambda e: e.effect_id(b"console"),
        lambda e: e.register_handler(None, print),
        lambda e: e.define_fn(1.5, print),
    ])
    def test_text_parameters_refuse_other_types(self, call):
        with pytest.raises(TypeError, match=r"^argument '(src|source_name|name|effect)': "):
            call(Engine.bare())

    @pytest.mark.parametrize("call", [
        lambda e: e.eval(),
        lambda e: e.eval("1", "2"),
        lambda e: e.eval("1", src="2"),
        lambda e: e.eval(text="1"),
        lambda e: e.define("x"),
    ])
    def test_argument_matching(self, call):
        with pytest.raises(TypeError):
            call(Engine.bare())

    def test_failures_map_to_exception_classes(self):
        e = Engine.bare()
        with pytest.raises(varneth.CompileError):
            e.eval("(+ 1")
        with pytest.raises(varneth.CompileError, match="^compile error: "):
            e.eval("(if)")
        with pytest.raises(varneth.EvalError) as err:
            e.eval("(/ 1 0)")
        assert str(err.value) == "Division by zero"
        with pytest.raises(varneth.EvalError, match="^Undefined variable: nope$"):
            e.eval("nope")

    def test_earlier_forms_keep_their_effects(self):
        e = Engine.bare()
        with pytest.raises(varneth.EvalError):
            e.eval("(def a 1) (undefined-fn) (def b 2)")
        assert e.eval("a") == 1
        with pytest.raises(varneth.EvalError):
            e.eval("b")


class TestDefine:
    def test_define_and_redefine(self):
        e = Engine.bare()
        e.define("x", 1)
        e.define(name="x", val=[1, "two"])
        assert e.eval("x") == [1, "two"]

    @pytest.mark.parametrize("bad, exc", [(2**63, OverflowError), ([1, 2**64], OverflowError),
                                          ({"k": {1: -2**63 - 1}}, OverflowError)])
    def test_failed_conversion_defines_nothing(self, bad, exc):
        e = Engine.bare()
        with pytest.raises(exc):
            e.define("x", bad)
        with pytest.raises(varneth.EvalError, match="Undefined variable: x"):
            e.eval("x")
        e.define("y", 5)
        with pytest.raises(exc):
            e.define("y", bad)
        assert e.eval("y") == 5


class TestEffects:
    def test_effect_ids(self):
        for e in (Engine.bare(),):
            assert e.effect_id("console") == 4294901762
            assert e.effect_id("exn") == 0xFFFF0001
            assert e.effect_id(name="random") == 0xFFFF0004
            assert e.effect_id("nope") is None
            e.define("n", 3)
            assert e.effect_id("n") is None

    def test_register_handler_for_unknown_effect(self):
        e = Engine.bare()
        with pytest.raises(varneth.EffectNotFoundError) as err:
            e.register_handler("no-such-effect", lambda op, args: ("resume", None))
        assert str(err.value) == "effect not found: no-such-effect"


class TestHolds:
    def test_callback_into_the_same_engine(self):
        e = Engine.bare()
        seen = []

        def reenter(kind):
            try:
                if kind == "eval":
                    e.eval("1")
                elif kind == "define":
                    e.define("z", 1)
                else:
                    e.effect_id("console")
            except RuntimeError as err:
                seen.append(str(err))
            return None

        e.define_fn("reenter", reenter)
        e.eval('(reenter "eval") (reenter "define") (reenter "effect_id")')
        assert seen == ["Already borrowed", "Already borrowed", "Already mutably borrowed"]
        # The holds are released afterwards, also after a failure.
        with pytest.raises(varneth.EvalError):
            e.eval("(/ 1 0)")
        assert e.eval("(+ 1 1)") == 2

    def test_uncaught_reentry_becomes_a_handler_error(self):
        e = Engine.bare()
        e.define_fn("reenter", lambda: e.eval("1"))
        with pytest.raises(varneth.EvalError) as err:
            e.eval("(reenter)")
        assert str(err.value) == "Value error: handler error: RuntimeError: Already borrowed"

    def test_other_engines_are_usable_from_a_callback(self):
        outer, inner = Engine.bare(), Engine.bare()
        outer.define_fn("ask", lambda src: inner.eval(src))
        assert outer.eval('(ask "(+ 20 22)")') == 42


# An engine of an earlier test that the garbage collector finalises on a worker thread is reported
# as dropped on another thread (and kept): expected, not a failure of these tests.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
class TestThreads:
    @pytest.fixture(autouse=True)
    def no_leftover_garbage(self):
        # Engines of earlier tests left in reference cycles must not be collected on a worker
        # thread (they would be reported as dropped on another thread).
        import gc

        gc.collect()

    def test_engine_refuses_other_threads(self):
        e = Engine.bare()
        caught = []

        def use():
            try:
                e.eval("1")
            except BaseException as err:  # noqa: B902 - the refusal is not an Exception
                caught.append(err)

        t = threading.Thread(target=use)
        t.start()
        t.join()
        (err,) = caught
        assert not isinstance(err, Exception)
        assert "varneth_embed::python::PyEngine is unsendable, but sent to another thread" in str(err)
        assert e.eval("(+ 1 2)") == 3

    def test_engine_made_on_another_thread(self):
        made = []
        t = threading.Thread(target=lambda: made.append(Engine.bare()))
        t.start()
        t.join()
        with pytest.raises(BaseException, match="unsendable, but sent to another thread"):
            made[0].eval("1")
        drop_quietly(made)

    @pytest.mark.skipif(IS_PYPY, reason="relies on CPython finalising an object as soon as it is released")
    def test_dropping_on_another_thread_is_reported(self):
        made = []
        t = threading.Thread(target=lambda: made.append(Engine.bare()))
        t.start()
        t.join()
        reports = drop_quietly(made)
        assert reports == ["varneth_embed::python::PyEngine is unsendable, but is being dropped on another thread"]


@pytest.mark.parametrize("item", ["1", "[1]", "(atom 1)"])
def test_collecting_around_a_vector_doubled_into_itself_follows_its_nodes(item):
    # 2**40 items that share their nodes: a collection walks the nodes, not the items.
    e = Engine()
    e.eval(f"(def v (loop [v [{item}] i 0] (if (< i 40) (recur (into v v) (inc i)) v))) nil")
    assert e.eval("(dotimes [i 200000] (vec (range 10))) (count v)") == 2**40
