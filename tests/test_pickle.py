"""Pickling, copying and reconstruction of the three controller types."""
import abc
import builtins
import collections
import copy
import functools
import gc
import hashlib
import multiprocessing
import pickle
import pickletools
import struct
import sys
import warnings

import numpy as np
import pytest

import vorn.native_pid as native_pid

import pickle_peer
from conftest import (
    KINDS,
    STATE_ORDER,
    Boom,
    HasInt,
    IndexOnly,
    IntRaises,
    IntSub,
    f64,
    fields,
    reconstructor,
    shape as kind_shape,
)

TYPES = tuple(KINDS)
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)

# Accepted checksums in the order SHA-256, SHA-1, MD5; the first one is written.
ACCEPTED = {
    "PIDController": (0x32B920E, 0xB0BFBFA, 0xA7B7F25),
    "PIDControllerXd": (0x32B920E, 0xB0BFBFA, 0xA7B7F25),
    "AdaptiveController": (0xB141BC4, 0xB4FF99B, 0x7E19BD2),
}
MISMATCH = {
    "PIDController": "Incompatible checksums (0x%x vs (0x32b920e, 0xb0bfbfa, 0xa7b7f25)"
    " = (integral, kd, ki, kp, previous_error))",
    "AdaptiveController": "Incompatible checksums (0x%x vs (0xb141bc4, 0xb4ff99b, 0x7e19bd2)"
    " = (error_history, integral, kd, ki, kp, learning_rate, max_adjustment, previous_error))",
}
MISMATCH["PIDControllerXd"] = MISMATCH["PIDController"]


def ctype(name):
    return KINDS[name].cls


def n_fields(name):
    return len(STATE_ORDER[ctype(name)])


def make_sub(base, suffix, **body):
    return type(base.__name__ + suffix, (base,), {"__module__": __name__, **body})


# Module-level subclasses, so that pickle finds them by reference.
SUB = {name: make_sub(ctype(name), "Sub") for name in TYPES}
SLOTTED = {name: make_sub(ctype(name), "Slotted", __slots__=()) for name in TYPES}
for _cls in (*SUB.values(), *SLOTTED.values()):
    globals()[_cls.__name__] = _cls

# Subclasses whose instances record their deallocation: shows whether a reconstructor
# that failed released the object it had created.
DELETED = []
TRACKED = {
    name: make_sub(ctype(name), "Tracked", __del__=lambda self: DELETED.append(type(self)))
    for name in TYPES
}


def _odd_dict(self):
    if self.mode == "raise":
        raise RuntimeError("no dict today")
    if self.mode == "absent":
        raise AttributeError("__dict__")
    return self.stand_in


# `__dict__` overridden by a property: drives the attribute lookups of reduce and restore.
ODD_DICT = {name: make_sub(ctype(name), "OddDict", __dict__=property(_odd_dict)) for name in TYPES}


class Recorder:
    def __init__(self):
        self.calls = []

    def update(self, arg):
        self.calls.append(arg)
        return "discarded"


# ---------------------------------------------------------------- building and running


def build(name, cls=None, seed=7):
    cls = cls or ctype(name)
    rng = np.random.default_rng(seed)
    shape = kind_shape(name)
    kp, ki, kd = (rng.uniform(0.2, 2.0, shape) for _ in range(3))
    if name == "AdaptiveController":
        return cls(kp, ki, kd, 0.05, 0.2)
    return cls(kp, ki, kd)


def steps(name, count, seed):
    rng = np.random.default_rng(seed)
    shape = kind_shape(name)
    dts = (0.01, 0.02, 0.0, 0.05, -0.01)
    return [
        (rng.normal(size=shape), rng.normal(size=shape), dts[i % len(dts)]) for i in range(count)
    ]


def run(ctrl, inputs):
    return [ctrl.compute_control(t, c, dt) for t, c, dt in inputs]


def warmed(name, cls=None):
    """A controller that has already made 11 steps (the adaptive window has wrapped)."""
    ctrl = build(name, cls)
    run(ctrl, steps(name, 11, seed=1))
    return ctrl


def assert_same_outputs(got, want):
    assert len(got) == len(want)
    for g, w in zip(got, want, strict=True):
        assert type(g) is np.ndarray and g.dtype == np.float64 and g.shape == w.shape
        assert np.array_equal(g, w)
        assert g.tobytes() == w.tobytes()


def assert_same_fields(a, b):
    fa, fb = fields(a), fields(b)
    assert fa.keys() == fb.keys()
    for key in fa:
        x, y = fa[key], fb[key]
        assert type(x) is type(y), key
        if isinstance(x, np.ndarray):
            assert x.dtype == y.dtype and x.shape == y.shape, key
            assert x.tobytes() == y.tobytes(), key
        else:
            assert x == y, key


def assert_continues_alike(a, b, name):
    inputs = steps(name, 6, seed=2)
    assert_same_outputs(run(a, inputs), run(b, inputs))
    assert_same_fields(a, b)


def markers(count):
    return tuple(f"m{i}" for i in range(count))


def field_values(ctrl):
    return list(fields(ctrl).values())


