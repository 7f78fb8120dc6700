"""Pending signals interrupt an evaluation. Each case runs in a child process, which is sent its
signal while the engine runs code that never ends."""
import subprocess
import sys
import textwrap

# An alarm whose handler raises Timeout, and an engine. Every module the cases use is imported here
# and the garbage of the imports collected: PyPy runs a signal handler inside a weak-reference
# callback too (an import's lock has one) and drops its exception there, so an alarm that fired in
# one would be lost.
ALARM = textwrap.dedent("""
    import gc, os, resource, signal, subprocess, sys, time, varneth

    class Timeout(Exception):
        pass

    def on_alarm(signum, frame):
        raise Timeout("too slow")

    signal.signal(signal.SIGALRM, on_alarm)
    e = varneth.Engine()
    gc.collect()
""")

CHILD = ALARM + textwrap.dedent("""
    CATCH = "(with-handler [exn] {} :handle (raise [m k] :caught))"

    def interrupt_after(seconds):
        if sys.argv[1] == "sigint":  # sent by another process: this one holds the interpreter lock
            subprocess.Popen(["sh", "-c", "sleep %s; kill -INT %d" % (seconds, os.getpid())])
        else:
            signal.setitimer(signal.ITIMER_REAL, seconds)

    # Loops of no, one and two locals; calls only (no backward jump); a loop inside a callback of
    # a native; a loop whose recur runs its test too; callbacks of natives only.
    bodies = ["(loop [] (recur))",
              "(loop [i 0] (recur (+ i 1)))",
              "(loop [i 0 acc 0] (recur (+ i 1) (+ acc i)))",
              "(do (defn spin [n] (if (> n 1000) 0 (+ (spin (+ n 1)) (spin (+ n 1))))) (spin 0))",
              "(map (fn [x] (loop [] (recur))) [1])",
              "(loop [i 0 acc 0] (if (>= i 0) (recur (+ i 1) (+ acc 1)) acc))",
              "(reduce (fn [a x] (reduce (fn [b y] (+ b y)) a (range 1000))) 0 (range 1000000))"]
    for i, body in enumerate(bodies):
        interrupt_after(0.2)
        try:
            e.eval("(def before%d %d) " % (i, i) + CATCH.format(body))
            print("not interrupted")
        except (KeyboardInterrupt, Timeout) as exc:
            print(type(exc).__name__, exc, e.eval("[before%d (+ 1 2)]" % i))
""")


