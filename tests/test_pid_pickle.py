"""Pickling, copy and deepcopy of vorn.PID.

Each gives an independent controller with the same options, state, components and tracking-time
mode. The pickled form carries a format version and only option strings, a flag, float64 arrays
and the bool array has_last; anything else in its place is refused with an error that says what
is wrong. Pickles cross into a spawned process and into a fresh interpreter.
"""
import copy
import functools
import io
import multiprocessing
import pickle
import subprocess
import sys

import numpy as np
import pytest

from vorn import PID

from conftest import SAFE_PATH
from models import BATCH_STATE, BATCH_TUNING, BatchPIDModel, assert_same_bits

KW = {"kp": [[1.0, 2.0, 3.0]], "ki": [[0.5], [0.25]], "kd": 0.1, "output_limits": (-2.0, None),
      "integral_limits": (-1.0, [1.0, 2.0, 3.0]), "anti_windup": "back_calculation",
      "derivative": "error", "derivative_filter": 0.05, "setpoint_weight": 0.5}
SHAPE = (2, 3)
STEPS = [(np.full(SHAPE, 1.0), np.linspace(0, 1, 6).reshape(SHAPE) * k, 0.05) for k in range(4)]


def warmed(**options):
    kw = {**KW, **options}
    pid, model = PID(**kw), BatchPIDModel(**kw)
    for step in STEPS[:3]:
        pid(*step)
        model(*step)
    pid.reset([[True, False, False], [False, False, True]])
    model.reset([[True, False, False], [False, False, True]])
    return pid, model


def assert_same_controller(a, b):
    assert a.shape == b.shape
    assert a.anti_windup == b.anti_windup and a.derivative == b.derivative
    assert repr(a) == repr(b)
    for name in (*BATCH_STATE, *BATCH_TUNING):
        assert_same_bits(getattr(a, name), getattr(b, name), name)
    for name in ("output_limits", "integral_limits"):
        for x, y in zip(getattr(a, name), getattr(b, name), strict=True):
            assert_same_bits(x, y, name)
    for x, y in zip(a.components, b.components, strict=True):
        assert_same_bits(x, y, "components")


def round_trip(protocol, pid):
    return pickle.loads(pickle.dumps(pid, protocol=protocol))


COPIES = {f"pickle-{p}": functools.partial(round_trip, p)
          for p in range(pickle.HIGHEST_PROTOCOL + 1)}
COPIES["copy"] = copy.copy
COPIES["deepcopy"] = copy.deepcopy


# The second version's options, per element where they can be.
NEW_OPTIONS = {"output_rate_limit": [4.0, 8.0, np.inf], "error_wrap": 6.0,
               "integral_deadband": [[0.0], [0.01]], "integral_zone": 3.0}


@pytest.mark.parametrize("how", COPIES)
@pytest.mark.parametrize("follows", [True, False])
@pytest.mark.parametrize("options", [{}, NEW_OPTIONS], ids=["first", "second"])
def test_copies_are_equal_and_independent(how, follows, options):
    pid, model = warmed(tracking_time=None if follows else [0.5, 1.0, 2.0], **options)
    other = COPIES[how](pid)
    assert type(other) is PID and other is not pid
    assert_same_controller(other, pid)
    # Independent: the copy moves on, the original stays where it was.
    kept = copy.deepcopy(model)
    step = STEPS[3]
    assert_same_bits(other(*step), model(*step))
    for name in BATCH_STATE:
        assert_same_bits(getattr(other, name), getattr(model, name), name)
        assert_same_bits(getattr(pid, name), getattr(kept, name), name)
    other.kp = 9.0
    other.output_limits = (None, None)
    assert_same_bits(pid.kp, kept.kp)
    assert_same_bits(pid.output_limits[0], kept.output_limits[0])
    # The tracking time follows the gains in the copy exactly when it did in the original.
    other.ki = 4.0
    pid_tt_after = PID(9.0, 4.0, 0.1, shape=SHAPE).tracking_time
    if follows:
        assert_same_bits(other.tracking_time, pid_tt_after)
    else:
        assert_same_bits(other.tracking_time, np.broadcast_to([0.5, 1.0, 2.0], SHAPE).copy())


@pytest.mark.parametrize("how", COPIES)
def test_copies_of_fresh_and_scalar_controllers(how):
    for pid in (PID(1.0), PID(1.0, shape=(0, 2)), PID(2.0, 1.0, shape=5)):
        other = COPIES[how](pid)
        assert_same_controller(other, pid)
        assert not other.has_last.any()
        assert_same_bits(other(1.0, 0.0, 0.1), pid(1.0, 0.0, 0.1))


