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
    assert e.eval("(get '{[0.0] :a} [-0.0])") == Keyword("a")


# Values that share structure (a vector or map holding one value twice, 60 deep: 2^60 paths) compare,
# hash and serve as keys in time proportional to their distinct objects. A child process, so that a
# walk of every path fails the test instead of hanging the run.
SHARED = """
import varneth
e = varneth.Engine()
e.eval('''
(def a (reduce (fn [a _] [a a]) 0 (range 60)))
(def b (reduce (fn [a _] [a a]) 0 (range 60)))
(def c (reduce (fn [a i] [a (if (= i 59) 1 a)]) 0 (range 60)))
(def m (reduce (fn [a _] {:x a :y a}) 0 (range 60)))
(def n (reduce (fn [a i] {:x a :y (if (= i 0) 0.0 a)}) 0 (range 60)))
nil''')
print(e.eval('''[(= a b) (= a c) (= c a) (= m n) (count (hash-set a b c)) (count (distinct [a b c m n]))
                (get {a 1} b) (count (frequencies [a b c])) (contains? #{m} n) (= #{a [a]} #{b [b]})]'''))
"""


def test_shared_structure_compares_and_hashes_without_walking_every_path():
    import subprocess
    import sys
    p = subprocess.run([sys.executable, "-c", SHARED], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr[-500:]
    assert p.stdout.strip() == "[True, False, False, True, 2, 3, 1, 2, True, True]"
