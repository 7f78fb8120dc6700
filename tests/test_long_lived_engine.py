"""A long-lived engine keeps working: host functions defined again before each run and the same
defdata evaluated again and again never run it out of numbers, and what still holds an old host
function or an old instance sees it act as before."""
import gc
import weakref

from varneth import Engine, Keyword


class Giving:
    def __init__(self, n):
        self.n = n

    def __call__(self):
        return self.n


def test_host_function_defined_before_each_run():
    e = Engine()
    gone = None
    for i in range(100_000):
        fn = Giving(i)
        e.define_fn("f", fn)
        if i == 10:
            e.eval("(def old f) (def held [(let [g f] (fn [] (g))) {:g f} (atom f)])")
        if i == 100:
            gone = weakref.ref(fn)
        if i % 997 == 0:
            assert e.eval("(f)") == i
    del fn
    gc.collect()
    gc.collect()
    assert e.eval("[(old) ((first held)) ((:g (nth held 1))) (@(nth held 2)) (f)]") == [10, 10, 10, 10, 99_999]
    # A number given out again lets the host's old callable go.
    assert gone() is None


def test_same_defdata_again_and_again():
    e = Engine()
    define = "(defdata T (A [x]) (B))"
    e.eval(define)
    e.eval("(def old (A 1)) (def old-b (B)) (def old-match (fn [v] (match v (A x) [:a x] (B) :b _ :other)))")
    for _ in range(1_000):
        assert e.eval(define * 100) is None
    assert e.eval("[(A? old) (T? old) (B? old-b) (:x old) (str old) (str old-b) (A? (A 2))]") == [
        False, False, False, 1, "#T/A{x: 1}", "#T/B", True]
    other = Keyword("other")
    assert e.eval("[(old-match old) (old-match old-b) (old-match (A 3)) (old-match (B))]") == [
        [Keyword("a"), 1], Keyword("b"), other, other]
    assert e.eval("[(match old (A x) x _ :other) (match (A 4) (A x) x _ :other)]") == [other, 4]
