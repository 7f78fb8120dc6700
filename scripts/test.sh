#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests through CTest, then the Python tests
# through pytest against the installed module. Fails if anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build/ctest -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNETH_BUILD_TESTS=ON >/dev/null
cmake --build build/ctest -j "$jobs"
(cd build/ctest && ctest --output-on-failure -j "$jobs")

venv=build/venv-cpython
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
"$venv/bin/pip" install -q --disable-pip-version-check scikit-build-core pytest
"$venv/bin/pip" install -q --disable-pip-version-check --no-build-isolation .
"$venv/bin/python" -m pytest -q tests
