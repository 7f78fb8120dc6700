"""The default console and random handlers. Console tests run the engine in a child process so
that its standard streams can be read."""
import subprocess
import sys

import pytest

import varneth


def run_child(code, stdin=""):
    proc = subprocess.run([sys.executable, "-c", "import varneth\ne = varneth.Engine()\n" + code],
                          input=stdin, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


class TestConsole:
    @pytest.mark.parametrize("src, out", [
        ('(console/print "hi")', "hi"),
        ('(console/print "say \\"q\\" and \\\\")', 'say "q" and \\'),
        ("(console/print 1)", "1"),
        ('(console/print ["a" :k nil])', '["a" :k nil]'),
        ("(console/println)", "\n"),
        ('(console/println "x" "ignored")', "x\n"),
        ("(console/print)", ""),
    ])
    def test_printing(self, src, out):
        assert run_child(f"e.eval({src!r})") == out

    def test_output_without_newline_survives_exit(self):
        # Nothing flushes explicitly: the text must still reach standard output at exit.
        assert run_child('e.eval(\'(console/print "tail")\')\nimport os; os.sys.exit(0)') == "tail"

    def test_order_with_printing_natives(self):
        out = run_child("e.eval('(console/print \"a\") (println \"b\") (console/println \"c\")')")
        assert out == "ab\nc\n"

    def test_read_line(self):
        code = "print(repr(e.eval('[(console/read-line) (console/read-line) (console/read-line)]')))"
        assert run_child(code, stdin="one\r\ntwo\n") == "['one', 'two', '']\n"

    def test_bare_engine_has_no_console_handler(self):
        e = varneth.Engine.bare()
        with pytest.raises(varneth.EvalError, match="Unhandled effect"):
            e.eval('(console/print "x")')


class TestRandom:
    def test_rand_and_rand_int(self):
        e = varneth.Engine()
        xs = e.eval("[" + " ".join(["(random/rand)"] * 200) + "]")
        assert all(isinstance(x, float) and 0.0 <= x < 1.0 for x in xs)
        assert len(set(xs)) > 150
        assert e.eval("[" + " ".join(["(random/rand-int 1)"] * 50) + "]") == [0] * 50
        ns = e.eval("[" + " ".join(["(random/rand-int 3)"] * 300) + "]")
        assert set(ns) == {0, 1, 2}

    @pytest.mark.parametrize("src, msg", [
        ("(random/rand-int 1.5)", "Type error: rand-int expects an integer argument"),
        ("(random/rand-int)", "Type error: rand-int expects an integer argument"),
        ("(random/rand-int 0)", "Value error: rand-int expects a positive integer"),
        ("(random/rand-int -4)", "Value error: rand-int expects a positive integer"),
    ])
    def test_rand_int_refuses(self, src, msg):
        with pytest.raises(varneth.EvalError) as err:
            varneth.Engine().eval(src)
        assert str(err.value) == msg