def run_child(kind):
    proc = subprocess.run([sys.executable, "-c", CHILD, kind], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


def test_sigint_raises_keyboard_interrupt():
    assert run_child("sigint") == ["KeyboardInterrupt  [%d, 3]" % i for i in range(7)]


def test_alarm_handler_exception_reaches_the_caller():
    assert run_child("alarm") == ["Timeout too slow [%d, 3]" % i for i in range(7)]


# Natives that make a result of the size the program asks for are interrupted too (under a limit on
# the address space, so that a regression ends in MemoryError rather than in the machine's memory).
LARGE_RESULTS = ALARM + textwrap.dedent("""
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
    for src in ["(count (range 100000000000))", "(count (range 0 -100000000000 -3))",
                "(count (repeat 100000000000 :x))"]:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        try:
            e.eval(src)
            print("not interrupted")
        except (Timeout, MemoryError) as exc:
            print(type(exc).__name__, e.eval("(+ 1 2)"))
""")


def test_alarm_interrupts_natives_making_large_results():
    proc = subprocess.run([sys.executable, "-c", LARGE_RESULTS], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["Timeout 3"] * 3


# A value that shares its structure (a vector holding one vector twice, 60 deep: 60 objects, 2^60
# paths): printing it, converting it for the host (or the host's like it for the engine), a macro
# expanding to it and optic walks over every path are interrupted too, and the engine goes on.
SHARED_WALKS = ALARM + textwrap.dedent("""
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
    e.eval("(def v (reduce (fn [a _] [a a]) 0 (range 60))) (defmacro shared [] (list 'quote v)) nil")
    journal = varneth.AgentJournal()
    host = 0
    for _ in range(60):
        host = [host, host]
    walks = [("eval", "(pr-str v)"), ("eval", "(prn v)"), ("eval", "(console/println v)"),
             ("eval", "(assert false v)"), ("eval", "v"), ("eval", "[1 v]"), ("eval_text", "v"),
             ("eval", "(view-all deep v)"), ("eval", "(view-all [each each each each each each each each each "
                                                  "each each each each each each each each each each each "
                                                  "each each each each each each each each each each each] v)"),
             ("eval", "(over [deep (_when number?)] inc v)"), ("eval", "(sett [deep (_when number?)] 1 v)"),
             ("eval", "(view (_first [deep (_when string?)]) v)"), ("eval", "(view v 0)"),
             ("eval", "(shared)"), ("define", host)]
    for method, arg in walks:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        try:
            if method == "eval":
                e.eval(arg)
            elif method == "eval_text":
                e.eval_text(arg, journal)
            else:
                e.define("w", arg)
            print(method, "not interrupted")
        except (Timeout, MemoryError) as exc:
            print(type(exc).__name__, e.eval("(+ 1 2)"))
        signal.setitimer(signal.ITIMER_REAL, 0)
""")


def test_alarm_interrupts_walks_of_shared_structure():
    proc = subprocess.run([sys.executable, "-c", SHARED_WALKS], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-500:]
    assert proc.stdout.splitlines() == ["Timeout 3"] * 15


# Alarms at many points of converting such a value for the engine, from the process's first
# conversion on (the first one makes the module's Python helpers on PyPy): every handler's
# exception ends its conversion. A lost one shows as a second call of the handler a second later,
# and the engine and the conversions still work afterwards.
DEFINE_ALARMS = ALARM + textwrap.dedent("""
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
    calls = []

    def count_alarm(signum, frame):
        calls.append(signum)
        on_alarm(signum, frame)

    signal.signal(signal.SIGALRM, count_alarm)
    host = 0
    for _ in range(60):
        host = [host, host]
    for i in range(60):
        del calls[:]
        signal.setitimer(signal.ITIMER_REAL, 0.0002 + 0.0004 * i, 1)
        try:
            e.define("w", host)
            print("not interrupted")
        except Timeout:
            signal.setitimer(signal.ITIMER_REAL, 0)
            if len(calls) != 1:
                print("handler ran %d times at %d" % (len(calls), i))
        signal.setitimer(signal.ITIMER_REAL, 0)
    e.define("w", [[1.5, 2.5], {"a": 1}, [3]])
    print(e.eval("[(+ 1 2) w]"))
""")


def test_alarm_during_conversion_for_the_engine_is_never_lost():
    proc = subprocess.run([sys.executable, "-c", DEFINE_ALARMS], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-500:]
    assert proc.stdout.splitlines() == ["[3, [[1.5, 2.5], {'a': 1}, [3]]]"]


# One native call whose work grows with its input ends soon after the alarm, whatever the input:
# each row alone runs for a second or more when nothing polls in it. The inputs share their
# structure (a vector concatenated with itself, 32 M items), so they cost nothing to make.
LONG_CALLS = ALARM + textwrap.dedent("""
    resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
    e.eval('''(def big (reduce (fn [a _] (into a a)) (vec (range 1000)) (range 15)))
              (def pairs (reduce (fn [a _] (into a a)) (mapv (fn [i] [i i]) (range 1000)) (range 15)))
              (def vecs (reduce (fn [a _] (into a a)) [[1 2]] (range 23)))
              nil''')
    e.define("s", "äb cd éfg " * 4000000)
    host_map = {i: i for i in range(2000000)}
    e.define("m", host_map)
    rows = [("sort", "(sort big)"), ("sort-by", "(sort-by - big)"), ("into-set", "(into #{} big)"),
            ("into-map", "(into {} pairs)"), ("into-list", "(into () big)"), ("set", "(set big)"),
            ("distinct", "(distinct big)"), ("frequencies", "(frequencies big)"), ("reverse", "(reverse big)"),
            ("join", '(join "," big)'), ("str", "(apply str big)"), ("hash-set", "(apply hash-set big)"),
            ("concat", "(apply concat vecs)"), ("into-from-map", "(into [] m)"), ("pr-str", "(pr-str big)"),
            ("split", '(split s " ")'), ("split-chars", '(split s "")'), ("set-chars", "(set s)"),
            ("re-seq", '(re-seq #"\\\\w+" s)'), ("replace-regex", '(replace s #"b" "x")'),
            ("replace-text", '(replace s "é" "e")'), ("replace-empty", '(replace s "" "-")'),
            ("upper-case", "(upper-case s)"), ("lower-case", "(lower-case s)"),
            ("to-host-list", "big"), ("to-host-map", "m"), ("from-host-map", None)]
    # The host's collector is kept out of the timings: a step of PyPy's ends with a pause of up to half a
    # second over the objects its C API made, and no poll of ours can run in it.
    gc.disable()
    for name, src in rows:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        start = time.perf_counter()
        try:
            if src is None:
                e.define("n", host_map)
            else:
                e.eval("(count %s)" % src if src not in ("big", "m") else src)
            print(name, "not interrupted")
        except (Timeout, MemoryError) as exc:
            late = time.perf_counter() - start - 0.05
            print(name, type(exc).__name__, "late" if late > LATE else "in-time", e.eval("(+ 1 2)"), "%.3f" % late)
        signal.setitimer(signal.ITIMER_REAL, 0)
""")


def test_alarm_interrupts_every_long_native_call():
    proc = subprocess.run([sys.executable, "-c", "LATE = 0.5\n" + LONG_CALLS], capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr[-500:]
    lines = proc.stdout.splitlines()
    assert len(lines) == 27 and all(line.split()[1:4] == ["Timeout", "in-time", "3"] for line in lines), lines


# A conversion whose bulk map build is long (a 5 M-entry dict): an alarm at any point of it ends
# the define soon after, counted in the process's CPU time so that the machine's load does not
# count. The timer fires at fractions of the define's own time, into the build's late part too.
BULK_BUILD = textwrap.dedent("""
    import gc, signal, time, varneth

    class Timeout(Exception):
        pass

    armed = False

    def on_timer(signum, frame):
        if armed:
            raise Timeout()

    signal.signal(signal.SIGPROF, on_timer)
    e = varneth.Engine()
    d = {i: i for i in range(5000000)}
    # As for the long calls: the host's collector is kept out of the timings (PyPy's pauses), and
    # the garbage of the imports is collected first (see ALARM).
    gc.collect()
    gc.disable()
    start = time.process_time()
    e.define("m", d)
    whole = time.process_time() - start
    for fraction in (0.3, 0.6, 0.8, 0.9):
        at = whole * fraction
        armed = True
        signal.setitimer(signal.ITIMER_PROF, at)
        start = time.process_time()
        try:
            e.define("m", d)
            armed = False
            print("not interrupted")
        except Timeout:
            armed = False
            late = time.process_time() - start - at
            print("late" if late > LATE else "in-time", e.eval("(+ 1 2)"), "%.3f" % late)
        signal.setitimer(signal.ITIMER_PROF, 0)
    print(e.eval("(count m)"))
""")


def test_alarm_interrupts_the_bulk_build_of_a_large_map():
    # About 0.15 s on a quiet machine; the margin is for a loaded one, where giving back memory
    # costs more, as for the long native calls above.
    proc = subprocess.run([sys.executable, "-c", "LATE = 0.5\n" + BULK_BUILD], capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr[-500:]
    lines = proc.stdout.splitlines()
    # A define that runs faster than the first one may end before a late alarm fires.
    assert lines[-1] == "5000000" and lines[0].split()[:2] == ["in-time", "3"], lines
    assert all(line.split()[:2] == ["in-time", "3"] or line == "not interrupted" for line in lines[1:-1]), lines
