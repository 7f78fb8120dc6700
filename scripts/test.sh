#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests through CTest (once as usual, once with char
# unsigned, as on PowerPC, once under AddressSanitizer and UndefinedBehaviorSanitizer, and once in
# the collector-stress build, which collects at nearly every allocation point and checks the
# collector's invariants), then builds the binary wheel and the source distribution, proves the wheel
# in a clean place, runs the Python tests through pytest under CPython against the installed wheel,
# against the collector-stress build's module, the threaded ones against a ThreadSanitizer build of
# the module, and under PyPy against the module built from the source distribution (between them, a
# check that a wheel build which cannot make the module fails), and last the fuzz harnesses for a
# short while each (FUZZ_SECONDS, default 45; 0 skips them). Fails if anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

ctest_build() {  # build dir, extra cmake args...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNETH_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}
ctest_build build/ctest
ctest_build build/ctest-unsigned-char -DVARNETH_UNSIGNED_CHAR=ON -DVARNETH_BUILD_BENCH=OFF
ctest_build build/ctest-sanitize -DVARNETH_SANITIZE=ON -DVARNETH_BUILD_BENCH=OFF
ctest_build build/ctest-gc-stress -DVARNETH_GC_STRESS=ON -DVARNETH_BUILD_BENCH=OFF

pytest_under() {  # interpreter, venv dir, the module's wheel or sdist, extra PyPI packages...
  local python=$1 venv=$2 module=$3
  shift 3
  [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
  "$venv/bin/pip" install -q --disable-pip-version-check scikit-build-core pytest "$@"
  "$venv/bin/pip" install -q --disable-pip-version-check --no-build-isolation --no-deps --force-reinstall "$module"
  "$venv/bin/python" -m pytest -q tests
}
# The one build of the module for CPython is the binary wheel, which the CPython tests then use.
made=$(bash scripts/build-wheel.sh --cpython --sdist)
wheel=$(sed -n 1p <<<"$made")
sdist=$(sed -n 2p <<<"$made")
bash scripts/prove-wheel.sh "$wheel"
pytest_under python3 build/venv-cpython "$wheel" mypy  # mypy checks the type stubs
# The Python tests once more against the collector-stress build's module (young collections at
# nearly every allocation point, the collector checking its invariants as it goes).
PYTHONPATH="$PWD/build/ctest-gc-stress" build/venv-cpython/bin/python -m pytest -q -p no:cacheprovider tests

# The threaded tests once more against a module built with ThreadSanitizer (and UndefinedBehavior-
# Sanitizer): engines on many threads at once, evaluating without the interpreter lock. Only the
# module is built. The sanitizer's runtime is loaded into the (uninstrumented) interpreter first;
# a report ends the run.
cmake -S . -B build/module-tsan -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNETH_TSAN=ON -DVARNETH_BUILD_TESTS=OFF \
  -DVARNETH_BUILD_BENCH=OFF -DPython_EXECUTABLE="$PWD/build/venv-cpython/bin/python" >/dev/null
cmake --build build/module-tsan -j "$jobs" --target varneth
LD_PRELOAD="$(${CXX:-c++} -print-file-name=libtsan.so)" TSAN_OPTIONS="halt_on_error=1 exitcode=66" \
  PYTHONPATH="$PWD/build/module-tsan" build/venv-cpython/bin/python -m pytest -q -p no:cacheprovider tests/test_threads.py

# A wheel build that cannot make the module (CMake kept from finding Python here) fails with its
# reason, never reporting success with a wheel of metadata only. It ends at the configure step.
no_module_build_fails() {
  local log=build/no-module.log
  if build/venv-cpython/bin/pip wheel -q --disable-pip-version-check --no-build-isolation --no-deps \
      -w build/no-module-wheel -C build-dir=build/no-module \
      -C cmake.define.CMAKE_DISABLE_FIND_PACKAGE_Python=ON . >"$log" 2>&1; then
    echo "a wheel build without Python's development files reported success" >&2
    return 1
  fi
  grep -q "cannot build the Python module" "$log" || { cat "$log" >&2; return 1; }
}
no_module_build_fails
pytest_under pypy3 build/venv-pypy "$sdist"
fuzz_seconds=${FUZZ_SECONDS:-45}
if [ "$fuzz_seconds" -gt 0 ]; then bash scripts/fuzz.sh "$fuzz_seconds"; fi
