"""The module vorn._pid: each loaded copy owns its types and names, a copy and its type are
collected once nothing uses them, reload keeps the module, and other interpreters are refused."""

import gc
import importlib
import importlib.util
import json
import pickle
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

import vorn._pid
from vorn import PID, Components


def fresh_copy():
    """A second module object made from vorn._pid's extension, as a second import makes one."""
    spec = importlib.util.find_spec("vorn._pid")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def exercise(module):
    """A keyword call (the module's interned names), the components (its named tuple) and the
    thread settings (a batch large enough for threads), as plain values."""
    pid = module.PID(2.0, 0.5, 0.1, shape=(200_000,))
    u = pid(target=np.ones(200_000), current=0.0, dt=0.1)
    c = pid.components
    return u[:3].tolist(), type(c).__name__, c.p[:3].tolist(), c.i[:3].tolist()


def test_a_second_copy_has_types_of_its_own_and_the_same_results():
    other = fresh_copy()
    assert other is not vorn._pid
    assert other.PID is not PID and other.Components is not Components
    for module in (vorn._pid, other):
        assert (module.PID.__module__, module.PID.__qualname__) == ("vorn", "PID")
        assert isinstance(module.PID(1.0).components, module.Components)
    assert not isinstance(other.PID(1.0), PID)
    assert exercise(other) == exercise(vorn._pid)


def test_a_copy_lives_while_its_controllers_do_then_is_collected():
    other = fresh_copy()
    # A cycle through the module's own state: the components type refers back to the module.
    other.Components.keep = other
    pid = other.PID(1.0, 1.0, shape=2)
    module_ref, type_ref = weakref.ref(other), weakref.ref(other.PID)
    del other
    gc.collect()
    assert type_ref() is not None and module_ref() is not None  # the controller holds them
    before = exercise(module_ref())
    twin = PID(1.0, 1.0, shape=2)
    for _ in range(2):
        assert pid(1.0, 0.0, 0.5, velocity=0.0).tolist() == twin(1.0, 0.0, 0.5).tolist()
    assert type(pid.components).__name__ == "Components"
    del pid
    gc.collect()
    assert type_ref() is None and module_ref() is None
    assert exercise(vorn._pid) == before


def test_reload_keeps_the_module_and_its_types():
    pid = PID(1.0, 0.5)
    pid(1.0, 0.0, 0.1)
    module = importlib.reload(vorn._pid)
    assert module is vorn._pid and module.PID is PID and module.Components is Components
    assert pickle.loads(pickle.dumps(pid)).integral == pid.integral
    assert isinstance(pid.components, Components)


@pytest.mark.skipif(
    importlib.util.find_spec("_testcapi") is None, reason="needs CPython's _testcapi"
)
def test_a_subinterpreter_is_refused():
    # In a child: a subinterpreter that could load vorn._pid would share the process's pool.
    code = textwrap.dedent(
        """
        import json, os, _testcapi
        import vorn._pid
        r, w = os.pipe()
        _testcapi.run_in_subinterp(f'''
        import os
        try:
            import vorn._pid
            out = "loaded"
        except ImportError as e:
            out = "ImportError: " + str(e)
        os.write({w}, out.encode())
        ''')
        os.close(w)
        print(json.dumps(os.read(r, 4096).decode()))
        """
    )
    proc = subprocess.run(
        [sys.executable, "-I", "-c", code], capture_output=True, text=True, timeout=120
    )
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out.startswith("ImportError: ") and "vorn._pid" in out and "subinterpreter" in out
