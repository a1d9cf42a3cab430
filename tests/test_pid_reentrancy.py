"""Arguments whose conversion runs Python code that uses the same controller.

An input's __array__ or a dt's __float__ may reset, retune, call, copy or replace the state of
the controller it is being passed to, or resize the memory of another input. None of this may
crash or corrupt anything: the conversion's effect happens first and the call then runs on the
controller as that code left it, exactly as the model does in the same order. A conversion
that raises leaves the controller as it was.
"""
import copy
import pickle
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from vorn import PID

from conftest import SAFE_PATH
from models import BATCH_STATE, BatchPIDModel, assert_same_bits

SHAPE = (3,)
KW = {"kp": [1.0, 2.0, 3.0], "ki": 0.5, "kd": 0.25, "output_limits": (-2.0, 2.0),
      "derivative_filter": 0.1}


class Boom(Exception):
    pass


class Hook:
    """An array_like whose conversion first runs `effect` (once) and then gives `value`."""

    def __init__(self, value, effect):
        self.value = np.asarray(value)
        self.effect = effect
        self.runs = 0

    def __array__(self, dtype=None, copy=None):
        self.runs += 1
        if self.runs == 1:
            self.effect()
        return self.value if dtype is None else self.value.astype(dtype)


class FloatHook:
    def __init__(self, value, effect):
        self.value, self.effect = value, effect

    def __float__(self):
        self.effect()
        return self.value


def pair():
    pid, model = PID(**KW), BatchPIDModel(**KW)
    for k in range(3):
        args = ([1.0, -1.0, 0.5], [0.1 * k, 0.2, -0.1 * k], 0.05)
        pid(*args)
        model(*args)
    return pid, model


def assert_state(pid, model):
    for name in (*BATCH_STATE, "kp", "ki", "kd", "tracking_time"):
        assert_same_bits(getattr(pid, name), getattr(model, name), name)
    for got, want in zip(pid.components, model.components, strict=True):
        assert_same_bits(got, want, "components")


# Each effect is applied to the controller by the conversion and to the model before its call.
EFFECTS = {
    "reset": lambda c: c.reset(),
    "reset-mask": lambda c: c.reset([True, False, True], integral=0.75),
    "retune": lambda c: setattr(c, "kp", [4.0, 5.0, 6.0]),
    "limits": lambda c: setattr(c, "output_limits", (-0.1, 0.1)),
    "tracking-none": lambda c: setattr(c, "tracking_time", None),
    "nested-call": lambda c: c([2.0, 2.0, 2.0], [0.0, 0.5, 1.0], 0.1),
    "nested-call-with-velocity": lambda c: c(1.0, 0.0, 0.1, velocity=[1.0, 2.0, 3.0]),
    "copy-and-call": lambda c: copy.copy(c)(5.0, 5.0, 0.1),
}
# Effects written differently for the controller and the model: (controller's, model's).
REPLACEMENTS = {
    # The whole state replaced by that of a fresh controller of the same shape.
    "restate": (lambda c: c.__setstate__(PID(**KW).__reduce__()[2]),
                lambda m: m.__dict__.update(BatchPIDModel(**KW).__dict__)),
}
# What only the controller does; the model's state is unaffected.
READS = {
    "read": lambda c: (c.integral, c.components, c.output_limits, repr(c)),
    "pickle": lambda c: pickle.loads(pickle.dumps(c)),
}


@pytest.mark.parametrize("argument", ["target", "current", "velocity", "feedforward", "dt"])
@pytest.mark.parametrize("effect", [*EFFECTS, *READS, *REPLACEMENTS])
def test_a_conversion_that_uses_the_controller(effect, argument):
    pid, model = pair()
    fn = EFFECTS.get(effect) or READS.get(effect) or REPLACEMENTS[effect][0]
    args = {"target": [1.0, 0.0, -1.0], "current": [0.5, 0.5, 0.5], "dt": 0.05,
            "velocity": [0.1, 0.2, 0.3], "feedforward": [0.0, 1.0, 0.0]}
    given = dict(args)
    given[argument] = (FloatHook(args["dt"], lambda: fn(pid)) if argument == "dt"
                       else Hook(args[argument], lambda: fn(pid)))
    got = pid(given["target"], given["current"], given["dt"], velocity=given["velocity"],
              feedforward=given["feedforward"])
    if effect in EFFECTS:
        EFFECTS[effect](model)
    elif effect in REPLACEMENTS:
        REPLACEMENTS[effect][1](model)
    want = model(args["target"], args["current"], args["dt"], velocity=args["velocity"],
                 feedforward=args["feedforward"])
    assert_same_bits(got, want)
    assert_state(pid, model)


