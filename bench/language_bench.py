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


def nested_path_programs():
    """get-in, update-in and assoc-in on state kept as nested maps, one path through maps only and
    one through a vector (Lua: the same paths, each update copying the tables along the path)."""
    vn_state = ("(def m3 {:a {:b {:c 1 :d 2} :e 3} :f 4})"
                " (def state {:players [{:score 1} {:score 2} {:score 3} {:score 4} {:score 5}] :turn 0}) nil")
    lua_state = ("local function copy(t) local r = {} for k, v in pairs(t or {}) do r[k] = v end return r end "
                 "local function assoc_in(m, ks, v, i) i = i or 1 local r = copy(m) "
                 "if i == #ks then r[ks[i]] = v else r[ks[i]] = assoc_in(r[ks[i]], ks, v, i + 1) end return r end "
                 "local function get_in(m, ks) for i = 1, #ks do if m == nil then return nil end m = m[ks[i]] end return m end "
                 "local function update_in(m, ks, f) return assoc_in(m, ks, f(get_in(m, ks))) end "
                 "local function inc(x) return x + 1 end "
                 "local m3 = {a = {b = {c = 1, d = 2}, e = 3}, f = 4} "
                 "local state = {players = {{score = 1}, {score = 2}, {score = 3}, {score = 4}, {score = 5}}, turn = 0}")
    return [
        Program("2 x 100 k get-in of 3-key paths",
                vn_state,
                "(loop [i 0 s 0] (if (< i 100000) (recur (+ i 1) (+ s (get-in m3 [:a :b :c]) (get-in state [:players 3 :score]))) s))",
                lua_state,
                "local s = 0 for i = 0, 99999 do s = s + get_in(m3, {'a', 'b', 'c'}) + get_in(state, {'players', 4, 'score'}) end"),
        Program("2 x 100 k update-in of 3-key paths",
                vn_state,
                "(loop [i 0 m m3 st state] (if (< i 100000)"
                " (recur (+ i 1) (update-in m [:a :b :c] inc) (update-in st [:players 3 :score] inc)) [m st]))",
                lua_state,
                "local m, st = m3, state for i = 0, 99999 do "
                "m = update_in(m, {'a', 'b', 'c'}, inc) st = update_in(st, {'players', 4, 'score'}, inc) end"),
        Program("2 x 100 k assoc-in of 3-key paths",
                vn_state,
                "(loop [i 0 m m3 st state] (if (< i 100000)"
                " (recur (+ i 1) (assoc-in m [:a :b :c] i) (assoc-in st [:players 3 :score] i)) [m st]))",
                lua_state,
                "local m, st = m3, state for i = 0, 99999 do "
                "m = assoc_in(m, {'a', 'b', 'c'}, i) st = assoc_in(st, {'players', 4, 'score'}, i) end"),
    ]


PROGRAMS.extend(nested_path_programs())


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


def heap_programs():
    """Building and searching large collections: string-key maps, growing one collection in a loop."""
    build = '(def m (reduce (fn [m i] (assoc m (str "k" i) i)) {} (range 1000000))) nil'
    lua_build = 'local m = {} for i = 0, 999999 do m["k" .. i] = i end'
    rows = [Program("build a 1 M-entry map with string keys (assoc in reduce)", "", build, "", lua_build),
            Program("3 M lookups of string keys in it", build,
                    '(loop [i 0 acc 0] (if (< i 3000000) (recur (+ i 1) (+ acc (get m (str "k" (rem i 1000000))))) acc))',
                    lua_build, 'local acc = 0 for i = 0, 2999999 do acc = acc + m["k" .. (i % 1000000)] end')]
    for n in (160000, 1600000):
        rows.append(Program("conj of %d items in loop" % n, "",
                            "(loop [i 0 v []] (if (< i %d) (recur (+ i 1) (conj v i)) (count v)))" % n,
                            "", "local v = {} for i = 0, %d do v[#v + 1] = i end" % (n - 1)))
    # Collections after a large value died cost what is live, not what once was.
    rows.append(Program("assoc of one key 1 M times", "", '(count (reduce (fn [m i] (assoc m "k" i)) {} (range 1000000)))',
                        "", 'local m = {} for i = 0, 999999 do m["k"] = i end'))
    rows.append(Program("the same after a 1 M-entry string-key map died", build + " (def m nil)",
                        '(count (reduce (fn [m i] (assoc m "k" i)) {} (range 1000000)))',
                        lua_build + " m = nil collectgarbage()", 'local m = {} for i = 0, 999999 do m["k"] = i end'))
    for n in (80000, 800000):
        rows.append(Program("assoc of %d entries in loop" % n, "",
                            "(loop [i 0 m {}] (if (< i %d) (recur (+ i 1) (assoc m i i)) (count m)))" % n,
                            "", "local m = {} for i = 0, %d do m[i] = i end" % (n - 1)))
    # The same with keys that Lua keeps in its hash part rather than its array part: how a hash table
    # of each size fares against the caches, on both sides.
    for n in (80000, 800000):
        rows.append(Program("assoc of %d sparse integer keys in loop" % n, "",
                            "(loop [i 0 m {}] (if (< i %d) (recur (+ i 1) (assoc m (* i 1000003) i)) (count m)))" % n,
                            "", "local m = {} for i = 0, %d do m[i * 1000003] = i end" % (n - 1)))
    return rows


