"""The interface of vorn.PID: validation, errors that change nothing, out=, array_like inputs,
attributes and their snapshots, limits, the default tracking time, reset, components, repr,
docstrings and signatures.
"""
import inspect
import math
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest

from vorn import PID

from conftest import SAFE_PATH
from models import BATCH_STATE, BatchPIDModel, assert_same_bits

NAN, INF = math.nan, math.inf
NEW_OPTIONS = ("output_rate_limit", "error_wrap", "integral_deadband", "integral_zone")
READ_WRITE = ("kp", "ki", "kd", "setpoint_weight", "derivative_filter", "tracking_time",
              "output_limits", "integral_limits", *NEW_OPTIONS)
READ_ONLY = ("shape", "anti_windup", "derivative", *BATCH_STATE, "components")
ARRAYS = ("kp", "ki", "kd", "setpoint_weight", "derivative_filter", "tracking_time",
          *NEW_OPTIONS, *BATCH_STATE)


def everything(pid):
    """Every readable value of the controller, copied."""
    out = {name: np.array(getattr(pid, name)) for name in ARRAYS}
    for name in ("output_limits", "integral_limits"):
        lo, hi = getattr(pid, name)
        out[name] = (lo.copy(), hi.copy())
    out["components"] = tuple(np.array(c) for c in pid.components)
    out["repr"] = repr(pid)
    return out


def assert_same_everything(a, b):
    assert a.keys() == b.keys()
    for name in a:
        if name == "repr":
            assert a[name] == b[name]
        elif isinstance(a[name], tuple):
            for x, y in zip(a[name], b[name], strict=True):
                assert_same_bits(x, y, name)
        else:
            assert_same_bits(a[name], b[name], name)


@pytest.fixture
def busy():
    """A (3,) controller with every kind of state, after a few calls."""
    pid = PID([1.0, 2.0, 3.0], 0.5, 0.1, output_limits=(-2.0, 2.0), integral_limits=(-1, 1),
              derivative_filter=0.05)
    for k in range(4):
        pid([1.0, -1.0, 5.0], [0.1 * k, 0.2, -0.3 * k], 0.01)
    pid.reset([False, True, False])
    pid([1.0, -1.0, 5.0], [0.5, 0.2, 0.1], 0.01)
    return pid


def raises_naming(exc, name, fn, *args, **kwargs):
    """fn raises exc (exactly that class or a subclass) and the message names `name`."""
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    msg = str(info.value)
    assert re.search(rf"(?<![A-Za-z_]){re.escape(name)}(?![A-Za-z_])", msg), (
        f"{exc.__name__} message does not name {name!r}: {msg!r}")
    return msg


# Construction -------------------------------------------------------------------------------------

BAD_CONSTRUCTION = [
    # (keyword arguments, exception, the argument the message names)
    ({"kp": NAN}, ValueError, "kp"),
    ({"kp": INF}, ValueError, "kp"),
    ({"kp": [1.0, NAN]}, ValueError, "kp"),
    ({"kp": 1.0, "ki": NAN}, ValueError, "ki"),
    ({"kp": 1.0, "ki": -INF}, ValueError, "ki"),
    ({"kp": 1.0, "kd": INF}, ValueError, "kd"),
    ({"kp": 1.0, "setpoint_weight": NAN}, ValueError, "setpoint_weight"),
    ({"kp": 1.0, "setpoint_weight": INF}, ValueError, "setpoint_weight"),
    ({"kp": "1.0"}, TypeError, "kp"),
    ({"kp": 1j}, TypeError, "kp"),
    ({"kp": object()}, TypeError, "kp"),
    ({"kp": None}, TypeError, "kp"),
    ({"kp": 1.0, "ki": "x"}, TypeError, "ki"),
    ({"kp": 1.0, "kd": [1.0, 2j]}, TypeError, "kd"),
    ({"kp": 1.0, "derivative_filter": -1.0}, ValueError, "derivative_filter"),
    ({"kp": 1.0, "derivative_filter": -5e-324}, ValueError, "derivative_filter"),
    ({"kp": 1.0, "derivative_filter": NAN}, ValueError, "derivative_filter"),
    ({"kp": 1.0, "derivative_filter": INF}, ValueError, "derivative_filter"),
    ({"kp": 1.0, "tracking_time": 0.0}, ValueError, "tracking_time"),
    ({"kp": 1.0, "tracking_time": -0.0}, ValueError, "tracking_time"),
    ({"kp": 1.0, "tracking_time": -1.0}, ValueError, "tracking_time"),
    ({"kp": 1.0, "tracking_time": NAN}, ValueError, "tracking_time"),
    ({"kp": 1.0, "tracking_time": [1.0, -INF]}, ValueError, "tracking_time"),
    ({"kp": 1.0, "tracking_time": "soon"}, TypeError, "tracking_time"),
    ({"kp": 1.0, "output_limits": (NAN, 1.0)}, ValueError, "output_limits"),
    ({"kp": 1.0, "output_limits": (None, NAN)}, ValueError, "output_limits"),
    ({"kp": 1.0, "output_limits": (2.0, 1.0)}, ValueError, "output_limits"),
    ({"kp": 1.0, "output_limits": ([0.0, 2.0], 1.0)}, ValueError, "output_limits"),
    ({"kp": 1.0, "output_limits": (INF, -INF)}, ValueError, "output_limits"),
    ({"kp": 1.0, "output_limits": ("a", 1.0)}, TypeError, "output_limits"),
    ({"kp": 1.0, "output_limits": 1.0}, TypeError, "output_limits"),
    ({"kp": 1.0, "integral_limits": (1.0, -1.0)}, ValueError, "integral_limits"),
    ({"kp": 1.0, "integral_limits": (NAN, None)}, ValueError, "integral_limits"),
    ({"kp": 1.0, "integral_limits": (0j, 1.0)}, TypeError, "integral_limits"),
    ({"kp": 1.0, "anti_windup": "clamp"}, ValueError, "anti_windup"),
    ({"kp": 1.0, "anti_windup": "Conditional"}, ValueError, "anti_windup"),
    ({"kp": 1.0, "anti_windup": None}, TypeError, "anti_windup"),
    ({"kp": 1.0, "anti_windup": 1}, TypeError, "anti_windup"),
    ({"kp": 1.0, "derivative": "velocity"}, ValueError, "derivative"),
    ({"kp": 1.0, "derivative": b"error"}, TypeError, "derivative"),
    ({"kp": 1.0, "shape": -1}, ValueError, "shape"),
    ({"kp": 1.0, "shape": (2, -1)}, ValueError, "shape"),
    ({"kp": 1.0, "shape": "3"}, TypeError, "shape"),
    ({"kp": 1.0, "shape": 2.0}, TypeError, "shape"),
    ({"kp": 1.0, "shape": (2.0,)}, TypeError, "shape"),
    *(({"kp": 1.0, name: bad}, ValueError, name)
      for name in ("output_rate_limit", "error_wrap", "integral_zone")
      for bad in (0.0, -0.0, -1.0, -INF, NAN, [1.0, NAN], [2.0, -5e-324])),
    *(({"kp": 1.0, name: "x"}, TypeError, name) for name in NEW_OPTIONS),
    ({"kp": 1.0, "error_wrap": [1.0, 2j]}, TypeError, "error_wrap"),
    ({"kp": 1.0, "integral_deadband": -1.0}, ValueError, "integral_deadband"),
    ({"kp": 1.0, "integral_deadband": -5e-324}, ValueError, "integral_deadband"),
    ({"kp": 1.0, "integral_deadband": INF}, ValueError, "integral_deadband"),
    ({"kp": 1.0, "integral_deadband": NAN}, ValueError, "integral_deadband"),
    ({"kp": 1.0, "integral_deadband": None}, TypeError, "integral_deadband"),
]