# ---------------------------------------------------------------- round trips


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("name", TYPES)
def test_round_trip_continues_bit_identically(name, protocol):
    orig = warmed(name)
    loaded = pickle.loads(pickle.dumps(orig, protocol))
    assert type(loaded) is ctype(name)
    assert_same_fields(loaded, orig)
    # The running state travelled (not rebuilt by __init__): the integral is not zero.
    assert np.any(fields(loaded)["integral"] != 0)
    assert_continues_alike(loaded, orig, name)


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("name", TYPES)
def test_subclass_round_trip_keeps_class_and_attributes(name, protocol):
    orig = warmed(name, SUB[name])
    orig.label = "axis-group"
    orig.notes = [1, 2.5, {"k": None}]
    loaded = pickle.loads(pickle.dumps(orig, protocol))
    assert type(loaded) is SUB[name]
    assert loaded.__dict__ == orig.__dict__
    assert loaded.__dict__ is not orig.__dict__
    assert_same_fields(loaded, orig)
    assert_continues_alike(loaded, orig, name)


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("name", TYPES)
def test_round_trip_of_unfilled_objects(name, protocol):
    for cls in (ctype(name), SUB[name], SLOTTED[name]):
        loaded = pickle.loads(pickle.dumps(cls.__new__(cls), protocol))
        assert type(loaded) is cls
        assert all(v is None for v in field_values(loaded))


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_field_objects_shared_before_stay_shared(protocol):
    gain = f64(1.0, 2.0)
    orig = native_pid.PIDController(gain, gain, gain)
    loaded = pickle.loads(pickle.dumps(orig, protocol))
    f = fields(loaded)
    assert f["kp"] is f["ki"] is f["kd"]
    assert f["integral"] is not f["previous_error"]


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("name", TYPES)
def test_self_referencing_state_round_trips(name, protocol):
    # Works only because the state travels apart from the reconstructor call.
    cls = ctype(name)
    orig = cls.__new__(cls)
    orig.__setstate__(([orig],) + (None,) * (n_fields(name) - 1))
    loaded = pickle.loads(pickle.dumps(orig, protocol))
    assert field_values(loaded)[0][0] is loaded


# ---------------------------------------------------------------- reduce value


@pytest.mark.parametrize("name", TYPES)
def test_reduce_after_init(name):
    cls = ctype(name)
    ctrl = warmed(name)
    rv = ctrl.__reduce__()
    assert type(rv) is tuple and len(rv) == 3
    assert rv[0] is reconstructor(name)
    assert type(rv[1]) is tuple and len(rv[1]) == 3
    assert rv[1][0] is cls and rv[1][2] is None
    assert type(rv[1][1]) is int and rv[1][1] == ACCEPTED[name][0]
    state = rv[2]
    assert type(state) is tuple and len(state) == n_fields(name)
    # The field objects themselves, not copies.
    again = ctrl.__reduce__()[2]
    assert all(a is b for a, b in zip(state, again, strict=True))


def test_reduce_carries_the_callers_gain_arrays():
    kp, ki, kd = f64(1.0, 2.0), f64(0.5, 0.5), f64(0.1, 0.1)
    state = native_pid.PIDController(kp, ki, kd).__reduce__()[2]
    assert state[1] is kd and state[2] is ki and state[3] is kp


def test_reduce_of_adaptive_carries_its_float_settings():
    state = build("AdaptiveController").__reduce__()[2]
    assert type(state[5]) is float and state[5] == 0.05
    assert type(state[6]) is float and state[6] == 0.2
    assert state[0].shape == (10, 3)


@pytest.mark.parametrize("name", TYPES)
def test_reduce_of_new_only_object_is_two_element_form(name):
    cls = ctype(name)
    rv = cls.__new__(cls).__reduce__()
    assert len(rv) == 2
    assert rv[0] is reconstructor(name)
    assert rv[1][:2] == (cls, ACCEPTED[name][0]) and rv[1][0] is cls
    assert type(rv[1][2]) is tuple and rv[1][2] == (None,) * n_fields(name)


@pytest.mark.parametrize(
    "name, index", [(name, i) for name in TYPES for i in range(n_fields(name))]
)
def test_any_single_non_none_field_gives_three_element_form(name, index):
    # 0 is falsy but not None; the last index is previous_error.
    cls = ctype(name)
    state = tuple(0 if i == index else None for i in range(n_fields(name)))
    ctrl = cls.__new__(cls)
    ctrl.__setstate__(state)
    rv = ctrl.__reduce__()
    assert len(rv) == 3
    assert rv[1] == (cls, ACCEPTED[name][0], None)
    assert rv[2] == state and type(rv[2][index]) is int


@pytest.mark.parametrize("name", TYPES)
def test_subclass_with_empty_dict_appends_it(name):
    sub = SUB[name]
    for ctrl in (build(name, sub), sub.__new__(sub)):
        rv = ctrl.__reduce__()
        assert len(rv) == 3
        assert rv[0] is reconstructor(name)
        assert rv[1] == (sub, ACCEPTED[name][0], None) and rv[1][0] is sub
        assert len(rv[2]) == n_fields(name) + 1
        assert rv[2][-1] is ctrl.__dict__ and rv[2][-1] == {}
    loaded = pickle.loads(pickle.dumps(sub.__new__(sub)))
    assert type(loaded) is sub and loaded.__dict__ == {}


@pytest.mark.parametrize("name", TYPES)
def test_slotted_subclass_reduces_like_the_plain_type(name):
    slotted = SLOTTED[name]
    rv = build(name, slotted).__reduce__()
    assert len(rv) == 3 and len(rv[2]) == n_fields(name) and rv[1][0] is slotted
    rv = slotted.__new__(slotted).__reduce__()
    assert len(rv) == 2 and rv[1] == (slotted, ACCEPTED[name][0], (None,) * n_fields(name))


@pytest.mark.parametrize("name", TYPES)
def test_reduce_follows_the_dict_attribute(name):
    odd = ODD_DICT[name]
    ctrl = odd.__new__(odd)
    ctrl.mode = "absent"
    assert len(ctrl.__reduce__()) == 2
    ctrl.mode = "stand-in"
    ctrl.stand_in = Recorder()
    rv = ctrl.__reduce__()
    assert len(rv) == 3 and rv[2][-1] is ctrl.stand_in
    ctrl.mode = "raise"
    with pytest.raises(RuntimeError, match="^no dict today$"):
        ctrl.__reduce__()


