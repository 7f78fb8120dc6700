"""Choosing a clause: a function of several clauses and a `match` form take the first clause, in
order, that fits their value, whatever the clauses' first patterns let the machine skip; a clause
that would raise for the value (a sequence pattern meeting a number, a map or a data value) raises
even when a later clause would fit."""
import pytest

from varneth import Engine, EvalError

# Each case: the clauses as (pattern, body) pairs, and each value with the text of its answer.
CASES = [
    # Tags first in vectors, a wildcard between two clauses of one tag, a later clause of the same
    # tag, a rest pattern before a longer one.
    ([("[:t 1]", ":one"), ("[:u & r]", "[:u-rest r]"), ("[:u x]", "[:u x]"), ("_", ":wild"), ("[:t x]", ":never")],
     {"[:t 1]": ":one", "[:t 2]": ":wild", "'(:u 5)": "[:u-rest (5)]", "[:u]": "[:u-rest ()]",
      "[:v 1]": ":wild", "nil": ":wild", "7": "error: Type error: expected sequential"}),
    # Clauses no first item tells apart, beside tagged ones.
    ([("[x 1]", "[:x1 x]"), ("[:k y]", "[:k y]"), ("[a b c]", "[:three a]"), ("[:k y z]", ":k3")],
     {"[:k 1]": "[:x1 :k]", "[:k 2]": "[:k 2]", "[:k 2 3]": "[:three :k]", "[5 1]": "[:x1 5]",
      "[5 1.0]": "[:x1 5]", "[5 2]": "error: No matching clause", "[]": "error: No matching clause"}),
    # Literal numbers: an integer matches a float or ratio of its value, first item or whole value.
    ([("0", ":zero"), ("2", ":two"), ("[1 x]", "[:one x]"), ("[:k x]", "[:k x]"), ("[2.5]", ":half"),
      ("n", "[:n n]")],
     {"[1.0 5]": "[:one 5]", "[1 5]": "[:one 5]", "[2 5]": "[:n [2 5]]", "0.0": ":zero", "0": ":zero",
      "4/2": ":two", "2.0": ":two", "[2.5]": ":half", "[5/2]": ":half", "[:k 1]": "[:k 1]",
      "3": "error: Type error: expected sequential", ":k": "error: Type error: expected sequential"}),
    # nil, booleans and empty sequences.
    ([("nil", ":nil"), ("false", ":false"), ("[nil x]", "[:nil-head x]"), ("[false]", ":false-head"),
      ("[]", ":empty"), ("[true & _]", ":true-head"), ("x", "[:other x]")],
     {"nil": ":nil", "false": ":false", "[nil 1]": "[:nil-head 1]", "'(nil 2)": "[:nil-head 2]",
      "[false]": ":false-head", "[]": ":empty", "'()": ":empty", "[true 1 2]": ":true-head",
      "\"\"": ":empty", "true": "error: Type error: expected sequential", "[0]": "[:other [0]]"}),
    # A sequence pattern raises for a number, a map or a data value before a later clause is tried;
    # a string is a sequence of characters.
    ([("[:a x]", "[:a x]"), ("[a b]", "[:two a b]"), ("{:k k}", "[:map k]"), ("_", ":wild")],
     {"[:a 1]": "[:a 1]", "\"xy\"": "[:two \"x\" \"y\"]", "nil": ":wild",
      "5": "error: Type error: expected sequential", "{:k 1}": "error: Type error: expected sequential",
      ":a": "error: Type error: expected sequential", "(Leaf 1)": "error: Type error: expected sequential"}),
    # Constructors: another variant, another field count, a sequence pattern between them.
    ([("(Leaf 0)", ":zero-leaf"), ("(Leaf v)", "[:leaf v]"), ("[:leaf v]", "[:vec v]"), ("(Node l r)", ":node"),
      ("(Empty)", ":empty"), ("_", ":other")],
     {"(Leaf 0)": ":zero-leaf", "(Leaf 0.0)": ":zero-leaf", "(Leaf 3)": "[:leaf 3]", "[:leaf 3]": "[:vec 3]",
      "(Node 1 2)": "error: Type error: expected sequential", "(Empty)": "error: Type error: expected sequential",
      "[:node]": ":other", "nil": ":other"}),
    # A clause only the matcher takes, making values before it fails, then clauses of a flat form
    # read the same value again.
    ([("[[a & r] 9]", "[:nine a r]"), ("[h 5]", "[:five h]"), ("[h t]", "[:pair h t]")],
     {"[[1 2 3] 5]": "[:five [1 2 3]]", "[[1 2] 9]": "[:nine 1 (2)]", "[[1] 7]": "[:pair [1] 7]",
      "[\"ab\" 9]": "[:nine \"a\" (\"b\")]", "[[] 9]": "[:pair [] 9]"}),
    # Clauses of first items the index cannot tell apart (a float, a string) among clauses of one tag:
    # each still tests its own first item.
    ([("[1.5 x]", "[:float x]"), ("[:a 1]", ":a1"), ("[\"s\" x]", "[:str x]"), ("[:a x]", "[:a x]")],
     {"[:a 5]": "[:a 5]", "[:a 1]": ":a1", "[3/2 2]": "[:float 2]", "[\"s\" 3]": "[:str 3]",
      "[:b 1]": "error: No matching clause"}),
    # Symbols and keywords as literals.
    ([("[:a foo/b]", ":kw-a"), ("[foo/a]", ":sym-a"), ("[:b]", ":kw-b"), ("_", ":other")],
     {"[:a 'b]": ":kw-a", "['a]": ":sym-a", "[:a]": ":other", "[:b]": ":kw-b", "['b]": ":other"}),
]

