import shutil
import subprocess

import pytest

import varneth


def test_module_imports():
    assert varneth.__name__ == "varneth"


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
def test_the_entry_point_is_the_only_exported_symbol():
    out = subprocess.run(["nm", "-D", "--defined-only", varneth.__file__], capture_output=True, text=True, check=True)
    assert [line.split()[-1] for line in out.stdout.splitlines()] == ["PyInit_varneth"]