PROGRAMS.extend(heap_programs())


def string_programs():
    """Walking a long text by index: count and nth (Lua: # and sub) at every step."""
    vn_text = '(def s (apply str (map (fn [i] (if (= 0 (rem i 3)) "a" "b")) (range 100000)))) nil'
    lua_text = ('local t = {} for i = 0, 99999 do t[#t + 1] = (i % 3 == 0) and "a" or "b" end '
                'local s = table.concat(t)')
    return [Program("walk a 100 k-char string by index (count, nth)", vn_text,
                    '(loop [i 0 n 0] (if (< i (count s)) (recur (+ i 1) (if (= (nth s i) "a") (+ n 1) n)) n))',
                    lua_text, 'local n = 0 for i = 1, #s do if s:sub(i, i) == "a" then n = n + 1 end end')]


PROGRAMS.extend(string_programs())


def map_walk_programs():
    """Walking a large map's entries (reduce-kv), merging small maps into a large one in a loop, some."""
    vn_map = "(def m (zipmap (range 1000000) (range 1000000))) nil"
    lua_map = "local m = {} for i = 0, 999999 do m[i] = i end"
    return [Program("reduce-kv over a 1 M-entry map", vn_map, "(reduce-kv (fn [a k v] (+ a v)) 0 m)",
                    lua_map, "local a = 0 for k, v in pairs(m) do a = a + v end"),
            Program("10 k merges of a 1-entry map into a 1 M-entry map", vn_map,
                    "(count (loop [i 0 acc m] (if (< i 10000) (recur (+ i 1) (merge acc {(- i) i})) acc)))",
                    lua_map, "for i = 0, 9999 do m[-i] = i end"),
            Program("some over a 1 M-item vector (no item matches)", "(def v (vec (range 1000000))) nil",
                    "(some (fn [x] (= x -1)) v)",
                    "local v = {} for i = 1, 1000000 do v[i] = i - 1 end",
                    "local function some(p, t) for i = 1, #t do if p(t[i]) then return t[i] end end end "
                    "some(function(x) return x == -1 end, v)")]


PROGRAMS.extend(map_walk_programs())

# CPython's dict beside the string-key rows, and peak memory of garbage made in callbacks of natives.
PYTHON_DICT_ROWS = [
    ("build a 1 M-entry dict with string keys", "", 'm = {}\nfor i in range(1000000): m["k%d" % i] = i'),
    ("3 M lookups of string keys in it", 'm = {}\nfor i in range(1000000): m["k%d" % i] = i',
     'acc = 0\nfor i in range(3000000): acc += m["k%d" % (i % 1000000)]'),
]
MEMORY_ROWS = [
    ("(dotimes [i 3000000] (vec (range 10)))", "varneth", "(dotimes [i 3000000] (vec (range 10)))"),
    ("same work in loop/recur", "varneth", "(loop [i 0] (if (< i 3000000) (do (vec (range 10)) (recur (+ i 1))) nil))"),
    ("same work in Lua 5.4", "lua", "for i = 1, 3000000 do local t = {} for j = 0, 9 do t[j + 1] = j end end"),
]


def peak_rss_mb(argv):
    """Peak resident memory of a child process running argv (waited for by a fresh wrapper process)."""
    wrapper = ("import resource, subprocess, sys; subprocess.run(sys.argv[1:], check=True); "
               "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    out = subprocess.run([sys.executable, "-c", wrapper] + argv, capture_output=True, text=True, check=True)
    return int(out.stdout.split()[-1]) / 1024.0


def extra_rows(runs):
    for name, setup, stmt in PYTHON_DICT_ROWS:
        env = {}
        exec(setup, env)
        times = []
        for _ in range(runs):
            t0 = time.process_time()
            exec(stmt, dict(env))
            times.append(time.process_time() - t0)
        print("| CPython: %s | %.3f s | | |" % (name, statistics.median(times)), flush=True)
    for name, side, program in MEMORY_ROWS:
        if side == "lua":
            lua = shutil.which("lua5.4")
            if lua:
                print("| peak memory: %s | | %.1f MB | |" % (name, peak_rss_mb([lua, "-e", program])), flush=True)
            continue
        code = "import varneth; varneth.Engine().eval(%r)" % program
        print("| peak memory: %s | %.1f MB | | |" % (name, peak_rss_mb([sys.executable, "-c", code])), flush=True)


if __name__ == "__main__":
    main()
    extra_rows(int(sys.argv[1]) if len(sys.argv) > 1 else 5)
