"""The memory of what died (a large collection, the literals of finished forms) goes back once the
collector has swept it. Each case runs in a child process, so the resident size is its alone."""
import subprocess
import sys

import pytest

PYPY = sys.implementation.name == "pypy"

# The resident size of the child, in MB.
RSS = """
import varneth

def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096 / 2**20
"""

CHILD = RSS + """
e = varneth.Engine()
e.eval("(def small (vec (range 1000)))")
before = rss_mb()
e.eval("(def big (vec (range 4000000))) nil")
e.eval("(def m (into {} (map (fn [i] [i i]) (range 200000)))) nil")
grown = rss_mb() - before
e.eval("(def big nil)")
e.eval("(def m nil)")
e.eval("(dotimes [i 100000] (vec (range 10)))")  # garbage enough for a collection
print(round(grown), round(rss_mb() - before), e.eval("(count small)"))
"""


@pytest.mark.skipif(sys.platform != "linux", reason="resident size read from /proc")
def test_dead_collection_memory_goes_back():
    out = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    grown, left, count = map(int, out.stdout.split())
    assert grown > 100, out.stdout
    assert left < grown / 2, out.stdout
    assert count == 1000


# Forms whose literals become objects (strings, regexes, collections holding them) evaluated over and
# over in one engine; the values defined from such literals stay.
LITERALS = RSS + """
e = varneth.Engine()
e.eval('(def kept ["kept" #"k+"])')
# Each gives a number back, so the host's own garbage stays small.
texts = ['(nil? #"re+")', '(count "a string")', '(count [1 "two" #"th+ree"])', '(count (re-find #"b+" "abbc"))']
for t in texts:
    for _ in range(20000):
        e.eval(t)
before = rss_mb()
for t in texts:
    for _ in range(100000):
        e.eval(t)
print(round(rss_mb() - before), e.eval('(re-find (second kept) (str "kk" (first kept)))'))
"""


# PyPy's own resident size grows by more than that over as many calls that evaluate nothing but
# arithmetic.
@pytest.mark.skipif(sys.platform != "linux" or PYPY, reason="resident size read from /proc, the host's own growth small")
def test_literals_of_finished_forms_are_reclaimed():
    out = subprocess.run([sys.executable, "-c", LITERALS], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    grown, kept = out.stdout.split()
    # Kept for good, each regex literal took over 1 KB and each string literal some 80 bytes.
    assert int(grown) < 20, out.stdout
    assert kept == "kkk"
