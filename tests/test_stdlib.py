"""The stdlib through the Python module: loaded by the default constructors, absent from bare
engines, and performing the console and random effects when its printing and random functions are
used as values."""
import pytest

import varneth
from varneth import Engine


def recording(engine, effect, replies=()):
    seen = []
    queue = list(replies)

    def handler(op, args):
        seen.append((op, args))
        return ("resume", queue.pop(0) if queue else None)

    engine.register_handler(effect, handler)
    return seen


@pytest.mark.parametrize("make", [Engine, Engine.with_defaults])
def test_default_engines_load_the_stdlib(make):
    e = make()
    assert e.eval("(mapv inc [1 2])") == [2, 3]
    assert e.eval("(cond false 1 :else (-> 1 (+ 2) (* 3)))") == 9
    assert e.eval("(frequencies [:a :b :a])") == {varneth.Keyword("a"): 2, varneth.Keyword("b"): 1}


def test_bare_engines_have_no_stdlib():
    with pytest.raises(varneth.EvalError, match="^Undefined variable: inc$"):
        Engine.bare().eval("(inc 1)")


def test_printing_as_a_value_goes_through_the_console_handler():
    e = Engine()
    seen = recording(e, "console")
    assert e.eval('(apply print ["a" 1])') is None
    assert e.eval("(mapv prn [[1 :b]])") == [None]
    assert seen == [("print", ["a1"]), ("println", ["[1 :b]"])]


def test_default_console_handler_writes_standard_output(capfd):
    Engine().eval('(apply println ["x" 2])')
    assert capfd.readouterr().out == "x2\n"


def test_random_choice_asks_the_random_handler():
    e = Engine()
    seen = recording(e, "random", [1, 0, 0])
    assert e.eval("(rand-nth [:a :b :c])") == varneth.Keyword("b")
    assert e.eval("(shuffle [1 2 3])") == [2, 3, 1]
    assert seen == [("rand-int", [3]), ("rand-int", [3]), ("rand-int", [2])]


def test_default_random_handler_gives_members():
    e = Engine()
    assert e.eval("(rand-nth [7 8 9])") in (7, 8, 9)
    assert sorted(e.eval("(shuffle (range 20))")) == list(range(20))
