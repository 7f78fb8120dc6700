#!/usr/bin/env bash
# Installs what Varneth needs on a fresh Debian machine (run as root):
#   bash scripts/install-deps.sh          everything that building and running every test needs
#   bash scripts/install-deps.sh --build  only what building the module and its CPython wheel needs
set -euo pipefail
build_pkgs=(build-essential cmake ninja-build pkg-config libre2-dev libicu-dev python3-dev python3-venv)
# The C++ tests (GoogleTest), the fuzz harnesses (clang's libFuzzer), the PyPy tests and wheel, and
# the benchmarks beside Lua.
test_pkgs=(clang-15 libclang-common-15-dev libgtest-dev pypy3 pypy3-dev pypy3-venv lua5.4)
case "${1:-}" in
  --build) pkgs=("${build_pkgs[@]}") ;;
  "") pkgs=("${build_pkgs[@]}" "${test_pkgs[@]}") ;;
  *) echo "usage: bash scripts/install-deps.sh [--build]" >&2; exit 2 ;;
esac
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi
