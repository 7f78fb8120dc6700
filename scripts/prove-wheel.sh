#!/usr/bin/env bash
# Proves a binary wheel made by scripts/build-wheel.sh in a clean place (run as root):
#   bash scripts/prove-wheel.sh dist/varneth-<version>-<tags>.whl [interpreter, default python3]
# `auditwheel show` must name a manylinux tag; then a fresh venv installs the wheel and, in a private
# mount namespace where every file of the system's RE2 and ICU libraries is bound over by /dev/null,
# imports the module and evaluates forms that use regular expressions and case mapping.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: bash scripts/prove-wheel.sh WHEEL [INTERPRETER]" >&2; exit 2; }
wheel=$1 python=${2:-python3}
tools=build/wheel-tools
[ -x "$tools/bin/auditwheel" ] || { echo "prove-wheel: $tools has no auditwheel; run scripts/build-wheel.sh" >&2; exit 1; }

show=$("$tools/bin/auditwheel" show "$wheel")
# auditwheel wraps its lines; the check reads them joined.
if ! tr -s ' \n' '  ' <<<"$show" | grep -q 'consistent with the following platform tag: "manylinux_'; then
  echo "prove-wheel: auditwheel names no manylinux tag for $wheel:" >&2
  echo "$show" >&2
  exit 1
fi

venv=build/wheel-proof
rm -rf "$venv"
"$python" -m venv "$venv"
"$venv/bin/pip" install -q --disable-pip-version-check --no-index --no-deps "$wheel"

hidden=$(find /usr/lib /usr/local/lib \( -name 'libre2.so*' -o -name 'libicu*.so*' \) -type f 2>/dev/null | sort)
[ -n "$hidden" ] || { echo "prove-wheel: found no system RE2 or ICU library to hide" >&2; exit 1; }
check=$(cat <<'EOF'
import varneth
got = varneth.Engine().eval('[(upper-case "straße") (re-find #"b+" "abbbc")]')
assert got == ["STRASSE", "bbb"], got
EOF
)
# shellcheck disable=SC2016  # expanded by the inner shell
unshare -m bash -euo pipefail -c '
  python=$1 check=$2
  shift 2
  for lib in "$@"; do
    mount --bind /dev/null "$lib"
    [ ! -s "$lib" ] || { echo "prove-wheel: $lib is not hidden" >&2; exit 1; }
  done
  cd /
  "$python" -c "$check"
' prove-wheel "$PWD/$venv/bin/python" "$check" $hidden
echo "prove-wheel: $wheel imports and runs with the system's RE2 and ICU hidden"
