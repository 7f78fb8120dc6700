"""The core forms of the language through the module: values and compile errors."""
import pytest

import varneth
from varneth import Engine, Keyword


@pytest.fixture
def eng():
    return Engine.bare()


VALUES = [
    # expressions and the small special forms
    ("(+ 1 2)", 3),
    ("(- 10 3 2)", 5),
    ("(mod -7 3)", 2),
    ("(rem -7 3)", -1),
    ("(if false 1)", None),
    ("(if true 1 2 3)", 1),
    ("(and 1 nil 3)", None),
    ("(or nil false 7)", 7),
    ("(def x \"doc\" 5) x", 5),
    ("(let [x 1 y x] y)", 1),
    ("(let [+ -] (+ 5 3))", 8),
    ("(:k {:k 1})", 1),
    ("[1 (+ 1 1)]", [1, 2]),
    ("(do (if false (def a 1)) (def b 2) b)", 2),
    # quote
    ("'(1 [2 \"s\"])", [1, [2, "s"]]),
    ("(get '{\"a\" 1} \"a\")", 1),
    # functions and closures
    ("((fn [x] (* x x)) 7)", 49),
    ("(defn fact [n] (if (= n 0) 1 (* n (fact (- n 1))))) (fact 20)", 2432902008176640000),
    ("(let [f (fn [x] (fn [] (fn [] (fn [] x))))] ((((f 42)))))", 42),
    ("((fn [x & more] more) 1 2 3)", [2, 3]),
    ("((fn ([x] :one) ([x y] :two)) 1 2)", Keyword("two")),
    ("(defn sgn ([x :when (> x 0)] :pos) ([x] :other)) [(sgn 5) (sgn -1)]", [Keyword("pos"), Keyword("other")]),
    ("((fn [{:strs [name]}] name) {\"name\" 7})", 7),
    ("((fn [{v \"k\"}] v) {\"k\" 8})", 8),
    # deep recursion leaving values in every frame while the stack grows and moves, also inside a
    # native's callbacks, with an allocation and a native's call in each frame
    ("(defn deep [n] (if (= n 0) 0 (+ n (count [n (str n)]) (deep (- n 1)))))"
     " (reduce (fn [acc k] (+ acc (deep (* k 5000)))) 0 [1 2])", 62537500),
    # loop and recur
    ("(loop [i 0 acc 1] (if (< i 5) (recur (+ i 1) (* acc 2)) acc))", 32),
    ("(loop [i 0] (if (< i 1000000) (recur (+ i 1)) i))", 1000000),
    ("(defn down [n] (if (= n 0) :done (recur (- n 1)))) (down 100000)", Keyword("done")),
    # let destructuring
    ("(let [[a b] [1 2 3]] (+ a b))", 3),
    ("(let [[a & r] [1 2 3]] r)", [2, 3]),
    ("(let [{:keys [a b] :or {b 10}} {:a 1}] (+ a b))", 11),
    ("(let [{a :a [p q] :pt} {:a 1 :pt [2 3]}] (+ a p q))", 6),
    # match
    ("(match 3 1 :one 3 :three _ :other)", Keyword("three")),
    ("(match nil [a] a _ :other)", Keyword("other")),
    ("(match [1 [2 3]] [x [y z]] (+ x y z))", 6),
    # texts grown by str: every version keeps its own text, also one extended twice, and one grown
    # text is a map key equal to the same text made otherwise
    ("(let [s (apply str (repeat 70 \"a\")) t (str s \"x\") u (str s \"y\")] [(count s) (str t \"-\") u (str t)])",
     [70, "a" * 70 + "x-", "a" * 70 + "y", "a" * 70 + "x"]),
    ("(let [s (reduce (fn [s i] (str s i \",\")) \"\" (range 100))] (get {s 1} (join \",\" (concat (map str (range 100)) [\"\"]))))",
     1),
]


@pytest.mark.parametrize("text,expected", VALUES)
def test_values(eng, text, expected):
    assert eng.eval(text) == expected


