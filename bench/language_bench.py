"""Language programs run through `import varneth` and Lua 5.4 side by side, in one run.

Each program has a set-up part (not timed) and a compute part; the figure is the CPU time of the
compute part inside each process (Varneth here, Lua in its own process), the median of N runs.
Programs are rows of PROGRAMS: add a row to add a program (a Lua text of None leaves that column
empty).

Run with the module importable, e.g. `PYTHONPATH=build/dev python3 bench/language_bench.py [N]`.
"""
import os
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


def equality_programs():
    """Set membership by `=`, `distinct` and deep `=` (Lua: a table as a set, a recursive deep-equal)."""
    lua_deep_equal = ("local function deq(a, b) if type(a) ~= 'table' or type(b) ~= 'table' then return a == b end "
                      "for k, v in pairs(a) do if not deq(v, b[k]) then return false end end "
                      "for k in pairs(b) do if a[k] == nil then return false end end return true end")
    lua_set = "local s = {} for i = 0, 99999 do s[i] = true end"
    return [
        Program("1 M contains? on a 100 k-member set (half found)",
                "(def s (set (range 100000)))",
                "(loop [i 0 n 0] (if (< i 1000000) (recur (+ i 1) (if (contains? s (rem i 200000)) (+ n 1) n)) n))",
                lua_set,
                "local n = 0 for i = 0, 999999 do if s[i % 200000] then n = n + 1 end end"),
        Program("1 M contains? of float keys on a 100 k-member set",
                "(def s (set (range 100000)))",
                "(loop [i 0 n 0] (if (< i 1000000) (recur (+ i 1) (if (contains? s (* 0.5 (rem i 200000))) (+ n 1) n)) n))",
                lua_set,
                "local n = 0 for i = 0, 999999 do if s[0.5 * (i % 200000)] then n = n + 1 end end"),
        Program("100 k contains? of lists on a set of 100 k vectors",
                "(def s (set (map (fn [i] [i (* 2 i)]) (range 100000)))) nil",
                "(loop [i 0 n 0] (if (< i 100000) (recur (+ i 1) (if (contains? s (list i (* 2 i))) (+ n 1) n)) n))",
                None, None),
        Program("distinct of 200 k numbers (ints and equal floats)",
                "(def xs (vec (concat (range 100000) (map (fn [i] (+ i 0.0)) (range 100000)))))",
                "(count (distinct xs))",
                "local xs = {} for i = 0, 99999 do xs[#xs + 1] = i end for i = 0, 99999 do xs[#xs + 1] = i + 0.0 end",
                "local seen, out = {}, {} for _, x in ipairs(xs) do if not seen[x] then seen[x] = true out[#out + 1] = x end end"),
        Program("100 x = of two equal maps 1,000 levels deep",
                "(defn nest [n] (reduce (fn [acc i] {:a acc :b i}) 0 (range n))) (def a (nest 1000)) (def b (nest 1000)) nil",
                "(loop [i 0] (if (< i 100) (do (= a b) (recur (+ i 1))) i))",
                lua_deep_equal + " local function nest(n) local t = 0 for i = 0, n - 1 do t = {a = t, b = i} end return t end "
                "local a, b = nest(1000), nest(1000)",
                "for _ = 1, 100 do deq(a, b) end"),
        Program("100 x = of two equal vectors 3,000 levels deep",
                "(defn nest [n] (reduce (fn [acc _] [acc]) 0 (range n))) (def a (nest 3000)) (def b (nest 3000)) nil",
                "(loop [i 0] (if (< i 100) (do (= a b) (recur (+ i 1))) i))",
                lua_deep_equal + " local function nest(n) local t = 0 for i = 1, n do t = {t} end return t end "
                "local a, b = nest(3000), nest(3000)",
                "for _ = 1, 100 do deq(a, b) end"),
    ]


PROGRAMS.extend(equality_programs())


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


# ---- Heap, interning and collection: building and searching large collections ----
#
# Each row: the Varneth program, the same work in Lua 5.4 and (where it fits) in CPython, each timed
# as CPU time of the compute part in one run; the figure is the median of HEAP_REPEATS runs.

HEAP_REPEATS = int(os.environ.get("HEAP_REPEATS", "3"))

