import subprocess
import sys
import textwrap

import pytest


def run_child(code, stdout=subprocess.PIPE):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], stdout=stdout, stderr=subprocess.PIPE,
                          text=True, timeout=120)


@pytest.mark.skipif(sys.platform != "linux", reason="needs /dev/full")
def test_a_failed_stdout_write_ends_the_evaluation_and_the_engine_goes_on():
    code = """
        import sys
        import varneth
        e = varneth.Engine()
        for src in ['(println "native")', '(prn [1 2])', '(let [p println] (p "console"))']:
            try:
                e.eval(src)
                print("no failure", file=sys.stderr)
            except BaseException as x:
                print(type(x).__name__, x, file=sys.stderr)
        print("after", e.eval("(+ 1 2)"), file=sys.stderr)
    """
    with open("/dev/full", "w") as full:
        r = run_child(code, stdout=full)
    lines = [l for l in r.stderr.splitlines() if not l.startswith("varneth: internal failure")]
    assert lines[:4] == ["InternalFailure failed printing to stdout: No space left on device"] * 3 + ["after 3"], r.stderr


def test_a_closed_stdout_swallows_the_text():
    r = run_child("""
        import os, sys, varneth
        e = varneth.Engine()
        os.close(1)
        e.eval('(println "gone")')
        print("after", e.eval("(+ 1 2)"), file=sys.stderr)
    """)
    assert "after 3" in r.stderr, r.stderr


def test_engines_finalised_on_another_thread_are_released():
    r = run_child("""
        import gc, sys, threading
        import varneth
        sys.unraisablehook = lambda u: None  # each drop is reported; the release is what counts here
        def rss_mb():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * 4096 // (1 << 20)
        def make(out):
            out.append(varneth.Engine())
            out.append(varneth.AgentJournal())
        before = rss_mb()
        for _ in range(300):
            out = []
            t = threading.Thread(target=make, args=(out,))
            t.start()
            t.join()
            out.clear()  # dropped here, on the main thread
            gc.collect()
        print(rss_mb() - before)
    """)
    assert r.returncode == 0, r.stderr
    assert int(r.stdout.split()[-1]) < 40, r.stdout
