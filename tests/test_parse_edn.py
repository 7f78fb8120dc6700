import re
from fractions import Fraction

import pytest

import varneth
from varneth import Keyword, parse_edn


@pytest.mark.parametrize(
    "src, expected",
    [
        ("nil", None),
        ("true false", False),
        ("-42", -42),
        ("2.5", 2.5),
        ("3/4", Fraction(3, 4)),
        ('"a \\"q\\" b"', 'a "q" b'),
        ("sym", "sym"),
        ("ns/sym", "ns/sym"),
        (":kw", Keyword("kw")),
        (":ns/kw", Keyword("ns/kw")),
        ("(1 (2))", [1, [2]]),
        ("[1 [2 []]]", [1, [2, []]]),
        ("{:a {:b 1}}", {Keyword("a"): {Keyword("b"): 1}}),
        ("#{1 :x}", frozenset({1, Keyword("x")})),
        ("'x", ["quote", "x"]),
        ("", None),
        ("  ; only a comment\n ", None),
        ("1 2 3", 3),
    ],
)
def test_forms_come_back_as_python_values(src, expected):
    got = parse_edn(src)
    assert got == expected and type(got) is type(expected)


def test_regex_becomes_a_compiled_pattern():
    p = parse_edn('#"a+b"')
    assert isinstance(p, re.Pattern) and p.pattern == "a+b"


def test_namespaced_keywords_stay_distinct():
    m = parse_edn("{:a/k 1 :b/k 2 :k 3}")
    assert m == {Keyword("a/k"): 1, Keyword("b/k"): 2, Keyword("k"): 3}


def test_reading_errors_fail_the_whole_text():
    with pytest.raises(varneth.CompileError) as e:
        parse_edn("1 (2")
    assert str(e.value).startswith("invalid EDN: ")


def test_unhashable_keys_and_members():
    with pytest.raises(TypeError, match="unhashable"):
        parse_edn("{[1] 2}")
    with pytest.raises(TypeError, match="unhashable"):
        parse_edn("#{[1]}")


def test_arguments():
    assert parse_edn(src="7") == 7
    with pytest.raises(TypeError, match="^argument 'src': "):
        parse_edn(7)
    with pytest.raises(TypeError):
        parse_edn()
    with pytest.raises(TypeError):
        parse_edn("1", "2")
    with pytest.raises(TypeError):
        parse_edn(text="1")


def test_deep_nesting_is_an_orderly_error():
    # The reader refuses nesting past its limit with a reading error, never a crash.
    with pytest.raises(varneth.CompileError):
        parse_edn("[" * 100_000 + "]" * 100_000)
    assert parse_edn("[" * 500 + "]" * 500) is not None
