import decimal
import gc
import math
import re
from fractions import Fraction

import pytest

import varneth
from varneth import Engine, Keyword


class MyFloat(float):
    pass


class MyStr(str):
    pass


class MyInt(int):
    pass


# Containers whose own methods tell of other items: their stored items cross, as CPython reads them.
class Rewritten(list):
    def __iter__(self):
        return iter([9, 9, 9])

    def __getitem__(self, i):
        return 9


class RewrittenTuple(tuple):
    def __iter__(self):
        return iter([9, 9, 9])

    def __getitem__(self, i):
        return 9

    def __len__(self):
        return 3


class RewrittenDict(dict):
    def __iter__(self):
        return iter(["x"])

    def keys(self):
        return ["x"]

    def values(self):
        return [9]


class Plain:
    def __str__(self):
        return "plain!"


class BadStr:
    def __str__(self):
        raise ValueError("no text")


def roundtrip(obj):
    e = Engine.bare()
    e.define("x", obj)
    return e.eval("x")


@pytest.mark.parametrize("obj, expected", [
    (None, None),
    (True, True),
    (False, False),
    (0, 0),
    (2**63 - 1, 2**63 - 1),
    (-2**63, -2**63),
    (MyInt(7), 7),
    (1.5, 1.5),
    (MyFloat(2.5), 2.5),
    (float("inf"), float("inf")),
    ("text ü", "text ü"),
    (MyStr("sub"), "sub"),
    (Keyword("ns/k"), Keyword("ns/k")),
    ([1, [2, "x"]], [1, [2, "x"]]),
    ((1, (2,)), [1, [2]]),
    ({"a": {"b": [1]}}, {"a": {"b": [1]}}),
    ({1, "a"}, frozenset({1, "a"})),
    (frozenset({Keyword("k")}), frozenset({Keyword("k")})),
    (Fraction(1, 3), Fraction(1, 3)),
    (Fraction(-6, 4), Fraction(-3, 2)),
    (b"raw", "b'raw'"),
    (decimal.Decimal("1.50"), "1.50"),
    (re.compile("a+"), "re.compile('a+')"),
    (Plain(), "plain!"),
    (Rewritten(["a", 1]), ["a", 1]),
    (RewrittenTuple(("a", 1)), ["a", 1]),
    (RewrittenDict({1: "a", "b": 2}), {1: "a", "b": 2}),
])
def test_python_values_cross_both_ways(obj, expected):
    got = roundtrip(obj)
    assert got == expected and type(got) is type(expected)


def test_bool_is_not_an_int_and_numbers_keep_their_kind():
    e = Engine.bare()
    e.define("m", {1: "int", 1.5: "float", Fraction(1, 2): "ratio"})
    e.define("b", {True: "bool"})
    assert e.eval("m") == {1: "int", 1.5: "float", Fraction(1, 2): "ratio"}
    assert e.eval("[(get b true) (get b 1) (get m 1) (get m 1.5)]") == ["bool", None, "int", "float"]
    assert e.eval("(= true 1)") is False
    nan = roundtrip(float("nan"))
    assert math.isnan(nan)


@pytest.mark.parametrize("obj, exc", [
    (2**63, OverflowError),
    (-2**63 - 1, OverflowError),
    (Fraction(2**70, 3), OverflowError),
    ([BadStr()], ValueError),
    ("\ud800", UnicodeEncodeError),
])
def test_values_that_cannot_cross(obj, exc):
    with pytest.raises(exc):
        Engine.bare().define("x", obj)


def test_unhashable_results():
    e = Engine.bare()
    e.define("v", [1, 2])
    with pytest.raises(TypeError, match="unhashable"):
        e.eval("{v 1}")
    with pytest.raises(TypeError, match="unhashable"):
        e.eval("#{v}")


@pytest.mark.parametrize("src, what, pair", [
    ("{1 :a 1.0 :b}", "map keys", {"1", "1.0"}),
    ("{true :a 1 :b}", "map keys", {"True", "1"}),
    ("{'k 1 \"k\" 2}", "map keys", {"'k'"}),
    ("#{1 1.0}", "set members", {"1", "1.0"}),
    ("#{false 0 2}", "set members", {"False", "0"}),
    ("{:m #{1 1.0}}", "set members", {"1", "1.0"}),
])
def test_entries_equal_in_python_are_refused(src, what, pair):
    # An entry must never be lost silently; the pair is named in either order (hash order).
    with pytest.raises(ValueError) as err:
        Engine.bare().eval(src)
    msg = str(err.value)
    assert msg.startswith(what + " ") and msg.endswith(" are equal in Python")
    assert set(msg[len(what) + 1:-len(" are equal in Python")].split(" and ")) == pair
    with pytest.raises(ValueError, match="map keys 1(.0)? and 1(.0)? are equal in Python"):
        varneth.parse_edn("{1 :a 1.0 :b}")


