"""Lack of memory inside the library: see oom_child.py."""

import os
import subprocess
import sys
from pathlib import Path

import pytest


def test_every_failed_allocation_raises_memory_error_and_changes_nothing():
    shim = os.environ.get("PELMORA_FAILALLOC")
    if not shim or not os.path.exists(shim):
        pytest.skip("PELMORA_FAILALLOC does not name the built failalloc library (ctest sets it)")
    here = Path(__file__).parent
    env = dict(os.environ, LD_PRELOAD=shim, PYTHONPATH=os.pathsep.join([str(here), os.environ.get("PYTHONPATH", "")]))
    child = subprocess.run([sys.executable, str(here / "oom_child.py"), shim], env=env, capture_output=True,
                           text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    assert "MemoryError" in child.stdout, child.stdout