DEFS = "(defdata Tree (Leaf [v]) (Node [l r]) (Empty))"


@pytest.fixture(scope="module")
def eng():
    e = Engine()
    e.eval(DEFS)
    return e


def answer(eng, text):
    try:
        return eng.eval("(pr-str %s)" % text)
    except EvalError as ex:
        return "error: %s" % ex


@pytest.mark.parametrize("clauses,answers", CASES)
def test_functions_and_match_take_the_first_clause_that_fits(eng, clauses, answers):
    eng.eval("(defn by-fn %s)" % " ".join("([%s] %s)" % c for c in clauses))
    eng.eval("(defn by-match [s] (match s %s))" % " ".join("%s %s" % c for c in clauses))
    for value, expected in answers.items():
        assert answer(eng, "(by-fn %s)" % value) == expected, ("fn", value)
        assert answer(eng, "(by-match %s)" % value) == expected, ("match", value)


def test_guards_arities_and_rest_parameters(eng):
    eng.eval("(defn g ([[:a x] :when (> x 0)] [:pos x]) ([[:a x]] [:a x]) ([[:a x] y] [:a2 x y])"
             " ([[:b] & more] [:b more]) ([[:c x] :when (first x)] :c) ([[:c x]] :c-last))")
    cases = {
        "(g [:a 1])": "[:pos 1]",
        "(g [:a -1])": "[:a -1]",
        "(g [:a 1] 2)": "[:a2 1 2]",
        "(g [:b] 1 2)": "[:b (1 2)]",
        "(g [:b])": "[:b ()]",
        "(g [:c [1]])": ":c",
        "(g [:c [nil]])": ":c-last",
        "(g [:c 5 6])": "error: No matching clause",
        "(g [:a 1] 2 3)": "error: No matching clause",
        "(g 5)": "error: Type error: expected sequential",
        "(g)": "error: Value error: Wrong number of arguments (0), function expects [1, 1, 2, 1+, 1, 1]",
        # A guard that raises ends the call, although a later clause would fit.
        "(g [:c 5])": "error: Type error: first requires a sequence",
        "(map g [[:a 1] [:b]])": "[[:pos 1] [:b ()]]",
        # The same calls from a function's body.
        "((fn [] (g [:a -1])))": "[:a -1]",
        "((fn [] (g [:b] 1 2)))": "[:b (1 2)]",
        "((fn [] (g [:a 1] 2 3)))": "error: No matching clause",
        "((fn [] (g)))": "error: Value error: Wrong number of arguments (0), function expects [1, 1, 2, 1+, 1, 1]",
    }
    for text, expected in cases.items():
        assert answer(eng, text) == expected, text
