"""vorn.PID against the NumPy model of its law, bit for bit, over random controllers and calls.

Every option and combination of options is drawn, with gains, limits and inputs of any shape that
broadcasts to the batch shape (zero-size batches included) and values from every class: signed
zeros, subnormals, huge values, infinities and NaN. Between calls the sequences reset (with and
without a mask or an integral), retune through the setters, and replace the controller by a
pickle round trip or a copy. After every step the result, the state and the components must
match the model.
"""
import copy
import itertools
import math
import pickle

import numpy as np
import pytest
from hypothesis import HealthCheck, given, note, settings, strategies as st
from hypothesis.extra import numpy as hnp

from vorn import PID

from models import BATCH_STATE, BATCH_TUNING, BatchPIDModel, assert_same_bits

SETTINGS = settings(max_examples=300, deadline=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

TINY = 5e-324
SPECIAL_FINITE = [0.0, -0.0, TINY, -TINY, 2.2250738585072014e-308, -1e-310, 1.0, -1.0, 0.5,
                  3.0, -7.25, 1e-300, 1e300, -1e300, 1.7976931348623157e308,
                  -1.7976931348623157e308]
FINITE = st.one_of(st.sampled_from(SPECIAL_FINITE),
                   st.floats(allow_nan=False, allow_infinity=False), st.floats(-10, 10))
NONNEG = st.one_of(st.sampled_from([0.0, -0.0, TINY, 1e-300, 0.01, 0.1, 1.0, 1e300]),
                   st.floats(0, 10), st.floats(min_value=0.0, allow_infinity=False))
POSITIVE = st.one_of(st.sampled_from([TINY, 1e-300, 0.05, 1.0, 1e300, math.inf]),
                     st.floats(min_value=TINY, max_value=1e6), st.floats(min_value=TINY))
BOUND = st.one_of(FINITE, st.sampled_from([math.inf, -math.inf]))
ANY = st.one_of(FINITE, st.sampled_from([math.inf, -math.inf, math.nan]), st.floats())
DT = st.one_of(st.sampled_from([TINY, 1e-300, 1e-3, 0.01, 0.1, 1.0, 3, 1e300,
                                1.7976931348623157e308]),
               st.floats(min_value=1e-4, max_value=1.0),
               st.floats(min_value=TINY, allow_infinity=False), st.integers(1, 5),
               st.floats(1e-3, 1.0).map(np.float64))
# Periods: angles, a few units, every scale, inf (a line).
PERIOD = st.one_of(st.sampled_from([2 * math.pi, 360.0, 1.0, 0.5, TINY, 1e300, math.inf]),
                   st.floats(min_value=0.01, max_value=100.0), st.floats(min_value=TINY))
BATCH = st.one_of(st.just(()), hnp.array_shapes(min_dims=1, max_dims=3, min_side=0, max_side=4))


@st.composite
def sub_shape(draw, shape):
    """A shape that broadcasts to `shape`: some of its trailing axes, each kept or of length 1."""
    k = draw(st.integers(0, len(shape)))
    return tuple(draw(st.sampled_from([n, 1])) for n in shape[len(shape) - k:])


@st.composite
def values(draw, shape, elements):
    """An array_like of a shape that broadcasts to `shape`: an array, a list or a Python float."""
    a = draw(hnp.arrays(np.float64, draw(sub_shape(shape)), elements=elements))
    form = draw(st.sampled_from(["array", "array", "list"]))
    if a.shape == ():
        return float(a) if form == "list" else a
    # Lists of empty lists cannot hold every zero-size shape.
    return a.tolist() if form == "list" and a.size else a


@st.composite
def limits(draw, shape):
    lo = np.asarray(draw(values(shape, BOUND)), dtype=np.float64)
    hi = np.asarray(draw(values(shape, BOUND)), dtype=np.float64)
    swap = lo > hi
    lo, hi = np.where(swap, hi, lo), np.where(swap, lo, hi)
    sides = draw(st.sampled_from(["both", "both", "low", "high", "none"]))
    return (lo if sides in ("both", "low") else None, hi if sides in ("both", "high") else None)


@st.composite
def setting(draw, name, shape):
    if name in ("kp", "ki", "kd", "setpoint_weight"):
        return draw(values(shape, FINITE))
    if name == "derivative_filter":
        return draw(values(shape, NONNEG))
    if name == "tracking_time":
        return draw(st.one_of(st.none(), values(shape, POSITIVE)))
    if name in ("output_rate_limit", "integral_zone"):
        return draw(st.one_of(st.none(), values(shape, POSITIVE)))
    if name == "error_wrap":
        return draw(st.one_of(st.none(), values(shape, PERIOD)))
    if name == "integral_deadband":
        return draw(values(shape, NONNEG))
    return draw(limits(shape))


OPTIONAL = ("ki", "kd", "setpoint_weight", "derivative_filter", "tracking_time",
            "output_limits", "integral_limits", "output_rate_limit", "error_wrap",
            "integral_deadband", "integral_zone")
NEW_OPTIONS = ("output_rate_limit", "error_wrap", "integral_deadband", "integral_zone")


@st.composite
def controllers(draw):
    """Keyword arguments of a valid controller, and its batch shape."""
    full = draw(BATCH)
    kwargs = {"kp": draw(values(full, FINITE))}
    for name in draw(st.sets(st.sampled_from(OPTIONAL))):
        kwargs[name] = draw(setting(name, full))
    for name, choices in (("anti_windup", ["conditional", "back_calculation", "none"]),
                          ("derivative", ["measurement", "error"])):
        if draw(st.booleans()):
            kwargs[name] = draw(st.sampled_from(choices))
    if draw(st.booleans()):
        kwargs["shape"] = full[0] if len(full) == 1 and draw(st.booleans()) else full
        shape = full
    else:
        parts = [kwargs.get(k) for k in ("kp", "ki", "kd", "setpoint_weight",
                                         "derivative_filter", "tracking_time", *NEW_OPTIONS)]
        for k in ("output_limits", "integral_limits"):
            parts += list(kwargs.get(k, ()))
        shape = np.broadcast_shapes(*(np.shape(p) for p in parts if p is not None))
    return kwargs, shape


def out_array(kind, shape):
    """A float64 array of `shape` in the given memory layout, filled with NaN."""
    if kind == "fortran":
        a = np.empty(shape[::-1]).T
    elif kind == "strided":
        a = np.empty(shape + (2,))[..., 1]
    elif kind == "reversed" and shape:
        a = np.empty(shape)[::-1]
    else:
        a = np.empty(shape)
    a[...] = np.nan
    return a


@st.composite
def time_step(draw, shape):
    """A number, or an array_like of steps (uniform ones included) that broadcasts to `shape`."""
    if draw(st.booleans()):
        return draw(DT)
    return draw(values(shape, st.one_of(st.sampled_from([TINY, 1e-3, 0.01, 0.1, 1.0, 1e300]),
                                        st.floats(min_value=1e-4, max_value=1.0),
                                        st.floats(min_value=TINY, allow_infinity=False))))


@st.composite
def call(draw, shape, derivative):
    kw = {}
    if derivative == "measurement" and draw(st.booleans()):
        kw["velocity"] = draw(values(shape, ANY))
    if draw(st.booleans()):
        kw["feedforward"] = draw(values(shape, ANY))
    target, current = draw(values(shape, ANY)), draw(values(shape, ANY))
    out = draw(st.sampled_from([None, "c", "fortran", "strided", "reversed", "alias"]))
    return ("call", target, current, draw(time_step(shape)), kw, out)


@st.composite
def track(draw, shape, derivative):
    """A manual step: u_manual, a mask or none, and a call's arguments."""
    _, target, current, dt, kw, out = draw(call(shape, derivative))
    mask = draw(st.one_of(st.none(), hnp.arrays(bool, draw(sub_shape(shape)))))
    return ("track", draw(values(shape, ANY)), target, current, dt, mask, kw, out)


@st.composite
def steps(draw, shape, derivative):
    kinds = ["call"] * 6 + ["track", "track", "reset", "set", "set", "pickle", "copy",
                            "deepcopy"]
    out = []
    for kind in draw(st.lists(st.sampled_from(kinds), min_size=1, max_size=8)):
        if kind == "call":
            out.append(draw(call(shape, derivative)))
        elif kind == "track":
            out.append(draw(track(shape, derivative)))
        elif kind == "reset":
            mask = draw(st.one_of(st.none(), hnp.arrays(bool, draw(sub_shape(shape)))))
            integral = draw(st.one_of(st.none(), values(shape, FINITE)))
            out.append(("reset", mask, integral))
        elif kind == "set":
            name = draw(st.sampled_from(["kp", "ki", "kd", *OPTIONAL[2:]]))
            out.append(("set", name, draw(setting(name, shape))))
        elif kind == "pickle":
            out.append(("pickle", draw(st.integers(0, pickle.HIGHEST_PROTOCOL))))
        else:
            out.append((kind,))
    return out


def assert_matches(pid, model):
    for name in BATCH_STATE:
        assert_same_bits(getattr(pid, name), getattr(model, name), name)
    comps = pid.components
    for name, want in zip(("p", "i", "d"), model.components, strict=True):
        assert_same_bits(getattr(comps, name), want, f"components.{name}")
    for name in BATCH_TUNING:
        assert_same_bits(getattr(pid, name), getattr(model, name), name)
    for name in ("output_limits", "integral_limits"):
        got, want = getattr(pid, name), getattr(model, name)
        assert isinstance(got, tuple) and len(got) == 2, name
        assert_same_bits(got[0], want[0], f"{name}[0]")
        assert_same_bits(got[1], want[1], f"{name}[1]")


def run_step(pid, model, step):
    kind = step[0]
    if kind == "call":
        _, target, current, dt, kw, out = step
        if out is None:
            got = pid(target, current, dt, **kw)
        else:
            if out == "alias":
                # The output is one of the inputs: the result must be as without aliasing.
                arr = np.array(np.broadcast_to(np.asarray(target, dtype=np.float64), model.shape))
                target = arr.copy()
                given_out = arr
                got = pid(arr, current, dt, **kw, out=arr)
            else:
                given_out = out_array(out, model.shape)
                got = pid(target, current, dt, **kw, out=given_out)
            assert got is given_out, "out= must be returned"
        want = model(target, current, dt, **kw)
        assert_same_bits(got, want, "result")
    elif kind == "track":
        _, manual, target, current, dt, mask, kw, out = step
        given_out = None if out is None else out_array(out, model.shape)
        got = pid.track(manual, target, current, dt, mask=mask, **kw, out=given_out)
        if given_out is not None:
            assert got is given_out, "out= must be returned"
        assert_same_bits(got, model.track(manual, target, current, dt, mask=mask, **kw),
                         "track result")
    elif kind == "reset":
        _, mask, integral = step
        kw = {} if integral is None else {"integral": integral}
        pid.reset(mask, **kw)
        model.reset(mask, **kw)
    elif kind == "set":
        _, name, value = step
        setattr(pid, name, value)
        setattr(model, name, value)
    elif kind == "pickle":
        pid = pickle.loads(pickle.dumps(pid, protocol=step[1]))
    elif kind == "copy":
        pid = copy.copy(pid)
    else:
        pid = copy.deepcopy(pid)
    return pid


@SETTINGS
@given(data=st.data())
def test_sequences_match_the_model(data):
    kwargs, shape = data.draw(controllers(), label="controller")
    pid = PID(**kwargs)
    model = BatchPIDModel(**kwargs)
    assert pid.shape == shape == model.shape
    assert_matches(pid, model)
    for step in data.draw(steps(shape, kwargs.get("derivative", "measurement")), label="steps"):
        note(f"step {step[0]}")
        pid = run_step(pid, model, step)
        assert_matches(pid, model)


# One call per example from a fresh controller, and two in a row: the cheapest way to visit many
# more value classes and option combinations than the sequences above.

@settings(max_examples=1500, deadline=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(data=st.data())
def test_two_calls_match_the_model(data):
    kwargs, shape = data.draw(controllers(), label="controller")
    pid, model = PID(**kwargs), BatchPIDModel(**kwargs)
    for _ in range(2):
        _, target, current, dt, kw, _ = data.draw(call(shape, kwargs.get("derivative",
                                                                         "measurement")))
        assert_same_bits(pid(target, current, dt, **kw), model(target, current, dt, **kw),
                         "result")
        assert_matches(pid, model)


def test_signed_zero_limits_give_the_limit():
    # A value equal to a limit gives the limit, with the limit's sign.
    model = BatchPIDModel(1.0, output_limits=(0.0, -0.0))
    pid = PID(1.0, output_limits=(0.0, -0.0))
    assert np.signbit(PID(1.0, output_limits=(0.0, -0.0))(0.0, 0.0, 0.1))
    for target in (0.0, -0.0, 1.0, -1.0, math.nan):
        assert_same_bits(pid(target, 0.0, 0.1), model(target, 0.0, 0.1), f"target {target}")


# Signed zeros: every combination of +0.0 and -0.0 in the target, the current, the feed-forward
# and the integral, so that the terms, v and the integral's update are zeros of either sign.
ZERO_GRID = [np.array(column) for column in zip(*itertools.product([0.0, -0.0], repeat=4),
                                                strict=True)]


@pytest.mark.parametrize("limits", ["output_limits", "integral_limits"])
@pytest.mark.parametrize(("side", "limit"), [("low", 0.0), ("low", -0.0), ("high", 0.0),
                                             ("high", -0.0)])
@pytest.mark.parametrize("gains", ["uniform", "per element"])
def test_a_zero_that_meets_a_zero_limit_gives_the_limit(limits, side, limit, gains):
    target, current, feedforward, integral = ZERO_GRID
    n = target.size
    kp = 1.0 if gains == "uniform" else np.resize([1.0, -0.0, 0.5], n)
    kw = {"kp": kp, "ki": 1.0, "kd": 1.0, "anti_windup": "none", "shape": n,
          limits: (limit, None) if side == "low" else (None, limit)}
    pid, model = PID(**kw), BatchPIDModel(**kw)
    pid.reset(integral=integral)
    model.reset(integral=integral)
    # The first call after the reset takes the path for elements without history, the next
    # ones the steady path.
    for step in range(3):
        assert_same_bits(pid(target, current, 0.1, feedforward=feedforward),
                         model(target, current, 0.1, feedforward=feedforward), f"step {step}")
        assert_matches(pid, model)


SIGNED_ZERO_SETTINGS = ["kp", "ki", "kd", "setpoint_weight", "derivative_filter",
                        "output_limits low", "output_limits high", "integral_limits low",
                        "integral_limits high", "reset integral"]


@pytest.mark.parametrize(("name", "how"), [(name, how) for name in SIGNED_ZERO_SETTINGS
                                            for how in ("constructor", "setter")
                                            if name != "reset integral" or how == "setter"])
@pytest.mark.parametrize("zeros", [[0.0, -0.0], [-0.0, 0.0]])
def test_zeros_of_both_signs_are_different_values(name, zeros, how):
    # [0.0, -0.0] is no uniform value: each element keeps its own zero.
    target, current, feedforward, _ = (column[::2, None] for column in ZERO_GRID)
    value = zeros
    if name.endswith(" low"):
        name, value = name.removesuffix(" low"), (zeros, None)
    elif name.endswith(" high"):
        name, value = name.removesuffix(" high"), (None, zeros)
    kw = {"kp": 1.0, "ki": 1.0, "kd": 1.0, "shape": (target.size, 2)}
    if how == "constructor":
        kw[name] = value
    pid, model = PID(**kw), BatchPIDModel(**kw)
    if name == "reset integral":
        pid.reset(integral=zeros)
        model.reset(integral=zeros)
    elif how == "setter":
        setattr(pid, name, value)
        setattr(model, name, value)
    assert_matches(pid, model)
    for step in range(3):
        assert_same_bits(pid(target, current, 0.1, feedforward=feedforward),
                         model(target, current, 0.1, feedforward=feedforward), f"step {step}")
        assert_matches(pid, model)


# Large batches: the vectorised kernels, the split over worker threads and the switch between
# the path for uniform gains and the general one, against the model.

LARGE = 300_007  # above the size that splits over threads; no multiple of a vector width


def sprinkled(rng, n, scale):
    """Normal values with every special class mixed in."""
    a = rng.normal(scale=scale, size=n)
    specials = np.array([0.0, -0.0, TINY, -TINY, 1e308, -1e308, math.inf, -math.inf, math.nan])
    idx = rng.choice(n, size=n // 50, replace=False)
    a[idx] = rng.choice(specials, size=idx.size)
    return a


@pytest.mark.parametrize("anti_windup", ["conditional", "back_calculation", "none"])
@pytest.mark.parametrize("source", ["measurement", "error", "velocity"])
@pytest.mark.parametrize("per_element", [False, True])
@pytest.mark.parametrize("feedforward", [False, True])
def test_large_batches_match_the_model(anti_windup, source, per_element, feedforward):
    rng = np.random.default_rng([len(anti_windup), len(source), per_element, feedforward])
    n = LARGE
    gains = ({"kp": rng.uniform(0, 5, n), "ki": rng.uniform(0, 2, n), "kd": rng.uniform(0, 1, n),
              "derivative_filter": rng.choice([0.0, 0.02], n),
              "output_limits": (-rng.uniform(0, 3, n), rng.uniform(0, 3, n))}
             if per_element else
             {"kp": 3.0, "ki": 1.5, "kd": 0.5, "derivative_filter": 0.02,
              "output_limits": (-2.0, 2.0)})
    kw = {**gains, "anti_windup": anti_windup, "integral_limits": (-1.0, 1.0),
          "derivative": "error" if source == "error" else "measurement", "shape": n}
    pid, model = PID(**kw), BatchPIDModel(**kw)
    for step in range(4):
        if step == 2:
            mask = rng.random(n) < 0.1
            pid.reset(mask)
            model.reset(mask)
        extra = {}
        if source == "velocity":
            extra["velocity"] = sprinkled(rng, n, 1.0)
        if feedforward:
            extra["feedforward"] = sprinkled(rng, n, 0.5)
        target, current = sprinkled(rng, n, 2.0), sprinkled(rng, n, 2.0)
        assert_same_bits(pid(target, current, 0.01, **extra),
                         model(target, current, 0.01, **extra), f"step {step}")
        for name in BATCH_STATE:
            assert_same_bits(getattr(pid, name), getattr(model, name), name)


def test_results_do_not_depend_on_the_thread_count():
    rng = np.random.default_rng(5)
    n = 1_000_003
    kw = {"kp": rng.uniform(0, 5, n), "ki": 1.0, "kd": 0.25, "output_limits": (-1.0, 1.0),
          "derivative_filter": 0.01, "anti_windup": "back_calculation", "shape": n}
    runs = []
    for threads in (1, 2, 7, None):
        pid = PID(**kw, threads=threads)
        assert pid.threads == threads
        outs = [pid(sprinkled(np.random.default_rng(k), n, 1.0), 0.0, 0.001) for k in range(3)]
        runs.append((outs, pid.integral, pid.derivative_state))
    assert_same_runs(runs)


def assert_same_runs(runs):
    """Every run's outputs and state arrays have the bits of the first run's."""
    for outs, *state in runs[1:]:
        for a, b in zip(outs, runs[0][0], strict=True):
            assert_same_bits(a, b)
        for got, want in zip(state, runs[0][1:], strict=True):
            assert_same_bits(got, want)


def test_the_second_version_options_do_not_depend_on_the_thread_count():
    rng = np.random.default_rng(8)
    n = 1_000_003
    kw = {"kp": rng.uniform(0, 5, n), "ki": 1.0, "kd": 0.25, "output_limits": (-1.0, 1.0),
          "shape": n, "output_rate_limit": rng.choice([10.0, 80.0, np.inf], n),
          "error_wrap": rng.choice([2 * math.pi, 3.0, np.inf], n),
          "integral_deadband": rng.choice([0.0, 0.05], n),
          "integral_zone": rng.choice([0.5, 2.0, np.inf], n)}
    dts = rng.uniform(0.001, 0.01, n)
    runs = []
    for threads in (1, 2, 7, None):
        pid = PID(**kw, threads=threads)
        outs = [pid(sprinkled(np.random.default_rng(k), n, 1.0), 0.0, dts) for k in range(3)]
        outs.append(pid.track(0.5, 1.0, 0.0, dts, mask=np.arange(n) % 3 == 0))
        runs.append((outs, pid.integral, pid.last_output, pid.derivative_state))
    assert_same_runs(runs)


ALIASES = [(alias, source) for source in ("measurement", "error", "velocity")
           for alias in ("target", "current", "velocity", "feedforward", "ahead", "behind")
           if alias != "velocity" or source == "velocity"]


@pytest.mark.parametrize(("alias", "source"), ALIASES)
@pytest.mark.parametrize("setpoint_weight", [1.0, 0.5])
def test_large_batches_with_out_aliasing_an_input(alias, source, setpoint_weight):
    rng = np.random.default_rng(11)
    n = LARGE
    kw = {"kp": 3.0, "ki": 1.5, "kd": 0.5, "output_limits": (-2.0, 2.0),
          "setpoint_weight": setpoint_weight, "shape": n,
          "derivative": "error" if source == "error" else "measurement"}
    pid, model = PID(**kw), BatchPIDModel(**kw)
    for step in range(3):
        buf = sprinkled(rng, n + 7, 2.0)
        inputs = {name: sprinkled(rng, n, 2.0) for name in ("target", "current", "velocity",
                                                          "feedforward")}
        if alias == "ahead":
            # out overlaps the target, three elements further on.
            inputs["target"], out = buf[:n], buf[3:n + 3]
        elif alias == "behind":
            inputs["target"], out = buf[3:n + 3], buf[:n]
        else:
            out = inputs[alias]
        extra = {"feedforward": inputs["feedforward"]}
        if source == "velocity":
            extra["velocity"] = inputs["velocity"]
        want = model(inputs["target"].copy(), inputs["current"].copy(), 0.01,
                     **{k: v.copy() for k, v in extra.items()})
        got = pid(inputs["target"], inputs["current"], 0.01, **extra, out=out)
        assert got is out
        assert_same_bits(np.array(got), want, f"step {step}")
        for name in BATCH_STATE:
            assert_same_bits(getattr(pid, name), getattr(model, name), name)
        for got_c, want_c in zip(pid.components, model.components, strict=True):
            assert_same_bits(got_c, want_c, "components")
