"""VORN_ISA, read when vorn.native_pid is imported: each instruction set it may cap the kernels
to gives the same bits, on the sizes where the single passes change strategy, and any other
value fails the import. (`make test` runs the kernel tests under each set too.)"""

import json
import os
import subprocess
import sys

import pytest

from conftest import SAFE_PATH, needs_native_pid

pytestmark = needs_native_pid

# Sizes around the thresholds of kernels.cpp: an own integral and adaptive staging, the
# streamed new window, the streamed PID pass and the shifted window's streamed outputs.
DIGEST = """if True:
    import hashlib, json
    import numpy as np
    from vorn.native_pid import AdaptiveController, PIDController, PIDControllerXd

    digest = hashlib.sha256()
    rng = np.random.default_rng(7)
    for n in (6, 257, 131075, 655363):
        gains = [rng.normal(size=n) for _ in range(3)]
        for ctrl, shape, hold in (
            (PIDController(*gains), (n,), False),
            (PIDControllerXd(*(g.reshape(1, n) for g in gains)), (1, n), False),
            (AdaptiveController(*gains, 0.05, 0.2), (n,), False),
            # Fields held elsewhere: updated in place, the window rolled into new memory.
            (AdaptiveController(*gains, 0.05, 0.2), (n,), True),
        ):
            held = ctrl.__reduce__()[2] if hold else None
            for _ in range(3):
                t = rng.normal(size=shape) * 10.0 ** rng.integers(-3, 3, size=shape)
                c = rng.normal(size=shape)
                digest.update(ctrl.compute_control(t, c, 0.01).tobytes())
            del held
            for value in ctrl.__reduce__()[2]:
                digest.update(np.asarray(value).tobytes())
    print(json.dumps(digest.hexdigest()))
"""


def run_child(code, isa):
    env = dict(os.environ, VORN_ISA=isa)
    return subprocess.run([sys.executable, *SAFE_PATH, "-c", code], env=env,
                          capture_output=True, text=True, timeout=300)


def test_every_instruction_set_gives_the_same_bits():
    digests = {}
    for isa in ("", "portable", "sse2", "avx2"):
        res = run_child(DIGEST, isa)
        assert res.returncode == 0, res.stderr
        digests[isa] = json.loads(res.stdout)
    assert len(set(digests.values())) == 1, digests


@pytest.mark.parametrize("value", ["avx512", "AVX2", "portable ", "none"])
def test_an_unknown_instruction_set_fails_the_import(value):
    res = run_child("import vorn.native_pid", value)
    assert res.returncode != 0
    assert f"ImportError: VORN_ISA={value}: expected portable, sse2 or avx2" in res.stderr
