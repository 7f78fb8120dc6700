"""Profile the timed part of one program of bench/programs under `perf record`, set-up left out.

perf starts with its events disabled; the driver enables them through perf's control pipe just
before the `bench` calls and disables them after, so the report shows the timed part only. Use a
module built with -O2 -g (a RelWithDebInfo build) for readable stacks:

    cmake -S . -B build/prof -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \\
        -DVARNETH_BUILD_TESTS=OFF -DVARNETH_BUILD_BENCH=OFF && cmake --build build/prof -j4
    python3 bench/program_profile.py --module-dir build/prof nbody      # writes build/perf-nbody.data
    perf report -i build/perf-nbody.data --no-children --sort symbol

Options: --runs N (calls profiled, default 1), --call-graph (record stacks), --top N (entries printed).
"""
import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

DRIVER = r"""
import os, sys
import varneth
path, runs, ctl, ack = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
engine = varneth.Engine()
with open(path, encoding="utf-8") as f:
    engine.eval_with_source(f.read(), path)

def tell(word):
    with open(ctl, "w") as c:
        c.write(word + "\n")
    with open(ack) as a:
        a.readline()

tell("enable")
for _ in range(runs):
    value = engine.eval("(bench)")
tell("disable")
print("checksum", value)
"""


def short_symbol(line):
    """The line with template arguments left out, `Trie<...>::find` for a screen-wide type."""
    out, depth = [], 0
    for ch in line:
        if ch == "<":
            if depth == 0:
                out.append("<>")
            depth += 1
        elif ch == ">" and depth > 0:
            depth -= 1
        elif depth == 0:
            out.append(ch)
    return "".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("program", help="a name of bench/programs (without .vn)")
    ap.add_argument("--module-dir", help="a directory holding the varneth module (put first on PYTHONPATH)")
    ap.add_argument("--python", default=sys.executable, help="the Python that imports varneth")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--call-graph", action="store_true", help="record call stacks (DWARF unwinding)")
    ap.add_argument("--top", type=int, default=25)
    ap.add_argument("-o", "--output", help="perf data file (default build/perf-PROGRAM.data)")
    args = ap.parse_args()

    source = os.path.join(HERE, "programs", args.program + ".vn")
    if not os.path.exists(source):
        raise SystemExit("no program %s" % source)
    out = args.output or os.path.join(os.path.dirname(HERE), "build", "perf-%s.data" % args.program)
    os.makedirs(os.path.dirname(out), exist_ok=True)
    env = dict(os.environ)
    if args.module_dir:
        path = os.path.abspath(args.module_dir)
        env["PYTHONPATH"] = path + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    with tempfile.TemporaryDirectory() as tmp:
        ctl, ack = os.path.join(tmp, "ctl"), os.path.join(tmp, "ack")
        os.mkfifo(ctl)
        os.mkfifo(ack)
        cmd = ["perf", "record", "-e", "cycles:u", "-D", "-1", "--control", "fifo:%s,%s" % (ctl, ack), "-o", out]
        if args.call_graph:
            cmd += ["--call-graph", "dwarf,16384"]
        cmd += ["--", args.python, "-c", DRIVER, source, str(args.runs), ctl, ack]
        subprocess.run(cmd, env=env, check=True)
    report = subprocess.run(["perf", "report", "-i", out, "--no-children", "--fields", "overhead,sym",
                             "--stdio", "--percent-limit", "0.5", "-g", "none"], capture_output=True, text=True, check=True).stdout
    lines = [short_symbol(ln.rstrip()) for ln in report.splitlines() if ln.strip() and not ln.startswith("#")]
    print("\n".join(lines[:args.top]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
