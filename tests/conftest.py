import fnmatch
import os
import struct
import sys
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest

try:
    import vorn.native_pid as native_pid
except ImportError:  # vorn.native_pid is built for CPython 3.13 only
    native_pid = None

# What runs on every supported Python: vorn.PID's tests, the packaging and the examples. The
# rest tests vorn.native_pid (or the docs and stubs, which `make test` covers once on 3.13).
# VORN_TESTS=any-python selects the same on 3.13 (the version matrix of `make test-versions`).
ANY_PYTHON = ("test_pid_*.py", "test_packaging.py", "test_examples.py", "test_native_pid_import.py")
if native_pid is None or os.environ.get("VORN_TESTS") == "any-python":
    collect_ignore_glob = [
        p.name for p in Path(__file__).parent.glob("test_*.py")
        if not any(fnmatch.fnmatch(p.name, pattern) for pattern in ANY_PYTHON)
    ]

# Runs a child interpreter without the script's directory or the working directory on sys.path,
# so that the checkout's vorn/ cannot stand in for the installed package (-P from 3.11 on).
SAFE_PATH = ("-P",) if sys.version_info >= (3, 11) else ("-I",)


def immortal_from_3_12(o):
    """None, the bools and the small ints: immortal from CPython 3.12 on, and before that shared
    with the whole interpreter, whose reference counts other code moves."""
    return o is None or type(o) is bool or (type(o) is int and -5 <= o <= 256)


needs_native_pid = pytest.mark.skipif(native_pid is None,
                                      reason="vorn.native_pid is built for CPython 3.13 only")

# How NumPy's int64 reads in a dtype-mismatch message on this platform.
INT64_DESC = {"l": "'long'", "q": "'long long'"}[np.dtype(np.int64).char]

# Field names in the order of the pickled state tuple.
STATE_ORDER = {} if native_pid is None else {
    native_pid.PIDController: ("integral", "kd", "ki", "kp", "previous_error"),
    native_pid.PIDControllerXd: ("integral", "kd", "ki", "kp", "previous_error"),
    native_pid.AdaptiveController: (
        "error_history", "integral", "kd", "ki", "kp",
        "learning_rate", "max_adjustment", "previous_error",
    ),
}


def base_type(ctrl):
    for t in type(ctrl).__mro__:
        if t in STATE_ORDER:
            return t
    raise TypeError(f"not a controller: {ctrl!r}")


def fields(ctrl):
    """The controller's field objects by name, read through its reduce value."""
    base = base_type(ctrl)
    rv = base.__reduce__(ctrl)
    state = rv[2] if len(rv) == 3 else rv[1][2]
    # A subclass instance with a __dict__ adds it after the fields: zip stops at the last field.
    return dict(zip(STATE_ORDER[base], state, strict=False))


def snapshot(ctrl):
    """Field objects with a copy of their contents, to compare against later."""
    return {
        name: (obj, obj.copy() if isinstance(obj, np.ndarray) else obj)
        for name, obj in fields(ctrl).items()
    }


def exact(value):
    """A key that two values share only when they are the same bits: arrays by type, shape,
    dtype and bytes, floats by their bit pattern (NaN payloads and -0.0 count)."""
    if isinstance(value, np.ndarray):
        return (type(value), value.shape, value.dtype, value.tobytes())
    if isinstance(value, float):
        return (type(value), struct.pack("<d", value))
    return value


def nan_with(payload, sign=1):
    """A quiet NaN with the given payload and sign bit."""
    return struct.unpack("<d", struct.pack("<Q", (sign << 63) | 0x7FF8000000000000 | payload))[0]


def changed_fields(ctrl, before):
    """Names of the fields replaced or modified since `before` was taken."""
    after = fields(ctrl)
    out = set()
    for name, (obj, contents) in before.items():
        now = after[name]
        if now is not obj or (isinstance(obj, np.ndarray) and (
                now.shape != contents.shape or now.tobytes() != contents.tobytes())):
            out.add(name)
    return out


def assert_unchanged(ctrl, before, except_=()):
    after = fields(ctrl)
    for name, (obj, contents) in before.items():
        if name in except_:
            continue
        assert after[name] is obj, f"{name} was replaced"
        if isinstance(obj, np.ndarray):
            assert after[name].tobytes() == contents.tobytes(), f"{name} was modified"