@pytest.mark.parametrize(("name", "bad", "message"), [
    ("output_rate_limit", -1.0, "output_rate_limit must be > 0 or inf (None is inf), got -1.0"),
    ("error_wrap", NAN, "error_wrap must be > 0 or inf (None is inf), got nan"),
    ("integral_zone", 0.0, "integral_zone must be > 0 or inf (None is inf), got 0.0"),
    ("integral_deadband", INF, "integral_deadband must be finite and >= 0, got inf"),
])
def test_the_new_options_messages(name, bad, message):
    with pytest.raises(ValueError) as info:
        PID(1.0, **{name: bad})
    assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        setattr(PID(1.0), name, bad)
    assert str(info.value) == message


@pytest.mark.parametrize(("kwargs", "exc", "name"), BAD_CONSTRUCTION,
                         ids=[f"{c[2]}-{i}" for i, c in enumerate(BAD_CONSTRUCTION)])
def test_construction_refuses_with_the_argument_named(kwargs, exc, name):
    raises_naming(exc, name, PID, **kwargs)


@pytest.mark.parametrize(("name", "choices"), [
    ("anti_windup", ("conditional", "back_calculation", "none")),
    ("derivative", ("measurement", "error")),
])
def test_an_unknown_option_lists_the_choices(name, choices):
    msg = raises_naming(ValueError, name, PID, 1.0, **{name: "bogus"})
    assert "bogus" in msg
    for choice in choices:
        assert choice in msg, f"{choice!r} not listed in {msg!r}"


@pytest.mark.parametrize(("kwargs", "name", "shapes"), [
    ({"kp": np.ones(3), "shape": (2,)}, "kp", ("(3,)", "(2,)")),
    ({"kp": 1.0, "ki": np.ones((2, 3)), "shape": 3}, "ki", ("(2, 3)", "(3,)")),
    ({"kp": np.ones(2), "ki": np.ones(3)}, "ki", ("(3,)", "(2,)")),
    ({"kp": np.ones(3), "output_limits": (np.zeros(4), None)}, "output_limits", ("(4,)", "(3,)")),
    ({"kp": np.ones((2, 1)), "tracking_time": np.ones((3, 1))}, "tracking_time",
     ("(3, 1)", "(2, 1)")),
])
def test_shapes_that_do_not_broadcast_show_both_shapes(kwargs, name, shapes):
    msg = raises_naming(ValueError, name, PID, **kwargs)
    for s in shapes:
        assert s in msg, f"{s} not shown in {msg!r}"


@pytest.mark.parametrize(("kwargs", "shape"), [
    ({"kp": 1.0}, ()),
    ({"kp": 1.0, "shape": 3}, (3,)),
    ({"kp": 1.0, "shape": np.int64(3)}, (3,)),
    ({"kp": 1.0, "shape": (2, 0)}, (2, 0)),
    ({"kp": 1.0, "shape": ()}, ()),
    ({"kp": [1.0, 2.0]}, (2,)),
    ({"kp": 1.0, "ki": np.ones((2, 1)), "kd": np.ones(3)}, (2, 3)),
    ({"kp": 1.0, "output_limits": (np.zeros(4), None)}, (4,)),
    ({"kp": 1.0, "tracking_time": np.ones((1, 5))}, (1, 5)),
    ({"kp": np.ones(3), "shape": (2, 3)}, (2, 3)),
])
def test_batch_shape(kwargs, shape):
    pid = PID(**kwargs)
    assert pid.shape == shape and type(pid.shape) is tuple
    assert pid(0.0, 0.0, 0.1).shape == shape
    for name in ARRAYS:
        assert getattr(pid, name).shape == shape, name


def test_zero_size_batches_return_empty_arrays():
    for shape in ((0,), (2, 0), (0, 3)):
        pid = PID(1.0, 1.0, 1.0, shape=shape, output_limits=(-1.0, 1.0))
        u = pid(np.zeros(shape), 1.0, 0.1)
        assert u.shape == shape and u.dtype == np.float64
        assert pid(1.0, 2.0, 0.1, velocity=0.0, feedforward=1.0, out=np.empty(shape)).shape == shape
        pid.reset(integral=3.0)
        assert pid.integral.shape == shape


@pytest.mark.parametrize("shape", [(0, 2**62), (2**62, 0), (2**31, 2**31), (2**61,)])
def test_a_shape_too_large_for_numpy_is_refused_by_name(shape):
    # Either refused at construction, naming shape, or a working (empty) controller.
    try:
        pid = PID(1.0, shape=shape)
    except ValueError as e:
        assert "shape" in str(e)
        return
    assert pid(1.0, 0.0, 0.1).shape == shape
    assert pid.integral.shape == shape and pid.components.p.shape == shape


def test_defaults():
    pid = PID(2.0)
    assert float(pid.ki) == 0.0 and float(pid.kd) == 0.0
    assert float(pid.setpoint_weight) == 1.0 and float(pid.derivative_filter) == 0.0
    assert pid.anti_windup == "conditional" and pid.derivative == "measurement"
    for name in ("output_limits", "integral_limits"):
        lo, hi = getattr(pid, name)
        assert float(lo) == -INF and float(hi) == INF
    assert float(pid.tracking_time) == INF
    for name, default in (("output_rate_limit", INF), ("error_wrap", INF),
                          ("integral_deadband", 0.0), ("integral_zone", INF),
                          ("last_output", 0.0)):
        value = getattr(pid, name)
        assert value.dtype == np.float64 and value.shape == () and float(value) == default


@pytest.mark.parametrize("name", ["output_rate_limit", "error_wrap", "integral_zone"])
def test_none_is_inf_for_the_rate_limit_the_wrap_and_the_zone(name):
    pid = PID(1.0, shape=2, **{name: None})
    assert_same_bits(getattr(pid, name), np.full(2, INF))
    setattr(pid, name, [1.0, INF])
    assert_same_bits(getattr(pid, name), np.array([1.0, INF]))
    setattr(pid, name, None)
    assert_same_bits(getattr(pid, name), np.full(2, INF))
    assert repr(pid) == repr(PID(1.0, shape=2))


# A call -------------------------------------------------------------------------------------------

@pytest.mark.parametrize("dt", [0, 0.0, -0.0, -1.0, -1e-300, NAN, INF, -INF, np.float64(0.0),
                                np.float64(NAN)])
def test_a_bad_dt_is_a_value_error_with_its_value(busy, dt):
    before = everything(busy)
    msg = raises_naming(ValueError, "dt", busy, 1.0, 0.0, dt)
    assert repr(float(dt)) in msg or str(dt) in msg, msg
    assert_same_everything(everything(busy), before)


@pytest.mark.parametrize("dt", ["0.1", None, 1j, ["0.1"], object()])
def test_a_dt_of_the_wrong_kind_is_a_type_error(busy, dt):
    before = everything(busy)
    raises_naming(TypeError, "dt", busy, 1.0, 0.0, dt)
    assert_same_everything(everything(busy), before)


@pytest.mark.parametrize("dt", [1, 2, np.float32(0.25), np.int64(3), 5e-324, 1e308])
def test_dt_as_any_real_number(dt):
    pid, model = PID(1.0, 1.0, 1.0), BatchPIDModel(1.0, 1.0, 1.0)
    for target in (1.0, 2.0):
        assert_same_bits(pid(target, 0.5, dt), model(target, 0.5, float(dt)))


