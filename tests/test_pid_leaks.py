"""Reference and memory leaks of vorn.PID: every entry point on its success path and on each class
of failure, repeated a few hundred times.

After the loop the reference counts of the arguments, of the controller and of its type must be
as before, traced memory and allocated blocks must not grow, and the argument arrays that own
their data must be resizable (a leaked buffer or reference holds them).
"""
import copy
import functools
import gc
import pickle
import sys

import numpy as np
import pytest

# The module's fixtures trace memory and warm up pickling's caches, with their own warning filters.
from test_leaks import ROUNDS, WARMUP, Case, own_warning_filters, quiet, run, traced, window  # noqa: F401

from vorn import PID

from conftest import assert_released, immortal_from_3_12

IMMORTAL = 2**30
SHAPE = (3,)


class Boom(Exception):
    pass


class RaisingArray:
    def __array__(self, dtype=None, copy=None):
        raise Boom("array")


class RaisingFloat:
    def __float__(self):
        raise Boom("float")


class Sub(np.ndarray):
    pass


def controller():
    pid = PID(np.array([1.0, 2.0, 3.0]), 0.5, 0.1, output_limits=(-1.0, 1.0))
    pid(np.ones(3), np.zeros(3), 0.1)
    return pid


def v(value=1.0):
    return np.full(SHAPE, value)


def call(*args, raises=None, **kwargs):
    pid = controller()
    return Case(pid, args, kwargs, raises, extra=(pid,))


LARGE = 20_000


def large_call(target=None, **kwargs):
    pid = PID(1.0, 0.5, shape=LARGE)
    target = np.ones(LARGE) if target is None else target
    return Case(pid, (target, np.zeros(LARGE), 0.1), kwargs, None, extra=(pid,))


def meth(name, *args, raises=None, **kwargs):
    pid = controller()
    return Case(getattr(pid, name), args, kwargs, raises, extra=(pid,))


def setter(name, value, raises=None):
    pid = controller()
    return Case(setattr, (pid, name, value), {}, raises, extra=(pid,))


def getter(name):
    pid = controller()
    return Case(getattr, (pid, name), {}, None, extra=(pid,))


