"""Whole programs written idiomatically in Varneth, Lua 5.4 and CPython, timed side by side in one run.

Each program is three files in bench/programs/: NAME.vn, NAME.lua and NAME.py. Each file sets up its
input at top level (not timed) and defines `bench`, a function of no arguments that does the work and
returns a checksum (an integer, a float or a string); the Lua file returns its `bench` function. The
figure is the CPU time of the `bench` call inside each process, the median of N calls; the sides are
called in turn, one call each, so that a change in the machine's load falls on all of them alike. The
checksums of every call on every side must agree (floats to a relative 1e-9), else the run fails.

Every side runs in its own process: Varneth through the Python module `varneth`, imported by a Python
that each --build names, so two builds can be compared in one run:

    python3 bench/program_bench.py                                  # the `varneth` this Python imports
    python3 bench/program_bench.py --build venv=build/venv/bin/python   # a Python that has the module
    python3 bench/program_bench.py --build old=/work/main/build/ctest \\
        --build new=build/ctest -n 5 nbody fannkuch                 # directories put on PYTHONPATH
    python3 bench/program_bench.py --json out.json                  # the figures as JSON too

Positional arguments choose programs by part of their names (default: all).
"""
import argparse
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM_DIR = os.path.join(HERE, "programs")

# Program names in the order of the table, with what each one exercises (a program missing here
# still runs, after these).
PROGRAMS = [
    ("binary_trees", "binary trees: build and walk with pattern clauses"),
    ("norm_power", "a matrix norm by the power method: floats, nested loops over vectors"),
    ("fannkuch", "fannkuch-redux: permutations by assoc on vectors"),
    ("nbody", "n-body: 5 bodies as maps of 7 keyword keys"),
    ("word_freq", "word frequencies: 1 M words folded into a map"),
    ("eval_vectors", "tree evaluator: tagged vectors, pattern clauses"),
    ("eval_defdata", "tree evaluator: defdata values, match"),
    ("gen_handler_sum", "generator by effects: handler sums (+ v (k nil))"),
    ("gen_atom_sum", "generator by effects: sum in an atom"),
    ("queens_sets", "N-queens with sets"),
    ("csv_parse", "CSV parsing: split, parse-int, group"),
    ("records", "records: filter, group-by, sort-by, sum"),
    ("interp_env", "interpreter with an environment map"),
    ("json_optics", "JSON-like data transformed with optics"),
    ("string_build", "string building: str appends and join"),
    ("nbody_vec", "n-body: bodies as vectors of 7 floats, destructured"),
    ("tree_maps", "binary trees as maps, walked by recursion"),
    ("freq_update", "word counts by update with a fn, and frequencies"),
    ("gen_collect", "generator by effects: handler collects (conj (k nil) v)"),
    ("queens_rec", "N-queens by backtracking over a vector"),
    ("pipeline", "map, filter, sort-by and reduce over ranges"),
    ("nbody_maps", "n-body: a map of bodies by name, update and update-vals"),
    ("gen_effects", "generators by effects in a pipeline: a stage re-yields, a take aborts"),
    ("mandelbrot", "mandelbrot: float loops, escape counts"),
    ("fasta_build", "fasta-like text: lines of chosen letters, join and split"),
    ("json_trip", "JSON printed and parsed back by hand, strings read by index"),
    ("word_bfs", "breadth-first search over a word graph, a vector as queue"),
    ("matmul_vecs", "matrix multiply on vectors of vectors of integers"),
    ("memo_atom", "memoised recursion through a map in an atom"),
    ("sort_records", "sort of records by several keys through a comparator"),
]



def all_programs():
    """PROGRAMS, then any other program of the directory (a NAME.vn beside NAME.lua and NAME.py)."""
    known = {n for n, _ in PROGRAMS}
    extra = sorted(f[:-3] for f in os.listdir(PROGRAM_DIR) if f.endswith(".vn") and f[:-3] not in known)
    return PROGRAMS + [(n, n) for n in extra]


# The drivers: each sets its program up, writes "ready", then for each line "go" on its input times one
# `bench` call and writes a line of the seconds and the checksum. The runner steps the sides in turn,
# one call at a time, so a change in the machine's load falls on every side alike.
VARNETH_DRIVER = r"""
import json, sys, time
import varneth
engine = varneth.Engine()
with open(sys.argv[1], encoding="utf-8") as f:
    engine.eval_with_source(f.read(), sys.argv[1])
print("ready", flush=True)
for _ in sys.stdin:
    t0 = time.process_time()
    value = engine.eval("(bench)")
    print(json.dumps([time.process_time() - t0, value]), flush=True)
"""

