"""Fixtures shared by the test modules."""

import os
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def run_python(tmp_path):
    """Runs a Python snippet in a fresh interpreter and returns what it printed.

    For behaviour that only a new process shows (the first call after a module is loaded,
    sub-interpreters, failed imports) or that could leave the test process in a bad state.
    Extra keyword arguments become environment variables of the child.
    """

    def run(code, **env):
        result = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True, text=True, cwd=tmp_path, timeout=120,
            env={**os.environ, **env})
        assert result.returncode == 0, result.stderr
        return result.stdout

    return run
