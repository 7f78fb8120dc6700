#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, ASan and UBSan) and runs each for a fixed time:
#   bash scripts/fuzz.sh [seconds per harness, default 60] [harness...]
# Harnesses: reader, edn, eval (bare runtime), eval_stdlib, agent. Each starts from the seeds taken
# from the docs, the stdlib and the tests (fuzz/make_corpus.py) plus what earlier runs kept in
# build/fuzz/corpus/<harness>. Runs FUZZ_JOBS harnesses at a time (default: the number of cores).
# Timeouts and memory exhaustion of single inputs are counted but not findings (a program may
# legitimately take long, and the step and memory budgets bound most of them); a crash, a sanitizer
# report, a leak or an escaped exception stops the harness, leaves the input in build/fuzz/findings
# and fails the script. Replay one with: build/fuzz/fuzz/fuzz_<harness> <file>.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=(reader edn eval eval_stdlib agent)
jobs=${FUZZ_JOBS:-$(nproc)}
dir=build/fuzz

cxx=${FUZZ_CXX:-clang++-15}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$cxx" -DVARNETH_FUZZ=ON \
  -DVARNETH_BUILD_TESTS=OFF -DVARNETH_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target "${harnesses[@]/#/fuzz_}"

python3 fuzz/make_corpus.py "$dir/seeds" >/dev/null
mkdir -p "$dir/findings" "$dir/logs"

run_one() {  # harness
  local h=$1 leaks=1
  # The evaluation harnesses keep a runtime from one input to the next, so an input's allocations
  # need not all be freed when it ends: their leaks are looked for when each process exits.
  [ "$h" = reader ] || [ "$h" = edn ] || leaks=0
  mkdir -p "$dir/corpus/$h"
  "$dir/fuzz/fuzz_$h" -fork=1 -ignore_timeouts=1 -ignore_ooms=1 -timeout=10 -rss_limit_mb=2048 \
    -detect_leaks="$leaks" -max_len=4096 -dict=fuzz/varneth.dict -max_total_time="$seconds" \
    -print_final_stats=1 -artifact_prefix="$dir/findings/$h-" "$dir/corpus/$h" "$dir/seeds" \
    >"$dir/logs/$h.log" 2>&1
}

declare -A pid_of
failed=()
for h in "${harnesses[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$h" &
  pid_of[$h]=$!
done
for h in "${harnesses[@]}"; do
  if ! wait "${pid_of[$h]}"; then failed+=("$h"); fi
  last=$(grep -E '^#[0-9]+: cov:' "$dir/logs/$h.log" | tail -n 1 || true)
  echo "fuzz $h: ${last:-no progress line} (log: $dir/logs/$h.log)"
done
if [ ${#failed[@]} -gt 0 ]; then
  for h in "${failed[@]}"; do
    echo "=== fuzz $h failed; end of its log:"
    tail -n 60 "$dir/logs/$h.log"
  done
  ls -l "$dir/findings"
  exit 1
fi