PYTHON_DRIVER = r"""
import json, sys, time
env = {"__name__": "bench_program"}
with open(sys.argv[1], encoding="utf-8") as f:
    exec(compile(f.read(), sys.argv[1], "exec"), env)
print("ready", flush=True)
for _ in sys.stdin:
    t0 = time.process_time()
    value = env["bench"]()
    print(json.dumps([time.process_time() - t0, value]), flush=True)
"""

# A result line: seconds, then the checksum's kind and text (floats written in full precision).
LUA_DRIVER = r"""
local bench = dofile(...)
io.write("ready\n") io.flush()
for _ in io.lines() do
  local t0 = os.clock()
  local value = bench()
  local dt = os.clock() - t0
  local kind, text = type(value), tostring(value)
  if math.type(value) == "float" then kind, text = "float", string.format("%.17g", value)
  elseif math.type(value) == "integer" then kind = "int" end
  io.write(string.format("%.6f", dt), "\t", kind, "\t", text, "\n") io.flush()
end
"""


class BenchError(Exception):
    pass


def run_child(argv, env=None):
    out = subprocess.run(argv, capture_output=True, text=True, env=env)
    if out.returncode != 0:
        raise BenchError("%s failed (status %d):\n%s" % (argv[0], out.returncode, out.stderr.strip()[-2000:]))
    return out.stdout


class Side:
    """One language's process for one program: set up once, then timed calls on request."""

    def __init__(self, label, argv, env=None, parse=json.loads):
        self.label, self.parse = label, parse
        self.times, self.checksums = [], []
        self.errors = tempfile.TemporaryFile("w+")
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors,
                                     text=True, env=env)

    def _line(self):
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait()
            self.errors.seek(0)
            raise BenchError("%s failed (status %s):\n%s" % (self.label, self.proc.returncode,
                                                             self.errors.read().strip()[-2000:]))
        return line

    def wait_ready(self):
        self._line()

    def call(self):
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()
        secs, value = self.parse(self._line())
        self.times.append(secs)
        self.checksums.append(value)

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait()
        self.errors.close()


def parse_lua_line(line):
    secs, kind, text = line.rstrip("\n").split("\t", 2)
    return float(secs), int(text) if kind == "int" else float(text) if kind == "float" else text


def parse_build(spec):
    """LABEL=PATH: PATH is a Python executable that imports `varneth`, or a directory put first on
    PYTHONPATH for this Python. Without LABEL= the label is the path."""
    label, sep, path = spec.partition("=")
    if not sep:
        label, path = spec, spec
    path = os.path.abspath(path)
    env = dict(os.environ)
    if os.path.isdir(path):
        env["PYTHONPATH"] = path + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
        return label, sys.executable, env
    if os.path.isfile(path) and os.access(path, os.X_OK):
        return label, path, env
    raise SystemExit("--build %s: not a Python executable nor a directory" % spec)


def measure(name, builds, args, lua_driver):
    """{side label: Side} after args.runs calls of each side, taken in turn."""
    sides = {}
    try:
        for label, python, env in builds:
            sides[label] = Side(label, [python, "-c", VARNETH_DRIVER, program_path(name, "vn")], env)
        sides["Lua 5.4"] = Side("Lua 5.4", [args.lua, lua_driver, program_path(name, "lua")],
                                parse=parse_lua_line)
        sides["CPython"] = Side("CPython", [args.cpython, "-c", PYTHON_DRIVER, program_path(name, "py")])
        for side in sides.values():
            side.wait_ready()
        for _ in range(args.runs):
            for side in sides.values():
                side.call()
        return sides
    finally:
        for side in sides.values():
            side.close()


def program_path(name, ext):
    return os.path.join(PROGRAM_DIR, "%s.%s" % (name, ext))


def same_checksum(a, b):
    if isinstance(a, bool) or isinstance(b, bool):
        return a is b
    if isinstance(a, float) or isinstance(b, float):
        if not isinstance(a, (int, float)) or not isinstance(b, (int, float)):
            return False
        return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-12)
    return a == b