@pytest.mark.parametrize("name", TYPES)
def test_reduce_does_not_change_or_check_fields(name):
    cls = ctype(name)
    odd = (f64(1.0), "text", 3, [4], {5: 6}, (7,), None, 8.5)[: n_fields(name)]
    ctrl = cls.__new__(cls)
    ctrl.__setstate__(odd)
    state = ctrl.__reduce__()[2]
    assert all(a is b for a, b in zip(state, odd, strict=True))
    assert all(a is b for a, b in zip(ctrl.__reduce__()[2], odd, strict=True))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.__reduce__(1), "__reduce__() takes exactly 0 positional arguments (1 given)"),
        (
            lambda c: c.__reduce__(1, 2),
            "__reduce__() takes exactly 0 positional arguments (2 given)",
        ),
        (lambda c: c.__reduce__(x=1), "__reduce__() got an unexpected keyword argument 'x'"),
        (lambda c: type(c).__reduce__(), "__reduce__() needs an argument"),
        (
            lambda c: c.__setstate__(),
            "__setstate__() takes exactly 1 positional argument (0 given)",
        ),
        (
            lambda c: c.__setstate__(None, None),
            "__setstate__() takes exactly 1 positional argument (2 given)",
        ),
        (
            lambda c: c.__setstate__((), __pyx_state=()),
            "__setstate__() got multiple values for keyword argument '__pyx_state'",
        ),
        (
            lambda c: c.__setstate__(state=()),
            "__setstate__() got an unexpected keyword argument 'state'",
        ),
        (lambda c: type(c).__setstate__(), "__setstate__() needs an argument"),
    ],
)
@pytest.mark.parametrize("name", TYPES)
def test_method_binding_errors_leave_the_object_alone(name, call, message):
    ctrl = build(name)
    before = field_values(ctrl)
    with pytest.raises(TypeError) as info:
        call(ctrl)
    assert str(info.value) == message
    assert all(a is b for a, b in zip(field_values(ctrl), before, strict=True))


@pytest.mark.parametrize("name", TYPES)
def test_methods_through_the_type(name):
    cls = ctype(name)
    ctrl = build(name)
    rv = cls.__reduce__(ctrl)
    assert rv[0] is reconstructor(name)
    target = cls.__new__(cls)
    assert cls.__setstate__(target, __pyx_state=rv[2]) is None
    assert_same_fields(target, ctrl)
    for other in TYPES:
        if other != name:
            with pytest.raises(TypeError):
                cls.__reduce__(build(other))
    with pytest.raises(TypeError):
        cls.__setstate__(object(), rv[2])


# ---------------------------------------------------------------- reconstructor lookup


@pytest.mark.parametrize("name", TYPES)
def test_reduce_looks_the_reconstructor_up_at_every_call(name, monkeypatch):
    ctrl = build(name)
    original = reconstructor(name)
    calls = []

    def stand_in(*args):
        calls.append(args)
        return original(*args)

    monkeypatch.setattr(native_pid, "__pyx_unpickle_" + name, stand_in)
    assert ctrl.__reduce__()[0] is stand_in
    copied = copy.copy(ctrl)
    assert len(calls) == 1 and calls[0][0] is ctype(name)
    assert_same_fields(copied, ctrl)
    for other in TYPES:
        if other != name:
            assert build(other).__reduce__()[0] is reconstructor(other)
    monkeypatch.undo()
    assert ctrl.__reduce__()[0] is original


@pytest.mark.parametrize("name", TYPES)
def test_missing_reconstructor_gives_name_error_then_builtins(name, monkeypatch):
    ctrl = build(name)
    key = "__pyx_unpickle_" + name
    monkeypatch.delattr(native_pid, key)
    with pytest.raises(NameError) as info:
        ctrl.__reduce__()
    assert str(info.value) == f"name '{key}' is not defined"
    with pytest.raises(NameError):
        pickle.dumps(ctrl)
    stand_in = object()
    monkeypatch.setattr(builtins, key, stand_in, raising=False)
    assert ctrl.__reduce__()[0] is stand_in
    monkeypatch.undo()
    assert not hasattr(builtins, key)
    assert ctrl.__reduce__()[0] is getattr(native_pid, key)


# ---------------------------------------------------------------- checksums


def digest_checksum(names, algorithm):
    text = " ".join(sorted(names)).encode("ascii")
    return int(hashlib.new(algorithm, text).hexdigest()[:7], 16)


@pytest.mark.parametrize("name", TYPES)
def test_checksum_constants_follow_from_the_field_names(name):
    names = STATE_ORDER[ctype(name)]
    assert list(names) == sorted(names)
    derived = tuple(digest_checksum(names, a) for a in ("sha256", "sha1", "md5"))
    assert derived == ACCEPTED[name]
    assert all(c < 2**28 for c in derived)
    assert build(name).__reduce__()[1][1] == derived[0]
    hexes = ", ".join(f"0x{c:x}" for c in derived)
    assert MISMATCH[name] == f"Incompatible checksums (0x%x vs ({hexes}) = ({', '.join(names)}))"


@pytest.mark.parametrize(
    "name, checksum", [(name, c) for name in TYPES for c in ACCEPTED[name]]
)
def test_accepted_checksums(name, checksum):
    cls = ctype(name)
    made = reconstructor(name)(cls, checksum, None)
    assert type(made) is cls
    assert all(v is None for v in field_values(made))
    source = warmed(name)
    # A copy of the state: shared arrays would be updated in place by both controllers.
    made = reconstructor(name)(cls, checksum, copy.deepcopy(source.__reduce__()[2]))
    assert_continues_alike(made, source, name)


