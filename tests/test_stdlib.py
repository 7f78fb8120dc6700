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


# `case` compares with `=` in clause order: keys of every kind (a symbol key is evaluated), the
# first equal key winning over a later duplicate, numbers equal across kinds, the default, and nil
# when nothing matches and there is no default.
CASE_FN = """
(def three 3)
(defn pick [x]
  (case x
    :a 1  nil 2  true 3  false 4  7 5  -7 6  "s" 7  "é" 8  [1 2] 9  three 10  :a 11  7 12  1/2 13  2.5 14  'q 15
    :default))
(defn bare [x] (case x :a 1 2 :two))
"""


@pytest.mark.parametrize("arg,want", [
    (":a", 1), ("nil", 2), ("true", 3), ("false", 4), ("7", 5), ("7.0", 5), ("-7", 6), ('"s"', 7), ('"é"', 8),
    ('(subs "xé" 1)', 8), ("[1 2]", 9), ("'(1 2)", 9), ("3", 10), ("3.0", 10), ("1/2", 13), ("0.5", 13),
    ("2.5", 14), ("'q", 15), (":b", "default"), ("0", "default"), ('"a"', "default"), ("[1]", "default"),
    ("{}", "default"), ("inc", "default"),
])
def test_case_matches_by_equality_in_clause_order(arg, want):
    e = Engine()
    e.eval(CASE_FN)
    got = e.eval(f"(pick {arg})")
    assert (got == varneth.Keyword("default")) if want == "default" else got == want


def test_case_without_a_default_gives_nil():
    e = Engine()
    e.eval(CASE_FN)
    assert e.eval("[(bare :a) (bare 2) (bare :b) (bare 2.0) (bare nil)]") == [1, varneth.Keyword("two"), None, varneth.Keyword("two"), None]
