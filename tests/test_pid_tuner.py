"""The interface of vorn.RelayTuner: validation and errors that change nothing, cycles, shapes,
dt, out=, results, gains, reset, repr, docstrings, signatures, copies, pickles, conversions that
use the tuner, threads and fork()."""
import copy
import inspect
import io
import math
import pickle
import re
import subprocess
import sys
import textwrap
import threading
import weakref

import numpy as np
import pytest

from vorn import PID, RelayTuner

from conftest import SAFE_PATH
from models import TUNER_RULES, RelayTunerModel, assert_same_bits

NAN, INF = math.nan, math.inf
RESULTS = ("period", "oscillation", "ultimate_gain")
READ_ONLY = (*RESULTS, "done", "shape", "amplitude", "bias", "hysteresis", "cycles")


def oscillate(tuner, model=None, steps=40, shape=(3,)):
    """Calls with a square wave of period 8 around the setpoint 0. Its upward switches come at
    calls 4, 12, 20...: the first period ends at call 12 and is discarded, so the tuner is done
    after 5 + 8 * (cycles + 1) calls."""
    for k in range(steps):
        current = np.full(shape, 1.0 if k % 8 < 4 else -1.0) * (1.0 + 0.01 * k)
        u = tuner(0.0, current, 0.1)
        if model is not None:
            assert_same_bits(u, model(0.0, current, 0.1))


def everything(tuner):
    """Every readable value of the tuner, and its pickled state."""
    out = {name: np.array(getattr(tuner, name)) for name in READ_ONLY}
    out["gains"] = tuple(np.array(g) for g in tuner.gains())
    out["repr"] = repr(tuner)
    out["state"] = tuner.__reduce__()[2]
    return out


def assert_same_everything(a, b):
    assert a.keys() == b.keys()
    for name in a:
        if name == "repr":
            assert a[name] == b[name]
        elif name == "state":
            assert a[name][:2] == b[name][:2]
            for x, y in zip(a[name][2:], b[name][2:], strict=True):
                assert_same_bits(x, y, name)
        elif isinstance(a[name], tuple):
            for x, y in zip(a[name], b[name], strict=True):
                assert_same_bits(x, y, name)
        else:
            assert_same_bits(a[name], b[name], name)


@pytest.fixture
def busy():
    """A (3,) tuner part of the way through its experiment, one element reset."""
    tuner = RelayTuner([1.0, 2.0, 0.5], bias=0.25, hysteresis=[0.0, 0.1, 0.2], cycles=2)
    oscillate(tuner, steps=9)
    tuner.reset([False, True, False])
    oscillate(tuner, steps=3)
    return tuner