def assert_released(arrays):
    """No buffer export or stray reference is left on arrays that own their data.

    Given a list holding the only references, pops each array and resizes it with the default
    refcheck=True, which a leaked export (it holds a reference) makes fail. Given one array
    held by one name in the caller, checks its reference count instead: that name, this
    parameter and getrefcount's own argument make 3.
    """
    if isinstance(arrays, list):
        while arrays:
            # Inline, not in a helper: before 3.11 a call's argument holds one more reference.
            arr = arrays.pop()
            shape = arr.shape
            n = shape[0] if arr.ndim else 1
            arr.resize((n + 1,) + shape[1:], refcheck=True)
            arr.resize(shape, refcheck=True)
            del arr
        return
    assert sys.getrefcount(arrays) <= 3, "an extra reference (a buffer export?) is held"


@pytest.fixture
def nm():
    return native_pid


def f64(*values):
    return np.array(values, dtype=np.float64)


@pytest.fixture
def pid(nm):
    """A two-axis PIDController with the gains of the worked example."""
    return nm.PIDController(f64(1.0, 2.0), f64(0.5, 0.5), f64(0.1, 0.1))


# ---------------------------------------------------------------- controller kinds

@dataclass(frozen=True)
class Kind:
    cls: type
    rank: int
    gain_names: tuple


KINDS = {} if native_pid is None else {
    "PIDController": Kind(native_pid.PIDController, 1, ("kp", "ki", "kd")),
    "PIDControllerXd": Kind(native_pid.PIDControllerXd, 2, ("kp", "ki", "kd")),
    "AdaptiveController": Kind(native_pid.AdaptiveController, 1,
                               ("initial_kp", "initial_ki", "initial_kd")),
}
PID_KINDS = ("PIDController", "PIDControllerXd")


def shape(kind, n=3):
    """The shape of a kind's arrays in the shared fixtures: n axes (2 rows of n at rank 2)."""
    return (n,) if KINDS[kind].rank == 1 else (2, n)


def gains(kind, n=3, scale=1.0):
    return [np.full(shape(kind, n), v * scale) for v in (1.0, 0.5, 0.1)]


def positions(kind, n=3):
    return np.full(shape(kind, n), 1.0), np.full(shape(kind, n), 0.25)


def make(kind, n=3, scale=1.0):
    return KINDS[kind].cls(*gains(kind, n, scale))


def reconstructor(kind):
    return getattr(native_pid, "__pyx_unpickle_" + kind)


# ---------------------------------------------------------------- objects for conversions

class Boom(Exception):
    """Raised by the test objects below, so that its propagation is visible."""


class _Converts:
    """An object whose one conversion method returns `value`, whatever its type."""

    def __init__(self, value):
        self.value = value


class HasFloat(_Converts):
    def __float__(self):
        return self.value


class HasInt(_Converts):
    def __int__(self):
        return self.value


class IndexOnly(_Converts):
    def __index__(self):
        return self.value


class FloatRaises:
    def __float__(self):
        raise Boom("from __float__")


class IntRaises:
    def __int__(self):
        raise Boom("from __int__")


class IntSub(int):
    pass


class NdarraySub(np.ndarray):
    """An ndarray subclass that adds nothing: not an exact ndarray, so no single pass for it."""


def numpy_calls(call):
    """The names of NumPy's Python functions of the adaptive law that `call` runs, in order."""
    seen = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_name in ("roll", "mean", "_mean", "clip"):
            seen.append(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        call()
    finally:
        sys.setprofile(None)
    return seen


@pytest.fixture(autouse=True)
def no_stale_hooks():
    """Every hook a test registers on the hostile objects of helpers.py must fire."""
    helpers = sys.modules.get("helpers")
    if helpers is not None:
        helpers.HOOKS.clear()
    yield
    helpers = sys.modules.get("helpers")
    if helpers is not None:
        leftover = sorted(helpers.HOOKS)
        helpers.HOOKS.clear()
        assert not leftover, f"hooks that never fired: {leftover}"
