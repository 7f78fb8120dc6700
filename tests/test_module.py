import threading

import pytest

import varneth

EXCEPTIONS = {
    "VarnethError": "Base exception for all Varneth errors.",
    "EvalError": "Raised when Varneth code fails to evaluate.",
    "CompileError": "Raised when Varneth code fails to compile.",
    "HandlerError": "Raised when an effect handler callback fails.",
    "EffectNotFoundError": "Raised when a named effect does not exist.",
}


def test_exception_classes_bases_and_docs():
    assert issubclass(varneth.VarnethError, Exception)
    for name, doc in EXCEPTIONS.items():
        cls = getattr(varneth, name)
        assert cls.__doc__ == doc
        assert cls.__module__ == "varneth" and cls.__name__ == name
        assert issubclass(cls, varneth.VarnethError)
    assert not issubclass(varneth.VarnethError, varneth.EvalError)


class TestKeyword:
    def test_equality_and_hash(self):
        a, b = varneth.Keyword("a/b"), varneth.Keyword("a/b")
        assert a == b and not (a != b) and hash(a) == hash(b)
        assert a != varneth.Keyword("b")
        assert a != "a/b" and "a/b" != a
        assert {a: 1}[b] == 1

    def test_hash_is_fixed_across_processes(self):
        # SipHash-1-3 with zero keys over the name's bytes and 0xFF: no per-process salt.
        import subprocess
        import sys

        code = "import varneth; print(hash(varneth.Keyword('x')))"
        outs = {subprocess.run([sys.executable, "-c", code], capture_output=True, text=True).stdout for _ in range(2)}
        assert outs == {f"{hash(varneth.Keyword('x'))}\n"}

    def test_ordering_is_refused(self):
        with pytest.raises(TypeError):
            varneth.Keyword("a") < varneth.Keyword("b")

    def test_text_forms(self):
        k = varneth.Keyword('say "hi"')
        assert str(k) == 'say "hi"' and k.name == 'say "hi"'
        assert repr(k) == 'Keyword("say "hi"")'

    def test_immutable_and_checked(self):
        k = varneth.Keyword("a")
        with pytest.raises(AttributeError):
            k.name = "b"
        with pytest.raises(TypeError, match="^argument 'name': "):
            varneth.Keyword(3)
        with pytest.raises(TypeError):
            varneth.Keyword()
        assert varneth.Keyword(name="n").name == "n"

    def test_shared_between_threads(self):
        k = varneth.Keyword("t")
        seen = []
        t = threading.Thread(target=lambda: seen.append((k.name, hash(k), k == varneth.Keyword("t"))))
        t.start()
        t.join()
        assert seen == [("t", hash(k), True)]
