import sys

import numpy as np
import pytest

import vorn.native_pid as native_pid

# Field names in the order of the pickled state tuple.
STATE_ORDER = {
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


def _resize_round_trip(arr):
    shape = arr.shape
    n = shape[0] if arr.ndim else 1
    arr.resize((n + 1,) + shape[1:], refcheck=True)
    arr.resize(shape, refcheck=True)


def assert_released(arrays):
    """No buffer export or stray reference is left on arrays that own their data.

    Given a list holding the only references, pops each array and resizes it with the default
    refcheck=True, which a leaked export (it holds a reference) makes fail. Given one array
    held by one name in the caller, checks its reference count instead: that name, this
    parameter and getrefcount's own argument make 3.
    """
    if isinstance(arrays, list):
        while arrays:
            _resize_round_trip(arrays.pop())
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