def raises_naming(exc, name, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    msg = str(info.value)
    assert re.search(rf"(?<![A-Za-z_]){re.escape(name)}(?![A-Za-z_])", msg), msg
    return msg


# Construction -------------------------------------------------------------------------------------

BAD_CONSTRUCTION = [
    ({"amplitude": 0.0}, ValueError, "amplitude"),
    ({"amplitude": -0.0}, ValueError, "amplitude"),
    ({"amplitude": -1.0}, ValueError, "amplitude"),
    ({"amplitude": [1.0, NAN]}, ValueError, "amplitude"),
    ({"amplitude": INF}, ValueError, "amplitude"),
    ({"amplitude": "1"}, TypeError, "amplitude"),
    ({"amplitude": None}, TypeError, "amplitude"),
    ({"amplitude": 1j}, TypeError, "amplitude"),
    ({"amplitude": 1.0, "bias": NAN}, ValueError, "bias"),
    ({"amplitude": 1.0, "bias": -INF}, ValueError, "bias"),
    ({"amplitude": 1.0, "bias": object()}, TypeError, "bias"),
    ({"amplitude": 1.0, "hysteresis": -1e-300}, ValueError, "hysteresis"),
    ({"amplitude": 1.0, "hysteresis": INF}, ValueError, "hysteresis"),
    ({"amplitude": 1.0, "hysteresis": NAN}, ValueError, "hysteresis"),
    ({"amplitude": 1.0, "hysteresis": [0.0, 2j]}, TypeError, "hysteresis"),
    ({"amplitude": 1.0, "cycles": 0}, ValueError, "cycles"),
    ({"amplitude": 1.0, "cycles": -3}, ValueError, "cycles"),
    ({"amplitude": 1.0, "cycles": 2**63}, ValueError, "cycles"),
    ({"amplitude": 1.0, "cycles": 3.0}, TypeError, "cycles"),
    ({"amplitude": 1.0, "cycles": True}, TypeError, "cycles"),
    ({"amplitude": 1.0, "cycles": np.bool_(True)}, TypeError, "cycles"),
    ({"amplitude": 1.0, "cycles": "3"}, TypeError, "cycles"),
    ({"amplitude": 1.0, "cycles": None}, TypeError, "cycles"),
    ({"amplitude": 1.0, "cycles": np.array([3])}, TypeError, "cycles"),
    ({"amplitude": 1.0, "shape": -1}, ValueError, "shape"),
    ({"amplitude": 1.0, "shape": 2.0}, TypeError, "shape"),
]


@pytest.mark.parametrize(("kwargs", "exc", "name"), BAD_CONSTRUCTION,
                         ids=[f"{c[2]}-{i}" for i, c in enumerate(BAD_CONSTRUCTION)])
def test_construction_refuses_with_the_argument_named(kwargs, exc, name):
    raises_naming(exc, name, RelayTuner, **kwargs)


@pytest.mark.parametrize("cycles", [1, 7, np.int64(2), np.uint8(4), np.int32(1)])
def test_cycles_takes_python_and_numpy_integers(cycles):
    tuner = RelayTuner(1.0, cycles=cycles)
    assert tuner.cycles == int(cycles) and type(tuner.cycles) is int


@pytest.mark.parametrize(("kwargs", "name", "shapes"), [
    ({"amplitude": np.ones(3), "shape": 2}, "amplitude", ("(3,)", "(2,)")),
    ({"amplitude": np.ones(2), "bias": np.ones(3)}, "bias", ("(3,)", "(2,)")),
    ({"amplitude": 1.0, "hysteresis": np.zeros((2, 3)), "shape": (3,)}, "hysteresis",
     ("(2, 3)", "(3,)")),
])
def test_shapes_that_do_not_broadcast_show_both_shapes(kwargs, name, shapes):
    msg = raises_naming(ValueError, name, RelayTuner, **kwargs)
    for s in shapes:
        assert s in msg, msg


@pytest.mark.parametrize(("kwargs", "shape"), [
    ({"amplitude": 1.0}, ()),
    ({"amplitude": 1.0, "shape": 4}, (4,)),
    ({"amplitude": 1.0, "shape": np.int64(2)}, (2,)),
    ({"amplitude": [1.0, 2.0]}, (2,)),
    ({"amplitude": 1.0, "bias": np.zeros((2, 1)), "hysteresis": np.zeros(3)}, (2, 3)),
    ({"amplitude": np.ones(3), "shape": (2, 3)}, (2, 3)),
    ({"amplitude": 1.0, "shape": (2, 0)}, (2, 0)),
])
def test_batch_shape(kwargs, shape):
    tuner = RelayTuner(**kwargs)
    assert tuner.shape == shape and type(tuner.shape) is tuple
    assert tuner(0.0, 0.0, 0.1).shape == shape
    for name in (*RESULTS, "done", "amplitude", "bias", "hysteresis"):
        assert getattr(tuner, name).shape == shape, name
    assert all(g.shape == shape for g in tuner.gains())


def test_defaults_and_the_first_call():
    tuner = RelayTuner(2.0, shape=4)
    assert tuner.cycles == 3
    assert_same_bits(tuner.bias, np.zeros(4))
    assert_same_bits(tuner.hysteresis, np.zeros(4))
    # On the first call the relay takes the sign of the error, zero counting as positive,
    # whatever the hysteresis.
    assert_same_bits(tuner(0.0, [1.0, -1.0, 0.0, -0.0], 0.1), np.array([-2.0, 2.0, 2.0, 2.0]))
    hysteretic = RelayTuner(1.0, shape=2, hysteresis=10.0)
    assert_same_bits(hysteretic(0.0, [0.5, -0.5], 0.1), np.array([-1.0, 1.0]))


def test_zero_size_batches():
    for shape in ((0,), (2, 0)):
        tuner = RelayTuner(1.0, shape=shape)
        assert tuner(np.zeros(shape), 0.0, 0.1, out=np.empty(shape)).shape == shape
        tuner.reset()
        tuner.reset(np.zeros(shape, bool))
        assert all(g.shape == shape for g in tuner.gains("pi"))
        assert pickle.loads(pickle.dumps(tuner)).shape == shape


# A call -------------------------------------------------------------------------------------------

BAD_CALLS = [
    ((np.ones(2), 0.0, 0.1), {}, ValueError, "target"),
    (("x", 0.0, 0.1), {}, TypeError, "target"),
    ((0.0, np.ones((2, 3)), 0.1), {}, ValueError, "current"),
    ((0.0, None, 0.1), {}, TypeError, "current"),
    ((0.0, 1j, 0.1), {}, TypeError, "current"),
    ((0.0, 0.0, 0.0), {}, ValueError, "dt"),
    ((0.0, 0.0, -0.1), {}, ValueError, "dt"),
    ((0.0, 0.0, NAN), {}, ValueError, "dt"),
    ((0.0, 0.0, INF), {}, ValueError, "dt"),
    ((0.0, 0.0, np.float64(-0.0)), {}, ValueError, "dt"),
    ((0.0, 0.0, [0.1, 0.0, 0.1]), {}, ValueError, "dt"),
    ((0.0, 0.0, np.array([0.1, NAN, 0.1])), {}, ValueError, "dt"),
    ((0.0, 0.0, np.full(2, 0.1)), {}, ValueError, "dt"),
    ((0.0, 0.0, "0.1"), {}, TypeError, "dt"),
    ((0.0, 0.0, None), {}, TypeError, "dt"),
    ((0.0, 0.0, 1j), {}, TypeError, "dt"),
    ((0.0, 0.0, ["0.1", "0.1", "0.1"]), {}, TypeError, "dt"),
    ((0.0, 0.0, 0.1), {"out": np.empty(2)}, ValueError, "out"),
    ((0.0, 0.0, 0.1), {"out": np.empty(3, np.float32)}, TypeError, "out"),
    ((0.0, 0.0, 0.1), {"out": [0.0, 0.0, 0.0]}, TypeError, "out"),
    ((0.0, 0.0, 0.1), {"out": np.broadcast_to(np.zeros(1), (3,))}, ValueError, "out"),
]


@pytest.mark.parametrize(("args", "kwargs", "exc", "name"), BAD_CALLS,
                         ids=[f"{c[3]}-{i}" for i, c in enumerate(BAD_CALLS)])
def test_a_bad_call_names_the_argument_and_changes_nothing(busy, args, kwargs, exc, name):
    before = everything(busy)
    out = kwargs.get("out")
    out_before = np.array(out, copy=True) if isinstance(out, np.ndarray) else None
    msg = raises_naming(exc, name, busy, *args, **kwargs)
    if name == "dt" and exc is ValueError and np.ndim(args[2]) == 0:
        assert repr(float(args[2])) in msg, msg  # a number's message shows it
    assert_same_everything(everything(busy), before)
    if out_before is not None:
        assert out.tobytes() == out_before.tobytes()


@pytest.mark.parametrize("dt", [0.1, 1, np.float32(0.25), np.int64(2), 5e-324, np.float64(0.5)])
def test_a_dt_array_of_one_value_is_that_number(dt):
    scalar, array = RelayTuner(1.0, shape=(2, 3)), RelayTuner(1.0, shape=(2, 3))
    for k in range(30):
        current = np.full((2, 3), (-1.0) ** (k // 3))
        assert_same_bits(scalar(0.0, current, dt), array(0.0, current, np.full((2, 3), dt)))
        array(0.0, current, [dt] * 3)  # broadcast along the first axis
        scalar(0.0, current, dt)
    assert_same_everything(everything(scalar), everything(array))


def test_a_dt_per_element_measures_each_elements_time():
    # Two elements that see the same samples at different rates measure periods in their own
    # time: the second runs at twice the first's dt, so its period is twice as long.
    tuner = RelayTuner(1.0, shape=2, cycles=2)
    model = RelayTunerModel(1.0, shape=2, cycles=2)
    for k in range(40):
        current = 1.0 if k % 8 < 4 else -1.0
        assert_same_bits(tuner(0.0, current, [0.1, 0.2]), model(0.0, current, [0.1, 0.2]))
    assert tuner.done.all()
    assert_same_bits(tuner.period, model.period)
    assert tuner.period[1] == 2 * tuner.period[0] and abs(tuner.period[0] - 0.8) < 1e-12


def layouts(shape):
    yield "c", np.empty(shape)
    yield "fortran", np.empty(shape[::-1]).T
    yield "strided", np.empty((*shape, 3))[..., 1]
    yield "reversed", np.empty(shape)[::-1, ::-1]
    yield "offset", np.empty(math.prod(shape) * 8 + 1, np.uint8)[1:].view(np.float64).reshape(shape)
    yield "byte-swapped", np.empty(shape, dtype=">f8")


@pytest.mark.parametrize("layout", [name for name, _ in layouts((1, 1))])
def test_out_in_any_layout(layout):
    shape = (3, 4)
    out = dict(layouts(shape))[layout]
    kw = {"amplitude": np.linspace(1, 2, 4), "bias": 0.5, "shape": shape}
    tuner, model = RelayTuner(**kw), RelayTunerModel(**kw)
    for k in range(12):
        current = np.full(shape, 1.0 if k % 4 < 2 else -1.0)
        got = tuner(0.0, current, 0.1, out=out)
        assert got is out
        assert_same_bits(got.astype(np.float64), model(0.0, current, 0.1))


@pytest.mark.parametrize("alias", ["target", "current", "both"])
def test_out_may_be_an_input(alias):
    rng = np.random.default_rng(2)
    kw = {"amplitude": rng.uniform(0.5, 2, (2, 3)), "hysteresis": 0.1}
    tuner, model = RelayTuner(**kw), RelayTunerModel(**kw)
    for _ in range(20):
        if alias == "both":
            target = current = rng.normal(size=(2, 3))
        else:
            target, current = rng.normal(scale=0.1, size=(2, 3)), rng.normal(size=(2, 3))
        out = current if alias != "target" else target
        want = model(target.copy(), current.copy(), 0.1)
        assert tuner(target, current, 0.1, out=out) is out
        assert_same_bits(out, want)


def test_out_overlapping_an_input_partially():
    buf = np.array([1.0, -1.0, 2.0, -2.0, 0.5, -0.5, 3.0, -3.0])
    current, out = buf[:6], buf[2:]
    tuner, model = RelayTuner(1.5, shape=6), RelayTunerModel(1.5, shape=6)
    want = model(0.0, current.copy(), 0.1)
    assert tuner(0.0, current, 0.1, out=out) is out
    assert_same_bits(np.array(out), want)


def test_a_call_returns_a_new_array_and_0d_for_a_scalar_batch():
    tuner = RelayTuner(2.0)
    out = np.empty(())
    assert tuner(0.0, 1.0, 0.1, out=out) is out and float(out) == -2.0
    u, v = tuner(0.0, 1.0, 0.1), tuner(0.0, 1.0, 0.1)
    assert type(u) is np.ndarray and u.shape == () and u.dtype == np.float64
    assert u is not v and u.flags.writeable and u.flags.owndata


@pytest.mark.parametrize("convert", [
    lambda a: a.tolist(),
    lambda a: a.astype(np.float32),
    lambda a: a.astype(">f8"),
    lambda a: a.astype(np.int64),
    lambda a: np.asfortranarray(a),
    lambda a: np.ma.masked_array(a),
], ids=["list", "float32", "big-endian", "int64", "fortran", "masked"])
def test_inputs_are_converted_as_numpy_converts_them(convert):
    base = np.array([[2.0, -1.0, 3.0], [-2.0, 1.0, -3.0]])
    kw = {"amplitude": convert(np.abs(base)), "bias": convert(base),
          "hysteresis": convert(base * 0)}
    tuner = RelayTuner(**kw)
    model = RelayTunerModel(**{k: np.asarray(v, dtype=np.float64) for k, v in kw.items()})
    for k in range(10):
        current = base * (-1) ** (k // 2)
        want = model(0.0, current, np.asarray(convert(np.abs(base)), dtype=np.float64))
        assert_same_bits(tuner(convert(base * 0), convert(current), convert(np.abs(base))), want)


def test_calls_raise_no_floating_point_warnings():
    import warnings

    tuner = RelayTuner([5e-324, 1e308, 1.0], bias=[-1e308, 1e308, 0.0], hysteresis=1e308)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with np.errstate(all="raise"):
            oscillate(tuner, steps=40)
            tuner.gains()
            assert tuner.ultimate_gain.shape == (3,)
        with np.errstate(all="raise"):
            np.add(np.ones(3), 1.0)


# Results ------------------------------------------------------------------------------------------

def test_results_are_nan_until_done_then_fixed():
    kw = {"amplitude": [1.0, 2.0, 0.5], "hysteresis": [0.0, 0.5, 0.5], "cycles": 2}
    tuner, model = RelayTuner(**kw), RelayTunerModel(**kw)
    for name in RESULTS:
        assert np.isnan(getattr(tuner, name)).all()
    assert not tuner.done.any() and tuner.done.dtype == bool
    for k in range(29):
        wave = (1.0 if k % 8 < 4 else -1.0) * (1.0 + 0.01 * k)
        # The third element's current hardly moves while its target swings: it switches, but
        # its oscillation stays within the hysteresis.
        target, current = np.array([0.0, 0.0, -wave]), np.array([wave, wave, 0.01 * wave])
        assert_same_bits(tuner(target, current, 0.1), model(target, current, 0.1))
    assert tuner.done.all()
    for name in RESULTS:
        assert_same_bits(getattr(tuner, name), getattr(model, name), name)
    # Periods of 8 steps of 0.1 and an oscillation of about 1; where it is within the
    # hysteresis there is no ultimate gain.
    assert np.allclose(tuner.period, 0.8)
    assert np.isfinite(tuner.ultimate_gain[:2]).all() and np.isnan(tuner.ultimate_gain[2])
    fixed = everything(tuner)
    # Done elements keep relaying; their results no longer change.
    oscillate(tuner, model, steps=8)
    for name in (*RESULTS, "done", "gains"):
        assert_same_everything({name: everything(tuner)[name]}, {name: fixed[name]})


@pytest.mark.parametrize("name", [*RESULTS, "done", "amplitude", "bias", "hysteresis"])
def test_read_arrays_are_snapshots(busy, name):
    oscillate(busy, steps=20)
    first = getattr(busy, name)
    kept = first.copy()
    busy.reset()
    oscillate(busy, steps=30)
    assert np.array_equal(first, kept, equal_nan=True)
    second = getattr(busy, name)
    first[...] = not kept[0] if first.dtype == bool else 12345.0
    assert np.array_equal(getattr(busy, name), second, equal_nan=True)


@pytest.mark.parametrize("name", READ_ONLY)
def test_read_only_attributes_are_refused(busy, name):
    with pytest.raises(AttributeError):
        setattr(busy, name, getattr(busy, name))
    with pytest.raises(AttributeError):
        delattr(busy, name)


@pytest.mark.parametrize("rule", list(TUNER_RULES))
def test_gains_by_rule(rule):
    tuner, model = RelayTuner([1.0, 2.0], cycles=1), RelayTunerModel([1.0, 2.0], cycles=1)
    oscillate(tuner, model, steps=21, shape=(2,))
    assert tuner.done.all()
    for got, want in zip(tuner.gains(rule), model.gains(rule), strict=True):
        assert_same_bits(got, want)
    kp, ki, kd = tuner.gains(rule=rule)
    ku, tu = tuner.ultimate_gain, tuner.period
    assert np.isfinite(kp).all() and np.isfinite(ki).all()
    assert np.allclose(kp / ku, {"ziegler_nichols": 0.6, "tyreus_luyben": 1 / 2.2,
                                 "some_overshoot": 1 / 3, "no_overshoot": 0.2, "pi": 0.45}[rule])
    assert (kd == 0.0).all() if rule == "pi" else np.allclose(kd / kp, TUNER_RULES[rule][2](tu))


def test_gains_are_nan_where_not_done():
    tuner = RelayTuner(1.0, shape=2, cycles=1)
    oscillate(tuner, steps=21, shape=(2,))
    tuner.reset([False, True])
    for rule in TUNER_RULES:
        for g in tuner.gains(rule):
            assert np.isfinite(g[0]) and np.isnan(g[1])
    assert type(tuner.gains()) is tuple


@pytest.mark.parametrize(("rule", "exc"), [("zn", ValueError), ("Ziegler_Nichols", ValueError),
                                           ("", ValueError), (None, TypeError), (1, TypeError),
                                           (b"pi", TypeError)])
def test_another_rule_is_refused_with_the_choices(rule, exc):
    msg = raises_naming(exc, "rule", RelayTuner(1.0).gains, rule)
    if exc is ValueError:
        for choice in TUNER_RULES:
            assert repr(choice) in msg, msg


# reset --------------------------------------------------------------------------------------------

def test_reset_starts_the_experiment_again_where_the_mask_is_true():
    kw = {"amplitude": [1.0, 2.0, 3.0], "cycles": 1}
    tuner, model = RelayTuner(**kw), RelayTunerModel(**kw)
    oscillate(tuner, model, steps=21)
    assert tuner.done.all()
    for mask in ([True, False, False], np.array([[False, True, False]])[0], np.bool_(False), None):
        tuner.reset(mask)
        model.reset(mask)
        assert_same_bits(tuner.done, model.done)
        oscillate(tuner, model, steps=3)
    fresh = RelayTuner(**kw)
    oscillate(fresh, steps=3)
    assert_same_everything(everything(tuner), everything(fresh))


BAD_RESETS = [
    ((np.ones(3),), {}, TypeError, "mask"),
    (([1, 0, 1],), {}, TypeError, "mask"),
    (("yes",), {}, TypeError, "mask"),
    ((np.ones(2, bool),), {}, ValueError, "mask"),
    ((np.ones((2, 3), bool),), {}, ValueError, "mask"),
    ((), {"maks": None}, TypeError, "maks"),
    ((None, None), {}, TypeError, "reset"),
]


@pytest.mark.parametrize(("args", "kwargs", "exc", "name"), BAD_RESETS,
                         ids=[f"{c[3]}-{i}" for i, c in enumerate(BAD_RESETS)])
def test_a_bad_reset_names_the_argument_and_changes_nothing(busy, args, kwargs, exc, name):
    before = everything(busy)
    raises_naming(exc, name, busy.reset, *args, **kwargs)
    assert_same_everything(everything(busy), before)


# Binding, signatures, repr and docstrings ---------------------------------------------------------

def _python_twin(qualname, signature):
    namespace = {}
    exec(f"def twin{signature}: pass", namespace)  # noqa: S102 - our own signature
    namespace["twin"].__qualname__ = qualname
    return namespace["twin"]


def _type_error(fn, args, kwargs):
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    return str(info.value)


SIGNATURES = {
    "RelayTuner": "(amplitude, *, shape=None, bias=0.0, hysteresis=0.0, cycles=3)",
    "RelayTuner.__call__": "(self, target, current, dt, *, out=None)",
    "RelayTuner.gains": "(self, rule='ziegler_nichols')",
    "RelayTuner.reset": "(self, mask=None)",
}
BINDINGS = [
    ("RelayTuner", (), {}),
    ("RelayTuner", (1.0, 2), {}),
    ("RelayTuner", (1.0,), {"amplitude": 1.0}),
    ("RelayTuner", (1.0,), {"cycle": 2}),
    ("RelayTuner", (), {"bias": 0.0}),
    ("RelayTuner.__call__", (0.0, 0.0), {}),
    ("RelayTuner.__call__", (0.0, 0.0, 0.1, None), {}),
    ("RelayTuner.__call__", (0.0, 0.0, 0.1), {"dt": 0.1}),
    ("RelayTuner.__call__", (0.0, 0.0), {"Dt": 0.1}),
    ("RelayTuner.__call__", (0.0, 0.0, 0.1), {"self": 1}),
    ("RelayTuner.__call__", (0.0, 0.0, 0.1), {"ot": None}),
    ("RelayTuner.gains", ("pi", "pi"), {}),
    ("RelayTuner.gains", ("pi",), {"rule": "pi"}),
    ("RelayTuner.gains", (), {"rules": "pi"}),
    ("RelayTuner.reset", (), {"self": None}),
    ("RelayTuner.reset", (None,), {"mask": None}),
]


@pytest.mark.parametrize(("what", "args", "kwargs"), BINDINGS)
def test_arguments_bind_as_python_does(busy, what, args, kwargs):
    before = everything(busy)
    twin = _python_twin(what, SIGNATURES[what])
    if what == "RelayTuner":
        assert _type_error(RelayTuner, args, kwargs) == _type_error(twin, args, kwargs)
        return
    method = what.split(".")[1]
    want = _type_error(twin, (busy, *args), kwargs)
    assert _type_error(getattr(busy, method), args, kwargs) == want
    if method == "__call__":
        assert _type_error(busy, args, kwargs) == want
    assert_same_everything(everything(busy), before)


def test_signatures(busy):
    assert str(inspect.signature(RelayTuner)) == SIGNATURES["RelayTuner"]
    for what in ("__call__", "gains", "reset"):
        got = str(inspect.signature(getattr(RelayTuner, what))).replace("(self, /, ", "(self, ")
        assert got == SIGNATURES[f"RelayTuner.{what}"]
    assert str(inspect.signature(busy)) == "(target, current, dt, *, out=None)"
    inspect.signature(busy).bind(0.0, 0.0, 0.1, out=None)


REPRS = [
    ({"amplitude": 1.0}, "RelayTuner(amplitude=1.0, shape=(), bias=0.0, hysteresis=0.0, cycles=3)"),
    ({"amplitude": [2.0, 2.0], "bias": -0.0, "cycles": np.int64(5)},
     "RelayTuner(amplitude=2.0, shape=(2,), bias=-0.0, hysteresis=0.0, cycles=5)"),
    ({"amplitude": [1.0, 2.5], "hysteresis": [[0.0], [1e-300]]},
     "RelayTuner(amplitude=[[1.0, 2.5], [1.0, 2.5]], shape=(2, 2), bias=0.0, "
     "hysteresis=[[0.0, 0.0], [1e-300, 1e-300]], cycles=3)"),
    ({"amplitude": np.arange(1.0, 1001.0)},
     "RelayTuner(amplitude=[1.0, 2.0, 3.0, ..., 998.0, 999.0, 1000.0], shape=(1000,), bias=0.0, "
     "hysteresis=0.0, cycles=3)"),
    ({"amplitude": 1.0, "shape": (2, 0)},
     "RelayTuner(amplitude=[], shape=(2, 0), bias=[], hysteresis=[], cycles=3)"),
]


@pytest.mark.parametrize(("kwargs", "want"), REPRS)
def test_repr(kwargs, want):
    tuner = RelayTuner(**kwargs)
    oscillate(tuner, steps=3, shape=tuner.shape)
    assert repr(tuner) == want
    with np.printoptions(threshold=3, edgeitems=1, precision=2, sign="+", legacy="1.13"):
        assert repr(tuner) == want
    if "..." not in want and "[]" not in want:
        again = eval(want, {"RelayTuner": RelayTuner})  # noqa: S307 - our own text
        assert repr(again) == want


def test_docstrings():
    assert RelayTuner.__doc__ and "relay" in RelayTuner.__doc__
    for name in ("__call__", "gains", "reset", *READ_ONLY):
        assert getattr(RelayTuner, name).__doc__, name
    assert all(rule in RelayTuner.gains.__doc__ for rule in TUNER_RULES)
    assert RelayTuner.__module__ == "vorn" and RelayTuner.__qualname__ == "RelayTuner"
    assert "RelayTuner" in __import__("pydoc").render_doc(RelayTuner)


def test_not_a_base_type():
    with pytest.raises(TypeError):
        type("Sub", (RelayTuner,), {})


# Copies and pickles -------------------------------------------------------------------------------

@pytest.mark.parametrize("how", ["copy", "deepcopy", "pickle"])
def test_copies_are_equal_and_independent(busy, how):
    other = {"copy": copy.copy, "deepcopy": copy.deepcopy,
             "pickle": lambda t: pickle.loads(pickle.dumps(t))}[how](busy)
    assert type(other) is RelayTuner and other is not busy
    assert_same_everything(everything(other), everything(busy))
    twin = pickle.loads(pickle.dumps(busy))
    oscillate(other, steps=30)
    assert_same_everything(everything(busy), everything(twin))
    oscillate(busy, steps=30)
    assert_same_everything(everything(busy), everything(other))


def test_the_pickle_holds_the_version_cycles_and_arrays_only(busy):
    cls, args, state = busy.__reduce__()
    assert cls is RelayTuner and state[:2] == (1, 2)
    arrays = state[2:]
    assert all(type(a) is np.ndarray and a.shape == (3,) for a in arrays)
    assert {a.dtype.kind for a in arrays} == {"f", "b", "i"}
    names = set()

    class Recorder(pickle.Unpickler):
        def find_class(self, module, name):
            names.add(module.split(".")[0])
            return super().find_class(module, name)

    Recorder(io.BytesIO(pickle.dumps(busy))).load()
    assert names <= {"vorn", "numpy", "_codecs"}


def forged(state, index, value):
    items = list(state)
    items[index] = value
    return tuple(items)


def bad_states(state):
    yield "version 2", forged(state, 0, 2), ValueError, "version"
    yield "version 0", forged(state, 0, 0), ValueError, "version"
    yield "version as str", forged(state, 0, "1"), ValueError, "version"
    yield "version as bool", forged(state, 0, True), ValueError, "version"
    yield "no cycles", forged(state, 1, 0), ValueError, "cycles"
    yield "cycles as float", forged(state, 1, 2.0), TypeError, "cycles"
    yield "truncated", state[:-1], ValueError, "items"
    yield "extended", (*state, np.zeros(3)), ValueError, "items"
    yield "not a tuple", list(state), TypeError, "tuple"
    yield "float32 amplitude", forged(state, 2, state[2].astype(np.float32)), TypeError, "amplitude"
    yield "int32 count", forged(state, -1, state[-1].astype(np.int32)), TypeError, "count"
    yield "float sign", forged(state, 5, state[5].astype(np.float64)), TypeError, "sign"
    yield "int done", forged(state, 13, state[13].astype(np.int8)), TypeError, "done"
    yield "list time", forged(state, 6, state[6].tolist()), TypeError, "time"
    yield "short time", forged(state, 6, state[6][:2]), ValueError, "time"
    yield "2-d bias", forged(state, 3, state[3][None]), ValueError, "bias"
    yield "negative amplitude", forged(state, 2, -state[2]), ValueError, "amplitude"
    yield "nan hysteresis", forged(state, 4, state[4] * NAN), ValueError, "hysteresis"
    yield "sign 2", forged(state, 5, state[5] * 2), ValueError, "sign"
    yield "negative count", forged(state, 15, state[15] - 5), ValueError, "count"


BAD_STATES = [c[0] for c in bad_states(RelayTuner(1.0, shape=3).__reduce__()[2])]


@pytest.mark.parametrize("case", BAD_STATES)
def test_a_state_that_does_not_fit_is_refused_and_changes_nothing(busy, case):
    oscillate(busy, steps=8)
    cases = {c[0]: c[1:] for c in bad_states(busy.__reduce__()[2])}
    state, exc, name = cases[case]
    before = everything(busy)
    raises_naming(exc, name, busy.__setstate__, state)
    assert_same_everything(everything(busy), before)


def test_a_pickle_survives_a_fresh_interpreter(busy, tmp_path):
    code = textwrap.dedent(f"""
        import pickle, sys
        tuner = pickle.loads({pickle.dumps(busy)!r})
        sys.stdout.buffer.write(pickle.dumps((repr(tuner), tuner.__reduce__()[2])))
    """)
    done = subprocess.run([sys.executable, *SAFE_PATH, "-c", code], capture_output=True,
                          cwd=tmp_path, timeout=60, check=True)
    text, state = pickle.loads(done.stdout)
    assert text == repr(busy)
    for a, b in zip(state[2:], busy.__reduce__()[2][2:], strict=True):
        assert_same_bits(a, b)


# Conversions that use the tuner -------------------------------------------------------------------

class Hook:
    """An array_like whose conversion first runs `effect` and then gives `value`."""

    def __init__(self, value, effect):
        self.value, self.effect, self.runs = np.asarray(value), effect, 0

    def __array__(self, dtype=None, copy=None):
        self.runs += 1
        if self.runs == 1:
            self.effect()
        return self.value


@pytest.mark.parametrize("argument", ["target", "current", "dt"])
@pytest.mark.parametrize("effect", ["reset", "call", "restate", "reshape", "raise"])
def test_a_conversion_that_uses_the_tuner(busy, argument, effect):
    twin = copy.copy(busy)
    restated = copy.copy(busy)
    oscillate(restated, steps=5)
    seven = RelayTuner(3.0, shape=7)
    effects = {
        "reset": lambda t: t.reset(),
        "call": lambda t: t(0.0, [1.0, -1.0, 1.0], 0.3),
        "restate": lambda t: t.__setstate__(restated.__reduce__()[2]),
        "reshape": lambda t: t.__setstate__(seven.__reduce__()[2]),
        "raise": lambda t: 1 / 0,
    }
    args = {"target": 0.0, "current": [0.5, -0.5, 2.0], "dt": [0.1, 0.2, 0.1]}
    given = dict(args, **{argument: Hook(args[argument], lambda: effects[effect](busy))})
    if effect == "raise":
        before = everything(busy)
        with pytest.raises(ZeroDivisionError):
            busy(given["target"], given["current"], given["dt"])
        assert_same_everything(everything(busy), before)
        return
    if effect == "reshape":
        # The conversions run again for the new shape, where the inputs no longer fit.
        with pytest.raises(ValueError, match="shape"):
            busy(given["target"], given["current"], given["dt"])
        assert busy.shape == (7,)
        return
    u = busy(given["target"], given["current"], given["dt"])
    effects[effect](twin)
    assert_same_bits(u, twin(args["target"], args["current"], args["dt"]))
    assert_same_everything(everything(busy), everything(twin))


def test_a_mask_whose_conversion_replaces_the_state(busy):
    seven = RelayTuner(3.0, shape=7).__reduce__()[2]
    mask = Hook([True, False, True], lambda: busy.__setstate__(seven))
    with pytest.raises(ValueError, match="mask"):
        busy.reset(mask)
    assert busy.shape == (7,)


# Threads and fork() -------------------------------------------------------------------------------

def test_a_long_call_releases_the_interpreter_lock():
    # The call holds a weak reference to its input while the kernel runs: another thread can
    # see it only if the call let go of the interpreter lock.
    n = 2_000_000
    tuner = RelayTuner(1.0, shape=n)
    current = np.linspace(-1.0, 1.0, n).copy()  # its own memory: the reference is to it
    inside, stop = [0], threading.Event()

    def spin():
        while not stop.is_set():
            inside[0] += weakref.getweakrefcount(current) > 0

    t = threading.Thread(target=spin)
    t.start()
    try:
        for _ in range(10):
            tuner(0.0, current, 0.1)
    finally:
        stop.set()
        t.join()
    assert weakref.getweakrefcount(current) == 0
    assert inside[0] > 0


FORK = """
import copy, os, pickle, signal, sys, threading, warnings
import numpy as np
from vorn import RelayTuner

warnings.simplefilter("ignore", DeprecationWarning)
N = 2_000_000
tuner = RelayTuner(1.0, shape=N)
current = np.linspace(-1.0, 1.0, N)
saved = pickle.dumps(RelayTuner(2.0, shape=N))
stop = threading.Event()
calls = [0]

def caller():
    while not stop.is_set():
        tuner(0.0, current, 0.5)
        calls[0] += 1

USES = [lambda: tuner(0.0, current, 0.5), lambda: tuner.done, lambda: tuner.gains(),
        lambda: tuner.reset(), lambda: copy.copy(tuner), lambda: pickle.dumps(tuner),
        lambda: repr(tuner), lambda: tuner.__setstate__(pickle.loads(saved).__reduce__()[2])]

def child():
    signal.alarm(30)
    try:
        tuner.period
    except RuntimeError:
        pass
    else:
        os._exit(1)
    for use in USES:
        try:
            use()
        except RuntimeError as e:
            if "forked" not in str(e):
                os._exit(4)
        else:
            os._exit(5)
    u = pickle.loads(saved)(0.0, current, 0.5)
    os._exit(0 if bool(np.all(np.abs(u) == 2.0)) else 6)

t = threading.Thread(target=caller)
t.start()
while calls[0] < 2:
    stop.wait(0.001)
code = 1
try:
    for attempt in range(50):
        pid = os.fork()
        if pid == 0:
            child()
        code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        if code != 1:
            break
finally:
    stop.set()
    t.join()
# No call of the parent was lost: time is the sum of every call's dt (exact in binary).
assert bool(np.all(tuner.__reduce__()[2][6] == 0.5 * calls[0]))
print("held" if code == 0 else f"code {code}")
"""


def test_a_tuner_in_use_when_the_process_forks_raises_in_the_child(tmp_path):
    done = subprocess.run([sys.executable, *SAFE_PATH, "-c", FORK], capture_output=True,
                          text=True, cwd=tmp_path, timeout=120, check=False)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == "held"


def test_the_tuner_is_exported_next_to_pid():
    import vorn
    import vorn._pid

    assert vorn.RelayTuner is vorn._pid.RelayTuner and "RelayTuner" in vorn.__all__
    tuner = RelayTuner(1.0, cycles=1)
    oscillate(tuner, steps=21, shape=())
    pid = PID(*tuner.gains())
    assert np.isfinite(pid.kp) and pid.kp > 0