def refused_cases():
    cases = []
    for name in TYPES:
        others = [c for other in TYPES for c in ACCEPTED[other] if c not in ACCEPTED[name]]
        near = ACCEPTED[name][0]
        cases += [(name, c) for c in (*others, -1, 0, near + 1, near - 1, 2**28, -near)]
    return cases


@pytest.mark.parametrize("name, checksum", refused_cases())
def test_refused_checksums(name, checksum):
    DELETED.clear()
    with pytest.raises(pickle.PickleError) as info:
        reconstructor(name)(TRACKED[name], checksum, None)
    assert info.type is pickle.PickleError
    assert info.value.args == (MISMATCH[name] % checksum,)
    gc.collect()
    assert DELETED == []  # no object was made


def test_minus_one_is_shown_as_0x_minus_1():
    with pytest.raises(pickle.PickleError) as info:
        native_pid.__pyx_unpickle_AdaptiveController(native_pid.AdaptiveController, -1, None)
    assert str(info.value) == (
        "Incompatible checksums (0x-1 vs (0xb141bc4, 0xb4ff99b, 0x7e19bd2) = (error_history,"
        " integral, kd, ki, kp, learning_rate, max_adjustment, previous_error))"
    )


def test_pickle_error_is_imported_when_raised(monkeypatch):
    class Replacement(Exception):
        pass

    monkeypatch.setattr(pickle, "PickleError", Replacement)
    with pytest.raises(Replacement) as info:
        native_pid.__pyx_unpickle_PIDController(native_pid.PIDController, 1, None)
    assert info.value.args == (MISMATCH["PIDController"] % 1,)
    monkeypatch.delattr(pickle, "PickleError")
    with pytest.raises(ImportError) as info:
        native_pid.__pyx_unpickle_PIDController(native_pid.PIDController, 1, None)
    assert str(info.value) == "cannot import name PickleError"
    # An accepted checksum needs no import.
    assert native_pid.__pyx_unpickle_PIDController(native_pid.PIDController, 53187086, None)


# The checksum goes through the interpreter's integer conversion (__int__, not __index__) to a
# C long. Every case also checks that the call keeps no reference to the value.


class IntSubNoConversion(int):
    # an int subclass is read as an int; its own __int__ must not be consulted
    def __int__(self):
        raise Boom("int subclass converted through __int__")


def outcome(call, value):
    """The result of call(), or its exception's type and message, once the exception (whose
    traceback may hold the value) is gone; the value must have kept its reference count."""
    before = sys.getrefcount(value)
    try:
        result = call(), None
    except BaseException as e:  # compared by the caller
        result = None, (type(e), str(e))
    assert sys.getrefcount(value) == before, "the checksum value gained a reference"
    return result


@pytest.mark.parametrize(
    "make, shown",
    [
        pytest.param(lambda c: c, None, id="int"),
        pytest.param(lambda c: c + 0.9, None, id="float-truncated-toward-zero"),
        pytest.param(lambda c: float(c), None, id="float"),
        pytest.param(lambda c: IntSub(c), None, id="int-subclass"),
        pytest.param(lambda c: IntSubNoConversion(c), None, id="int-subclass-not-converted"),
        pytest.param(lambda c: HasInt(c), None, id="__int__"),
        pytest.param(lambda c: np.int64(c), None, id="np.int64"),
        pytest.param(lambda c: True, 1, id="bool"),
        pytest.param(lambda c: -1, -1, id="minus-one-is-a-value"),
        pytest.param(lambda c: -1.5, -1, id="-1.5"),
        pytest.param(lambda c: -0.5, 0, id="-0.5"),
        pytest.param(lambda c: -sys.maxsize - 1, -sys.maxsize - 1, id="c-long-min"),
        pytest.param(lambda c: HasInt(-7), -7, id="__int__-refused"),
    ],
)
@pytest.mark.parametrize("name", TYPES)
def test_checksum_integer_conversion(name, make, shown):
    rec = reconstructor(name)
    value = make(ACCEPTED[name][0])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        made, failure = outcome(lambda: rec(ctype(name), value, None), value)
    if shown is None:
        assert failure is None and type(made) is ctype(name)
        assert all(v is None for v in field_values(made))
    else:
        assert failure == (pickle.PickleError, MISMATCH[name] % shown)


C_LONG_OVERFLOW = "Python int too large to convert to C long"


@pytest.mark.parametrize(
    "value, error, message",
    [
        ("53187086", TypeError, "an integer is required"),
        (None, TypeError, "an integer is required"),
        (IndexOnly(53187086), TypeError, "an integer is required"),
        (HasInt(53187086.0), TypeError, "__int__ returned non-int (type float)"),
        (HasInt("1"), TypeError, "__int__ returned non-int (type str)"),
        (IntRaises(), Boom, "from __int__"),
        (float("nan"), ValueError, "cannot convert float NaN to integer"),
        (sys.maxsize + 1, OverflowError, C_LONG_OVERFLOW),
        (-sys.maxsize - 2, OverflowError, C_LONG_OVERFLOW),
        (2**70, OverflowError, C_LONG_OVERFLOW),
        (-(2**70), OverflowError, C_LONG_OVERFLOW),
        (2.0**80, OverflowError, C_LONG_OVERFLOW),
    ],
)
@pytest.mark.parametrize("name", TYPES)
def test_checksum_not_convertible(name, value, error, message):
    DELETED.clear()
    _, failure = outcome(lambda: reconstructor(name)(TRACKED[name], value, None), value)
    assert failure == (error, message)
    gc.collect()
    assert DELETED == []  # no object was made


def deprecation(type_name):
    return (f"__int__ returned non-int (type {type_name}).  The ability to return an instance"
            " of a strict subclass of int is deprecated, and may be removed in a future version"
            " of Python.")


