"""Programs run through `import varneth`, timed, with Lua 5.4 running fib 30 alongside.

Run with the module importable, e.g. `PYTHONPATH=build/dev python3 bench/module_bench.py`.
"""
import shutil
import subprocess
import time

import varneth

FIB_CALLS_30 = 2692537  # calls made by fib(30)


def timed(engine, text):
    t0 = time.perf_counter()
    value = engine.eval(text)
    return time.perf_counter() - t0, value


def lua_fib_seconds(n):
    lua = shutil.which("lua5.4")
    if not lua:
        return None
    script = ("local function fib(n) if n < 2 then return n end return fib(n-1) + fib(n-2) end "
              "local t = os.clock() fib(%d) io.write(os.clock() - t)" % n)
    out = subprocess.run([lua, "-e", script], capture_output=True, text=True, check=True)
    return float(out.stdout)


def main():
    eng = varneth.Engine.bare()
    eng.eval("(defn fib [n] (if (< n 2) n (+ (fib (- n 1)) (fib (- n 2)))))")
    s, v = timed(eng, "(fib 30)")
    print("fib 30          %7.3f s  %6.1f M calls/s  => %s" % (s, FIB_CALLS_30 / s / 1e6, v))
    lua = lua_fib_seconds(30)
    if lua:
        print("lua5.4 fib 30   %7.3f s  %6.1f M calls/s  varneth/lua = %.2f" % (lua, FIB_CALLS_30 / lua / 1e6, s / lua))

    s, v = timed(eng, "(loop [i 0 acc 0] (if (< i 10000000) (recur (+ i 1) (+ acc i)) acc))")
    print("loop sum 10M    %7.3f s  %6.1f M iterations/s  => %s" % (s, 10 / s, v))

    eng.eval("(def xs (range 1000000))")
    s, v = timed(eng, "(let [k 3] (count (map (fn [x] (+ x k)) xs)))")
    print("map closure 1M  %7.3f s  %6.1f M calls/s  => %s" % (s, 1 / s, v))


if __name__ == "__main__":
    main()
