"""Format-1 pickles, written by the first version of vorn.PID, read by this one.

tests/data/pid_format1 holds them with the attributes each must read back as (expected.json,
written together with them by make.py, which is not to be run again). The controllers they give
have the options of the second version at their defaults and last_output 0.0, and continue as
the model does from the same state.
"""
import importlib.util
import json
import math
import pickle
from pathlib import Path

import numpy as np
import pytest

from vorn import PID

from models import BATCH_STATE, BATCH_TUNING, BatchPIDModel, assert_same_bits

DATA = Path(__file__).parent / "data" / "pid_format1"
EXPECTED = json.loads((DATA / "expected.json").read_text())
PICKLES = sorted(p.name for p in DATA.glob("*.pickle"))

# The pickles name numpy._core.multiarray (NumPy 2's module); older NumPy cannot import it.
pytestmark = pytest.mark.skipif(
    importlib.util.find_spec("numpy._core") is None,
    reason=f"NumPy {np.__version__} has no numpy._core, which the golden pickles reference")

ARRAYS = ("kp", "ki", "kd", "setpoint_weight", "derivative_filter", "tracking_time", "integral",
          "last_measurement", "last_error", "derivative_state")


def load(name):
    return pickle.loads((DATA / name).read_bytes())


def expected(name):
    return EXPECTED[name.split("-")[0]]


def as_float64(value, shape, dtype=np.float64):
    """A value of expected.json as an array: nested lists, or one number for all elements."""
    a = np.asarray(value, dtype=dtype)
    return a.reshape(shape) if a.size == math.prod(shape) else np.full(shape, a, dtype=dtype)


def test_every_controller_has_its_two_pickles():
    assert PICKLES == sorted(f"{k}-p{p}.pickle" for k in EXPECTED for p in (2, 5))


@pytest.mark.parametrize("name", PICKLES)
def test_a_format1_pickle_reads_back_as_written(name):
    pid, want = load(name), expected(name)
    shape = tuple(want["shape"])
    assert type(pid) is PID and pid.shape == shape
    assert pid.anti_windup == want["anti_windup"] and pid.derivative == want["derivative"]
    for attr in ARRAYS:
        assert_same_bits(getattr(pid, attr), as_float64(want[attr], shape), attr)
    assert_same_bits(pid.has_last, as_float64(want["has_last"], shape, bool), "has_last")
    for attr in ("output_limits", "integral_limits"):
        for got, side in zip(getattr(pid, attr), want[attr], strict=True):
            assert_same_bits(got, as_float64(side, shape), attr)
    for got, term in zip(pid.components, want["components"], strict=True):
        assert_same_bits(got, as_float64(term, shape), "components")
    # The repr of a first-version controller is as that version wrote it.
    assert repr(pid) == want["repr"]


@pytest.mark.parametrize("name", PICKLES)
def test_a_format1_controller_gets_the_new_options_at_their_defaults(name):
    pid = load(name)
    shape = pid.shape
    for attr, default in (("output_rate_limit", math.inf), ("error_wrap", math.inf),
                          ("integral_deadband", 0.0), ("integral_zone", math.inf),
                          ("last_output", 0.0)):
        assert_same_bits(getattr(pid, attr), np.full(shape, default), attr)
    # Pickled again, it is format 2 and reads back the same.
    again = pickle.loads(pickle.dumps(pid))
    assert repr(again) == repr(pid)
    for attr in (*BATCH_STATE, *BATCH_TUNING):
        assert_same_bits(getattr(again, attr), getattr(pid, attr), attr)


def model_of(pid):
    """The model in the state the pickle holds."""
    kw = {"shape": pid.shape, "anti_windup": pid.anti_windup, "derivative": pid.derivative,
          "tracking_time": pid.tracking_time, "output_limits": pid.output_limits,
          "integral_limits": pid.integral_limits}
    for attr in ("kp", "ki", "kd", "setpoint_weight", "derivative_filter"):
        kw[attr] = getattr(pid, attr)
    model = BatchPIDModel(**kw)
    for attr in BATCH_STATE:
        setattr(model, attr, getattr(pid, attr))
    return model


@pytest.mark.parametrize("name", PICKLES)
def test_a_format1_controller_continues_as_the_model(name):
    pid = load(name)
    model = model_of(pid)
    for k in range(3):
        args = (1.0, 0.3 + 0.05 * k, 0.01)
        assert_same_bits(pid(*args, feedforward=0.1), model(*args, feedforward=0.1), f"call {k}")
        for attr in BATCH_STATE:
            assert_same_bits(getattr(pid, attr), getattr(model, attr), attr)
    # The new options apply from the next call, as on any controller.
    pid.output_rate_limit = model.output_rate_limit = 2.0
    pid.integral_zone = model.integral_zone = 0.5
    assert_same_bits(pid(5.0, 0.0, 0.01), model(5.0, 0.0, 0.01), "with the new options")