@pytest.mark.parametrize("result, accepted", [
    pytest.param(lambda c: IntSub(c), True, id="IntSub"),
    pytest.param(lambda c: True, False, id="bool"),
])
@pytest.mark.parametrize("name", TYPES)
def test_int_returning_int_subclass_warns(name, result, accepted):
    # The result is taken after the warning: an accepted checksum, or True (1), refused.
    rec, cls = reconstructor(name), ctype(name)
    value = HasInt(result(ACCEPTED[name][1]))
    text = deprecation(type(value.value).__name__)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if accepted:
            assert type(rec(cls, value, None)) is cls
        else:
            with pytest.raises(pickle.PickleError) as info:
                rec(cls, value, None)
            assert str(info.value) == MISMATCH[name] % 1
    assert [(w.category, str(w.message)) for w in caught] == [(DeprecationWarning, text)]
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        _, failure = outcome(lambda: rec(cls, value, None), value)
    assert failure == (DeprecationWarning, text)


# ---------------------------------------------------------------- class and state checks


class Abstract(native_pid.PIDController, metaclass=abc.ABCMeta):
    @abc.abstractmethod
    def must(self):
        pass


WRONG_CLASSES = {
    "PIDController": [
        native_pid.PIDControllerXd, SUB["AdaptiveController"], int, object, Abstract, 1,
    ],
    "PIDControllerXd": [native_pid.PIDController, SUB["PIDController"], dict, 3.5],
    "AdaptiveController": [native_pid.PIDController, SUB["PIDControllerXd"], object, "x"],
}


@pytest.mark.parametrize(
    "name, wrong", [(name, w) for name in TYPES for w in WRONG_CLASSES[name]]
)
def test_wrong_class_gives_the_new_error(name, wrong):
    cls = ctype(name)
    with pytest.raises(TypeError) as want:
        cls.__new__(wrong)
    # The state is not examined: a list here would be a different error.
    with pytest.raises(TypeError) as got:
        reconstructor(name)(wrong, ACCEPTED[name][0], [1, 2])
    assert str(got.value) == str(want.value)


def test_new_error_for_the_documented_example():
    with pytest.raises(TypeError) as info:
        native_pid.__pyx_unpickle_PIDController(native_pid.PIDControllerXd, 53187086, None)
    assert "PIDControllerXd" in str(info.value) and "subtype" in str(info.value)
    made = native_pid.__pyx_unpickle_PIDController(native_pid.PIDController, 53187086, None)
    assert type(made) is native_pid.PIDController
    assert field_values(made) == [None] * 5


@pytest.mark.parametrize(
    "args, error, match",
    [
        # binding, then checksum conversion, then checksum test, then class, then state type
        (("Xd", "x"), TypeError, r"^__pyx_unpickle_PIDController\(\) takes exactly 3 positional"),
        (("Xd", "x", [1]), TypeError, "^an integer is required$"),
        (("Xd", 0, [1]), pickle.PickleError, r"^Incompatible checksums \(0x0 vs"),
        (("Xd", 53187086, [1]), TypeError, "is not a subtype of"),
        (("PID", 53187086, [1]), TypeError, "^Expected tuple, got list$"),
    ],
)
def test_reconstructor_reports_the_first_fault(args, error, match):
    classes = {"Xd": native_pid.PIDControllerXd, "PID": native_pid.PIDController}
    args = (classes[args[0]],) + args[1:]
    with pytest.raises(error, match=match):
        native_pid.__pyx_unpickle_PIDController(*args)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r, t, c: r(t, c), "{f}() takes exactly 3 positional arguments (2 given)"),
        (lambda r, t, c: r(), "{f}() takes exactly 3 positional arguments (0 given)"),
        (
            lambda r, t, c: r(t, c, None, None),
            "{f}() takes exactly 3 positional arguments (4 given)",
        ),
        (
            lambda r, t, c: r(t, c, None, None, __pyx_state=None),
            "{f}() takes exactly 3 positional arguments (4 given)",
        ),
        (
            lambda r, t, c: r(t, __pyx_checksum=c),
            "{f}() takes exactly 3 positional arguments (2 given)",
        ),
        (
            lambda r, t, c: r(__pyx_checksum=c, __pyx_state=None),
            "{f}() takes exactly 3 positional arguments (0 given)",
        ),
        (
            lambda r, t, c: r(t, c, None, __pyx_type=t),
            "{f}() got multiple values for keyword argument '__pyx_type'",
        ),
        (
            lambda r, t, c: r(t, c, None, pyx_state=None),
            "{f}() got an unexpected keyword argument 'pyx_state'",
        ),
    ],
)
@pytest.mark.parametrize("name", TYPES)
def test_reconstructor_binding_errors(name, call, message):
    rec = reconstructor(name)
    with pytest.raises(TypeError) as info:
        call(rec, ctype(name), ACCEPTED[name][0])
    assert str(info.value) == message.format(f=rec.__name__)


@pytest.mark.parametrize("name", TYPES)
def test_reconstructor_by_keyword(name):
    source = warmed(name, SUB[name])
    source.tag = 5
    made = reconstructor(name)(
        __pyx_state=copy.deepcopy(source.__reduce__()[2]),
        __pyx_checksum=ACCEPTED[name][2],
        __pyx_type=SUB[name],
    )
    assert type(made) is SUB[name] and made.tag == 5
    assert_continues_alike(made, source, name)


TupleSub = type("TupleSub", (tuple,), {})
Point = collections.namedtuple("Point", "x y")

WRONG_STATES = [
    ([None] * 5, "list"),
    (TupleSub((None,) * 5), "TupleSub"),
    (Point(1, 2), "Point"),
    ({}, "dict"),
    ("abcde", "str"),
    (0, "int"),
]