@pytest.mark.parametrize("argument", ["target", "current", "velocity", "feedforward", "dt"])
def test_a_conversion_that_raises_changes_nothing(argument):
    pid, model = pair()

    def boom():
        raise Boom(argument)

    args = {"target": 1.0, "current": 0.0, "dt": 0.1, "velocity": 0.0, "feedforward": 0.0}
    args[argument] = FloatHook(0.1, boom) if argument == "dt" else Hook(1.0, boom)
    with pytest.raises(Boom):
        pid(args["target"], args["current"], args["dt"], velocity=args["velocity"],
            feedforward=args["feedforward"])
    assert_state(pid, model)


TRACK_ARGS = {"u_manual": [0.5, -3.0, 1.0], "target": [1.0, 0.0, -1.0],
              "current": [0.5, 0.5, 0.5], "dt": [0.05, 0.01, 0.02],
              "mask": np.array([True, False, True]), "feedforward": [0.0, 1.0, 0.0]}


def track(pid, args):
    return pid.track(args["u_manual"], args["target"], args["current"], args["dt"],
                     mask=args["mask"], feedforward=args["feedforward"])


@pytest.mark.parametrize("argument", ["u_manual", "mask", "dt", "target"])
@pytest.mark.parametrize("effect", [*EFFECTS, *READS, *REPLACEMENTS])
def test_a_track_conversion_that_uses_the_controller(effect, argument):
    # The same for track's arguments, and for a dt array.
    pid, model = pair()
    fn = EFFECTS.get(effect) or READS.get(effect) or REPLACEMENTS[effect][0]
    given = {**TRACK_ARGS, argument: Hook(TRACK_ARGS[argument], lambda: fn(pid))}
    got = track(pid, given)
    if effect in EFFECTS:
        EFFECTS[effect](model)
    elif effect in REPLACEMENTS:
        REPLACEMENTS[effect][1](model)
    assert_same_bits(got, track(model, TRACK_ARGS))
    assert_state(pid, model)
    assert_same_bits(pid.last_output, model.last_output)


@pytest.mark.parametrize("argument", ["u_manual", "mask", "dt", "target"])
def test_a_track_conversion_that_raises_changes_nothing(argument):
    pid, model = pair()

    def boom():
        raise Boom(argument)

    with pytest.raises(Boom):
        track(pid, {**TRACK_ARGS, argument: Hook(TRACK_ARGS[argument], boom)})
    assert_state(pid, model)


class Broken:
    """Neither a number nor an array: looking up its attributes raises."""

    def __getattr__(self, name):
        raise Boom(name)


def test_a_dt_whose_attribute_lookup_raises_propagates_it():
    pid, model = pair()
    with pytest.raises(Boom):
        pid(1.0, 0.0, Broken())
    assert_state(pid, model)


def test_a_conversion_that_replaces_the_state_by_unpickling():
    # __setstate__ (or __init__ again) from inside a conversion swaps the whole state.
    pid, _ = pair()
    other = PID(**KW)
    fresh_state = other.__reduce__()
    if len(fresh_state) < 3 or fresh_state[2] is None:
        pytest.skip("the pickled form has no state to set on an existing controller")

    def swap():
        pid.__setstate__(fresh_state[2])

    got = pid(Hook([1.0, 0.0, -1.0], swap), 0.5, 0.05)
    model = BatchPIDModel(**KW)
    assert_same_bits(got, model([1.0, 0.0, -1.0], 0.5, 0.05))
    assert_state(pid, model)