CASES = {
    # Construction.
    "init": lambda: Case(PID, (v(), v(0.5)), {"kd": 0.1, "output_limits": (v(-1), None)}),
    "init-shape": lambda: Case(PID, (1.0,), {"shape": (2, 3), "anti_windup": "none"}),
    "init-nan": lambda: Case(PID, (np.array([1.0, np.nan]),), raises=ValueError),
    "init-type": lambda: Case(PID, ("x",), raises=TypeError),
    "init-broadcast": lambda: Case(PID, (v(),), {"ki": np.ones(4)}, raises=ValueError),
    "init-option": lambda: Case(PID, (1.0,), {"anti_windup": "bogus"}, raises=ValueError),
    "init-limits": lambda: Case(PID, (1.0,), {"output_limits": (v(2), v(1))}, raises=ValueError),
    "init-raising-array": lambda: Case(PID, (RaisingArray(),), raises=Boom),
    "init-keyword": lambda: Case(PID, (1.0,), {"bogus": 1}, raises=TypeError),
    # Calls.
    "call": lambda: call(v(), v(0.5), 0.1),
    "call-scalars": lambda: call(1.0, 0.5, 0.1),
    "call-lists": lambda: call([1.0, 2.0, 3.0], [0, 0, 0], 1),
    "call-float32": lambda: call(v().astype(np.float32), v(), 0.1),
    "call-subclass": lambda: call(v().view(Sub), v(), 0.1),
    "call-options": lambda: call(v(), v(), 0.1, velocity=v(), feedforward=v(2), out=np.empty(3)),
    "call-out-strided": lambda: call(v(), v(), 0.1, out=np.empty(6)[::2]),
    "call-out-alias": lambda: (lambda t: call(t, v(), 0.1, out=t))(v()),
    # Large enough to run without the interpreter lock, guarding the inputs and out meanwhile.
    "call-large": lambda: large_call(),
    "call-large-out": lambda: large_call(out=np.empty(LARGE)),
    "call-large-view": lambda: large_call(target=np.ones(2 * LARGE)[::2].copy()[:LARGE]),
    "call-bad-dt": lambda: call(v(), v(), 0.0, raises=ValueError),
    "call-dt-type": lambda: call(v(), v(), "0.1", raises=TypeError),
    "call-dt-raises": lambda: call(v(), v(), RaisingFloat(), raises=Boom),
    "call-shape": lambda: call(np.ones(4), v(), 0.1, raises=ValueError),
    "call-type": lambda: call(v(), "x", 0.1, raises=TypeError),
    "call-raising-array": lambda: call(v(), RaisingArray(), 0.1, raises=Boom),
    "call-out-shape": lambda: call(v(), v(), 0.1, out=np.empty(4), raises=ValueError),
    "call-out-dtype": lambda: call(v(), v(), 0.1, out=np.empty(3, np.float32),
                                   raises=(TypeError, ValueError)),
    "call-out-readonly": lambda: call(v(), v(), 0.1, out=np.broadcast_to(v(), SHAPE),
                                      raises=ValueError),
    "call-keyword": lambda: call(v(), v(), 0.1, bogus=1, raises=TypeError),
    "call-too-few": lambda: call(v(), v(), raises=TypeError),
    "call-velocity-error": lambda: (lambda pid: Case(pid, (v(), v(), 0.1), {"velocity": v()},
                                                     ValueError, extra=(pid,)))(
        PID(1.0, shape=3, derivative="error")),
    # Reset.
    "reset": lambda: meth("reset"),
    "reset-mask": lambda: meth("reset", np.array([True, False, True]), integral=v(0.5)),
    "reset-bad-mask": lambda: meth("reset", v(), raises=TypeError),
    "reset-bad-integral": lambda: meth("reset", integral=np.full(3, np.nan), raises=ValueError),
    "reset-mask-shape": lambda: meth("reset", np.ones(4, bool), raises=ValueError),
    # Setters and getters.
    "set-kp": lambda: setter("kp", v(2.0)),
    "set-limits": lambda: setter("output_limits", (v(-2.0), None)),
    "set-tracking-none": lambda: setter("tracking_time", None),
    "set-nan": lambda: setter("ki", np.full(3, np.nan), ValueError),
    "set-shape": lambda: setter("kd", np.ones(4), ValueError),
    "set-type": lambda: setter("setpoint_weight", "x", TypeError),
    "set-limits-order": lambda: setter("integral_limits", (v(1), v(0)), ValueError),
    "set-read-only": lambda: setter("integral", v(), AttributeError),
    **{f"get-{name}": functools.partial(getter, name)
       for name in ("kp", "tracking_time", "output_limits", "integral", "has_last", "components",
                    "shape", "anti_windup")},
    # Copies, pickles and repr.
    "repr": lambda: meth("__repr__"),
    "copy": lambda: Case(copy.copy, (controller(),)),
    "deepcopy": lambda: Case(copy.deepcopy, (controller(),)),
    "pickle": lambda: Case(lambda c: pickle.loads(pickle.dumps(c)), (controller(),)),
    "reduce": lambda: meth("__reduce__"),
}


def flatten(objs):
    for o in objs:
        yield o
        if type(o) in (tuple, list):
            yield from flatten(o)
        elif type(o) is dict:
            yield from flatten(o.values())


@pytest.mark.parametrize("name", CASES)
def test_no_leak(name):
    case = CASES[name]()
    run(case, WARMUP)
    tracked = {id(o): o for o in flatten([*case.args, case.kwargs, *case.extra, PID])}
    tracked = [o for o in tracked.values()
               if sys.getrefcount(o) < IMMORTAL and not immortal_from_3_12(o)]
    gc.collect()
    counts = [sys.getrefcount(o) for o in tracked]
    growth = [window(case)]
    after = [sys.getrefcount(o) for o in tracked]
    wrong = [(type(o).__name__, a, b) for o, a, b in zip(tracked, counts, after, strict=True)
             if a != b]
    assert not wrong, f"reference counts changed (type, before, after): {wrong}"
    # Caches may fill during a window; a leak grows in every one.
    while not quiet(growth[-1]) and len(growth) < 3:
        growth.append(window(case))
    assert quiet(growth[-1]), f"memory and blocks grew by {growth} per {ROUNDS} calls"
    owned = list({id(a): a for a in flatten([*case.args, case.kwargs])
                  if type(a) is np.ndarray and a.flags.owndata}.values())
    del tracked, case
    assert_released(owned)