@pytest.mark.parametrize("state, type_name", WRONG_STATES)
@pytest.mark.parametrize("name", TYPES)
def test_setstate_refuses_non_tuples(name, state, type_name):
    ctrl = warmed(name)
    before = field_values(ctrl)
    with pytest.raises(TypeError) as info:
        ctrl.__setstate__(state)
    assert str(info.value) == f"Expected tuple, got {type_name}"
    assert all(a is b for a, b in zip(field_values(ctrl), before, strict=True))


@pytest.mark.parametrize("state, type_name", WRONG_STATES)
@pytest.mark.parametrize("name", TYPES)
def test_reconstructor_refuses_non_tuples_and_releases(name, state, type_name):
    DELETED.clear()
    with pytest.raises(TypeError) as info:
        reconstructor(name)(TRACKED[name], ACCEPTED[name][0], state)
    assert str(info.value) == f"Expected tuple, got {type_name}"
    gc.collect()
    assert DELETED == [TRACKED[name]]


@pytest.mark.parametrize("name", TYPES)
def test_setstate_none(name):
    ctrl = warmed(name)
    before = field_values(ctrl)
    with pytest.raises(TypeError) as info:
        ctrl.__setstate__(None)
    assert str(info.value) == "'NoneType' object is not subscriptable"
    assert all(a is b for a, b in zip(field_values(ctrl), before, strict=True))


@pytest.mark.parametrize(
    "name, length", [(name, k) for name in TYPES for k in range(n_fields(name))]
)
def test_short_state_updates_a_prefix(name, length):
    ctrl = warmed(name)
    before = field_values(ctrl)
    new = markers(length)
    with pytest.raises(IndexError, match="^tuple index out of range$"):
        ctrl.__setstate__(new)
    after = field_values(ctrl)
    assert all(a is b for a, b in zip(after[:length], new, strict=True))
    assert all(a is b for a, b in zip(after[length:], before[length:], strict=True))


def test_three_element_state_on_pid_controller(pid):
    before = fields(pid)
    integral, kd, ki = f64(9.0, 9.0), f64(8.0, 8.0), f64(7.0, 7.0)
    with pytest.raises(IndexError):
        pid.__setstate__((integral, kd, ki))
    after = fields(pid)
    assert after["integral"] is integral and after["kd"] is kd and after["ki"] is ki
    assert after["kp"] is before["kp"] and after["previous_error"] is before["previous_error"]


@pytest.mark.parametrize("name", TYPES)
def test_short_state_in_reconstructor_releases(name):
    DELETED.clear()
    with pytest.raises(IndexError):
        reconstructor(name)(TRACKED[name], ACCEPTED[name][0], markers(2))
    gc.collect()
    assert DELETED == [TRACKED[name]]


@pytest.mark.parametrize("name", TYPES)
def test_long_state_on_plain_and_slotted_types_ignores_extras(name):
    n = n_fields(name)
    for ctrl in (warmed(name), warmed(name, SLOTTED[name])):
        new = markers(n)
        assert ctrl.__setstate__(new + (42, object())) is None
        assert all(a is b for a, b in zip(field_values(ctrl), new, strict=True))


@pytest.mark.parametrize("merge", [{"over": 2, "new": 3}, [("over", 2), ("new", 3)]])
@pytest.mark.parametrize("name", TYPES)
def test_long_state_on_subclass_merges_element_n(name, merge):
    n = n_fields(name)
    ctrl = warmed(name, SUB[name])
    ctrl.keep, ctrl.over = 1, 1
    own = ctrl.__dict__
    new = markers(n)
    # The element after the dictionary is never read: 42 would fail dict.update.
    assert ctrl.__setstate__(new + (merge, 42)) is None
    assert ctrl.__dict__ is own
    assert own == {"keep": 1, "over": 2, "new": 3}
    assert all(a is b for a, b in zip(field_values(ctrl), new, strict=True))


@pytest.mark.parametrize("bad", [42, [1], [(1, 2, 3)], "ab", None])
@pytest.mark.parametrize("name", TYPES)
def test_element_n_refused_by_update(name, bad):
    with pytest.raises(Exception) as want:
        {}.update(bad)
    ctrl = warmed(name, SUB[name])
    new = markers(n_fields(name))
    with pytest.raises(want.type) as got:
        ctrl.__setstate__(new + (bad,))
    assert str(got.value) == str(want.value)
    assert all(a is b for a, b in zip(field_values(ctrl), new, strict=True))


@pytest.mark.parametrize("name", TYPES)
def test_restore_follows_the_dict_attribute(name):
    odd = ODD_DICT[name]
    n = n_fields(name)
    ctrl = odd.__new__(odd)
    extra = {"x": 1}

    ctrl.mode = "raise"
    new = markers(n)
    with pytest.raises(RuntimeError, match="^no dict today$"):
        ctrl.__setstate__(new + (extra,))
    ctrl.__setstate__(new)  # exactly N elements: the dictionary is not consulted
    ctrl.mode = "absent"
    assert all(a is b for a, b in zip(field_values(ctrl), new, strict=True))

    newer = markers(n)[::-1]
    assert ctrl.__setstate__(newer + (extra,)) is None
    assert all(a is b for a, b in zip(field_values(ctrl), newer, strict=True))

    ctrl.mode = "stand-in"
    ctrl.stand_in = Recorder()
    assert ctrl.__setstate__(new + (extra, "ignored")) is None
    assert len(ctrl.stand_in.calls) == 1 and ctrl.stand_in.calls[0] is extra