def test_components_travel_with_the_copy():
    pid, model = warmed()
    for how in COPIES.values():
        for got, want in zip(how(pid).components, model.components, strict=True):
            assert_same_bits(got, want)
    # The named tuple itself pickles by reference too.
    comps = pickle.loads(pickle.dumps(pid.components))
    assert type(comps) is type(pid.components) and comps._fields == ("p", "i", "d")
    assert_same_bits(comps.i, model.components[1])


@pytest.mark.parametrize("protocol", range(2, pickle.HIGHEST_PROTOCOL + 1))
def test_the_pickle_builds_only_numpy_arrays_and_the_controller(protocol):
    pid, _ = warmed()
    names = set()

    class Recorder(pickle.Unpickler):
        def find_class(self, module, name):
            names.add(f"{module}.{name}")
            return super().find_class(module, name)

    Recorder(io.BytesIO(pickle.dumps(pid, protocol=protocol))).load()
    allowed_prefixes = ("vorn.", "numpy.")
    # Protocol 2 has no bytes opcode: bytes travel as _codecs.encode of a str.
    allowed = {"_codecs.encode"} if protocol == 2 else set()
    odd = {n for n in names if not n.startswith(allowed_prefixes) and n not in allowed}
    assert not odd, f"the pickle names {sorted(odd)}"
    assert any(n.startswith("vorn.") for n in names)


# Refusals of a pickled form that does not fit -----------------------------------------------------

def leaves(obj, path=()):
    """(path, value) of every non-container value inside nested tuples, lists and dicts."""
    if isinstance(obj, (tuple, list)):
        for k, item in enumerate(obj):
            yield from leaves(item, (*path, k))
    elif isinstance(obj, dict):
        for k, item in obj.items():
            yield from leaves(item, (*path, k))
    else:
        yield path, obj


def replaced(obj, path, value):
    if not path:
        return value
    head, rest = path[0], path[1:]
    if isinstance(obj, dict):
        return {**obj, head: replaced(obj[head], rest, value)}
    items = list(obj)
    items[head] = replaced(items[head], rest, value)
    return type(obj)(items) if isinstance(obj, list) else tuple(items)


class Forged:
    """Pickles as the given reduce value."""

    def __init__(self, rv):
        self.rv = rv

    def __reduce__(self):
        return self.rv


def load_forged(rv):
    return pickle.loads(pickle.dumps(Forged(rv)))


def reduce_value():
    pid, _ = warmed()
    rv = pid.__reduce__()
    assert isinstance(rv, tuple) and 2 <= len(rv) <= 3
    # The round trip through the reduce value itself works.
    assert_same_controller(load_forged(rv), pid)
    return rv


REFUSED = (ValueError, TypeError, pickle.UnpicklingError)


def test_a_wrong_format_version_is_refused():
    rv = reduce_value()
    ints = [(p, v) for p, v in leaves(rv[1:]) if type(v) is int]
    assert ints, "the pickled form carries no format version"
    path, version = ints[0]
    for wrong in (version + 1, version - 1, 999):
        with pytest.raises(REFUSED, match="version") as info:
            load_forged((rv[0], *replaced(rv[1:], path, wrong)))
        assert str(wrong) in str(info.value)


def test_format_2_appends_the_new_options_and_last_output():
    pid, _ = warmed(**NEW_OPTIONS)
    _, _, state = pid.__reduce__()
    assert state[0] == 2
    tail = state[-5:]
    for got, name in zip(tail, ("output_rate_limit", "error_wrap", "integral_deadband",
                                "integral_zone", "last_output"), strict=True):
        assert_same_bits(got, getattr(pid, name), name)
    # The same state without them, as format 1, still reads: the new options at their defaults.
    old = PID(1.0)
    old.__setstate__((1, *state[1:-5]))
    assert_same_bits(old.integral, pid.integral)
    for name, default in (("output_rate_limit", np.inf), ("error_wrap", np.inf),
                          ("integral_deadband", 0.0), ("integral_zone", np.inf),
                          ("last_output", 0.0)):
        assert_same_bits(getattr(old, name), np.full(SHAPE, default), name)
    # A format-2 state of format 1's length, or the reverse, is refused with both counts.
    with pytest.raises(ValueError, match="version 2 must have 27 items, got 22"):
        old.__setstate__((2, *state[1:-5]))
    with pytest.raises(ValueError, match="version 1 must have 22 items, got 27"):
        old.__setstate__((1, *state[1:]))


