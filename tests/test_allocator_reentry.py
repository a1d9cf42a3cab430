"""The single passes under a NumPy allocator that runs Python code.

A program may install its own data allocator (PyDataMem_SetHandler) whose allocations call
Python, and that code may resize the call's arguments (freeing their memory) or take, drop and
replace the controller's fields. A test-only allocator built here runs such code at every
allocation of a single pass in turn, in a child process per setup (a crash there fails the
test instead of the run), with arrays large enough that freed memory goes back to the system.
Each call must end as the reference model ends from the state the code left: the same signal
or the same exception, the same state, and arrays the code holds updated as the model's.
"""
import json
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import numpy as np
import pytest

HERE = Path(__file__).parent


def compiler_env():
    # A sanitizer run preloads its runtime: not into the compiler.
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


@pytest.fixture(scope="module")
def allocator_dir(tmp_path_factory):
    cc = shlex.split(sysconfig.get_config_var("CC") or "")
    ld = shlex.split(sysconfig.get_config_var("LDSHARED") or "")
    if not cc or not ld or shutil.which(cc[0]) is None or shutil.which(ld[0]) is None:
        pytest.skip("no C compiler to build the test allocator with")
    out = tmp_path_factory.mktemp("allocator")
    obj = out / "reentrant_allocator.o"
    flags = shlex.split(sysconfig.get_config_var("CFLAGS") or "") + shlex.split(
        sysconfig.get_config_var("CCSHARED") or "")
    includes = [f"-I{sysconfig.get_paths()['include']}", f"-I{np.get_include()}"]
    for cmd in (cc + flags + includes + ["-c", str(HERE / "reentrant_allocator.c"), "-o", str(obj)],
                ld + [str(obj), "-o", str(out / ("reentrant_allocator"
                                                 + sysconfig.get_config_var("EXT_SUFFIX")))]):
        proc = subprocess.run(cmd, capture_output=True, text=True, env=compiler_env())
        assert proc.returncode == 0, proc.stderr
    return out


# The setups of reentry_child.py, with the large allocations their branch of the pass makes on
# a controller's first call (no spare arrays yet): so that each setup is known to test its
# branch. PID: the error and the signal, and the new integral; adaptive: the new window (or the
# undo row of a window shifted in place), the adapted gains and the signal, and the new
# integral and error copy.
SETUPS = {"pid-in-place": 2, "pid-own-integral": 3, "xd-in-place": 2, "xd-own-integral": 3,
          "adaptive-shift": 5, "adaptive-own-arrays": 5, "adaptive-in-place": 3,
          "adaptive-small": 3}


@pytest.mark.parametrize("setup", SETUPS)
def test_code_run_by_each_allocation_of_a_single_pass(allocator_dir, setup, tmp_path):
    # glibc then returns every freed buffer of 64 KiB or more to the system at once.
    env = {**os.environ, "MALLOC_MMAP_THRESHOLD_": "65536"}
    proc = subprocess.run(
        [sys.executable, "-P", str(HERE / "reentry_child.py"), str(allocator_dir), setup],
        cwd=tmp_path, capture_output=True, text=True, timeout=600, env=env)
    last = proc.stderr.strip().splitlines()[-5:]
    assert proc.returncode == 0, "\n".join(last)
    report = json.loads(proc.stdout)
    assert report["allocations"] == SETUPS[setup]
    assert report["failures"] == []