def test_adaptive_state_into_xd_is_stored_by_position():
    state = warmed("AdaptiveController").__reduce__()[2]
    assert len(state) == 8
    xd = build("PIDControllerXd")
    assert xd.__setstate__(state) is None  # no checksum, no type test
    assert all(a is b for a, b in zip(field_values(xd), state[:5], strict=True))
    # On a subclass, element 5 (learning_rate, a float) goes to dict.update.
    sub = build("PIDControllerXd", SUB["PIDControllerXd"])
    with pytest.raises(TypeError, match="^'float' object is not iterable$"):
        sub.__setstate__(state)
    assert all(a is b for a, b in zip(field_values(sub), state[:5], strict=True))


def test_pid_state_into_adaptive_stops_at_index_five():
    state = warmed("PIDController").__reduce__()[2]
    adaptive = warmed("AdaptiveController")
    tail = field_values(adaptive)[5:]
    with pytest.raises(IndexError):
        adaptive.__setstate__(state)
    after = field_values(adaptive)
    assert all(a is b for a, b in zip(after[:5], state, strict=True))
    assert all(a is b for a, b in zip(after[5:], tail, strict=True))


@pytest.mark.parametrize("name", TYPES)
def test_setstate_makes_a_live_controller_continue_like_another(name):
    source = warmed(name)
    target = build(name, seed=99)
    target.__setstate__(copy.deepcopy(source.__reduce__()[2]))
    assert_continues_alike(target, source, name)
    target.__setstate__((None,) * n_fields(name))
    assert len(target.__reduce__()) == 2


# ---------------------------------------------------------------- copy module


def copied(name, subclass, how):
    """A warmed controller (with an attribute, as a subclass instance) and its copy."""
    orig = warmed(name, SUB[name] if subclass else None)
    if subclass:
        orig.notes = [1]
    dup = how(orig)
    assert type(dup) is type(orig) and dup is not orig
    return orig, dup


@pytest.mark.parametrize("subclass", [False, True])
@pytest.mark.parametrize("name", TYPES)
def test_shallow_copy_shares_fields(name, subclass):
    orig, dup = copied(name, subclass, copy.copy)
    fo, fd = fields(orig), fields(dup)
    assert all(fd[k] is fo[k] for k in fo)
    if subclass:
        assert dup.__dict__ is not orig.__dict__ and dup.notes is orig.notes


@pytest.mark.parametrize("subclass", [False, True])
@pytest.mark.parametrize("name", TYPES)
def test_deep_copy_copies_fields(name, subclass):
    orig, dup = copied(name, subclass, copy.deepcopy)
    fo, fd = fields(orig), fields(dup)
    for k in fo:
        if isinstance(fo[k], np.ndarray):
            assert fd[k] is not fo[k] and not np.shares_memory(fd[k], fo[k]), k
    if subclass:
        assert dup.notes == orig.notes and dup.notes is not orig.notes
    assert_continues_alike(dup, orig, name)


# ---------------------------------------------------------------- another process


def test_controllers_continue_in_a_spawned_process():
    names = list(TYPES) + ["PIDController"]
    ctrls = [warmed(n) for n in TYPES] + [warmed("PIDController", pickle_peer.PeerSub)]
    ctrls[-1].label = "peer"
    jobs = [(c, steps(n, 4, seed=3)) for c, n in zip(ctrls, names, strict=True)]
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        remote = pool.apply_async(pickle_peer.continue_runs, (jobs,)).get(timeout=120)
    # Continue here only after the jobs were sent, so both sides start from one state.
    for (ctrl, inputs), (outputs, back) in zip(jobs, remote, strict=True):
        assert type(back) is type(ctrl)
        assert_same_outputs(outputs, run(ctrl, inputs))
        assert_same_fields(back, ctrl)
    assert remote[-1][1].label == "peer"


# ---------------------------------------------------------------- pickles written by hand


class StandInWriter:
    """Writes controller pickles opcode by opcode, as an independent build of the module would."""

    def __init__(self, protocol):
        assert protocol in (0, 2)
        self.protocol = protocol

    def global_(self, module, name):
        return b"c" + module.encode() + b"\n" + name.encode() + b"\n"

    def int_(self, v):
        if self.protocol >= 2 and -(2**31) <= v < 2**31:
            return b"J" + struct.pack("<i", v)
        return b"I%d\n" % v

    def float_(self, v):
        if self.protocol >= 2:
            return b"G" + struct.pack(">d", v)
        return b"F" + repr(v).encode() + b"\n"

    def tuple_(self, items):
        if self.protocol >= 2 and len(items) == 3:
            return b"".join(items) + b"\x87"
        return b"(" + b"".join(items) + b"t"

    def value(self, v):
        if v is None:
            return b"N"
        if isinstance(v, float):
            return self.float_(v)
        if isinstance(v, int):
            return self.int_(v)
        if isinstance(v, str):
            return b"V" + v.encode("ascii") + b"\n"
        if isinstance(v, list):
            return b"(" + b"".join(map(self.value, v)) + b"l"
        if isinstance(v, dict):
            return b"(" + b"".join(self.value(k) + self.value(x) for k, x in v.items()) + b"d"
        if isinstance(v, np.ndarray):
            assert v.dtype == np.float64 and v.size > 0
            return self.global_("numpy", "array") + b"(" + self.value(v.tolist()) + b"tR"
        raise TypeError(v)

    def controller(self, cls, name, checksum, state, two_element=False):
        head = b"\x80\x02" if self.protocol >= 2 else b""
        rec = self.global_("vorn.native_pid", "__pyx_unpickle_" + name)
        klass = self.global_(cls.__module__, cls.__qualname__)
        values = [self.value(v) for v in state]
        if two_element:
            body = rec + self.tuple_([klass, self.int_(checksum), b"(" + b"".join(values) + b"t"])
            body += b"R"
        else:
            body = rec + self.tuple_([klass, self.int_(checksum), b"N"]) + b"R"
            body += b"(" + b"".join(values) + b"t" + b"b"
        data = head + body + b"."
        assert max(op.proto for op, _, _ in pickletools.genops(data)) <= self.protocol
        return data