def test_a_conversion_that_resizes_another_input():
    # target is used in place; the conversion of current moves its memory and makes it longer.
    pid, model = pair()
    target = np.array([1.0, 0.0, -1.0])

    def resize():
        target.resize(1000, refcheck=False)
        target[:] = 7.0

    before = {name: getattr(pid, name) for name in BATCH_STATE}
    try:
        got = pid(target, Hook([0.5, 0.5, 0.5], resize), 0.05)
    except ValueError as e:
        # The call saw the new shape of target, and refused it before it changed anything.
        assert "target" in str(e) and "(1000,)" in str(e)
        for name, value in before.items():
            assert_same_bits(getattr(pid, name), value, name)
    else:
        # Or it ran on the values target held when it was converted: never on freed memory.
        assert_same_bits(got, model([1.0, 0.0, -1.0], [0.5, 0.5, 0.5], 0.05))


def test_a_conversion_that_writes_into_out():
    pid, model = pair()
    out = np.zeros(SHAPE)

    def scribble():
        out[:] = 99.0

    got = pid(Hook([1.0, 0.0, -1.0], scribble), 0.5, 0.05, out=out)
    assert got is out
    assert_same_bits(out, model([1.0, 0.0, -1.0], 0.5, 0.05))


def test_a_mask_or_integral_that_uses_the_controller():
    pid, model = pair()
    call = ([1.0, 2.0, 3.0], [0.0, 0.0, 0.0], 0.1)
    pid.reset(Hook(np.array([True, False, True]), lambda: pid(*call)), integral=1.5)
    model(*call)
    model.reset([True, False, True], integral=1.5)
    assert_state(pid, model)
    pid.reset(integral=Hook([1.0, 2.0, 3.0], lambda: pid.reset([False, True, False])))
    model.reset([False, True, False])
    model.reset(integral=[1.0, 2.0, 3.0])
    assert_state(pid, model)


def test_a_setter_value_that_uses_the_controller():
    pid, model = pair()
    call = ([1.0, 2.0, 3.0], [0.0, 0.0, 0.0], 0.1)
    pid.kp = Hook([7.0, 8.0, 9.0], lambda: pid(*call))
    model(*call)
    model.kp = [7.0, 8.0, 9.0]
    pid.output_limits = (Hook(-1.0, lambda: setattr(pid, "output_limits", (-5, 5))), 1.0)
    model.output_limits = (-1.0, 1.0)
    assert_state(pid, model)
    assert_same_bits(pid.output_limits[0], model.output_limits[0])


def test_a_hook_that_calls_with_itself():
    # The nested call converts the same hook again (its effect runs once): no deadlock.
    pid, model = pair()
    hook = Hook([1.0, 1.0, 1.0], lambda: pid(hook, 0.0, 0.1))
    got = pid(hook, 0.0, 0.1)
    model([1.0, 1.0, 1.0], 0.0, 0.1)
    assert_same_bits(got, model([1.0, 1.0, 1.0], 0.0, 0.1))
    assert_state(pid, model)


RESTATE = """
import numpy as np
from vorn import PID

pid = PID(1.0, shape=3)
states = [PID(1.0, shape=n).__reduce__()[2] for n in (3, 2)]
turns = [0]


class Restates:
    # Replaces the controller's whole state by one of another shape every time it is converted.
    def __array__(self, dtype=None, copy=None):
        turns[0] += 1
        pid.__setstate__(states[turns[0] % 2])
        return np.ones(1, dtype=bool if WHAT == "mask" else None)


try:
    if WHAT == "call":
        pid(Restates(), 0.0, 0.1)
    elif WHAT == "mask":
        pid.reset(Restates())
    elif WHAT == "integral":
        pid.reset(integral=Restates())
    else:
        setattr(pid, WHAT, Restates())
    print("ok" if turns[0] < 100 else "too many")
except Exception as e:
    print(type(e).__name__)
"""


