"""Figures for the Python module: host-function round trips, eval of a tiny text, and value
conversion of a 1,000-entry dict and a 10,000-item list in each direction.

Run after installing the module:  python bench/module_bench.py
When lupa (Lua embedded in Python) is installed, the same rows are measured for it in the same run.
"""
import gc
import os
import sys
import time

try:
    import resource
except ImportError:  # not on every platform
    resource = None

import varneth


def best_of(fn, repeat=5, number=1):
    """Best CPU time per call in seconds (the machine may be shared) over `repeat` runs of `number` calls."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.process_time()
        for _ in range(number):
            fn()
        best = min(best, (time.process_time() - t0) / number)
    return best


def loop_text(call, n):
    return f"(loop [i 0] (if (< i {n}) (do {call} (recur (+ i 1))) i))"


def host_round_trip(e, n=200_000):
    """Seconds per call of a Python host function, net of the same loop calling a native (get)."""
    e.define_fn("hostf", lambda x: x)
    try:
        with_host = best_of(lambda: e.eval(loop_text("(hostf i)", n)), repeat=3) / n
        with_native = best_of(lambda: e.eval(loop_text("(get nil i)", n)), repeat=3) / n
        return with_host, with_host - with_native, "loop"
    except varneth.VarnethError:
        # Without loop/recur: a long `do` form, net of the same form calling a native.
        m = 2_000
        host_text = "(do " + " ".join(["(hostf 1)"] * m) + ")"
        native_text = "(do " + " ".join(["(get nil 1)"] * m) + ")"
        with_host = best_of(lambda: e.eval(host_text)) / m
        with_native = best_of(lambda: e.eval(native_text)) / m
        return with_host, with_host - with_native, "do-form"


def lupa_rows():
    """The same crossings through lupa, or None when it is not installed."""
    try:
        from lupa import LuaRuntime
    except ImportError:
        return None
    lua = LuaRuntime()
    d = {f"key{i}": i for i in range(1_000)}
    lst = list(range(10_000))
    rows = {"eval": best_of(lambda: lua.eval("1+2"), number=20_000),
            "execute": best_of(lambda: lua.execute("return 1+2"), number=20_000),
            "dict in": best_of(lambda: lua.table_from(d), number=200),
            "list in": best_of(lambda: lua.table_from(lst), number=50)}
    td, tl = lua.table_from(d), lua.table_from(lst)
    rows["dict out"] = best_of(lambda: dict(td.items()), number=200)
    rows["list out"] = best_of(lambda: list(tl.values()), number=50)
    return rows


def rss_mb():
    """Resident set size now, in MB (/proc/self/statm; peak RSS where there is no /proc)."""
    try:
        with open("/proc/self/statm") as f:
            pages = int(f.read().split()[1])
        return pages * os.sysconf("SC_PAGE_SIZE") / 2**20
    except (OSError, ValueError):
        if resource is None:
            return float("nan")
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def eval_memory(n=1_000_000):
    """RSS before and after n evals of a small form on one fresh engine, for each form. Python's
    own garbage is collected before each reading: under PyPy the results of the evals left on its
    heap would otherwise show as hundreds of MB that are not the engine's."""
    rows = []
    for text in ("(+ 1 2)", "(defn f [x] x)"):
        e = varneth.Engine.bare()
        e.eval(text)
        gc.collect()
        before = rss_mb()
        for _ in range(n):
            e.eval(text)
        gc.collect()
        rows.append((text, before, rss_mb()))
        del e
    return rows


def main():
    e = varneth.Engine.bare()
    print(f"interpreter: {sys.implementation.name} {sys.version.split()[0]}")
    ours = {}

    raw, net, how = host_round_trip(e)
    print(f"host function round trip: {net * 1e9:8.0f} ns net ({raw * 1e9:.0f} ns raw, {how}); "
          f"{1 / raw:,.0f} calls/s")

    t = best_of(lambda: e.eval("(+ 1 2)"), number=20_000)
    ours["eval"] = t
    print(f'eval("(+ 1 2)"):          {t * 1e6:8.2f} us   {1 / t:,.0f} evals/s')
    full = varneth.Engine()  # with the stdlib and the default handlers
    t = best_of(lambda: full.eval("(+ 1 2)"), number=20_000)
    ours["eval Engine()"] = t
    print(f'Engine().eval("(+ 1 2)"): {t * 1e6:8.2f} us   {1 / t:,.0f} evals/s')
    t = best_of(lambda: e.eval('(str "a" 1)'), number=20_000)
    print(f'eval(\'(str "a" 1)\'):      {t * 1e6:8.2f} us   {1 / t:,.0f} evals/s (a text constant)')

    base = best_of(lambda: e.eval("nil"), number=2_000)
    d = {f"key{i}": i for i in range(1_000)}
    t_in = best_of(lambda: e.define("d", d), number=200)
    e.define("d", d)
    t_out = best_of(lambda: e.eval("d"), number=200) - base
    ours["dict in"], ours["dict out"] = t_in, t_out
    print(f"1,000-entry dict:  to the language {t_in * 1e6:8.1f} us   back to Python {t_out * 1e6:8.1f} us")

    lst = list(range(10_000))
    t_in = best_of(lambda: e.define("l", lst), number=50)
    e.define("l", lst)
    t_out = best_of(lambda: e.eval("l"), number=50) - base
    ours["list in"], ours["list out"] = t_in, t_out
    print(f"10,000-item list:  to the language {t_in * 1e6:8.1f} us   back to Python {t_out * 1e6:8.1f} us")
    t0 = time.process_time()
    list(lst)
    print(f"list(L) after define: {(time.process_time() - t0) * 1e6:8.1f} us")

    lua = lupa_rows()
    if lua:
        # Both eval rows against lua.eval("1+2"); lua.execute("return 1+2") is shown beside it.
        print(f"{'operation':14} {'varneth us':>11} {'lupa us':>9} {'ratio':>6}")
        for name, t in ours.items():
            theirs = lua["eval" if name.startswith("eval") else name]
            print(f"{name:14} {t * 1e6:11.2f} {theirs * 1e6:9.2f} {t / theirs:6.2f}")
        print(f"{'lupa execute':14} {'':11} {lua['execute'] * 1e6:9.2f}")

    for text, before, after in eval_memory():
        print(f"RSS over 1,000,000 evals of {text!r}: {before:.1f} MB -> {after:.1f} MB "
              f"(+{after - before:.1f} MB)")


if __name__ == "__main__":
    main()
