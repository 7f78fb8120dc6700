#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz harnesses: program texts taken from the project itself.

    python3 fuzz/make_corpus.py OUT_DIR

Seeds: the code blocks of docs/language.md, every top-level form of the stdlib, the string
literals of the Python tests and of the C++ tests that look like program text, and the small
committed set in fuzz/seeds/. One file per distinct text (named by its digest), at most 4 KB each.
"""
import ast
import hashlib
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
MAX = 4096
CODE_START = tuple("([{#'`~@:\"^;")


def top_level_forms(text):
    """The top-level bracketed forms of program text (strings, characters and comments skipped)."""
    forms, depth, start, i, n = [], 0, None, 0, len(text)
    while i < n:
        c = text[i]
        if c == ";":
            while i < n and text[i] != "\n":
                i += 1
            continue
        if c == '"':
            i += 1
            while i < n and text[i] != '"':
                i += 2 if text[i] == "\\" else 1
        elif c in "([{":
            if depth == 0:
                start = i
            depth += 1
        elif c in ")]}" and depth > 0:
            depth -= 1
            if depth == 0:
                forms.append(text[start : i + 1])
        i += 1
    return forms


def docs_blocks():
    for md in sorted((ROOT / "docs").glob("*.md")):
        for m in re.finditer(r"```varneth\n(.*?)```", md.read_text(), re.S):
            yield m.group(1)
            yield from top_level_forms(m.group(1))


def stdlib_forms():
    yield from top_level_forms((ROOT / "core/runtime/stdlib.vn").read_text())


def python_strings():
    for py in sorted((ROOT / "tests").glob("*.py")):
        try:
            tree = ast.parse(py.read_text())
        except SyntaxError:
            continue
        for node in ast.walk(tree):
            if isinstance(node, ast.Constant) and isinstance(node.value, str):
                yield node.value


CPP_STRING = re.compile(r'R"\((.*?)\)"|"((?:[^"\\\n]|\\.)*)"', re.S)
CPP_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", '"': '"', "\\": "\\", "'": "'", "0": "\0"}


def cpp_strings():
    for cpp in sorted((ROOT / "core/tests").rglob("*.cpp")):
        for m in CPP_STRING.finditer(cpp.read_text()):
            if m.group(1) is not None:
                yield m.group(1)
            else:
                yield re.sub(r"\\(.)", lambda e: CPP_ESCAPES.get(e.group(1), e.group(0)), m.group(2))


def looks_like_code(text):
    s = text.strip()
    return len(s) >= 2 and s.startswith(CODE_START)


def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    seeds = list(docs_blocks()) + list(stdlib_forms())
    seeds += [s for s in list(python_strings()) + list(cpp_strings()) if looks_like_code(s)]
    seeds += [p.read_text() for p in sorted((ROOT / "fuzz/seeds").glob("*")) if p.is_file()]
    written = 0
    for text in seeds:
        data = text.encode("utf-8", "surrogatepass")
        if not data or len(data) > MAX:
            continue
        path = out / hashlib.sha1(data).hexdigest()
        if not path.exists():
            path.write_bytes(data)
            written += 1
    print(f"{written} new seeds in {out}")


if __name__ == "__main__":
    main()