def geomean(xs):
    xs = [x for x in xs if x]
    return math.exp(sum(math.log(x) for x in xs) / len(xs)) if xs else None


def fmt_secs(x):
    return "%.3f" % x if x is not None else "-"


def fmt_ratio(x):
    return "%.2fx" % x if x is not None else "-"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("names", nargs="*", help="run the programs whose names contain one of these")
    ap.add_argument("-n", "--runs", type=int, default=3, help="timed calls per side (the median is shown)")
    ap.add_argument("--build", action="append", default=[], metavar="[LABEL=]PATH",
                    help="a Python executable with `varneth`, or a directory for PYTHONPATH (repeatable)")
    ap.add_argument("--cpython", default=sys.executable, help="the Python that runs the .py versions")
    ap.add_argument("--lua", default=shutil.which("lua5.4") or "lua5.4", help="the Lua 5.4 interpreter")
    ap.add_argument("--json", metavar="FILE", help="also write the figures to FILE as JSON")
    ap.add_argument("--list", action="store_true", help="list the programs and stop")
    args = ap.parse_args()

    if args.list:
        for name, what in all_programs():
            print("%-16s %s" % (name, what))
        return 0
    chosen = [(n, w) for n, w in all_programs() if not args.names or any(s in n for s in args.names)]
    if not chosen:
        raise SystemExit("no program matches %s" % " ".join(args.names))
    builds = [parse_build(b) for b in args.build] or [("varneth", sys.executable, dict(os.environ))]
    modules = {}
    for label, python, env in builds:
        modules[label] = run_child([python, "-c", "import varneth; print(varneth.__file__)"], env).strip()
        print("build %s: %s" % (label, modules[label]))

    head = ["program"] + ["%s s" % b[0] for b in builds] + ["Lua 5.4 s", "CPython s"]
    for label, _, _ in builds:
        head += ["%s / Lua" % label, "%s / CPython" % label]
    print("CPU time of the timed part, median of %d calls per side (the sides called in turn)" % args.runs)
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))

    rows, failures = [], []
    lua_driver = tempfile.NamedTemporaryFile("w", suffix=".lua")
    lua_driver.write(LUA_DRIVER)
    lua_driver.flush()
    for name, what in chosen:
        row = {"program": name, "what": what, "varneth": {}, "ratio_lua": {}, "ratio_cpython": {}}
        try:
            sides = measure(name, builds, args, lua_driver.name)
            reference = sides["CPython"].checksums[0]
            for label, side in sides.items():
                for s in side.checksums:
                    if not same_checksum(s, reference):
                        raise BenchError("checksum mismatch: %s gives %r, CPython %r" % (label, s, reference))
        except BenchError as err:
            failures.append((name, str(err)))
            print("| %s | FAILED: %s |" % (name, str(err).splitlines()[0]), flush=True)
            print(err, file=sys.stderr)
            continue
        lua = statistics.median(sides["Lua 5.4"].times)
        py = statistics.median(sides["CPython"].times)
        row.update(lua=lua, cpython=py, checksum=reference, times={k: v.times for k, v in sides.items()})
        cells = [name]
        for label, _, _ in builds:
            vn = statistics.median(sides[label].times)
            row["varneth"][label] = vn
            row["ratio_lua"][label] = vn / lua if lua > 0 else None
            row["ratio_cpython"][label] = vn / py if py > 0 else None
            cells.append(fmt_secs(vn))
        cells += [fmt_secs(lua), fmt_secs(py)]
        for label, _, _ in builds:
            cells += [fmt_ratio(row["ratio_lua"][label]), fmt_ratio(row["ratio_cpython"][label])]
        print("| " + " | ".join(cells) + " |", flush=True)
        rows.append(row)

    lua_driver.close()
    means = {}
    if rows:
        cells = ["geometric mean"] + [""] * (len(builds) + 2)
        for label, _, _ in builds:
            gl = geomean([r["ratio_lua"][label] for r in rows])
            gp = geomean([r["ratio_cpython"][label] for r in rows])
            means[label] = {"lua": gl, "cpython": gp}
            cells += [fmt_ratio(gl), fmt_ratio(gp)]
        print("| " + " | ".join(cells) + " |")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"runs": args.runs, "builds": modules, "rows": rows,
                       "geometric_means": means, "failures": failures}, f, indent=2)
    if failures:
        print("FAILED: %s" % ", ".join(n for n, _ in failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
