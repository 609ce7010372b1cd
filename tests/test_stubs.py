"""The typed stubs (host/quorbel/accel/*.pyi) against the built modules, with mypy.stubtest."""

import subprocess
import sys
from pathlib import Path

import pytest

from quorbel.accel import MODULES

pytest.importorskip("mypy.stubtest")

ALLOWLIST = Path(__file__).with_name("stubtest_allowlist.txt")
USAGE = Path(__file__).with_name("stub_usage.py")


def test_stubs_match_the_built_modules(tmp_path):
    # A fresh directory: stubtest imports the installed package, never the sources beside it,
    # and keeps its cache out of the clone.
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", *(f"quorbel.accel.{name}" for name in MODULES),
         "--allowlist", str(ALLOWLIST)],
        capture_output=True, text=True, cwd=tmp_path, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr


def test_result_types_of_the_stubs_type_check(tmp_path):
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", str(USAGE)],
                            capture_output=True, text=True, cwd=tmp_path, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr


def test_result_types_of_the_stubs_hold_at_run_time():
    import stub_usage

    stub_usage.main()