COMPILE_ERRORS = [
    ("(if)", "invalid syntax: if requires a test expression"),
    ("(let [x] x)", "invalid syntax: let bindings must have even count"),
    ("(def 1 2)", "invalid syntax: def name must be a symbol"),
    ("(fn)", "invalid syntax: fn requires parameters"),
    ("(fn [a a] a)", "duplicate parameter: a"),
    ("(fn [x &] x)", "invalid syntax: missing rest parameter after &"),
    ("(defn 5 [x] x)", "invalid syntax: defn name must be a symbol"),
    ("(loop [x 1] (+ 1 (recur 2)))", "invalid syntax: recur must be in tail position"),
    ("(recur 1)", "invalid syntax: recur outside of loop"),
    ("(loop [x 1 y 2] (recur 1))", "invalid syntax: recur arity mismatch: expected 2, got 1"),
    ("(let [[a & r & s] v] 1)", "invalid syntax: multiple & in pattern"),
    ("(fn [#{a}] 1)", "invalid syntax: invalid pattern"),
    ("(match x 1 :a 2)", "invalid syntax: match requires a scrutinee and pattern/body pairs"),
    ("(quote)", "invalid syntax: quote expects exactly 1 argument"),
    ("(do (defmacro inf [] '(inf)) (inf))", "macro expansion error: expansion nested too deeply"),
    ("(do (defmacro inf [] '(inf)) (macroexpand '(inf)))",
     "macro expansion error: expansion does not end after 2048 steps"),
    ("(effect (op [" + " ".join(f"p{i}" for i in range(256)) + "]))", "invalid syntax: too many parameters (max 255)"),
]


@pytest.mark.parametrize("text,message", COMPILE_ERRORS)
def test_compile_errors(eng, text, message):
    with pytest.raises(varneth.CompileError) as info:
        eng.eval(text)
    assert str(info.value) == "compile error: " + message


def test_runtime_errors(eng):
    with pytest.raises(varneth.EvalError, match="^No matching clause$"):
        eng.eval("(match 1 2 :two)")
    with pytest.raises(varneth.EvalError, match="^Undefined variable: u$"):
        eng.eval("(do (if false (def u 1)) u)")


def test_and_or_as_a_branch_test_choose_and_stop_as_their_values_do():
    eng = Engine()
    # Every mix of falsy and truthy parts, nested both ways, as the test of if, when and cond, and
    # each part run at most once, in order, up to the one that decides.
    eng.eval("(def seen (atom []))"
             " (defn t [x] (swap! seen conj x) x)"
             " (defn choose [a b c]"
             "   [(if (and (t a) (or (t b) (t c))) :yes :no)"
             "    (if (or (and (t a) (t b)) (t c)) :yes :no)"
             "    (when (or (t a) (t b) (t c)) :yes)"
             "    (cond (and (t a) (t b) (t c)) :all (or (t a) (t b)) :some :else :none)])")
    parts = {"nil": False, "false": False, "0": True, ":k": True}
    for a in parts:
        for b in parts:
            for c in parts:
                ta, tb, tc = parts[a], parts[b], parts[c]
                eng.eval("(reset! seen [])")
                got = eng.eval("(pr-str (choose %s %s %s))" % (a, b, c))
                want = [ta and (tb or tc), (ta and tb) or tc, ta or tb or tc]
                cond = ":all" if ta and tb and tc else ":some" if ta or tb else ":none"
                words = [":yes" if w else ":no" for w in want[:2]] + [":yes" if want[2] else "nil", cond]
                assert got == "[%s]" % " ".join(words), (a, b, c)
                order = []
                order += [a] + ([b] + ([c] if not tb else []) if ta else [])
                order += [a] + ([b] if ta else []) + ([c] if not (ta and tb) else [])
                order += [a] + ([b] + ([c] if not tb else []) if not ta else [])
                order += [a] + ([b] + ([c] if tb else []) if ta else [])
                if not (ta and tb and tc):
                    order += [a] + ([b] if not ta else [])
                assert eng.eval("(pr-str @seen)") == "[%s]" % " ".join(order), (a, b, c)
