"""The installed type stubs: they match the module (stubtest), a typed use passes mypy --strict,
and misuse is reported. mypy is installed by the test script for CPython only."""
import os
import subprocess
import sys

import pytest

pytest.importorskip("mypy", reason="mypy is installed only in the CPython test environment")

USAGE = os.path.join(os.path.dirname(__file__), "typing", "usage.py")
# Names of the stubs that exist for type checkers only.
ALLOWLIST = os.path.join(os.path.dirname(__file__), "typing", "stubtest_allowlist.txt")


def mypy(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, cwd=cwd)


def test_stubs_cover_the_module(tmp_path):
    # Every class, method, function and exception of the module is in the stubs, with matching
    # parameters, and the stubs name nothing the module lacks but the allowlist's type aliases.
    r = mypy("mypy.stubtest", "varneth", "--allowlist", ALLOWLIST, cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr


def test_typed_usage_passes(tmp_path):
    r = mypy("mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull, USAGE, cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr


def test_usage_runs():
    subprocess.run([sys.executable, USAGE], check=True, capture_output=True)


def test_misuse_is_reported(tmp_path):
    bad = tmp_path / "bad.py"
    bad.write_text(
        "import varneth\n"
        "e = varneth.Engine()\n"
        "e.eval(3)\n"
        "e.evaluate('1')\n"
        "e.register_handler('console', lambda op: ('resume', 1))\n"
        "e.register_handler('console', lambda op, args: ('done', 1))\n"
        "j: str = varneth.AgentJournal()\n"
        "n: int = e.effect_id('console')\n"
        "varneth.Keyword(1)\n"
    )
    r = mypy("mypy", "--no-incremental", "--cache-dir", os.devnull, str(bad), cwd=tmp_path)
    lines = {int(line.split(":")[1]) for line in r.stdout.splitlines() if ": error:" in line}
    assert lines == {3, 4, 5, 6, 7, 8, 9}, r.stdout