@pytest.mark.parametrize(("name", "value", "message"), [
    ("output_rate_limit", -1.0, "output_rate_limit must be > 0"),
    ("error_wrap", np.nan, "error_wrap must be > 0"),
    ("integral_deadband", np.inf, "integral_deadband must be finite and >= 0"),
    ("integral_zone", 0.0, "integral_zone must be > 0"),
])
def test_a_format_2_state_with_a_bad_new_value_is_refused(name, value, message):
    pid, _ = warmed()
    _, _, state = pid.__reduce__()
    k = len(state) - 5 + ("output_rate_limit", "error_wrap", "integral_deadband",
                          "integral_zone").index(name)
    bad = np.full(SHAPE, value)
    before = copy.deepcopy(pid)
    with pytest.raises(ValueError, match=message):
        pid.__setstate__((*state[:k], bad, *state[k + 1:]))
    assert_same_controller(pid, before)


def test_wrong_arrays_are_refused():
    rv = reduce_value()
    arrays = [(p, v) for p, v in leaves(rv[1:]) if isinstance(v, np.ndarray)]
    assert any(v.dtype == bool for _, v in arrays), "has_last is not a bool array"
    assert all(v.dtype in (np.float64, bool) for _, v in arrays)
    for path, arr in arrays:
        with np.errstate(all="ignore"):
            wrongs = [np.zeros(arr.shape + (1,), arr.dtype), np.zeros((7,), arr.dtype),
                      arr.astype(np.float32), arr.astype(np.int64), arr.astype(object),
                      arr.tolist(), None]
            wrongs.append(arr.astype(np.float64) if arr.dtype == bool else arr.astype(bool))
        if arr.shape != ():
            wrongs.append(np.zeros(arr.shape[::-1] + (2,), arr.dtype))
        for wrong in wrongs:
            with pytest.raises(REFUSED):
                load_forged((rv[0], *replaced(rv[1:], path, wrong)))


def test_wrong_options_are_refused():
    rv = reduce_value()
    strings = [(p, v) for p, v in leaves(rv[1:]) if type(v) is str]
    options = [(p, v) for p, v in strings if v in ("back_calculation", "error")]
    assert len(options) == 2, f"option strings not found in {strings}"
    for path, _ in options:
        with pytest.raises(ValueError, match="bogus"):
            load_forged((rv[0], *replaced(rv[1:], path, "bogus")))
        with pytest.raises(REFUSED):
            load_forged((rv[0], *replaced(rv[1:], path, 3)))


def test_a_truncated_or_extended_form_is_refused():
    rv = reduce_value()
    body = rv[2] if len(rv) == 3 and rv[2] is not None else rv[1]
    where = 2 if body is rv[-1] and len(rv) == 3 else 1
    # (A state of None is no state at all: pickle then leaves the new controller as built.)
    for wrong in (body[:-1], (*body, 0.0), (), "state"):
        forged = list(rv)
        forged[where] = wrong
        with pytest.raises(REFUSED):
            load_forged(tuple(forged))


def test_a_refused_setstate_leaves_the_controller_as_it_was():
    rv = reduce_value()
    if len(rv) < 3 or rv[2] is None:
        pytest.skip("the pickled form is rebuilt by its constructor, with no __setstate__")
    pid, _ = warmed(anti_windup="none")
    before = copy.deepcopy(pid)
    ints = [(p, v) for p, v in leaves(rv[2]) if type(v) is int]
    with pytest.raises(REFUSED):
        pid.__setstate__(replaced(rv[2], ints[0][0], 999))
    assert_same_controller(pid, before)


# Across processes ---------------------------------------------------------------------------------

def continue_in_worker(pid, steps):
    """Run in a spawned worker: continue the controller, send outputs and controller back."""
    return [pid(*step) for step in steps], pid


def test_a_pickle_continues_in_a_spawned_process():
    pid, model = warmed()
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        outputs, back = pool.apply_async(continue_in_worker, (pid, STEPS)).get(timeout=120)
    for got, step in zip(outputs, STEPS, strict=True):
        assert_same_bits(got, model(*step))
    for name in BATCH_STATE:
        assert_same_bits(getattr(back, name), getattr(model, name), name)


FRESH = """
import pickle, sys
pid, steps = pickle.loads(sys.stdin.buffer.read())
outputs = [pid(*step) for step in steps]
sys.stdout.buffer.write(pickle.dumps((outputs, pid)))
"""


@pytest.mark.parametrize("protocol", [0, pickle.HIGHEST_PROTOCOL])
def test_a_pickle_survives_a_fresh_interpreter(tmp_path, protocol):
    pid, model = warmed()
    blob = pickle.dumps((pid, STEPS), protocol=protocol)
    done = subprocess.run([sys.executable, *SAFE_PATH, "-c", FRESH],
                          input=blob, capture_output=True,
                          cwd=tmp_path, timeout=120, check=False)
    assert done.returncode == 0, done.stderr.decode()
    outputs, back = pickle.loads(done.stdout)
    for got, step in zip(outputs, STEPS, strict=True):
        assert_same_bits(got, model(*step))
    for name in BATCH_STATE:
        assert_same_bits(getattr(back, name), getattr(model, name), name)
