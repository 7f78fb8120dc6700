"""Language programs run through `import varneth` and Lua 5.4 side by side, in one run.

Each program has a set-up part (not timed) and a compute part; the figure is the CPU time of the
compute part inside each process (Varneth here, Lua in its own process), the median of N runs.
Programs are rows of PROGRAMS: add a row to add a program (a Lua text of None leaves that column
empty).

Run with the module importable, e.g. `PYTHONPATH=build/dev python3 bench/language_bench.py [N]`.
"""
import shutil
import statistics
import subprocess
import sys
import time

import varneth


class Program:
    def __init__(self, name, vn_setup, vn_compute, lua_setup, lua_compute):
        self.name = name
        self.vn_setup, self.vn_compute = vn_setup, vn_compute
        self.lua_setup, self.lua_compute = lua_setup, lua_compute


PROGRAMS = [
    Program("recursive fib(32)",
            "(defn fib [n] (if (< n 2) n (+ (fib (- n 1)) (fib (- n 2)))))",
            "(fib 32)",
            "local function fib(n) if n < 2 then return n end return fib(n-1) + fib(n-2) end",
            "fib(32)"),
    Program("loop/recur summing 10 M integers",
            "",
            "(loop [i 0 acc 0] (if (< i 10000000) (recur (+ i 1) (+ acc i)) acc))",
            "",
            "local acc = 0 for i = 0, 9999999 do acc = acc + i end"),
    Program("1 M closures made and called",
            "",
            "(loop [i 0 acc 0] (if (< i 1000000) (recur (+ i 1) (+ acc ((fn [x] (+ x i)) 1))) acc))",
            "",
            "local acc = 0 for i = 0, 999999 do local f = function(x) return x + i end acc = acc + f(1) end"),
    Program("(map f v) over 1 M items",
            "(def v (vec (range 1000000)))",
            "(count (map (fn [x] (+ x 1)) v))",
            "local v = {} for i = 1, 1000000 do v[i] = i - 1 end "
            "local function map(f, t) local r = {} for i = 1, #t do r[i] = f(t[i]) end return r end",
            "local r = map(function(x) return x + 1 end, v)"),
    Program("sort of 200 k with a comparator function",
            "(def ys (mapv (fn [i] (rem (* i 7919) 200003)) (range 200000)))",
            "(count (sort (fn [a b] (< a b)) ys))",
            "local ys0 = {} for i = 0, 199999 do ys0[i + 1] = (i * 7919) % 200003 end",
            "local ys = table.move(ys0, 1, #ys0, 1, {}) table.sort(ys, function(a, b) return a < b end)"),
]


def varneth_seconds(prog, runs):
    eng = varneth.Engine()
    if prog.vn_setup:
        eng.eval(prog.vn_setup)
    times = []
    for _ in range(runs):
        t0 = time.process_time()
        eng.eval(prog.vn_compute)
        times.append(time.process_time() - t0)
    return statistics.median(times)


def lua_seconds(prog, runs):
    lua = shutil.which("lua5.4")
    if not lua or prog.lua_compute is None:
        return None
    # Set-up once; each run times only the compute part (a copy, where the compute part changes data).
    script = "%s\nfor _ = 1, %d do local t = os.clock() do %s end io.write(os.clock() - t, '\\n') end" % (
        prog.lua_setup, runs, prog.lua_compute)
    out = subprocess.run([lua, "-e", script], capture_output=True, text=True, check=True)
    return statistics.median(float(x) for x in out.stdout.split())


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    print("CPU time of the compute part, median of %d runs" % runs)
    print("| program | Varneth | Lua 5.4 | Varneth / Lua |")
    print("|---|---|---|---|")
    for prog in PROGRAMS:
        vn = varneth_seconds(prog, runs)
        lua = lua_seconds(prog, runs)
        lua_text = "%.3f s" % lua if lua is not None else "-"
        ratio = "%.2fx" % (vn / lua) if lua else "-"
        print("| %s | %.3f s | %s | %s |" % (prog.name, vn, lua_text, ratio), flush=True)


if __name__ == "__main__":
    main()
