"""Single calls that take long poll the host as loops of the language do: an alarm ends `=` of large
collections, large keys hashed and compared, the text natives over long texts, view-all and
distinct soon after it rings, and the engine goes on. Each case runs in a child process (under a
limit on the address space), its setup untimed, its call timed from the alarm; sizes are chosen so
that each call, left alone, runs for seconds."""
import subprocess
import sys
import textwrap

CHILD = textwrap.dedent("""
    import resource, signal, sys, time, varneth
    resource.setrlimit(resource.RLIMIT_AS, (12 << 30, 12 << 30))

    class Timeout(Exception):
        pass

    def on_alarm(signum, frame):
        raise Timeout()

    signal.signal(signal.SIGALRM, on_alarm)
    e = varneth.Engine()
    e.eval(sys.argv[1] + " nil")
    rang = time.monotonic() + 0.3
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    try:
        e.eval(sys.argv[2])
        print("not interrupted")
    except Timeout:
        print("Timeout %.2f" % (time.monotonic() - rang), e.eval("(+ 1 2)"))
""")

# Two maps of 1.5 M entries, sixteen times over in each vector (each pair compared anew).
MAPS = ("(def a (frequencies (range 1500000))) (def b (frequencies (range 1500000))) "
        "(def as (vec (repeat 16 a))) (def bs (vec (repeat 16 b)))")
VECS = "(def v (vec (range 30000000))) (def w (vec (range 30000000)))"
TEXT = '(def t (apply str (repeat 25000000 "ab")))'
GREEK = '(def t (apply str (repeat 100000000 "aσ")))'

# (setup, call): the alarm rings during the call.
CASES = [
    (MAPS, "(= as bs)"),                                 # equality of maps, entry by entry
    (MAPS + " (def s (hash-set as))", "(contains? s bs)"),  # a key hashed, then compared with its twin
    (VECS, "(hash-set v)"),                              # a large key hashed
    (VECS, "{v 1}"),
    (VECS + " (def m {v 1})", "(get m w)"),
    (VECS + " (def s #{v})", "(s w)"),
    (VECS, "(distinct [v w])"),
    (TEXT, "(count (str t t t t t t t t t t t t t t t t t t t t t t t t t t t t t t))"),
    (GREEK, "(count (upper-case t))"),
    (GREEK, "(count (lower-case t))"),
    (TEXT + " (def ts (vec (repeat 60 t)))", '(count (join "," ts))'),
    (TEXT, '(count (format "%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s" t t t t t t t t t t t t t t t t t t t t))'),
    ("(def v (vec (range 60000000)))", "(count (view-all each v))"),
]


def test_an_alarm_ends_each_long_call_soon():
    for setup, call in CASES:
        proc = subprocess.run([sys.executable, "-c", CHILD, setup, call], capture_output=True, text=True,
                              timeout=300)
        assert proc.returncode == 0, (call, proc.stderr)
        words = proc.stdout.split()
        assert words[0] == "Timeout" and words[2] == "3", (call, proc.stdout)
        assert float(words[1]) < 1.0, (call, proc.stdout)
