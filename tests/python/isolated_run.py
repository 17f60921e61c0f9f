"""Runs test code in a fresh interpreter with a time limit, so a hang or a crash fails one test instead of
stalling or killing the suite."""
import os
import pathlib
import subprocess
import sys

from zandrel import _native

PYTHONPATH = str(pathlib.Path(_native.__file__).parent.parent)


def run_isolated(code, timeout=120):
    """The finished process (stdout and stderr as text) of `python -c code` with the package importable."""
    env = dict(os.environ, PYTHONPATH=PYTHONPATH)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=timeout)


def assert_prints_ok(code, timeout=120):
    result = run_isolated(code, timeout)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