BAD_CALLS = [
    # (positional arguments after the controller, keyword arguments, exception, named argument)
    ((np.ones(2), 0.0, 0.1), {}, ValueError, "target"),
    ((np.ones((2, 3)), 0.0, 0.1), {}, ValueError, "target"),
    ((0.0, np.ones(4), 0.1), {}, ValueError, "current"),
    (("abc", 0.0, 0.1), {}, TypeError, "target"),
    ((0.0, 1j, 0.1), {}, TypeError, "current"),
    ((0.0, object(), 0.1), {}, TypeError, "current"),
    ((0.0, None, 0.1), {}, TypeError, "current"),
    ((0.0, 0.0, 0.1), {"velocity": np.ones(2)}, ValueError, "velocity"),
    ((0.0, 0.0, 0.1), {"velocity": "fast"}, TypeError, "velocity"),
    ((0.0, 0.0, 0.1), {"feedforward": np.ones((3, 3))}, ValueError, "feedforward"),
    ((0.0, 0.0, 0.1), {"feedforward": [1j, 0, 0]}, TypeError, "feedforward"),
    ((0.0, 0.0, 0.1), {"out": np.empty(2)}, ValueError, "out"),
    ((0.0, 0.0, 0.1), {"out": np.empty((1, 3))}, ValueError, "out"),
    ((0.0, 0.0, 0.1), {"out": np.empty(())}, ValueError, "out"),
    ((0.0, 0.0, 0.1), {"out": np.empty(3, np.float32)}, (TypeError, ValueError), "out"),
    ((0.0, 0.0, 0.1), {"out": np.empty(3, np.int64)}, (TypeError, ValueError), "out"),
    ((0.0, 0.0, 0.1), {"out": np.empty(3, np.complex128)}, (TypeError, ValueError), "out"),
    ((0.0, 0.0, 0.1), {"out": [0.0, 0.0, 0.0]}, TypeError, "out"),
    ((0.0, 0.0, 0.1), {"out": memoryview(np.empty(3))}, TypeError, "out"),
]


@pytest.mark.parametrize(("args", "kwargs", "exc", "name"), BAD_CALLS,
                         ids=[f"{c[3]}-{i}" for i, c in enumerate(BAD_CALLS)])
def test_a_bad_call_names_the_argument_and_changes_nothing(busy, args, kwargs, exc, name):
    before = everything(busy)
    out = kwargs.get("out")
    out_before = np.array(out, copy=True) if isinstance(out, np.ndarray) else None
    with pytest.raises(exc) as info:
        busy(*args, **kwargs)
    assert re.search(rf"(?<![A-Za-z_]){name}(?![A-Za-z_])", str(info.value)), str(info.value)
    assert_same_everything(everything(busy), before)
    if out_before is not None:
        assert out.tobytes() == out_before.tobytes()


