"""Drift of a long-lived engine: each program of bench/programs evaluated again and again in one
engine, with the CPU time of each call of its `bench` printed, and the last call's time over the
first's. Each program runs in a process of its own (a fresh engine and a fresh node pool).

    python3 bench/engine_drift.py                                   # json_optics, csv_parse, tree_maps
    python3 bench/engine_drift.py --build build/rel -c 12 json_optics records
    python3 bench/engine_drift.py --build old=/work/base --build new=build/rel json_optics

--build takes a directory put on PYTHONPATH (as LABEL=PATH to name it; repeatable); without one,
the `varneth` this Python imports runs.
"""
import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAMS = os.path.join(HERE, "programs")
DEFAULT = ["json_optics", "csv_parse", "tree_maps"]


def child(name, calls):
    import varneth

    e = varneth.Engine()
    with open(os.path.join(PROGRAMS, name + ".vn"), encoding="utf-8") as f:
        e.eval(f.read())
    times, checksum = [], None
    for _ in range(calls):
        t0 = time.process_time()
        r = e.eval("(bench)")
        times.append(time.process_time() - t0)
        if checksum is None:
            checksum = r
        elif r != checksum:
            sys.exit(f"{name}: call {len(times)} gave {r!r}, the first {checksum!r}")
    print(" ".join(f"{t:.3f}" for t in times))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("names", nargs="*", help="programs of bench/programs (default: %s)" % " ".join(DEFAULT))
    ap.add_argument("-c", "--calls", type=int, default=12, help="calls of bench in one engine")
    ap.add_argument("--build", action="append", default=[], help="[LABEL=]DIR put on PYTHONPATH")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        return child(args.child, args.calls)
    builds = [tuple(b.split("=", 1)) if "=" in b else (b, b) for b in args.build] or [("varneth", None)]
    for name in args.names or DEFAULT:
        for label, path in builds:
            env = dict(os.environ)
            if path:
                env["PYTHONPATH"] = os.path.abspath(path) + os.pathsep + env.get("PYTHONPATH", "")
            out = subprocess.run([sys.executable, __file__, "--child", name, "-c", str(args.calls)], env=env,
                                 capture_output=True, text=True)
            if out.returncode != 0:
                sys.exit(f"{name} ({label}) failed:\n{out.stderr}")
            times = [float(t) for t in out.stdout.split()]
            print(f"{name:14} {label:8} last/first {times[-1] / times[0]:5.2f}  min {min(times):.3f}  "
                  f"calls: {' '.join(f'{t:.3f}' for t in times)}", flush=True)


if __name__ == "__main__":
    main()