def fresh_state(name):
    """The state that __init__ of build(name) sets up, written out by hand."""
    rng = np.random.default_rng(7)
    shape = kind_shape(name)
    kp, ki, kd = (rng.uniform(0.2, 2.0, shape) for _ in range(3))
    zeros = np.zeros(shape)
    if name == "AdaptiveController":
        return [np.zeros((10,) + shape), zeros, kd, ki, kp, 0.05, 0.2, zeros.copy()]
    return [zeros, kd, ki, kp, zeros.copy()]


@pytest.mark.parametrize("protocol", [0, 2])
@pytest.mark.parametrize("name", TYPES)
def test_hand_written_fresh_pickle_computes_like_a_new_controller(name, protocol):
    data = StandInWriter(protocol).controller(
        ctype(name), name, ACCEPTED[name][0], fresh_state(name)
    )
    loaded = pickle.loads(data)
    assert type(loaded) is ctype(name)
    assert_same_fields(loaded, build(name))
    assert_continues_alike(loaded, build(name), name)


@pytest.mark.parametrize("which", [0, 1, 2])
@pytest.mark.parametrize("protocol", [0, 2])
@pytest.mark.parametrize("name", TYPES)
def test_hand_written_mid_run_pickle_continues(name, protocol, which):
    orig = warmed(name)
    data = StandInWriter(protocol).controller(
        ctype(name), name, ACCEPTED[name][which], field_values(orig)
    )
    loaded = pickle.loads(data)
    assert_same_fields(loaded, orig)
    assert_continues_alike(loaded, orig, name)


@pytest.mark.parametrize("protocol", [0, 2])
@pytest.mark.parametrize("name", TYPES)
def test_hand_written_two_element_and_subclass_pickles(name, protocol):
    writer = StandInWriter(protocol)
    n = n_fields(name)
    empty = pickle.loads(writer.controller(ctype(name), name, ACCEPTED[name][0], [None] * n, True))
    assert type(empty) is ctype(name) and field_values(empty) == [None] * n

    orig = warmed(name, SUB[name])
    state = field_values(orig) + [{"label": "hand"}]
    loaded = pickle.loads(writer.controller(SUB[name], name, ACCEPTED[name][1], state))
    assert type(loaded) is SUB[name] and loaded.__dict__ == {"label": "hand"}
    assert_continues_alike(loaded, orig, name)


@pytest.mark.parametrize("protocol", [0, 2])
def test_hand_written_pickle_with_foreign_checksum_is_refused(protocol):
    data = StandInWriter(protocol).controller(
        native_pid.PIDController, "PIDController", 0xB141BC4, fresh_state("PIDController")
    )
    with pytest.raises(pickle.PickleError) as info:
        pickle.loads(data)
    assert str(info.value) == MISMATCH["PIDController"] % 0xB141BC4


# ---------------------------------------------------------------- module functions by reference


REFERENCED = [
    "__pyx_unpickle_PIDController",
    "__pyx_unpickle_PIDControllerXd",
    "__pyx_unpickle_AdaptiveController",
    "PIDController.compute_control",
    "PIDControllerXd.compute_control",
    "AdaptiveController.compute_control",
    "PIDController",
    "PIDControllerXd",
    "AdaptiveController",
]


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("path", REFERENCED)
def test_module_objects_pickle_by_reference(path, protocol):
    obj = functools.reduce(getattr, path.split("."), native_pid)
    data = pickle.dumps(obj, protocol)
    assert b"vorn.native_pid" in data
    assert pickle.loads(data) is obj


@pytest.mark.parametrize("name", TYPES)
def test_pickling_pieces_are_where_pickle_looks(name):
    cls, rec = ctype(name), reconstructor(name)
    assert rec.__name__ == rec.__qualname__ == "__pyx_unpickle_" + name
    assert rec.__module__ == "vorn.native_pid" and rec.__doc__ is None
    own = vars(cls)
    assert "__reduce__" in own and "__setstate__" in own
    assert own["__reduce__"].__doc__ is None and own["__setstate__"].__doc__ is None
    assert "__reduce_ex__" not in own and "__getstate__" not in own


# --- raising PickleError, restoring a subclass's __dict__ ---------------------------------------

class NotAnException:
    def __init__(self, message):
        self.message = message


def returns_class(message):
    return ValueError


class Odd(Exception):
    def __new__(cls, *args):
        return 42


@pytest.mark.parametrize("replacement, exc, message", [
    (NotAnException, TypeError, "exceptions must derive from BaseException"),
    (lambda message: 42, TypeError, "exceptions must derive from BaseException"),
    (returns_class, ValueError, ""),
    (lambda message: Odd, TypeError,
     "calling <class 'test_pickle.Odd'> should have returned an instance of BaseException, "
     "not <class 'int'>"),
    (lambda message: KeyError(message), KeyError, "Incompatible checksums"),
])
def test_refused_checksum_raises_as_raise_does(monkeypatch, replacement, exc, message):
    monkeypatch.setattr(pickle, "PickleError", replacement)
    with pytest.raises(exc) as info:
        native_pid.__pyx_unpickle_PIDController(native_pid.PIDController, 1, None)
    assert type(info.value) is exc
    assert message in str(info.value)


def test_subclass_dict_restore_tests_then_fetches():
    lookups = []

    class Sub(native_pid.PIDController):
        def __getattribute__(self, name):
            if name == "__dict__":
                lookups.append(name)
            return super().__getattribute__(name)

    obj = Sub.__new__(Sub)
    obj.__setstate__((None,) * 5 + ({"x": 1},))
    assert lookups == ["__dict__", "__dict__"]
