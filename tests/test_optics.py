import pytest

import varneth
from varneth import Engine, Keyword

K = Keyword


@pytest.fixture
def e():
    engine = Engine.bare()
    engine.eval("(def inc (fn [x] (+ x 1)))")
    return engine


def test_reading_through_paths_and_path_strings(e):
    data = "{:users [{:name \"ann\" :age 30} {:name \"bob\" :age 12 :deleted true}]}"
    assert e.eval(f"(view-all [:users each :name] {data})") == ["ann", "bob"]
    assert e.eval(f"(view-all #x\"/users/*[.age >= 18]/name\" {data})") == ["ann"]
    assert e.eval(f"(view-all #x\"/users/*[!:deleted]/name\" {data})") == ["ann"]
    assert e.eval(f"(view #x\"/#name=bob\" {data})") == {K("name"): "bob", K("age"): 12, K("deleted"): True}
    assert e.eval("(view -1 [1 2 3])") == 3


def test_updates_rebuild_and_keep_the_original(e):
    e.eval("(def m {:a {:b [1 2 3]} :c 0})")
    assert e.eval("(over [:a :b each] inc m)") == {K("a"): {K("b"): [2, 3, 4]}, K("c"): 0}
    assert e.eval("(sett [:a :b (_slice 1 nil)] 0 m)") == {K("a"): {K("b"): [1, 0, 0]}, K("c"): 0}
    assert e.eval("(over (_first [deep (_when number?)]) inc [[0] 0])") == [[1], 0]
    assert e.eval("m") == {K("a"): {K("b"): [1, 2, 3]}, K("c"): 0}


def test_optic_values_cross_as_labels(e):
    assert e.eval("(*> :a 0)") == "optic"
    assert e.eval("[(optic? each) (optic? #x\"/a\") (optic? [:a])]") == [True, True, False]


def test_python_functions_as_callbacks(e):
    seen = []

    def double(x):
        seen.append(x)
        return x * 2

    e.define_fn("double", double)
    assert e.eval("(over [each :n] double [{:n 1} {:n 2}])") == [{K("n"): 2}, {K("n"): 4}]
    assert seen == [1, 2]


def test_errors_end_the_call(e):
    with pytest.raises(varneth.EvalError, match="^Type error: key optic requires a map or variant$"):
        e.eval("(view :a 5)")
    with pytest.raises(varneth.EvalError, match="^Value error: xpath must start with /$"):
        e.eval("(xpath \"a\")")

    def boom(x):
        raise ValueError("no")

    e.define_fn("boom", boom)
    with pytest.raises(varneth.EvalError, match="handler error"):
        e.eval("(over each boom [1 2])")
    # view-all through a composition skips only the foci a step does not apply to.
    with pytest.raises(varneth.EvalError, match="^Value error: handler error: ValueError: no$"):
        e.eval("(view-all [each (_when boom)] [1])")
    assert e.eval("(view-all [each :a] [{:a 1} 5 nil {:a 2}])") == [1, 2]


def test_interrupt_in_a_callback_reaches_the_caller(e):
    def stop(x):
        raise KeyboardInterrupt

    e.define_fn("stop", stop)
    with pytest.raises(KeyboardInterrupt):
        e.eval("(over [deep (_when stop)] inc [1 [2]])")
    with pytest.raises(KeyboardInterrupt):
        e.eval("(view-all [each (_when stop)] [1 2])")
    with pytest.raises(KeyboardInterrupt):
        e.eval("(view (_first [deep (_when stop)]) [1 2])")
    assert e.eval("(over each inc [1])") == [2]


def test_deep_nesting_gives_an_error(e):
    with pytest.raises(varneth.EvalError, match="nested too deeply"):
        e.eval("(over deep (fn [x] [x]) 1)")
    e.eval("(do (def d (loop [v 1 n 0] (if (< n 5000) (recur [v] (+ n 1)) v))) nil)")
    with pytest.raises(varneth.EvalError, match="nested too deeply"):
        e.eval("(view-all deep d)")
