"""vorn.RelayTuner against its NumPy model (tests/models.py), bit for bit: random sequences of
calls with hysteresis, NaNs, signed zeros, dt arrays, masks and resets, and large batches on the
pool and on several Python threads."""
import math

import numpy as np
import pytest
from helpers import run_threads
from hypothesis import HealthCheck, given, settings, strategies as st

from vorn import RelayTuner

from models import TUNER_RULES, TUNER_STATE, RelayTunerModel, assert_same_bits

# Values around the setpoint 0 that make the relay switch often, and the awkward ones.
LEVELS = [-2.0, -1.0, -0.5, -0.25, -0.0, 0.0, 0.25, 0.5, 1.0, 2.0, math.nan, math.inf, -math.inf]


def state_of(tuner):
    """The tuner's pickled state by name."""
    state = tuner.__reduce__()[2]
    return dict(zip(("amplitude", "bias", "hysteresis", *TUNER_STATE), state[2:], strict=True))


def assert_same_state(tuner, model):
    got = state_of(tuner)
    for name in TUNER_STATE:
        if name in ("peak_high", "peak_low"):
            # Which of two equal zeros np.maximum keeps has changed between NumPy releases; the
            # peaks reach the results only through differences, where the sign of zero is lost.
            assert np.array_equal(got[name], getattr(model, name), equal_nan=True), name
        else:
            assert_same_bits(got[name], getattr(model, name), name)


def assert_same_results(tuner, model):
    for name in ("period", "oscillation", "ultimate_gain"):
        assert_same_bits(getattr(tuner, name), getattr(model, name), name)
    assert_same_bits(tuner.done, model.done, "done")
    for rule in TUNER_RULES:
        for got, want, what in zip(tuner.gains(rule), model.gains(rule), ("kp", "ki", "kd"),
                                   strict=True):
            assert_same_bits(got, want, f"{rule} {what}")


shapes = st.sampled_from([(), (1,), (4,), (2, 3)])
levels = st.sampled_from(LEVELS)


@st.composite
def experiments(draw):
    shape = draw(shapes)
    size = math.prod(shape)

    def field(elements):
        if draw(st.booleans()):
            return draw(elements)
        return np.array(draw(st.lists(elements, min_size=size, max_size=size))).reshape(shape)

    settings_ = {
        "amplitude": field(st.sampled_from([0.5, 1.0, 3.0, 5e-324])),
        "bias": field(st.sampled_from([0.0, -0.0, 0.25, -1.0])),
        "hysteresis": field(st.sampled_from([0.0, 0.0, 0.1, 0.3, 1.0])),
        "cycles": draw(st.integers(1, 3)),
        "shape": shape,
    }
    steps = []
    for _ in range(draw(st.integers(1, 100))):
        kind = draw(st.sampled_from(["call"] * 40 + ["reset", "mask"]))
        if kind == "call":
            dt = draw(st.sampled_from([0.01, 0.1, 1.0, 5e-324]))
            if draw(st.booleans()) and size > 1:
                dt = np.array(draw(st.lists(st.sampled_from([0.01, 0.1, 0.5]), min_size=size,
                                            max_size=size))).reshape(shape)
            steps.append(("call", field(st.sampled_from([0.0, 0.0, 0.5, -0.0, math.nan])),
                          field(levels), dt))
        elif kind == "mask":
            steps.append(("reset", np.array(draw(st.lists(st.booleans(), min_size=size,
                                                            max_size=size))).reshape(shape)))
        else:
            steps.append(("reset", None))
    return settings_, steps


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(experiments())
def test_random_experiments_match_the_model(experiment):
    kwargs, steps = experiment
    tuner, model = RelayTuner(**kwargs), RelayTunerModel(**kwargs)
    for step in steps:
        if step[0] == "reset":
            tuner.reset(step[1])
            model.reset(step[1])
        else:
            _, target, current, dt = step
            assert_same_bits(tuner(target, current, dt), model(target, current, dt), "u")
        assert_same_state(tuner, model)
    assert_same_results(tuner, model)


def square_wave(n, k, periods):
    """current of n elements at step k: a square wave of each element's period, drifting."""
    return np.where((k % periods) < periods // 2, 1.0, -1.0) + 0.001 * k


@pytest.mark.parametrize("n", [8191, 8192, 65536 * 3 + 5])
def test_large_batches_match_the_model(n):
    # Sizes at the release of the interpreter lock and across the pool's chunks.
    rng = np.random.default_rng(n)
    periods = rng.integers(4, 12, size=n)
    eps = np.where(rng.random(n) < 0.5, 0.0, 0.05)
    tuner = RelayTuner(rng.uniform(0.5, 2.0, n), hysteresis=eps, cycles=2)
    model = RelayTunerModel(tuner.amplitude, hysteresis=eps, cycles=2)
    dt = rng.choice([0.01, 0.02], size=n)
    for k in range(60):
        current = square_wave(n, k, periods)
        step_dt = dt if k % 2 else 0.01
        assert_same_bits(tuner(0.0, current, step_dt), model(0.0, current, step_dt), "u")
    assert tuner.done.any()
    assert_same_state(tuner, model)
    assert_same_results(tuner, model)


def test_one_tuner_from_several_threads_is_serialised():
    # Calls with the same arguments in any order are that many calls in a row: a lost or torn
    # update shows in `time`, a sum of every call's dt, and in the relay's state.
    n = 300_000
    rng = np.random.default_rng(5)
    current = rng.normal(size=n)
    dt = rng.uniform(0.01, 0.02, n)
    tuner = RelayTuner(1.0, shape=n, hysteresis=0.5, cycles=2)
    model = RelayTunerModel(1.0, shape=n, hysteresis=0.5, cycles=2)
    outputs = []

    def worker():
        for _ in range(8):
            outputs.append(tuner(0.0, current, dt))
            assert tuner.done.shape == (n,)  # reads between the calls

    run_threads(*[worker] * 4)
    for _ in range(32):
        want = model(0.0, current, dt)
    assert len(outputs) == 32
    for u in outputs:
        assert_same_bits(u, want, "u")
    assert_same_state(tuner, model)
    assert_same_results(tuner, model)
