"""The language's `=` through the module: deep values, set membership and `distinct` by `=`, and
quoted constants that keep their sign of zero."""
import math

import pytest

from varneth import Engine, Keyword

DEEP = """
(defn nest-vec [n leaf] (reduce (fn [acc _] [acc]) leaf (range n)))
(defn nest-list [n leaf] (reduce (fn [acc _] (list acc)) leaf (range n)))
(defn nest-map [n leaf] (reduce (fn [acc i] {:a acc :b i}) leaf (range n)))
nil
"""

CASES = [
    # 3,000 levels: equal, unequal at the bottom, list against vector, as map keys and set members
    ("(= (nest-vec 3000 0) (nest-vec 3000 0))", True),
    ("(not= (nest-vec 3000 0) (nest-vec 3000 0))", False),
    ("(= (nest-vec 3000 0) (nest-vec 3000 1))", False),
    ("(not= (nest-vec 3000 0) (nest-vec 3000 1))", True),
    ("(= (nest-list 3000 1.0) (nest-vec 3000 1))", True),
    ("(= (nest-map 3000 0) (nest-map 3000 0))", True),
    ("(get {(nest-map 3000 0) :found} (nest-map 3000 0))", Keyword("found")),
    ("(contains? #{(nest-vec 3000 0)} (nest-list 3000 0))", True),
    # set membership and distinct by `=`
    ("(contains? #{1} 1.0)", True),
    ("(contains? #{[1 2]} '(1 2))", True),
    ("(contains? #{{:a [1]}} {:a '(1.0)})", True),
    ("(get #{[1 2]} '(1 2))", [1, 2]),
    ("(contains? #{1} 2)", False),
    ("(distinct [1 1.0 2])", [1, 2]),
    ("(distinct [[1] '(1)])", [[1]]),
    ("(= #{1 1.0} #{1 2})", False),
    ("(= #{1 2} #{1 1.0})", False),
]


@pytest.fixture(scope="module")
def eng():
    e = Engine()
    e.eval(DEEP)
    return e


@pytest.mark.parametrize("text,want", CASES)
def test_equality_by_content(eng, text, want):
    got = eng.eval(text)
    assert got == want and type(got) is type(want)


def test_quoted_constants_keep_their_sign_of_zero():
    e = Engine()
    assert math.copysign(1.0, e.eval("(first '[-0.0])")) == -1.0
    assert math.copysign(1.0, e.eval("(first '[0.0])")) == 1.0
    assert e.eval("(pr-str '[0.0])") == "[0]"
    assert e.eval("(get '{[0.0] :a} [-0.0])") is not None