def test_runtime_objects_cross_as_labels():
    e = Engine.bare()
    assert e.eval("+") == "native-fn"
    assert e.eval("console") == "effect"
    p = e.eval('#"x*"')
    assert isinstance(p, re.Pattern) and p.pattern == "x*"
    assert e.eval('(quote sym)') == "sym"


class TestDepth:
    def test_deep_python_values_are_refused(self):
        deep = []
        for _ in range(5000):
            deep = [deep]
        e = Engine.bare()
        with pytest.raises(ValueError, match="nested more than"):
            e.define("d", deep)
        cyclic = []
        cyclic.append(cyclic)
        with pytest.raises(ValueError, match="nested more than"):
            e.define("c", cyclic)
        d = {}
        d["self"] = d
        with pytest.raises(ValueError, match="nested more than"):
            e.define("c", d)
        with pytest.raises(varneth.EvalError):
            e.eval("c")

    def test_deep_language_values_are_refused(self):
        e = Engine.bare()
        v = []
        for _ in range(1000):
            v = [v]
        e.define("v", v)
        assert e.eval("[v]") is not None  # within the limit
        wrapped = "[" * 30 + "v" + "]" * 30
        with pytest.raises(ValueError, match="nested more than"):
            e.eval(wrapped)
        e.eval(f"(def w {wrapped}) nil")
        e.define_fn("count_args", lambda *a: len(a))
        with pytest.raises(varneth.EvalError, match="handler error: .*nested more than"):
            e.eval("(count_args w)")


# Lists of plain numbers take a packed path on PyPy; each case must cross exactly as the items would
# one by one (bools stay bools, subclasses become their base, floats keep their bits).
@pytest.mark.parametrize("items, expected", [
    (list(range(-5, 5)), list(range(-5, 5))),
    ([2**63 - 1, -2**63], [2**63 - 1, -2**63]),
    ([True, 1, False, 0], [True, 1, False, 0]),
    ([MyInt(7), 8], [7, 8]),
    ([1.5, -0.0, float("inf")], [1.5, -0.0, float("inf")]),
    ([1, 2.0], [1, 2.0]),
    ((3, 4), [3, 4]),
    (Rewritten([1, 2]), [1, 2]),
    (RewrittenTuple((1.5, 2.5)), [1.5, 2.5]),
])
def test_number_lists_cross_item_by_item(items, expected):
    e = Engine.bare()
    e.define("x", items)
    back = e.eval("x")
    assert back == expected
    assert [type(v) for v in back] == [type(v) for v in expected]
    assert [math.copysign(1, v) for v in back if isinstance(v, float)] == \
           [math.copysign(1, v) for v in expected if isinstance(v, float)]
    assert e.eval("(count x)") == len(expected)
    assert e.eval("(= x (vec x))")


# Plain items are read in place; from the first item whose conversion runs Python code on, the
# items are held first, so code that changes the list meanwhile changes nothing that crosses.
def test_a_list_changed_while_crossing_crosses_as_it_was():
    items = [1, 2.5, None, "a", True]

    class Meddler:
        def __str__(self):
            items.clear()
            items.extend(["gone"] * 50)
            return "m"

    items += [Meddler(), 7, "b"]
    e = Engine.bare()
    e.define("x", items)
    assert e.eval("x") == [1, 2.5, None, "a", True, "m", 7, "b"]
    e.define("y", (3, Meddler(), 4))
    assert e.eval("y") == [3, "m", 4]


def test_number_lists_errors_and_nan():
    e = Engine.bare()
    with pytest.raises(OverflowError):
        e.define("x", [1, 2**64])
    e.define("x", [float("nan"), 1.0])
    back = e.eval("x")
    assert math.isnan(back[0]) and back[1] == 1.0


# On PyPy the packed path writes numbers into buffers it lends out again and again: lists of
# several sizes, nested and in turn, each cross with their own items.
def test_number_lists_cross_right_one_after_another():
    e = Engine.bare()
    for i in range(60):
        big, small = list(range(i, i + 3000 + i)), [i * 0.5, float(i)]
        e.define("x", [big, small, tuple(range(i))])
        assert e.eval("x") == [big, small, list(range(i))]
        e.define("x", small)
        assert e.eval("x") == small