def numpy_refuses(value):
    """Whether NumPy's own conversion refuses `value` with a ValueError, as it does for ragged or
    too deeply nested lists from NumPy 1.24 on. Older NumPys make an object array of them (with
    a deprecation warning): a value of the wrong kind, so a TypeError."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            np.asarray(value)
        except ValueError:
            return True
    return False


def deeply_nested(depth=100_000):
    value = 1.0
    for _ in range(depth):
        value = [value]
    return value


@pytest.mark.parametrize("name", ["target", "current", "velocity", "feedforward", "kp",
                                  "output_limits", "mask", "integral"])
def test_a_deeply_nested_list_is_refused_by_name(busy, name):
    deep = deeply_nested()
    before = everything(busy)
    with pytest.raises(ValueError if numpy_refuses(deep) else TypeError, match=name):
        if name in ("target", "current"):
            busy(*[deep if n == name else 0.0 for n in ("target", "current")], 0.1)
        elif name in ("velocity", "feedforward"):
            busy(1.0, 0.0, 0.1, **{name: deep})
        elif name == "kp":
            busy.kp = deep
        elif name == "output_limits":
            busy.output_limits = (deep, None)
        elif name == "mask":
            busy.reset(deep)
        else:
            busy.reset(integral=deep)
    assert_same_everything(everything(busy), before)


def test_a_failing_call_does_not_write_a_valid_out(busy):
    out = np.full(3, 7.0)
    before = everything(busy)
    with pytest.raises(ValueError):
        busy(1.0, 0.0, 0.1, feedforward=np.ones(5), out=out)
    with pytest.raises(ValueError):
        busy(1.0, 0.0, -0.1, out=out)
    assert np.array_equal(out, np.full(3, 7.0))
    assert_same_everything(everything(busy), before)


def test_a_read_only_out_is_refused():
    pid = PID(1.0, shape=3)
    out = np.zeros(3)
    out.flags.writeable = False
    raises_naming(ValueError, "out", pid, 1.0, 0.0, 0.1, out=out)
    raises_naming(ValueError, "out", pid, 1.0, 0.0, 0.1, out=np.broadcast_to(np.zeros(1), (3,)))
    assert not pid.has_last.any()


def test_velocity_with_derivative_on_error_is_refused():
    pid = PID(1.0, kd=1.0, derivative="error", shape=2)
    pid(1.0, 0.0, 0.1)
    before = everything(pid)
    msg = raises_naming(ValueError, "velocity", pid, 1.0, 0.0, 0.1, velocity=0.0)
    assert "error" in msg or "measurement" in msg
    assert_same_everything(everything(pid), before)


@pytest.mark.parametrize("derivative", ["measurement", "error"])
def test_none_for_an_optional_input_is_the_same_as_leaving_it_out(derivative):
    # velocity=None is no velocity: not refused with derivative="error", not a NaN rate.
    kw = {"kp": 1.5, "ki": 0.5, "kd": 0.25, "shape": (2, 3), "output_limits": (-2.0, 2.0),
          "derivative": derivative}
    left_out, given_none, model = PID(**kw), PID(**kw), BatchPIDModel(**kw)
    rng = np.random.default_rng(3)
    for _ in range(3):
        t, c = rng.normal(size=(2, 2, 3))
        want = model(t, c, 0.01)
        assert_same_bits(left_out(t, c, 0.01), want)
        assert_same_bits(given_none(t, c, 0.01, velocity=None, feedforward=None, out=None), want)
    assert_same_everything(everything(given_none), everything(left_out))


def test_positional_and_keyword_arguments():
    pid, model = PID(1.0, 0.5, 0.25), BatchPIDModel(1.0, 0.5, 0.25)
    assert_same_bits(pid(target=1.0, current=0.5, dt=0.1), model(1.0, 0.5, 0.1))
    assert_same_bits(pid(1.0, current=0.25, dt=0.1), model(1.0, 0.25, 0.1))
    with pytest.raises(TypeError):
        pid(1.0, 0.5)
    with pytest.raises(TypeError):
        pid(1.0, 0.5, 0.1, 0.0)  # velocity is keyword-only
    with pytest.raises(TypeError):
        pid(1.0, 0.5, 0.1, bogus=1)
    with pytest.raises(TypeError):
        pid(1.0, 0.5, 0.1, dt=0.1)
    with pytest.raises(TypeError):
        PID(1.0, 0.5, 0.25, (None, None))  # the options are keyword-only
    with pytest.raises(TypeError):
        PID()


def _python_twin(qualname, signature):
    """A Python function of this signature: its TypeErrors are the ones to give."""
    namespace = {}
    exec(f"def twin{signature}: pass", namespace)  # noqa: S102 - our own signature
    namespace["twin"].__qualname__ = qualname
    return namespace["twin"]


BINDINGS = [
    # (positional arguments, keyword arguments): CPython's message for each, whatever it is.
    ((), {"Kp": 1.0}),                     # the unknown keyword before the missing kp
    ((), {"ki": 1.0, "Kp": 2.0}),
    ((1.0,), {"Ki": 1.0}),
    ((1.0,), {"KP": 1.0}),
    ((1.0,), {"shap": 2}),
    ((1.0,), {"antiwindup": "none"}),
    ((1.0,), {"set_point_weight": 1.0}),
    ((1.0,), {"output_limit": (None, None)}),
    ((1.0,), {"x": 1}),                    # too far from every name for a suggestion
    ((1.0,), {"k": 1}),
    ((1.0,), {"": 1}),
    ((1.0,), {"a" * 50: 1}),
    ((1.0,), {"derivative_filter" + "x" * 30: 1}),
    ((1.0,), {"k\u00e9": 1}),
    ((1.0,), {"\udcff": 1}),
    ((), {}),
    ((), {"ki": 1.0}),
    ((1.0,), {"kp": 2.0}),
    ((1.0, 2.0, 3.0), {"kd": 2.0}),
    ((1.0, 2.0, 3.0, 4.0), {}),
    ((1.0, 2.0, 3.0, 4.0), {"shape": 1}),
    ((1.0, 2.0, 3.0, 4.0, 5.0), {"shape": 1, "derivative": "error"}),
    ((1.0, 2.0, 3.0, 4.0), {"Kp": 1.0}),
]
CALL_BINDINGS = [
    ((1.0, 0.0), {}),
    ((1.0,), {}),
    ((), {"dt": 0.1}),
    ((1.0, 0.0, 0.1, 0.0), {}),
    ((1.0, 0.0, 0.1, 0.0), {"out": None}),
    ((1.0, 0.0, 0.1), {"dt": 0.1}),
    ((1.0, 0.0, 0.1), {"velocty": 0.0}),
    ((1.0, 0.0, 0.1), {"feed_forward": 0.0}),
    ((1.0, 0.0, 0.1), {"bogus": 1}),
    ((1.0, 0.0, 0.1), {"self": 1}),
    ((1.0, 0.0), {"Dt": 0.1}),           # the unknown keyword before the missing dt
    ((1.0, 0.0, 0.1, 0.0, 0.0), {"Dt": 0.1}),
]
TRACK_BINDINGS = [
    ((0.0, 1.0, 0.0), {}),
    ((0.0,), {}),
    ((0.0, 1.0, 0.0, 0.1, None), {}),
    ((0.0, 1.0, 0.0, 0.1), {"u_manual": 0.0}),
    ((1.0, 0.0, 0.1), {"u_manul": 0.0}),
    ((0.0, 1.0, 0.0, 0.1), {"msk": None}),
    ((0.0, 1.0, 0.0, 0.1), {"self": 1}),
    ((), {"mask": None}),
]
RESET_BINDINGS = [
    ((), {"maks": None}),
    ((), {"Integral": 0.0}),
    ((), {"slf": None}),
    ((), {"self": None}),
    ((None,), {"mask": None}),
    ((None, 0.0), {}),
    ((None, 0.0), {"integral": 0.0}),
]


def _type_error(fn, args, kwargs):
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    return str(info.value)


@pytest.mark.parametrize(("args", "kwargs"), BINDINGS)
def test_construction_binds_its_arguments_as_python_does(args, kwargs):
    want = _type_error(_python_twin("PID", inspect.signature(PID)), args, kwargs)
    assert _type_error(PID, args, kwargs) == want
    if "Kp" in kwargs:
        assert "unexpected keyword argument 'Kp'" in want


@pytest.mark.parametrize(("args", "kwargs"), CALL_BINDINGS)
def test_a_call_binds_its_arguments_as_python_does(busy, args, kwargs):
    before = everything(busy)
    twin = _python_twin("PID.__call__", "(self, target, current, dt, *, velocity=None, "
                                        "feedforward=None, out=None)")
    want = _type_error(twin, (busy, *args), kwargs)
    assert _type_error(busy, args, kwargs) == want
    assert _type_error(busy.__call__, args, kwargs) == want
    assert_same_everything(everything(busy), before)


@pytest.mark.parametrize(("args", "kwargs"), TRACK_BINDINGS)
def test_track_binds_its_arguments_as_python_does(busy, args, kwargs):
    before = everything(busy)
    twin = _python_twin("PID.track", "(self, u_manual, target, current, dt, *, mask=None, "
                                     "velocity=None, feedforward=None, out=None)")
    assert _type_error(busy.track, args, kwargs) == _type_error(twin, (busy, *args), kwargs)
    assert_same_everything(everything(busy), before)


BAD_TRACKS = [
    (("x", 1.0, 0.0, 0.1), {}, TypeError, "u_manual"),
    ((np.ones(2), 1.0, 0.0, 0.1), {}, ValueError, "u_manual"),
    ((0.0, 1.0, 0.0, 0.1), {"mask": [1, 0, 1]}, TypeError, "mask"),
    ((0.0, 1.0, 0.0, 0.1), {"mask": np.ones(2, bool)}, ValueError, "mask"),
    ((0.0, 1.0, 0.0, 0.0), {}, ValueError, "dt"),
    ((0.0, 1.0, 0.0, [0.1, 0.1, -1.0]), {}, ValueError, "dt"),
    ((0.0, "t", 0.0, 0.1), {}, TypeError, "target"),
    ((0.0, 1.0, 0.0, 0.1), {"feedforward": np.ones(4)}, ValueError, "feedforward"),
    ((0.0, 1.0, 0.0, 0.1), {"out": np.empty(3, np.float32)}, TypeError, "out"),
]


def test_track_with_velocity_and_derivative_on_error_is_refused():
    pid = PID(1.0, derivative="error")
    with pytest.raises(ValueError, match="velocity"):
        pid.track(0.0, 1.0, 0.0, 0.1, velocity=0.0)
    assert not pid.has_last


def test_track_writes_out_and_returns_it():
    pid, model = PID(1.0, 1.0, shape=3), BatchPIDModel(1.0, 1.0, shape=3)
    out = np.full(3, np.nan)[::-1]
    target = np.array([1.0, 2.0, 3.0])
    assert pid.track(0.5, target, 0.0, 0.1, mask=[True, False, True], out=out) is out
    assert_same_bits(np.array(out), model.track(0.5, target, 0.0, 0.1, mask=[True, False, True]))
    # out may be an input, here the target.
    want = model.track(0.25, target.copy(), 0.0, 0.1)
    assert_same_bits(pid.track(0.25, target, 0.0, 0.1, out=target), want)


@pytest.mark.parametrize(("args", "kwargs"), RESET_BINDINGS)
def test_reset_binds_its_arguments_as_python_does(busy, args, kwargs):
    before = everything(busy)
    twin = _python_twin("PID.reset", "(self, mask=None, *, integral=None)")
    assert _type_error(busy.reset, args, kwargs) == _type_error(twin, (busy, *args), kwargs)
    assert_same_everything(everything(busy), before)


def test_calls_raise_no_floating_point_warnings_and_keep_the_flags():
    pid = PID([1e308, 1.0, 0.0], 1e308, 1e308, output_limits=(-1.0, 1.0))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with np.errstate(all="raise"):
            for _ in range(3):
                u = pid([INF, NAN, 1e308], [-INF, 0.0, -1e308], 5e-324)
    assert np.isnan(u[1])
    # NumPy's own next operation sees no flag left over by the controller.
    with np.errstate(all="raise"):
        np.add(np.ones(3), 1.0)


# out= ---------------------------------------------------------------------------------------------

def layouts(shape):
    yield "c", np.empty(shape)
    yield "fortran", np.empty(shape[::-1]).T
    yield "strided", np.empty(shape + (3,))[..., 1]
    yield "reversed", np.empty(shape)[::-1, ::-1]
    yield "offset", np.empty(math.prod(shape) * 8 + 1, np.uint8)[1:].view(np.float64).reshape(shape)
    swapped = np.empty(shape, dtype=">f8")
    yield "byte-swapped", swapped


@pytest.mark.parametrize("layout", ["c", "fortran", "strided", "reversed", "offset",
                                    "byte-swapped"])
def test_out_in_any_layout(layout):
    shape = (3, 4)
    out = dict(layouts(shape))[layout]
    target = np.arange(12.0).reshape(shape)
    kw = {"kp": np.linspace(1, 2, 4), "ki": 0.5, "kd": 0.1, "output_limits": (-3.0, 3.0),
          "shape": shape}
    pid, model = PID(**kw), BatchPIDModel(**kw)
    for step in range(3):
        want = model(target, 0.5 * step, 0.1)
        # A byte-swapped out is written in its own byte order (refusing it would be allowed;
        # the README documents that it is written).
        got = pid(target, 0.5 * step, 0.1, out=out)
        assert got is out
        assert_same_bits(got.astype(np.float64), want)


@pytest.mark.parametrize("alias", ["target", "current", "velocity", "feedforward", "all"])
def test_out_may_be_an_input(alias):
    rng = np.random.default_rng(7)
    kw = {"kp": rng.normal(size=(2, 3)), "ki": 0.5, "kd": 0.2, "derivative_filter": 0.1,
          "output_limits": (-1.0, 1.0), "anti_windup": "back_calculation"}
    pid, model = PID(**kw), BatchPIDModel(**kw)
    names = ("target", "current", "velocity", "feedforward")
    for _ in range(3):
        if alias == "all":
            # One array is every input and the output.
            inputs = dict.fromkeys(names, rng.normal(size=(2, 3)))
            out = inputs["target"]
        else:
            inputs = {name: rng.normal(size=(2, 3)) for name in names}
            out = inputs[alias]
        want = model(inputs["target"].copy(), inputs["current"].copy(), 0.1,
                     velocity=inputs["velocity"].copy(), feedforward=inputs["feedforward"].copy())
        got = pid(inputs["target"], inputs["current"], 0.1, velocity=inputs["velocity"],
                  feedforward=inputs["feedforward"], out=out)
        assert got is out
        assert_same_bits(got, want)
        for name in BATCH_STATE:
            assert_same_bits(getattr(pid, name), getattr(model, name), name)


def test_out_overlapping_an_input_partially():
    # out shares memory with the target, shifted by one element.
    buf = np.arange(8.0)
    target, out = buf[:6], buf[2:]
    pid, model = PID(1.5, shape=6), BatchPIDModel(1.5, shape=6)
    want = model(target.copy(), 0.25, 0.1)
    got = pid(target, 0.25, 0.1, out=out)
    assert got is out
    assert_same_bits(np.array(got), want)


def test_out_for_a_scalar_batch_is_0d():
    pid = PID(2.0)
    out = np.empty(())
    assert pid(1.0, 0.0, 0.1, out=out) is out and float(out) == 2.0
    u = pid(1.0, 0.0, 0.1)
    assert type(u) is np.ndarray and u.shape == () and u.dtype == np.float64


def test_each_call_returns_a_new_array():
    pid = PID(1.0, shape=2)
    a = pid(1.0, 0.0, 0.1)
    b = pid(1.0, 0.0, 0.1)
    assert a is not b and not np.shares_memory(a, b)
    assert a.flags.writeable and a.flags.c_contiguous and a.flags.owndata


# array_like inputs --------------------------------------------------------------------------------

@pytest.mark.parametrize("convert", [
    lambda a: a.tolist(),
    lambda a: a.astype(np.float32),
    lambda a: a.astype(np.int64),
    lambda a: a.astype(np.int8),
    lambda a: a.astype(">f8"),
    lambda a: a.astype(np.float16),
    lambda a: np.asfortranarray(a),
    lambda a: a[:, ::-1][:, ::-1],
    lambda a: np.ma.masked_array(a),
    lambda a: a.astype(bool),
    lambda a: tuple(map(tuple, a.tolist())),
], ids=["list", "float32", "int64", "int8", "big-endian", "float16", "fortran", "view",
        "masked", "bool", "tuple"])
def test_inputs_are_converted_as_numpy_converts_them(convert):
    rng = np.random.default_rng(3)
    base = rng.normal(scale=100, size=(2, 3)).round(1)
    kw = {"kp": convert(np.abs(base)), "ki": convert(base), "kd": 1.0, "shape": (2, 3)}
    conv = {k: (np.asarray(v, dtype=np.float64) if k != "shape" else v) for k, v in kw.items()}
    pid, model = PID(**kw), BatchPIDModel(**conv)
    for step in range(3):
        args = [convert(base + step), convert(base * step)]
        want = model(*(np.asarray(a, dtype=np.float64) for a in args), 0.1,
                     velocity=np.asarray(convert(base), dtype=np.float64),
                     feedforward=np.asarray(convert(base), dtype=np.float64))
        got = pid(*args, 0.1, velocity=convert(base), feedforward=convert(base))
        assert_same_bits(got, want)


def test_python_ints_beyond_float_precision_round_as_numpy_does():
    big = 2**53 + 1
    pid, model = PID(1.0), BatchPIDModel(1.0)
    assert_same_bits(pid(big, 0, 1), model(big, 0, 1))
    with pytest.raises((TypeError, ValueError, OverflowError)):
        pid(10**400, 0, 1)


# Attributes ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("name", READ_ONLY)
def test_read_only_attributes_are_refused(name):
    pid = PID(1.0, shape=2)
    value = getattr(pid, name)
    with pytest.raises(AttributeError):
        setattr(pid, name, value)
    with pytest.raises((AttributeError, TypeError)):
        delattr(pid, name)


@pytest.mark.parametrize("name", READ_WRITE)
def test_read_write_attributes_cannot_be_deleted(name):
    pid = PID(1.0, shape=2)
    with pytest.raises((AttributeError, TypeError)):
        delattr(pid, name)
    assert getattr(pid, name) is not None


SETTERS = [
    # (attribute, a good value, the value read back for a (2, 3) batch)
    ("kp", [1.0, 2.0, 3.0], np.broadcast_to([1.0, 2.0, 3.0], (2, 3))),
    ("ki", 0.5, np.full((2, 3), 0.5)),
    ("kd", [[1.0], [2.0]], np.broadcast_to([[1.0], [2.0]], (2, 3))),
    ("setpoint_weight", 0, np.zeros((2, 3))),
    ("derivative_filter", np.float32(0.25), np.full((2, 3), 0.25)),
    ("tracking_time", [INF, 1.0, 2.0], np.broadcast_to([INF, 1.0, 2.0], (2, 3))),
    ("output_rate_limit", [[2.0], [INF]], np.broadcast_to([[2.0], [INF]], (2, 3))),
    ("error_wrap", 360, np.full((2, 3), 360.0)),
    ("integral_deadband", [0.0, 0.1, 0.0], np.broadcast_to([0.0, 0.1, 0.0], (2, 3))),
    ("integral_zone", np.float32(0.5), np.full((2, 3), 0.5)),
]


@pytest.mark.parametrize(("name", "value", "want"), SETTERS, ids=[s[0] for s in SETTERS])
def test_setters_broadcast(name, value, want):
    pid = PID(1.0, shape=(2, 3))
    setattr(pid, name, value)
    got = getattr(pid, name)
    assert_same_bits(got, np.array(want, dtype=np.float64), name)


BAD_SETS = [
    ("kp", NAN, ValueError),
    ("kp", [1.0, INF, 1.0], ValueError),
    ("ki", np.ones(2), ValueError),
    ("kd", np.ones((3, 3)), ValueError),
    ("kd", "x", TypeError),
    ("kp", None, TypeError),
    ("setpoint_weight", -INF, ValueError),
    ("derivative_filter", -1.0, ValueError),
    ("derivative_filter", INF, ValueError),
    ("tracking_time", 0.0, ValueError),
    ("tracking_time", NAN, ValueError),
    ("tracking_time", "x", TypeError),
    ("output_limits", (1.0, 0.0), ValueError),
    ("output_limits", (NAN, None), ValueError),
    ("output_limits", (np.zeros(4), None), ValueError),
    ("output_limits", None, TypeError),
    ("integral_limits", ([0.0, 0.0, 2.0], 1.0), ValueError),
    ("integral_limits", ("low", "high"), TypeError),
    ("output_rate_limit", 0.0, ValueError),
    ("output_rate_limit", np.ones(2), ValueError),
    ("error_wrap", -INF, ValueError),
    ("error_wrap", "2pi", TypeError),
    ("integral_deadband", None, TypeError),
    ("integral_deadband", [0.0, -1.0, 0.0], ValueError),
    ("integral_zone", NAN, ValueError),
    ("integral_zone", 1j, TypeError),
]


@pytest.mark.parametrize(("name", "value", "exc"), BAD_SETS,
                         ids=[f"{s[0]}-{i}" for i, s in enumerate(BAD_SETS)])
def test_setters_validate_and_change_nothing_on_failure(busy, name, value, exc):
    before = everything(busy)
    raises_naming(exc, name, setattr, busy, name, value)
    assert_same_everything(everything(busy), before)


def test_a_setter_changes_only_its_attribute(busy):
    before = everything(busy)
    busy.integral_limits = (-0.001, 0.001)
    after = everything(busy)
    # The present integral is not clipped until the next update.
    assert_same_bits(after["integral"], before["integral"])
    assert np.abs(after["integral"]).max() > 0.001
    for name in before:
        if name not in ("integral_limits", "repr"):
            assert_same_everything({name: after[name]}, {name: before[name]})
    busy(1.0, 0.0, 0.01)
    assert np.abs(busy.integral).max() <= 0.001


def test_changing_ki_does_not_bump_the_output():
    retuned, kept = PID(1.0, 2.0), PID(1.0, 2.0)
    for pid in (retuned, kept):
        for _ in range(5):
            pid(1.0, 0.5, 0.1)
    retuned.ki = 100.0
    # The integral is kept in output units: the next output is the same as without the change.
    assert_same_bits(retuned(1.0, 0.5, 0.1), kept(1.0, 0.5, 0.1))
    assert_same_bits(retuned.components.i, kept.components.i)
    assert not np.array_equal(retuned(1.0, 0.5, 0.1), kept(1.0, 0.5, 0.1))


@pytest.mark.parametrize("name", ARRAYS)
def test_read_arrays_are_snapshots(busy, name):
    first = getattr(busy, name)
    assert isinstance(first, np.ndarray) and first.shape == (3,)
    assert first.dtype == (bool if name == "has_last" else np.float64)
    kept = first.copy()
    busy.reset()
    busy.kp, busy.ki, busy.kd = 9.0, 8.0, 7.0
    busy([1.0, 2.0, 3.0], [3.0, 2.0, 1.0], 0.5)
    busy([1.0, 2.0, 3.0], [3.0, 2.0, 1.0], 0.5)
    assert np.array_equal(first, kept, equal_nan=True), f"{name} changed after later calls"
    second = getattr(busy, name)
    if first.flags.writeable:
        first[...] = not kept[0] if first.dtype == bool else 12345.0
        assert np.array_equal(getattr(busy, name), second, equal_nan=True)


def test_limits_read_back_as_float64_pairs_with_infinities():
    pid = PID(1.0, shape=(2, 2), output_limits=(None, [1, 2]), integral_limits=(-3, None))
    lo, hi = pid.output_limits
    assert type(pid.output_limits) is tuple
    assert_same_bits(lo, np.full((2, 2), -INF))
    assert_same_bits(hi, np.array([[1.0, 2.0], [1.0, 2.0]]))
    lo, hi = pid.integral_limits
    assert_same_bits(lo, np.full((2, 2), -3.0))
    assert_same_bits(hi, np.full((2, 2), INF))
    pid.output_limits = (None, None)
    assert_same_bits(pid.output_limits[1], np.full((2, 2), INF))
    pid.output_limits = [np.zeros(2), np.zeros(2)]
    assert_same_bits(pid.output_limits[0], np.zeros((2, 2)))
    # Equal limits are a valid (fixed) output; -0.0 <= 0.0 in both orders.
    pid.output_limits = (0.0, -0.0)
    assert_same_bits(pid.output_limits[1], np.full((2, 2), -0.0))
    assert np.signbit(pid(0.0, 0.0, 0.1)).all()


def test_limits_must_be_a_pair():
    for bad in ((1.0,), (1.0, 2.0, 3.0)):
        with pytest.raises((TypeError, ValueError), match="output_limits"):
            PID(1.0, output_limits=bad)


# The default tracking time ------------------------------------------------------------------------

@pytest.mark.parametrize(("kp", "ki", "kd", "want"), [
    (2.0, 1.0, 0.0, 2.0),            # kp / ki
    (1.0, 4.0, 1.0, 0.5),            # sqrt(kd / ki)
    (1.0, 0.0, 0.0, INF),            # no integral
    (1.0, 0.0, 1.0, INF),
    (-1.0, 1.0, 0.0, INF),           # negative
    (0.0, 1.0, 0.0, INF),            # zero
    (1.0, -1.0, 1.0, INF),           # sqrt of a negative number
    (1.0, -4.0, -1.0, INF),          # kd <= 0 takes kp / ki, here negative
    (1e308, 1e-308, 0.0, INF),       # overflows
    (1.0, 1e308, 5e-324, INF),       # sqrt(kd / ki) underflows to 0, not positive
    (3.0, 1.0, 5e-324, math.sqrt(5e-324)),  # any kd > 0 takes the square root
])
def test_default_tracking_time(kp, ki, kd, want):
    got = PID(kp, ki, kd).tracking_time
    assert_same_bits(got, np.asarray(want))
    assert_same_bits(got, BatchPIDModel(kp, ki, kd).tracking_time)


def test_the_default_tracking_time_follows_the_gains():
    pid = PID([1.0, 2.0], [4.0, 1.0], [1.0, 0.0], anti_windup="back_calculation")
    assert_same_bits(pid.tracking_time, np.array([0.5, 2.0]))
    pid.kd = 9.0
    assert_same_bits(pid.tracking_time, np.array([1.5, 3.0]))
    pid.ki = 0.0
    assert_same_bits(pid.tracking_time, np.array([INF, INF]))
    pid.ki = 1.0
    pid.kd = 0.0
    pid.kp = [5.0, 6.0]
    assert_same_bits(pid.tracking_time, np.array([5.0, 6.0]))
    # Given, it stays put however the gains change...
    pid.tracking_time = [7.0, INF]
    pid.kp = 1.0
    assert_same_bits(pid.tracking_time, np.array([7.0, INF]))
    # ...until it is set to None again.
    pid.tracking_time = None
    assert_same_bits(pid.tracking_time, np.array([1.0, 1.0]))
    pid.ki = 2.0
    assert_same_bits(pid.tracking_time, np.array([0.5, 0.5]))


def test_a_given_tracking_time_is_used_by_back_calculation():
    kw = {"kp": 1.0, "ki": 1.0, "output_limits": (-0.5, 0.5), "anti_windup": "back_calculation"}
    for tt in (None, 0.25, INF):
        pid, model = PID(**kw, tracking_time=tt), BatchPIDModel(**kw, tracking_time=tt)
        for _ in range(3):
            assert_same_bits(pid(2.0, 0.0, 0.1), model(2.0, 0.0, 0.1))
            assert_same_bits(pid.integral, model.integral)


# reset --------------------------------------------------------------------------------------------

def test_reset_forgets_the_history_where_the_mask_is_true(busy):
    before = everything(busy)
    busy.reset([True, False, True])
    after = everything(busy)
    keep = np.array([False, True, False])
    for name in ("integral", "last_measurement", "last_error", "derivative_state"):
        assert_same_bits(after[name][~keep], np.zeros(2), name)
        assert_same_bits(after[name][keep], before[name][keep], name)
    assert_same_bits(after["has_last"], np.array([False, True, False]))
    # The gains, limits and components stay.
    for name in ("kp", "ki", "kd", "tracking_time", "output_limits", "components"):
        assert_same_everything({name: after[name]}, {name: before[name]})


def test_reset_without_mask_and_with_integral(busy):
    busy.reset()
    assert not busy.has_last.any()
    for name in ("integral", "last_measurement", "last_error", "derivative_state"):
        assert_same_bits(getattr(busy, name), np.zeros(3), name)
    busy(1.0, 0.0, 0.1)
    # An integral beyond the integral limits is set as given, not clipped.
    busy.reset(integral=[5.0, -0.0, 1e300])
    assert_same_bits(busy.integral, np.array([5.0, -0.0, 1e300]))
    busy.reset(True, integral=-7.0)
    assert_same_bits(busy.integral, np.full(3, -7.0))
    busy.reset(np.array([[False, True, False]])[0], integral=2.0)
    assert_same_bits(busy.integral, np.array([-7.0, 2.0, -7.0]))


def test_reset_for_a_bumpless_return_from_manual_control():
    pid = PID(2.0, 1.0, 0.5, output_limits=(-10, 10))
    for k in range(5):
        pid(1.0, 0.1 * k, 0.1)
    # Manual control held the actuator at 3.0; hand over without a jump.
    u_manual, target, current = 3.0, 1.0, 0.45
    pid(target, current, 0.1)
    p, _, d = pid.components
    pid.reset(integral=u_manual - p - d)
    u = pid(target, current, 0.1)
    p2, i2, d2 = pid.components
    assert float(i2) == float(u_manual - p - d)
    # After the reset there is no last measurement: d is 0, p is the same.
    assert float(d2) == 0.0 and float(p2) == float(p)
    assert abs(float(u) - (u_manual - float(d))) < 1e-12


BAD_RESETS = [
    ((np.ones(3),), {}, TypeError, "mask"),
    (([1, 0, 1],), {}, TypeError, "mask"),
    ((np.zeros(3, np.float32),), {}, TypeError, "mask"),
    (("yes",), {}, TypeError, "mask"),
    ((np.ones(2, bool),), {}, ValueError, "mask"),
    (([[True], [True, False]],), {}, ValueError if numpy_refuses([[True], [True, False]])
     else TypeError, "mask"),  # NumPy's conversion refuses it (from 1.24 on)
    ((np.ones((2, 3), bool),), {}, ValueError, "mask"),
    ((), {"integral": NAN}, ValueError, "integral"),
    ((), {"integral": [0.0, INF, 0.0]}, ValueError, "integral"),
    ((), {"integral": np.ones(2)}, ValueError, "integral"),
    ((), {"integral": "0"}, TypeError, "integral"),
    ((None, 1.0), {}, TypeError, "reset"),
]


BAD_METHOD_CALLS = [("reset", *c) for c in BAD_RESETS] + [("track", *c) for c in BAD_TRACKS]


@pytest.mark.parametrize(("method", "args", "kwargs", "exc", "name"), BAD_METHOD_CALLS,
                         ids=[f"{c[0]}-{c[4]}-{i}" for i, c in enumerate(BAD_METHOD_CALLS)])
def test_a_bad_reset_or_track_names_the_argument_and_changes_nothing(busy, method, args, kwargs,
                                                                     exc, name):
    before = everything(busy)
    raises_naming(exc, name, getattr(busy, method), *args, **kwargs)
    assert_same_everything(everything(busy), before)


# components ---------------------------------------------------------------------------------------

def test_components():
    pid = PID([1.0, 2.0], 0.5, 0.25, output_limits=(-1.0, 1.0))
    comps = pid.components
    assert comps._fields == ("p", "i", "d")
    for c in comps:
        assert_same_bits(c, np.zeros(2))
    model = BatchPIDModel([1.0, 2.0], 0.5, 0.25, output_limits=(-1.0, 1.0))
    for k in range(4):
        pid(1.0, [0.1 * k, -0.2 * k], 0.1)
        model(1.0, [0.1 * k, -0.2 * k], 0.1)
        p, i, d = pid.components
        assert_same_bits(p, model.components[0])
        assert_same_bits(i, model.components[1])
        assert_same_bits(d, model.components[2])
        assert comps.p is not p
    # reset leaves them.
    last = pid.components
    pid.reset()
    for a, b in zip(pid.components, last, strict=True):
        assert_same_bits(a, b)
    # A snapshot: writing into one does not change the controller.
    if last.p.flags.writeable:
        last.p[...] = 99.0
        assert not (pid.components.p == 99.0).any()


def test_components_are_the_terms_of_the_output():
    pid = PID(3.0, 2.0, 1.0, derivative="error")
    u = None
    for k in range(3):
        u = pid(1.0, 0.25 * k, 0.5, feedforward=0.125)
    p, i, d = pid.components
    assert float(u) == float(((p + i) + d) + 0.125)


# repr, docstrings and signatures ------------------------------------------------------------------

def test_repr_shows_the_shape_and_the_options():
    pid = PID(1.0, shape=(2, 3), anti_windup="back_calculation", derivative="error")
    text = repr(pid)
    assert text.startswith("PID(") or text.startswith("<vorn.PID") or "PID" in text
    assert "(2, 3)" in text
    assert "back_calculation" in text and "error" in text
    assert "conditional" in repr(PID(1.0)) and "measurement" in repr(PID(1.0))


PLAIN = ("output_limits=(None, None), integral_limits=(None, None), anti_windup='conditional', "
         "derivative='measurement'")
REPRS = [
    ({"kp": 1.0}, f"PID(kp=1.0, ki=0.0, kd=0.0, shape=(), {PLAIN})"),
    # Uniform values as one number; defaults of the optional settings left out.
    ({"kp": [2.0, 2.0], "ki": 0.5, "kd": -0.0, "setpoint_weight": 1.0, "derivative_filter": 0.0},
     f"PID(kp=2.0, ki=0.5, kd=-0.0, shape=(2,), {PLAIN})"),
    # Signed zeros are different values.
    ({"kp": [0.0, -0.0], "derivative_filter": [-0.0, 0.0]},
     f"PID(kp=[0.0, -0.0], ki=0.0, kd=0.0, shape=(2,), {PLAIN}, derivative_filter=[-0.0, 0.0])"),
    ({"kp": [1.0, 2.5, 1e300], "output_limits": (-2.0, None), "integral_limits": (None, [0, 1, 2]),
      "anti_windup": "back_calculation", "tracking_time": [0.5, math.inf, 3], "derivative": "error",
      "derivative_filter": 0.05, "setpoint_weight": 0.5, "threads": 2},
     "PID(kp=[1.0, 2.5, 1e+300], ki=0.0, kd=0.0, shape=(3,), output_limits=(-2.0, None), "
     "integral_limits=(None, [0.0, 1.0, 2.0]), anti_windup='back_calculation', "
     "tracking_time=[0.5, inf, 3.0], derivative='error', derivative_filter=0.05, "
     "setpoint_weight=0.5, threads=2)"),
    # Infinite limits on the other side are values, not None.
    ({"kp": 1.0, "output_limits": (math.inf, math.inf)},
     "PID(kp=1.0, ki=0.0, kd=0.0, shape=(), output_limits=(inf, None), "
     "integral_limits=(None, None), anti_windup='conditional', derivative='measurement')"),
    ({"kp": [[1.0, 2.0], [3.0, 4.0]]},
     f"PID(kp=[[1.0, 2.0], [3.0, 4.0]], ki=0.0, kd=0.0, shape=(2, 2), {PLAIN})"),
    # Large batches abbreviated as NumPy abbreviates arrays.
    ({"kp": np.arange(1000.0)},
     f"PID(kp=[0.0, 1.0, 2.0, ..., 997.0, 998.0, 999.0], ki=0.0, kd=0.0, shape=(1000,), {PLAIN})"),
    ({"kp": np.arange(40.0).reshape(20, 2), "ki": 1.0},
     "PID(kp=[[0.0, 1.0], [2.0, 3.0], [4.0, 5.0], ..., [34.0, 35.0], [36.0, 37.0], [38.0, 39.0]], "
     f"ki=1.0, kd=0.0, shape=(20, 2), {PLAIN})"),
    ({"kp": 3.0, "shape": 10**6}, f"PID(kp=3.0, ki=0.0, kd=0.0, shape=(1000000,), {PLAIN})"),
    ({"kp": 3.0, "shape": (2, 0)}, f"PID(kp=[], ki=[], kd=[], shape=(2, 0), {PLAIN})"),
    # The second version's options only where they are not at their defaults, after the first
    # version's, in the constructor's order.
    ({"kp": 1.0, "output_rate_limit": None, "error_wrap": math.inf, "integral_deadband": 0.0,
      "integral_zone": None}, f"PID(kp=1.0, ki=0.0, kd=0.0, shape=(), {PLAIN})"),
    ({"kp": 1.0, "setpoint_weight": 0.5, "output_rate_limit": [2.0, math.inf],
      "error_wrap": 360, "integral_deadband": 0.01, "integral_zone": 5.0, "threads": 1},
     f"PID(kp=1.0, ki=0.0, kd=0.0, shape=(2,), {PLAIN}, setpoint_weight=0.5, "
     "output_rate_limit=[2.0, inf], error_wrap=360.0, integral_deadband=0.01, "
     "integral_zone=5.0, threads=1)"),
]


@pytest.mark.parametrize(("kwargs", "want"), REPRS)
def test_repr_shows_the_gains_and_limits(kwargs, want):
    pid = PID(**kwargs)
    pid(1.0, 0.5, 0.1)
    assert repr(pid) == want
    # The same whatever NumPy's print options are.
    with np.printoptions(threshold=3, edgeitems=1, precision=2, floatmode="fixed", sign="+",
                         linewidth=20, legacy="1.13"):
        assert repr(pid) == want


@pytest.mark.parametrize("kwargs", [k for k, want in REPRS if "..." not in want])
def test_a_repr_that_is_not_abbreviated_builds_the_same_controller(kwargs):
    pid = PID(**kwargs)
    again = eval(repr(pid), {"PID": PID, "inf": math.inf})  # noqa: S307 - our own text
    assert repr(again) == repr(pid)
    for name in ("kp", "ki", "kd", "setpoint_weight", "derivative_filter", "tracking_time"):
        assert_same_bits(getattr(again, name), getattr(pid, name), name)
    for name in ("output_limits", "integral_limits", "shape", "anti_windup", "derivative",
                 "threads"):
        assert np.array_equal(getattr(again, name), getattr(pid, name)), name


def test_repr_is_never_torn_by_another_thread():
    # Another thread swaps the whole state between two controllers' while repr formats: every
    # text is one of the two, never options of one with arrays of the other.
    import threading

    one = PID([1.0, 2.0, 3.0], output_limits=(-1.0, 1.0), anti_windup="none")
    two = PID([4.0, 5.0, 6.0], derivative="error", tracking_time=2.0, threads=3)
    texts = {repr(one), repr(two).replace(", threads=3", "")}
    states = [one.__reduce__()[2], two.__reduce__()[2]]
    pid = PID(0.0, shape=3)
    pid.__setstate__(states[0])
    done = threading.Event()

    def swap():
        k = 0
        while not done.is_set():
            k += 1
            pid.__setstate__(states[k % 2])

    worker = threading.Thread(target=swap)
    worker.start()
    try:
        seen = {repr(pid) for _ in range(2000)}
    finally:
        done.set()
        worker.join()
    assert seen <= texts, seen - texts


def test_repr_formats_a_snapshot_while_numpy_runs_code(monkeypatch):
    # A rebound numpy.array2string replaces the controller's state (another shape) and resizes
    # the array it is given: the text is still that of the controller when repr was called.
    pid = PID([1.0, 2.0, 3.0], output_limits=([-1.0, -2.0, -3.0], 5.0))
    other = PID(np.arange(7.0) + 10.0).__reduce__()[2]
    real = np.array2string
    seen = []

    def hostile(a, **kw):
        text = real(a, **kw)
        seen.append(text)
        pid.__setstate__(other)
        a.resize(1, refcheck=False)
        return text

    monkeypatch.setattr(np, "array2string", hostile)
    assert repr(pid) == ("PID(kp=[1.0, 2.0, 3.0], ki=0.0, kd=0.0, shape=(3,), "
                         "output_limits=([-1.0, -2.0, -3.0], 5.0), integral_limits=(None, None), "
                         "anti_windup='conditional', derivative='measurement')")
    assert len(seen) == 2
    assert pid.shape == (7,)
    monkeypatch.setattr(np, "array2string", lambda a, **kw: 42)
    with pytest.raises(TypeError, match="array2string"):
        repr(pid)


def test_docstrings():
    assert PID.__doc__ and len(PID.__doc__) > 200
    assert PID.__call__.__doc__ and PID.__call__.__doc__ != PID.__doc__
    assert "dt" in PID.__call__.__doc__
    assert PID.reset.__doc__ and "mask" in PID.reset.__doc__
    for name in (*READ_WRITE, *READ_ONLY):
        doc = getattr(PID, name).__doc__
        assert doc and doc.strip(), f"{name} has no docstring"
    assert PID.__module__ in ("vorn", "vorn._pid")
    assert "PID" in __import__("pydoc").render_doc(PID)


def test_signatures():
    sig = inspect.signature(PID)
    documented = ("(kp, ki=0.0, kd=0.0, *, shape=None, output_limits=(None, None), "
                  "integral_limits=(None, None), anti_windup='conditional', tracking_time=None, "
                  "derivative='measurement', derivative_filter=0.0, setpoint_weight=1.0, "
                  "output_rate_limit=None, error_wrap=None, integral_deadband=0.0, "
                  "integral_zone=None")
    # Settings beyond the documented ones may follow, keyword-only and defaulting to None.
    assert str(sig).startswith(documented)
    extra = list(sig.parameters.values())[16:]
    assert all(p.kind is p.KEYWORD_ONLY and p.default is None for p in extra)
    # self may be marked positional-only, as in the signatures of built-in methods.
    call = str(inspect.signature(PID.__call__)).replace("(self, /, ", "(self, ")
    assert call == "(self, target, current, dt, *, velocity=None, feedforward=None, out=None)"
    pid = PID(1.0)
    assert str(inspect.signature(pid)) == (
        "(target, current, dt, *, velocity=None, feedforward=None, out=None)")
    assert str(inspect.signature(pid.reset)) == "(mask=None, *, integral=None)"
    reset = str(inspect.signature(PID.reset)).replace("(self, /, ", "(self, ")
    assert reset == "(self, mask=None, *, integral=None)"
    track = str(inspect.signature(PID.track)).replace("(self, /, ", "(self, ")
    assert track == ("(self, u_manual, target, current, dt, *, mask=None, velocity=None, "
                     "feedforward=None, out=None)")
    assert str(inspect.signature(pid.track)) == (
        "(u_manual, target, current, dt, *, mask=None, velocity=None, feedforward=None, out=None)")
    # The signature binds what the controller accepts.
    inspect.signature(pid).bind(1.0, 0.0, 0.1, out=None)


# The module ---------------------------------------------------------------------------------------

HALFWAY = """
import sys
sys.modules["numpy"] = None          # NumPy cannot be imported
try:
    import vorn._pid