def run_child(script, what, tmp_path, doing):
    """The stdout of `script` run for `what` in a child; still running after 20 s fails."""
    tests = str(Path(__file__).parent)
    code = f"import sys\nsys.path.insert(0, {tests!r})\nWHAT = {what!r}\n" + script
    try:
        done = subprocess.run([sys.executable, *SAFE_PATH, "-c", code],
                              capture_output=True, text=True,
                              cwd=tmp_path, timeout=20, check=False)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{what}: still {doing} after 20 s")
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


@pytest.mark.parametrize("what", ["call", "mask", "integral", "kp", "tracking_time"])
def test_a_conversion_that_always_replaces_the_state_ends(what, tmp_path):
    # Each attempt that finds the state replaced converts again: a bounded number of times.
    out = run_child(RESTATE, what, tmp_path, "converting")
    assert out in ("ok", "RuntimeError"), out


# NumPy lets a program install its own data allocator; this one (made with ctypes, so nothing
# is compiled) runs Python code in every allocation, outside of that code's own ones. Its free
# is C's sched_yield, which ignores its arguments: the memory leaks, but no Python code runs
# while an error is pending (a free hook that runs Python code has to keep that error).
ALLOCATOR = """
import ctypes, os, pickle
import numpy as np
from vorn import PID
from numpy_allocator import CALLOC, FREE, MALLOC, REALLOC, install

libc = ctypes.CDLL(None)
libc.malloc.restype, libc.malloc.argtypes = ctypes.c_void_p, [ctypes.c_size_t]
libc.calloc.restype, libc.calloc.argtypes = ctypes.c_void_p, [ctypes.c_size_t] * 2
libc.realloc.restype = ctypes.c_void_p
libc.realloc.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
hook, inside = [None], [False]


def run_hook():
    if hook[0] is not None and not inside[0]:
        inside[0] = True
        try:
            hook[0]()
        finally:
            inside[0] = False


def c_malloc(ctx, size):
    run_hook()
    return libc.malloc(size)


def c_calloc(ctx, n, size):
    run_hook()
    return libc.calloc(n, size)


install(b"runs_python", MALLOC(c_malloc), CALLOC(c_calloc),
        REALLOC(lambda ctx, p, size: libc.realloc(p, size)), ctypes.cast(libc.sched_yield, FREE))

pid = PID(1.0, shape=3)
turns = [0]


def restate():
    # A new shape every time, so that no number of allocations brings the old one back.
    turns[0] += 1
    pid.__setstate__(PID(1.0, shape=3 + turns[0]).__reduce__()[2])


USES = {
    "call": lambda: pid(1.0, 0.0, 0.1),
    "read": lambda: pid.integral,
    "limits": lambda: pid.output_limits,
    "components": lambda: pid.components,
    "pickle": lambda: pickle.dumps(pid),
    "kp": lambda: setattr(pid, "kp", 2.0),
    "reset": lambda: pid.reset(np.ones(1, bool)),
}
hook[0] = restate
try:
    USES[WHAT]()
    result = "ok" if turns[0] < 100 else "too many"
except Exception as e:
    result = f"{type(e).__name__}: {e}"
hook[0] = None
print(result, flush=True)
os._exit(0)  # the arrays of that allocator outlive ctypes at exit
"""


@pytest.mark.skipif(np.lib.NumpyVersion(np.__version__) < "1.22.0",
                    reason="NumPy takes a data allocator of a program's own from 1.22 on")
@pytest.mark.parametrize("what", ["call", "read", "limits", "components", "pickle", "kp",
                                  "reset"])
def test_an_allocation_that_always_replaces_the_state_ends(what, tmp_path):
    # Every array a call, read or setter makes runs code that unpickles another shape into the
    # controller: each attempt finds it replaced, a bounded number of times.
    out = run_child(ALLOCATOR, what, tmp_path, "making arrays")
    prefix = {"call": "PID.__call__()", "kp": "kp", "reset": "reset()"}.get(what, "vorn.PID")
    made = "its arguments were converted" if what in ("call", "kp", "reset") else (
        "its arrays were made")
    assert out == f"RuntimeError: {prefix}: the controller's shape kept changing while {made}"