def test_a_list_keeps_its_storage_after_crossing():
    pypy = pytest.importorskip("__pypy__")
    ints, floats = list(range(1000)), [0.5] * 1000
    before = (pypy.strategy(ints), pypy.strategy(floats))
    e = Engine.bare()
    e.define("a", ints)
    e.define("b", floats)
    e.define("c", [ints, ["x", 1]])
    assert (pypy.strategy(ints), pypy.strategy(floats)) == before


# Values from Python are found by content wherever they serve as keys or members, both ways round.
@pytest.mark.parametrize("src, expected", [
    ('(get m "b")', 2),
    ("(get m [1 2])", "v"),
    ("(get {v 1} [1 2])", 1),
    ("(get {[1 2] 1} v)", 1),
    ("(count (conj #{[1 2]} v))", 1),
    ("(count (hash-set v [1 2]))", 1),
    ("(contains? s [1 2])", True),
    ('(get {d 1} {"x" [1 2]})', 1),
    ('(count (hash-set d {"x" [1 2]} (hash-map "x" v)))', 1),
    ("(= v [1 2])", True),
])
def test_values_from_python_are_keys_by_content(src, expected):
    e = Engine.bare()
    e.define("m", {"a": 1, "b": 2, (1, 2): "v"})
    e.define("v", [1, 2])
    e.define("s", frozenset([(1, 2), "x"]))
    e.define("d", {"x": [1, 2]})
    assert e.eval(src) == expected


def test_defining_again_and_again_keeps_memory_bounded():
    def rss_mb():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096 / 2**20
    e = Engine.bare()
    d = {f"key{i}": [i, str(i)] for i in range(1000)}
    lst = list(range(10_000))
    e.define("d", d)
    e.define("l", lst)
    before = rss_mb()
    for i in range(400):
        e.define("d", d)
        e.define("l", lst)
        if i % 50 == 0:
            gc.collect()  # PyPy leaves the garbage of its C-API objects for a late major collection
    assert rss_mb() - before < 40


# Dicts with text keys, and those with keys all ints or all floats, cross in bulk on PyPy; every
# shape must cross as entry by entry would.
@pytest.mark.parametrize("obj, expected", [
    ({1: "a", -2**63: 2, 2**63 - 1: [3]}, None),
    ({0.5: 1, -0.0: 2.5, float("inf"): None}, None),
    ({MyInt(3): 1, 4: 2}, {3: 1, 4: 2}),
    ({True: 1, 2: 2}, None),
    ({1: 1, 2.5: 2}, None),
    ({"a": 1, "b": -2**63, "": 2**63 - 1}, None),
    ({"x": 1.5, "y": -0.0, "z": float("inf")}, None),
    ({"a\x00b": 1, "a": 2, "\x00": 3, "ü€𝄞": 4}, None),
    ({"a": 1, "b": 2.0, "c": True, "d": None}, None),
    ({"a": "x", "b": [1, {"c": (2, 3)}], "k": Keyword("k")}, {"a": "x", "b": [1, {"c": [2, 3]}], "k": Keyword("k")}),
    ({"a": MyInt(3), "b": MyFloat(1.5), MyStr("c"): 1}, {"a": 3, "b": 1.5, "c": 1}),
    ({"a": 1, 2: "b", Keyword("c"): 3.0}, None),
    (RewrittenDict(a=1, b=2), {"a": 1, "b": 2}),
])
def test_dicts_cross_as_entry_by_entry(obj, expected):
    expected = obj if expected is None else expected
    got = roundtrip(obj)
    assert got == expected
    assert {k: type(v) for k, v in got.items()} == {k: type(v) for k, v in expected.items()}
    assert [type(k) for k in got] == [str if isinstance(k, str) else type(k) for k in got]
    if "y" in obj:
        assert math.copysign(1, got["y"]) == -1.0
    assert sorted(map(repr, got)) == sorted(map(repr, expected))  # keys keep their kinds and signs
    e = Engine.bare()
    e.define("d", obj)
    assert e.eval("(count d)") == len(obj)


@pytest.mark.parametrize("obj, exc", [
    ({"a": 1, "\ud800": 2}, UnicodeEncodeError),
    ({"a": 1, "b": 2**64}, OverflowError),
    ({1: 1, 2**64: 2}, OverflowError),
    ({"a": 1.5, "b": BadStr()}, ValueError),
])
def test_dicts_that_cannot_cross(obj, exc):
    with pytest.raises(exc):
        Engine.bare().define("x", obj)
