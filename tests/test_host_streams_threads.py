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


# An engine holding data, made on one thread and dropped on another (a queue to a worker, PyPy's
# collector finalising on whichever thread runs), gives its memory back to the process: 200 of them
# hold 300 MB together.
ENGINES_DROPPED_ELSEWHERE = """
    import gc, queue, sys, threading
    import varneth
    sys.unraisablehook = lambda u: None  # each drop is reported; the release is what counts here
    def rss_mb():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096 // (1 << 20)
    def made():
        e = varneth.Engine()
        e.eval("(def data (vec (range 200000)))")
        return e
    jobs = queue.Queue()
    def worker():
        while (job := jobs.get()) is not None:
            job()
    t = threading.Thread(target=worker)
    t.start()
    before = rss_mb()
    for _ in range(200):
        if sys.argv[1] == "to-worker":
            box = [made()]
            jobs.put(lambda box=box: (box.clear(), gc.collect()))
        else:
            box, done = [], threading.Event()
            jobs.put(lambda: (box.append(made()), done.set()))
            done.wait()
            box.clear()
            gc.collect()
    jobs.put(None)
    t.join()
    print(rss_mb() - before)
"""


@pytest.mark.parametrize("direction", ["to-worker", "from-worker"])
def test_engines_with_data_dropped_on_another_thread_give_their_memory_back(direction):
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(ENGINES_DROPPED_ELSEWHERE), direction],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr[-500:]
    assert int(r.stdout.split()[-1]) < 120, r.stdout


# An evaluation that never ends on one thread leaves the other threads able to run: another thread
# stops it with an exception of its own, and SIGINT reaches the main thread.
NEVER_ENDING_ON_A_THREAD = """
    import ctypes, os, signal, subprocess, sys, threading, time, varneth
    out = []
    started = threading.Event()
    def body():
        e = varneth.Engine()
        started.set()
        try:
            e.eval("(loop [i 0] (recur (inc i)))")
        except BaseException as ex:
            out.append(type(ex).__name__)
    t = threading.Thread(target=body, daemon=True)
    t.start()
    started.wait()
    time.sleep(0.1)
    if sys.argv[1] == "async":
        ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(t.ident), ctypes.py_object(KeyboardInterrupt))
        t.join(30)
        print(out)
    else:
        subprocess.Popen(["sh", "-c", "sleep 0.2; kill -INT %d" % os.getpid()])
        try:
            t.join(30)
            print("not interrupted")
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
"""


@pytest.mark.skipif(sys.implementation.name != "cpython", reason="CPython's thread API")
@pytest.mark.parametrize("how, expected", [("async", "['KeyboardInterrupt']"), ("sigint", "KeyboardInterrupt")])
def test_an_endless_evaluation_on_a_thread_leaves_the_others_running(how, expected):
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(NEVER_ENDING_ON_A_THREAD), how], capture_output=True,
                       text=True, timeout=60)
    assert (r.returncode, r.stdout.strip()) == (0, expected), r.stderr[-500:]


# Daemon threads still inside an evaluation (a plain loop, a Python callback, a callback deep in
# natives that call back) when the interpreter exits: the process ends normally.
DAEMONS_AT_EXIT = """
    import sys, threading, time, varneth
    def body(src):
        e = varneth.Engine()
        e.define_fn("cb", lambda: time.sleep(0.001))
        e.eval(src)
    for src in ["(loop [i 0] (recur (inc i)))", "(loop [i 0] (cb) (recur (inc i)))",
                "(defn f [n] (if (= n 0) (loop [] (cb) (recur)) (inc (first (map f [(dec n)]))))) (f 3000)"]:
        threading.Thread(target=body, args=(src,), daemon=True).start()
    time.sleep(0.3)
    print("exit")
"""


def test_daemon_threads_inside_an_evaluation_at_exit():
    r = run_child(DAEMONS_AT_EXIT)
    assert (r.returncode, r.stdout.strip()) == (0, "exit"), r.stderr[-500:]


# Daemon threads whose evaluations run Python code at every turn when the interpreter exits: a
# callback's ratio argument and an answer whose str() is Python code, a handler's Fraction, results
# holding ratios (in a vector, as set members, as map keys) and patterns. A thread may be ended in
# any of these at exit; the process ends normally. A run may miss a fault, so the child runs several
# times at once.
PYTHON_CODE_AT_EXIT = """
    import fractions, sys, threading, time, varneth
    class Shown:
        def __str__(self):
            return "shown"
    def body(src):
        e = varneth.Engine()
        e.define_fn("cb", lambda *args: Shown())
        e.register_handler("console", lambda op, args: ("resume", fractions.Fraction(1, 3)))
        while True:
            e.eval(src)
    for src in ["(dotimes [i 50] (cb 1/2))", "(dotimes [i 50] (cb {1/2 #{1/3}}) (console/print 1/2))", "[1/2 1/3 1/4 1/5]",
                "#{1/2 1/3 1/4}", "{1/2 1 1/3 2}", '[#"a+" #"b*"]']:
        threading.Thread(target=body, args=(src,), daemon=True).start()
    time.sleep(float(sys.argv[1]))
    print("exit")
"""


# PyPy does not end its threads at exit, and there its main thread may wait tens of seconds for the
# lock while such threads run.
@pytest.mark.skipif(sys.implementation.name != "cpython", reason="CPython ends daemon threads at exit")
def test_daemon_threads_running_python_code_at_exit():
    children = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(PYTHON_CODE_AT_EXIT), str(0.1 + 0.05 * i)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for i in range(4)]
    for child in children:
        out, err = child.communicate(timeout=60)
        assert (child.returncode, out.strip()) == (0, "exit"), err[-500:]
