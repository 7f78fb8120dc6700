#!/usr/bin/env bash
# Installs what building and testing Varneth needs on a fresh Debian machine (run as root).
set -euo pipefail
pkgs=(build-essential clang-15 libclang-common-15-dev cmake ninja-build pkg-config libre2-dev libicu-dev libgtest-dev python3-dev python3-venv pypy3 pypy3-dev pypy3-venv lua5.4)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi
