"""Runs every example of docs/language.md and docs/embedding.md through the module, so the guides
cannot drift from the language and the module.

The ```varneth blocks of one section (## heading) run in order on one fresh Engine. An example is one or
more lines of source followed by a line that checks it (written after the source on its last line, or
on a line of its own):
    ;; => EDN        the value, read with parse_edn and compared strictly (1, 1.0 and true differ)
    ;; !! Class: msg the evaluation raises varneth.Class with exactly that message
    ;; out: text     (before => or !!) one line the example writes to standard output
Source left without a check at the end of a block is an error. The ```python blocks of a guide are
one doctest session, run in order; a block right after the line "<!-- CPython only: reason -->" is
left out on other interpreters.
"""
import doctest
import re
from pathlib import Path

import platform

import pytest

import varneth

DOCS = Path(__file__).resolve().parent.parent / "docs"
GUIDE = DOCS / "language.md"
EMBEDDING = DOCS / "embedding.md"
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.M | re.S)
CPYTHON_ONLY = "<!-- CPython only"
CHECK = re.compile(r"^(?P<code>.*?)\s*;; (?P<kind>=>|!!|out:)(?: (?P<rest>.*))?$")


def blocks(lang, guide=GUIDE):
    """(section title, first line, body) of every block of the language that runs here."""
    text = guide.read_text(encoding="utf-8")
    found = []
    for m in FENCE.finditer(text):
        marked = text[: m.start()].rstrip("\n").rsplit("\n", 1)[-1].startswith(CPYTHON_ONLY)
        if marked and platform.python_implementation() != "CPython":
            continue
        if m.group(1) == lang:
            sections = re.findall(r"^## (.*)$", text[: m.start()], re.M)
            found.append((sections[-1] if sections else "", text.count("\n", 0, m.start(2)) + 1, m.group(2)))
    return found


def by_section(found):
    sections = {}
    for title, line, body in found:
        sections.setdefault(title, []).append((line, body))
    return sections


class Example:
    def __init__(self, line, source, out, kind, expected):
        self.line, self.source, self.out, self.kind, self.expected = line, source, out, kind, expected


def examples(first_line, body):
    found, source, out, start = [], [], [], None
    for offset, line in enumerate(body.splitlines()):
        lineno = first_line + offset
        m = CHECK.match(line)
        code = m.group("code") if m else line
        if code.strip():
            if start is None:
                start = lineno
            source.append(code)
        if not m:
            continue
        rest = m.group("rest") or ""
        if m.group("kind") == "out:":
            out.append(rest)
            continue
        assert source, f"guide line {lineno}: a check without source"
        found.append(Example(start, "\n".join(source), out, m.group("kind"), rest))
        source, out, start = [], [], None
    leftover = [s for s in source if not s.strip().startswith(";")]
    assert not leftover, f"guide line {start}: source without a check: {leftover}"
    return found


def same(a, b):
    """Equality that tells 1, 1.0, true and 1/1 apart, as the language does."""
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if type(a) is not type(b):
        return False
    if isinstance(a, re.Pattern):
        return a.pattern == b.pattern
    return a == b


VARNETH_SECTIONS = by_section(blocks("varneth"))


def test_guide_has_examples():
    assert len(VARNETH_SECTIONS) > 10 and blocks("python") and len(blocks("python", EMBEDDING)) > 10
    assert all(examples(line, body) for bs in VARNETH_SECTIONS.values() for line, body in bs)


@pytest.mark.parametrize("section", list(VARNETH_SECTIONS))
def test_varneth_section(section, capfd):
    engine = varneth.Engine()
    for ex in (ex for line, body in VARNETH_SECTIONS[section] for ex in examples(line, body)):
        where = f"guide line {ex.line}: {ex.source}"
        capfd.readouterr()
        if ex.kind == "=>":
            value = engine.eval(ex.source)
            expected = varneth.parse_edn(ex.expected)
            assert same(value, expected), f"{where}\n  gave {value!r}, guide says {expected!r}"
        else:
            cls, _, message = ex.expected.partition(": ")
            with pytest.raises(getattr(varneth, cls)) as info:
                engine.eval(ex.source)
            assert str(info.value) == message, where
        printed = capfd.readouterr().out
        expected_out = "".join(line + "\n" for line in ex.out)
        assert printed == expected_out, f"{where}\n  printed {printed!r}"


def stdlib_names():
    text = GUIDE.read_text(encoding="utf-8")
    section = text[text.index("## The stdlib"):text.index("## Printing and the console")]
    names = []
    for para in re.findall(r"^\*\*[^*]+\*\*:(.*?)(?:\n\n|\Z)", section, re.M | re.S):
        for group in re.findall(r"`([^`]+)`", para):
            # Names only: not prose such as (Reduced value), \d or the label <seq>.
            names += [n for n in group.split() if re.fullmatch(r"[\w*+!?<>=/.-]+", n)
                      and not re.fullmatch(r"<\w+>", n)]
    return names


def test_stdlib_names_are_defined():
    engine = varneth.Engine()
    names = stdlib_names()
    assert len(names) > 200
    for name in names:
        try:
            engine.eval(name)
        except varneth.EvalError as err:
            assert str(err) == f"Undefined variable: {name}", name
            # Not a global: it must be a macro, which expands (or refuses these arguments).
            try:
                expanded = engine.eval(f"(macroexpand-1 '({name} a b c))")
            except varneth.CompileError as err:
                assert "macro expansion error" in str(err), name
            else:
                assert expanded != [name, "a", "b", "c"], name


@pytest.mark.parametrize("guide", [GUIDE, EMBEDDING], ids=lambda guide: guide.name)
def test_python_examples(guide):
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    globs = {}
    report = []
    for _, line, body in blocks("python", guide):
        test = parser.get_doctest(body, globs, f"{guide.name}:{line}", str(guide), line - 1)
        runner.run(test, out=report.append, clear_globs=False)
        globs = test.globs
    assert runner.failures == 0, "".join(report)
