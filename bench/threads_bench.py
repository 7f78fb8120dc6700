"""Wall time of engines evaluating on several threads at once, against one engine alone.

Each thread makes an engine of its own and evaluates a CPU-bound loop of STEPS steps (plain,
calling a host function at every step, and at every 64th); the figure is the wall time of N
threads together divided by that of one thread, the best of RUNS runs each. Needs N free cores to
mean anything; the CPU time a thread takes, N threads against one (the most of any thread, the
best of the runs), does not depend on free cores: near 1 when the threads share nothing that they
write. A last row times a plain Python loop on one thread while N - 1 engines evaluate beside it,
against the loop alone.

    python3 bench/threads_bench.py [--threads 4] [--steps 30000000] [--runs 3]
"""
import argparse
import threading
import time

import varneth

PLAIN = "(loop [i 0 acc 0] (if (< i {n}) (recur (inc i) (+ acc (bit-and i 7))) acc))"
HOST = "(loop [i 0 acc 0] (if (< i {n}) (recur (inc i) (+ acc (f i))) acc))"
SPARSE = "(loop [i 0 acc 0] (if (< i {n}) (recur (inc i) (+ acc (if (= 0 (rem i 64)) (f i) 0))) acc))"


def expected(n, host, every=1):
    return sum(i & 7 for i in range(n)) if not host else sum(i % 3 for i in range(0, n, every))


def run_threads(count, src, host):
    results = [None] * count
    cpu = [0.0] * count
    ready = threading.Barrier(count + 1)

    def body(k):
        e = varneth.Engine()
        if host:
            e.define_fn("f", lambda i: i % 3)
        ready.wait()
        t0 = time.thread_time()
        results[k] = e.eval(src)
        cpu[k] = time.thread_time() - t0

    threads = [threading.Thread(target=body, args=(k,)) for k in range(count)]
    for t in threads:
        t.start()
    ready.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    return time.perf_counter() - t0, max(cpu), results


def best(runs, count, src, host, want):
    times, cpus = [], []
    for _ in range(runs):
        took, cpu, results = run_threads(count, src, host)
        assert results == [want] * count, results
        times.append(took)
        cpus.append(cpu)
    return min(times), min(cpus)


def python_pace(seconds, beside, src):
    """Iterations of a Python loop per second, with `beside` engines evaluating `src` meanwhile."""
    stop = threading.Event()
    engines_done = []

    def engine_body():
        e = varneth.Engine()
        while not stop.is_set():
            e.eval(src)
        engines_done.append(1)

    threads = [threading.Thread(target=engine_body) for _ in range(beside)]
    for t in threads:
        t.start()
    time.sleep(0.05)
    n, t0 = 0, time.perf_counter()
    while time.perf_counter() - t0 < seconds:
        for _ in range(1000):
            n += 1
    rate = n / (time.perf_counter() - t0)
    stop.set()
    for t in threads:
        t.join()
    return rate


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--steps", type=int, default=30_000_000)
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    rows = [("plain loop", PLAIN, False, 1, a.steps), ("host function", HOST, True, 1, a.steps // 10),
            ("host every 64", SPARSE, True, 64, a.steps // 3)]
    for name, text, host, every, steps in rows:
        src = text.format(n=steps)
        want = expected(steps, host, every)
        one, one_cpu = best(a.runs, 1, src, host, want)
        many, many_cpu = best(a.runs, a.threads, src, host, want)
        print(f"{name:14} {steps:>10} steps: 1 thread {one:7.3f} s, {a.threads} threads {many:7.3f} s, "
              f"ratio {many / one:5.2f} (CPU time a thread {many_cpu / one_cpu:5.2f})")
    alone = python_pace(1.0, 0, PLAIN.format(n=100_000))
    beside = python_pace(1.0, a.threads - 1, PLAIN.format(n=100_000))
    print(f"python loop    beside {a.threads - 1} engines: {beside / alone:5.2f} of its pace alone")


if __name__ == "__main__":
    main()
