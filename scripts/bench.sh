#!/bin/sh
# Runs every benchmark program and prints its figures: the C++ programs of bench/ (built into the
# build directory given, default build/bench, with -DVARNETH_BUILD_BENCH=ON) and, when the module
# is importable, the Python ones (language_bench.py compares with Lua 5.4 when `lua5.4` is there).
# Figures from one run compare with each other only: the machine may be shared.
set -e
cd "$(dirname "$0")/.."
BUILD=${1:-build/bench}
if [ ! -d "$BUILD" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNETH_BUILD_TESTS=OFF -DVARNETH_BUILD_BENCH=ON
fi
cmake --build "$BUILD" -j4
for prog in "$BUILD"/bench_*; do
  [ -x "$prog" ] || continue
  echo "== $(basename "$prog")"
  "$prog"
done
if python3 -c "import varneth" 2>/dev/null; then
  for script in bench/*_bench.py; do
    echo "== $(basename "$script")"
    python3 "$script"
  done
else
  echo "(the module is not importable: the Python benchmarks were skipped)"
fi