except ImportError:
    print("refused")
del sys.modules["numpy"]
for name in [n for n in sys.modules if n.startswith("vorn")]:
    del sys.modules[name]
from vorn import PID
print(float(PID(2.0)(1.0, 0.0, 0.1)))
"""


def test_an_import_that_fails_halfway_can_be_retried(tmp_path):
    done = subprocess.run([sys.executable, *SAFE_PATH, "-c", HALFWAY],
                          capture_output=True, text=True,
                          cwd=tmp_path, timeout=60, check=False)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["refused", "2.0"]


def test_the_package_exports_pid():
    import vorn
    import vorn._pid

    assert vorn.PID is vorn._pid.PID
    assert PID.__module__ == "vorn" and PID.__qualname__ == "PID"
    # A star import gives it too.
    namespace = {}
    exec("from vorn import *", namespace)
    assert namespace.get("PID") is PID


def test_the_package_exports_components():
    import pickle

    import vorn
    import vorn._pid

    assert vorn.Components is vorn._pid.Components
    assert vorn.Components.__module__ == "vorn" and "Components" in vorn.__all__
    pid = PID([1.0, 2.0], 0.5)
    pid(1.0, 0.0, 0.1)
    terms = pid.components
    assert type(terms) is vorn.Components
    again = pickle.loads(pickle.dumps(terms))
    assert type(again) is vorn.Components
    for a, b in zip(again, terms, strict=True):
        assert_same_bits(a, b)
