"""Memory exhausted during an evaluation: the caller gets MemoryError and the engine stays usable.
Each case runs in a child process under an address-space limit."""
import subprocess
import sys

import pytest

PYPY = sys.implementation.name == "pypy"

CASES = {
    "vector growth": "(count (range 1000000000))",
    "map growth": "(count (into {} (map (fn [i] [i i]) (range 100000000))))",
    "string growth": "(count (loop [s \"x\" i 0] (if (< i 40) (recur (str s s) (inc i)) s)))",
    "conversion growth": "(range 60000000)",
    # Every path of a vector holding one vector twice, 60 deep (60 objects, 2^60 paths).
    "optic walk of shared structure": "(count (view-all deep (reduce (fn [a _] [a a]) 0 (range 60))))",
    # Collections grown in place by a loop: what the abandoned evaluation built is an object in the heap.
    "vector grown in place": "(count (loop [v [] i 0] (if (< i 1000000000) (recur (conj v i) (inc i)) v)))",
    "map grown in place": "(count (loop [m {} i 0] (if (< i 1000000000) (recur (assoc m i i) (inc i)) m)))",
}

CHILD = """
import resource, varneth
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
e = varneth.Engine()
e.eval("(def kept 41)")
try:
    e.eval({src!r})
    print("no error")
except MemoryError as ex:
    print("MemoryError:", ex)
print(e.eval("(+ kept 1)"), e.eval("(count (map inc (range 1000)))"))
# What the evaluation had taken is free again, for the host as well.
try:
    print(len(bytearray(600 << 20)) >> 20)
except MemoryError:
    print("host MemoryError")
"""


@pytest.mark.skipif(sys.platform != "linux", reason="address-space limits as on Linux")
@pytest.mark.parametrize("name", list(CASES))
def test_memory_exhausted_is_memory_error_and_engine_stays_usable(name):
    p = subprocess.run([sys.executable, "-c", CHILD.format(src=CASES[name])], capture_output=True, text=True,
                       timeout=300)
    assert p.returncode == 0, f"{name}: ended with {p.returncode}: {p.stderr[-500:]}"
    lines = p.stdout.splitlines()
    assert lines[0].startswith("MemoryError"), lines
    assert lines[1] == "42 1000"
    # PyPy's own heap takes too much of the limited address space for the host's 600 MB even in a
    # process that never evaluated anything.
    if not PYPY:
        assert lines[2] == "600"


# Memory exhausted while reading a text too large to hold, on a thread that had thrown no C++
# exception yet: the runtime's per-thread data for exceptions had to be made right then.
READ_TOO_LARGE = """
import resource, sys, varneth
e = varneth.Engine()
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
for read in (varneth.parse_edn, e.eval):
    src = "[" + " 1" * 100000000 + "]"
    try:
        read(src)
        print("no error")
    except MemoryError as ex:
        print("MemoryError:", ex)
    del src
print(e.eval("(+ 1 2)"))
"""


@pytest.mark.skipif(sys.platform != "linux" or PYPY,
                    reason="address-space limits as on Linux; under the limit PyPy cannot make the text")
def test_memory_exhausted_reading_is_memory_error():
    p = subprocess.run([sys.executable, "-c", READ_TOO_LARGE], capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, f"ended with {p.returncode}: {p.stderr[-500:]}"
    assert p.stdout.splitlines() == ["MemoryError: varneth: memory exhausted"] * 2 + ["3"]