HEAP_ROWS = [
    # (label, setup, timed program, lua program (prints its own CPU seconds), python statement)
    ("1M string-key map build (assoc in reduce)",
     "",
     '(do (def m (reduce (fn [m i] (assoc m (str "k" i) i)) {} (range 1000000))) nil)',
     'local m = {} for i = 0, 999999 do m["k" .. i] = i end',
     'm = {}\nfor i in range(1000000): m["k%d" % i] = i'),
    ("3M string-key lookups in it",
     '(do (def m (reduce (fn [m i] (assoc m (str "k" i) i)) {} (range 1000000))) nil)',
     '(loop [i 0 acc 0] (if (< i 3000000) (recur (+ i 1) (+ acc (get m (str "k" (rem i 1000000))))) acc))',
     ('PRE local m = {} for i = 0, 999999 do m["k" .. i] = i end\n'
      'local acc = 0 for i = 0, 2999999 do acc = acc + m["k" .. (i % 1000000)] end'),
     'acc = 0\nfor i in range(3000000): acc += m["k%d" % (i % 1000000)]'),
    ("conj 160k items in loop",
     "",
     "(loop [i 0 v []] (if (< i 160000) (recur (+ i 1) (conj v i)) (count v)))",
     "local v = {} for i = 0, 159999 do v[#v + 1] = i end",
     "v = []\nfor i in range(160000): v.append(i)"),
    ("conj 1.6M items in loop",
     "",
     "(loop [i 0 v []] (if (< i 1600000) (recur (+ i 1) (conj v i)) (count v)))",
     "local v = {} for i = 0, 1599999 do v[#v + 1] = i end",
     "v = []\nfor i in range(1600000): v.append(i)"),
    ("assoc 80k entries in loop",
     "",
     "(loop [i 0 m {}] (if (< i 80000) (recur (+ i 1) (assoc m i i)) (count m)))",
     "local m = {} for i = 0, 79999 do m[i] = i end",
     "m = {}\nfor i in range(80000): m[i] = i"),
    ("assoc 800k entries in loop",
     "",
     "(loop [i 0 m {}] (if (< i 800000) (recur (+ i 1) (assoc m i i)) (count m)))",
     "local m = {} for i = 0, 799999 do m[i] = i end",
     "m = {}\nfor i in range(800000): m[i] = i"),
]

# Garbage made inside callbacks: the same work through dotimes and through loop, with peak memory.
HEAP_MEMORY_ROWS = [
    ("(dotimes [i 3000000] (vec (range 10)))", "(dotimes [i 3000000] (vec (range 10)))"),
    ("same in loop/recur", "(loop [i 0] (if (< i 3000000) (do (vec (range 10)) (recur (+ i 1))) nil))"),
]
LUA_MEMORY = "for i = 1, 3000000 do local t = {} for j = 0, 9 do t[j + 1] = j end end"


def cpu_timed(engine, text):
    t0 = time.process_time()
    engine.eval(text)
    return time.process_time() - t0


def lua_cpu_seconds(program):
    lua = shutil.which("lua5.4")
    if not lua:
        return None
    pre = ""
    if program.startswith("PRE "):
        pre, program = program[4:].split("\n", 1)
    script = "%s\nlocal t = os.clock()\n%s\nio.write(os.clock() - t)" % (pre, program)
    out = subprocess.run([lua, "-e", script], capture_output=True, text=True, check=True)
    return float(out.stdout)


def python_cpu_seconds(statement, setup_globals):
    t0 = time.process_time()
    exec(statement, setup_globals)
    return time.process_time() - t0


def peak_rss_mb(argv):
    """Peak resident memory of a child process running argv (through a fresh wrapper process)."""
    wrapper = ("import resource, subprocess, sys; subprocess.run(sys.argv[1:], check=True); "
               "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    out = subprocess.run([sys.executable, "-c", wrapper] + argv, capture_output=True, text=True, check=True)
    return int(out.stdout.split()[-1]) / 1024.0


def fmt(x):
    return "%8.3f" % x if x is not None else "       -"


def heap_main():
    print("%-44s %8s %8s %8s %9s" % ("program (CPU s, median of %d)" % HEAP_REPEATS, "varneth", "lua5.4", "python",
                                      "vn / lua"))
    py_globals = {}
    exec('m = {}\nfor i in range(1000000): m["k%d" % i] = i', py_globals)
    for label, setup, program, lua_program, py_program in HEAP_ROWS:
        vn, lu, py = [], [], []
        for _ in range(HEAP_REPEATS):
            eng = varneth.Engine()
            if setup:
                eng.eval(setup)
            vn.append(cpu_timed(eng, program))
            del eng
            lu.append(lua_cpu_seconds(lua_program))
            py.append(python_cpu_seconds(py_program, dict(py_globals)))
        v = statistics.median(vn)
        lua = statistics.median(lu) if None not in lu else None
        print("%-44s %s %s %s %9s" % (label, fmt(v), fmt(lua), fmt(statistics.median(py)),
                                       "%.2fx" % (v / lua) if lua else "-"))
    for label, program in HEAP_MEMORY_ROWS:
        code = "import time, varneth; e = varneth.Engine(); t = time.process_time(); e.eval(%r); " \
               "print(time.process_time() - t)" % program
        mb = peak_rss_mb([sys.executable, "-c", code])
        print("%-44s peak %7.1f MB" % (label, mb))
    lua = shutil.which("lua5.4")
    if lua:
        print("%-44s peak %7.1f MB" % ("lua5.4, same work", peak_rss_mb([lua, "-e", LUA_MEMORY])))


if __name__ == "__main__":
    main()
    if "--no-heap" not in sys.argv:
        heap_main()
