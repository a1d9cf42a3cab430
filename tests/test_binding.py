"""Argument binding, floating-point conversions, typed array parameters and typed array
locals, exercised through real calls of every callable of vorn.native_pid. The integer
conversion of the reconstructors' checksum is test_pickle's.

Every failing call in the tables below also checks that the call kept no reference
to its arguments and left no buffer export on the arrays it was given. Operands whose
operations return what a typed local refuses, keyword dicts emptied while they are bound, and
buffer exporters that refuse, lie or rewrite the controller come last."""

import ctypes
import itertools
import math
import re
import sys

import numpy as np
import pytest
from helpers import (
    DEFAULT,
    HOOKS,
    Exporter,
    Hooked,
    assert_usable,
    call_kind,
    clear,
    hooked_controller,
    raising,
    run_python,
)

import vorn.native_pid as native_pid

from conftest import (
    INT64_DESC,
    KINDS,
    PID_KINDS,
    Boom,
    FloatRaises,
    HasFloat,
    IndexOnly,
    NdarraySub,
    assert_released,
    assert_unchanged,
    f64,
    fields,
    gains,
    positions,
    shape,
    snapshot,
)

PID = native_pid.PIDController
XD = native_pid.PIDControllerXd
ADAPTIVE = native_pid.AdaptiveController
UNPICKLE = native_pid.__pyx_unpickle_PIDController
CHECKSUM = 53187086  # 0x32b920e, accepted by the PIDController reconstructor


# ---------------------------------------------------------------- helpers

class Plain:
    pass


class EqualStr(str):
    __hash__ = str.__hash__


class AlwaysEqual(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        return True


class EqRaises(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise Boom("from __eq__")


def owned(cls, values):
    """An ndarray of class cls that owns its data (so assert_released can resize it)."""
    values = np.asarray(values, dtype=np.float64)
    arr = np.ndarray.__new__(cls, values.shape, np.float64)
    arr[...] = values
    return arr


def returning(op, fn):
    """A rank-1 ndarray subclass whose binary operator `op` returns fn(other)."""
    cls = type("Returning", (np.ndarray,), {op: lambda self, other: fn(other)})
    return owned(cls, [1.0, 2.0])


_vectorcall = ctypes.pythonapi.PyObject_Vectorcall
_vectorcall.restype = ctypes.py_object
_vectorcall.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.py_object]
_object_call = ctypes.pythonapi.PyObject_Call
_object_call.restype = ctypes.py_object
_object_call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]


def vectorcall(fn, args, kwnames):
    """Fast call with an arbitrary keyword-name tuple; Python syntax cannot pass
    non-string names (the interpreter refuses `f(**{1: 2})` before the call)."""
    vec = (ctypes.py_object * max(len(args), 1))(*args)
    return _vectorcall(fn, ctypes.addressof(vec), len(args) - len(kwnames), kwnames)


def object_call(fn, args, kwargs):
    """PyObject_Call with a keyword dict that Python syntax could not build."""
    return _object_call(fn, args, kwargs)


class Ref:
    """Expected outcome: whatever the thunk raises (interpreter wording)."""

    def __init__(self, thunk):
        self.thunk = thunk

    def resolve(self):
        try:
            self.thunk()
        except BaseException as e:
            return type(e), str(e)
        raise AssertionError("reference call did not raise")


def float_error(value):
    # math.sqrt converts with PyFloat_AsDouble too
    return Ref(lambda: math.sqrt(value))


class Ctx:
    """Fresh arrays and controllers for one call; the arrays handed to the call are
    referenced only by that call's arguments."""

    def v(self, *values):
        return f64(*(values or (1.0, 0.0)))

    def m(self):
        return np.array([[1.0, 0.0], [0.5, -1.0]])

    def arr(self, dtype, shape=(2,)):
        return np.zeros(shape, dtype=dtype)

    @property
    def pid(self):
        return PID(f64(1.0, 2.0), f64(0.5, 0.5), f64(0.1, 0.1))

    @property
    def xd(self):
        return XD(np.ones((2, 2)), np.full((2, 2), 0.5), np.full((2, 2), 0.1))

    @property
    def ad(self):
        return ADAPTIVE(f64(1.0, 1.0), f64(0.5, 0.5), f64(0.1, 0.1))


def call(fn, *args, **kwargs):
    return fn, args, kwargs


def check_failing_call(make, expected):
    """Builds a call with make() -> (fn, args, kwargs), runs it and checks its
    exception, the arguments' reference counts and that every array argument owning
    its data can be resized afterwards (only this frame refers to the arguments)."""
    fn, args, kwargs = make()
    objs = [*args, *kwargs.values()]
    objs += [x for o in objs if type(o) is tuple for x in o]
    owner = getattr(fn, "__self__", None)
    if isinstance(owner, (PID, XD, ADAPTIVE)):
        objs.append(owner)
    before = [sys.getrefcount(o) for o in objs]
    try:
        fn(*args, **kwargs)
    except BaseException as e:
        got = (type(e), str(e))
    else:
        got = None
    if isinstance(expected, Ref):
        expected = expected.resolve()
    assert got == expected
    assert [sys.getrefcount(o) for o in objs] == before, "an argument's reference count changed"
    arrays = [o for o in objs if isinstance(o, np.ndarray) and o.base is None]
    del objs, args, kwargs, fn, owner
    while arrays:
        arr = arrays.pop()
        assert_released(arr)
        del arr


def count_msg(name, qualifier, count, given):
    return (TypeError, f"{name}() takes {qualifier} {count} positional argument"
                       f"{'' if count == 1 else 's'} ({given} given)")


def multiple(name, kw):
    return TypeError, f"{name}() got multiple values for keyword argument '{kw}'"


def unexpected(name, kw):
    return TypeError, f"{name}() got an unexpected keyword argument '{kw}'"


def wrong_type(param, got):
    return TypeError, f"Argument '{param}' has incorrect type (expected numpy.ndarray, got {got})"


def rank(expected, got):
    return ValueError, f"Buffer has wrong number of dimensions (expected {expected}, got {got})"


def mismatch(description):
    return ValueError, f"Buffer dtype mismatch, expected 'float64_t' but got {description}"


def cannot_convert(name):
    return TypeError, f"Cannot convert {name} to numpy.ndarray"


CC = "compute_control"
BIG_ENDIAN = (ValueError, "Big-endian buffer not supported on little-endian compiler")


def case(id_, build, expected):
    return pytest.param(build, expected, id=id_)


# ---------------------------------------------------------------- argument binding

BINDING = [
    # compute_control: positional counts
    case("cc-0", lambda c: call(c.pid.compute_control), count_msg(CC, "exactly", 3, 0)),
    case("cc-1", lambda c: call(c.pid.compute_control, c.v()), count_msg(CC, "exactly", 3, 1)),
    case("cc-2", lambda c: call(c.pid.compute_control, c.v(), c.v()),
         count_msg(CC, "exactly", 3, 2)),
    case("cc-4", lambda c: call(c.pid.compute_control, c.v(), c.v(), 0.1, 0.1),
         count_msg(CC, "exactly", 3, 4)),
    case("cc-2-empty-kwargs", lambda c: call(c.pid.compute_control, c.v(), c.v(), **{}),
         count_msg(CC, "exactly", 3, 2)),
    # more positionals than parameters: the count wins before keywords are examined
    case("cc-4-and-dt", lambda c: call(c.pid.compute_control, c.v(), c.v(), 0.1, 0.1, dt=0.1),
         count_msg(CC, "exactly", 3, 4)),
    case("cc-4-and-bogus", lambda c: call(c.pid.compute_control, c.v(), c.v(), 0.1, 0.1, bogus=1),
         count_msg(CC, "exactly", 3, 4)),
    # given = position of the first missing parameter
    case("cc-target-dt-kw", lambda c: call(c.pid.compute_control, target_position=c.v(), dt=0.1),
         count_msg(CC, "exactly", 3, 1)),
    case("cc-current-dt-kw", lambda c: call(c.pid.compute_control, current_position=c.v(), dt=0.1),
         count_msg(CC, "exactly", 3, 0)),
    case("cc-dt-kw", lambda c: call(c.pid.compute_control, dt=0.1), count_msg(CC, "exactly", 3, 0)),
    case("cc-1-dt-kw", lambda c: call(c.pid.compute_control, c.v(), dt=0.1),
         count_msg(CC, "exactly", 3, 1)),
    case("cc-1-current-kw", lambda c: call(c.pid.compute_control, c.v(), current_position=c.v()),
         count_msg(CC, "exactly", 3, 2)),
    case("cc-xd-2", lambda c: call(c.xd.compute_control, c.m(), c.m()),
         count_msg(CC, "exactly", 3, 2)),
    case("cc-adaptive-target-dt-kw",
         lambda c: call(c.ad.compute_control, target_position=c.v(), dt=0.1),
         count_msg(CC, "exactly", 3, 1)),
    # keywords
    case("cc-dt-twice", lambda c: call(c.pid.compute_control, c.v(), c.v(), 0.1, dt=0.1),
         multiple(CC, "dt")),
    case("cc-target-twice",
         lambda c: call(c.pid.compute_control, c.v(), c.v(), 0.1, target_position=c.v()),
         multiple(CC, "target_position")),
    case("cc-unexpected", lambda c: call(c.pid.compute_control, c.v(), c.v(), 0.1, bogus=1),
         unexpected(CC, "bogus")),
    case("cc-unexpected-before-missing", lambda c: call(c.pid.compute_control, c.v(), bogus=1),
         unexpected(CC, "bogus")),
    # the first failing keyword in call order decides
    case("cc-bogus-then-dt",
         lambda c: call(c.pid.compute_control, c.v(), c.v(), 0.1, bogus=1, dt=0.2),
         unexpected(CC, "bogus")),
    case("cc-dt-then-bogus",
         lambda c: call(c.pid.compute_control, c.v(), c.v(), 0.1, dt=0.2, bogus=1),
         multiple(CC, "dt")),
    case("cc-str-subclass-unknown",
         lambda c: call(c.pid.compute_control, c.v(), c.v(), **{EqualStr("delta"): 0.1}),
         unexpected(CC, "delta")),
    case("cc-str-subclass-eq-raises",
         lambda c: (c.pid.compute_control, (c.v(), c.v()), {EqRaises("dt"): 0.1}),
         (Boom, "from __eq__")),
    # __init__
    case("pid-init-0", lambda c: call(PID), count_msg("__init__", "exactly", 3, 0)),
    case("pid-init-2", lambda c: call(PID, c.v(), c.v()), count_msg("__init__", "exactly", 3, 2)),
    case("pid-init-4", lambda c: call(PID, c.v(), c.v(), c.v(), c.v()),
         count_msg("__init__", "exactly", 3, 4)),
    case("pid-init-kp-kd-kw", lambda c: call(PID, kp=c.v(), kd=c.v()),
         count_msg("__init__", "exactly", 3, 1)),
    case("pid-init-kp-twice", lambda c: call(PID, c.v(), c.v(), c.v(), kp=c.v()),
         multiple("__init__", "kp")),
    case("pid-init-unexpected", lambda c: call(PID, c.v(), c.v(), c.v(), gain=c.v()),
         unexpected("__init__", "gain")),
    case("xd-init-2", lambda c: call(XD, c.m(), c.m()), count_msg("__init__", "exactly", 3, 2)),
    case("xd-init-unexpected", lambda c: call(XD, c.m(), c.m(), c.m(), kp2=1),
         unexpected("__init__", "kp2")),
    case("adaptive-init-0", lambda c: call(ADAPTIVE), count_msg("__init__", "at least", 3, 0)),
    case("adaptive-init-2", lambda c: call(ADAPTIVE, c.v(), c.v()),
         count_msg("__init__", "at least", 3, 2)),
    case("adaptive-init-6", lambda c: call(ADAPTIVE, c.v(), c.v(), c.v(), 0.1, 0.1, 0.1),
         count_msg("__init__", "at most", 5, 6)),
    case("adaptive-init-6-and-kw",
         lambda c: call(ADAPTIVE, c.v(), c.v(), c.v(), 0.1, 0.1, 0.1, learning_rate=0.1),
         count_msg("__init__", "at most", 5, 6)),
    case("adaptive-init-2-and-rate", lambda c: call(ADAPTIVE, c.v(), c.v(), learning_rate=0.1),
         count_msg("__init__", "at least", 3, 2)),
    case("adaptive-init-kp-kd-kw", lambda c: call(ADAPTIVE, initial_kp=c.v(), initial_kd=c.v()),
         count_msg("__init__", "at least", 3, 1)),
    case("adaptive-init-rate-twice",
         lambda c: call(ADAPTIVE, c.v(), c.v(), c.v(), 0.1, learning_rate=0.2),
         multiple("__init__", "learning_rate")),
    case("adaptive-init-old-name", lambda c: call(ADAPTIVE, c.v(), c.v(), c.v(), kp=c.v()),
         unexpected("__init__", "kp")),
    # __reduce__ and __setstate__
    case("reduce-1", lambda c: call(c.pid.__reduce__, 1), count_msg("__reduce__", "exactly", 0, 1)),
    case("reduce-2", lambda c: call(c.ad.__reduce__, 1, 2),
         count_msg("__reduce__", "exactly", 0, 2)),
    case("reduce-1-and-kw", lambda c: call(c.pid.__reduce__, 1, x=1),
         count_msg("__reduce__", "exactly", 0, 1)),
    case("reduce-kw", lambda c: call(c.pid.__reduce__, x=1), unexpected("__reduce__", "x")),
    case("reduce-kws", lambda c: call(c.xd.__reduce__, y=1, x=2), unexpected("__reduce__", "y")),
    case("setstate-0", lambda c: call(c.pid.__setstate__),
         count_msg("__setstate__", "exactly", 1, 0)),
    case("setstate-2", lambda c: call(c.pid.__setstate__, None, None),
         count_msg("__setstate__", "exactly", 1, 2)),
    case("setstate-twice", lambda c: call(c.pid.__setstate__, None, **{"__pyx_state": None}),
         multiple("__setstate__", "__pyx_state")),
    case("setstate-unexpected", lambda c: call(c.ad.__setstate__, state=None),
         unexpected("__setstate__", "state")),
    # reconstructors
    case("unpickle-2", lambda c: call(UNPICKLE, PID, CHECKSUM),
         count_msg("__pyx_unpickle_PIDController", "exactly", 3, 2)),
    case("unpickle-4", lambda c: call(UNPICKLE, PID, CHECKSUM, None, None),
         count_msg("__pyx_unpickle_PIDController", "exactly", 3, 4)),
    case("unpickle-type-twice",
         lambda c: call(native_pid.__pyx_unpickle_AdaptiveController, ADAPTIVE, 185867204, None,
                        **{"__pyx_type": ADAPTIVE}),
         multiple("__pyx_unpickle_AdaptiveController", "__pyx_type")),
    case("unpickle-missing-checksum",
         lambda c: call(native_pid.__pyx_unpickle_PIDControllerXd,
                        **{"__pyx_type": XD, "__pyx_state": None}),
         count_msg("__pyx_unpickle_PIDControllerXd", "exactly", 3, 1)),
    case("unpickle-unexpected", lambda c: call(UNPICKLE, PID, CHECKSUM, state=None),
         unexpected("__pyx_unpickle_PIDController", "state")),
    # keyword names that are not strings reach the functions only through C
    case("cc-int-keyword-name",
         lambda c: call(vectorcall, c.pid.compute_control, (c.v(), c.v(), 0.1), (1,)),
         (TypeError, "compute_control() keywords must be strings")),
    case("reduce-int-keyword-name", lambda c: call(vectorcall, c.pid.__reduce__, (1,), (b"x",)),
         (TypeError, "__reduce__() keywords must be strings")),
    case("setstate-int-keyword-name", lambda c: call(vectorcall, c.pid.__setstate__, (None,), (2,)),
         (TypeError, "__setstate__() keywords must be strings")),
    case("unpickle-int-keyword-name",
         lambda c: call(vectorcall, UNPICKLE, (PID, CHECKSUM, None), (3,)),
         (TypeError, "__pyx_unpickle_PIDController() keywords must be strings")),
    # too many positionals: counted before any keyword name is looked at
    case("cc-4-int-keyword-name",
         lambda c: call(vectorcall, c.pid.compute_control, (c.v(), c.v(), 0.1, 0.1, 0.1), (1,)),
         count_msg(CC, "exactly", 3, 4)),
    case("init-int-keyword-name",
         lambda c: call(object_call, PID, (c.v(), c.v(), c.v()), {1: 2}),
         (TypeError, "keywords must be strings")),
    # an empty keyword-name tuple counts as no keywords
    case("cc-2-empty-kwnames",
         lambda c: call(vectorcall, c.pid.compute_control, (c.v(), c.v()), ()),
         count_msg(CC, "exactly", 3, 2)),
]


def _twins(t):
    """Two controllers of type t in the same state, and matching positions."""
    c = Ctx()
    make = {PID: lambda: c.pid, XD: lambda: c.xd, ADAPTIVE: lambda: c.ad}[t]
    pos = (c.m(), c.m() * 0.5) if t is XD else (c.v(1.0, 0.0), c.v(0.0, 2.0))
    return make(), make(), pos


@pytest.mark.parametrize("t", [PID, XD, ADAPTIVE], ids=lambda t: t.__name__)
class TestAcceptedBinding:
    def test_keyword_forms_bind_like_positional(self, t):
        names = ("target_position", "current_position", "dt")
        # trailing keywords
        shapes = [dict(zip(names[k:], range(k, 3), strict=True)) for k in range(4)]
        shapes += [dict(zip(p, (names.index(n) for n in p), strict=True))
                   for p in itertools.permutations(names)]
        for kw_positions in shapes:
            ref, ctrl, (target, current) = _twins(t)
            values = (target, current, 0.1)
            npos = 3 - len(kw_positions)
            kwargs = {n: values[i] for n, i in kw_positions.items()}
            expected = ref.compute_control(*values)
            got = ctrl.compute_control(*values[:npos], **kwargs)
            np.testing.assert_array_equal(got, expected)
            np.testing.assert_array_equal(fields(ctrl)["integral"], fields(ref)["integral"])

    def test_empty_kwargs_and_kwnames(self, t):
        ref, ctrl, (target, current) = _twins(t)
        expected = ref.compute_control(target, current, 0.1)
        np.testing.assert_array_equal(ctrl.compute_control(target, current, 0.1, **{}), expected)
        _, ctrl2, _ = _twins(t)
        np.testing.assert_array_equal(
            vectorcall(ctrl2.compute_control, (target, current, 0.1), ()), expected)

    @pytest.mark.parametrize("name", [EqualStr("dt"), AlwaysEqual("anything")],
                             ids=["equal", "always"])
    def test_str_subclass_keyword_names(self, t, name):
        # a str subclass name is matched with the interpreter's equality
        ref, ctrl, (target, current) = _twins(t)
        expected = ref.compute_control(target, current, 0.1)
        np.testing.assert_array_equal(ctrl.compute_control(target, current, **{name: 0.1}),
                                      expected)

    def test_init_all_keywords(self, t):
        c = Ctx()
        if t is ADAPTIVE:
            kw = dict(max_adjustment=0.2, initial_kd=c.v(), learning_rate=0.5,
                      initial_ki=c.v(), initial_kp=c.v())
            f = fields(t(**kw))
            assert (f["learning_rate"], f["max_adjustment"]) == (0.5, 0.2)
        else:
            g = c.m if t is XD else c.v
            kp, ki, kd = g(), g(), g()
            f = fields(t(kd=kd, kp=kp, ki=ki))
            assert f["kp"] is kp and f["ki"] is ki and f["kd"] is kd

    def test_setstate_and_reconstructor_by_keyword(self, t):
        ctrl = t.__new__(t)
        state = tuple(range(len(fields(ctrl))))
        ctrl.__setstate__(**{"__pyx_state": state})
        assert tuple(fields(ctrl).values()) == state
        rebuild = getattr(native_pid, "__pyx_unpickle_" + t.__name__)
        checksum = 185867204 if t is ADAPTIVE else CHECKSUM
        obj = rebuild(**{"__pyx_state": None, "__pyx_checksum": checksum, "__pyx_type": t})
        assert type(obj) is t


# ---------------------------------------------------------------- double conversion

DOUBLES = [
    # dt: the interpreter's float conversion, before the arrays are looked at
    case("dt-str", lambda c: call(c.pid.compute_control, c.v(), c.v(), "0.1"), float_error("0.1")),
    case("dt-str-wrong-arrays",
         lambda c: call(c.pid.compute_control, [1.0], c.arr(np.int64), "0.1"),
         float_error("0.1")),
    case("dt-str-xd-wrong-rank", lambda c: call(c.xd.compute_control, c.v(), c.v(), "x"),
         float_error("x")),
    case("dt-none", lambda c: call(c.ad.compute_control, c.v(), c.v(), None), float_error(None)),
    case("dt-huge-int", lambda c: call(c.pid.compute_control, c.v(), c.v(), 10**400),
         float_error(10**400)),
    case("dt-float-raises", lambda c: call(c.pid.compute_control, c.v(), c.v(), FloatRaises()),
         (Boom, "from __float__")),
    case("dt-float-returns-int", lambda c: call(c.pid.compute_control, c.v(), c.v(), HasFloat(1)),
         float_error(HasFloat(1))),
    case("dt-binding-first", lambda c: call(c.pid.compute_control, c.v(), c.v(), "x", 1),
         count_msg(CC, "exactly", 3, 4)),
    # learning_rate and max_adjustment: converted before any array parameter is tested
    case("rate-str", lambda c: call(ADAPTIVE, c.v(), c.v(), c.v(), "fast"), float_error("fast")),
    case("rate-str-array-wrong", lambda c: call(ADAPTIVE, [1.0], c.v(), c.v(), "fast"),
         float_error("fast")),
    case("max-adjustment-kw", lambda c: call(ADAPTIVE, c.arr(np.float32), c.v(), c.v(),
                                            max_adjustment=10**400),
         float_error(10**400)),
    case("rate-before-max-adjustment",
         lambda c: call(ADAPTIVE, c.v(), c.v(), c.v(), "x", 10**400), float_error("x")),
    case("max-adjustment-after-rate",
         lambda c: call(ADAPTIVE, c.v(), c.v(), c.v(), 10**400, "x"), float_error(10**400)),
]


class TestDoubleAccepted:
    @pytest.mark.parametrize("value, as_float", [
        pytest.param(0.1, 0.1, id="float"),
        pytest.param(1, 1.0, id="int"),
        pytest.param(True, 1.0, id="bool"),
        pytest.param(np.float64(0.1), 0.1, id="np.float64"),
        pytest.param(np.float32(0.5), 0.5, id="np.float32"),
        pytest.param(HasFloat(0.25), 0.25, id="__float__"),
        pytest.param(IndexOnly(2), 2.0, id="__index__"),
        pytest.param(-1.0, -1.0, id="minus-one"),
        pytest.param(0.0, 0.0, id="zero"),
        pytest.param(math.nan, math.nan, id="nan"),
        pytest.param(math.inf, math.inf, id="inf"),
        pytest.param(-math.inf, -math.inf, id="-inf"),
    ])
    def test_dt(self, value, as_float):
        ref, ctrl, (target, current) = _twins(PID)
        with np.errstate(all="ignore"):
            expected = ref.compute_control(target, current, as_float)
            got = ctrl.compute_control(target, current, value)
        np.testing.assert_array_equal(got, expected)
        np.testing.assert_array_equal(fields(ctrl)["integral"], fields(ref)["integral"])

    def test_adaptive_settings_are_stored_as_floats(self):
        c = Ctx()
        f = fields(ADAPTIVE(c.v(), c.v(), c.v(), 1, IndexOnly(2)))
        assert type(f["learning_rate"]) is float and f["learning_rate"] == 1.0
        assert type(f["max_adjustment"]) is float and f["max_adjustment"] == 2.0
        f = fields(ADAPTIVE(c.v(), c.v(), c.v(), max_adjustment=HasFloat(-1.0)))
        assert (f["learning_rate"], f["max_adjustment"]) == (0.01, -1.0)


# ---------------------------------------------------------------- typed array parameters

def _cc(ctrl_attr, make_arr, position):
    """compute_control of a fresh controller with a wrong value at `position`."""
    def build(c):
        ctrl = getattr(c, ctrl_attr)
        good = c.m if ctrl_attr == "xd" else c.v
        args = [good(), good(), 0.1]
        args[position] = make_arr(c)
        return call(ctrl.compute_control, *args)
    return build


def _init(t, make_arr, position):
    def build(c):
        good = c.m if t is XD else c.v
        args = [good(), good(), good()]
        args[position] = make_arr(c)
        return call(t, *args)
    return build


TARGETS = [  # (id, builder factory, parameter name)
    ("pid-target", lambda mk: _cc("pid", mk, 0), "target_position"),
    ("pid-current", lambda mk: _cc("pid", mk, 1), "current_position"),
    ("xd-current", lambda mk: _cc("xd", mk, 1), "current_position"),
    ("adaptive-target", lambda mk: _cc("ad", mk, 0), "target_position"),
    ("pid-init-kp", lambda mk: _init(PID, mk, 0), "kp"),
    ("pid-init-kd", lambda mk: _init(PID, mk, 2), "kd"),
    ("xd-init-ki", lambda mk: _init(XD, mk, 1), "ki"),
    ("adaptive-init-kp", lambda mk: _init(ADAPTIVE, mk, 0), "initial_kp"),
    ("adaptive-init-kd", lambda mk: _init(ADAPTIVE, mk, 2), "initial_kd"),
]

WRONG_TYPES = [  # (id, value factory, type name in the message)
    ("list", lambda c: [1.0, 2.0], "list"),
    ("tuple", lambda c: (1.0, 2.0), "tuple"),
    ("int", lambda c: 3, "int"),
    ("plain", lambda c: Plain(), "Plain"),
    ("scalar", lambda c: np.float64(1.0), "numpy.float64"),
    ("memoryview", lambda c: memoryview(c.v()), "memoryview"),
]

TYPE_TESTS = [
    case(f"{tid}-{vid}", factory(mk), wrong_type(param, got))
    for tid, factory, param in TARGETS
    for vid, mk, got in WRONG_TYPES
] + [
    # all type tests run before any buffer check, in parameter order
    case("types-before-buffers",
         lambda c: call(c.pid.compute_control, c.arr(np.float32), [0.0], 0.1),
         wrong_type("current_position", "list")),
    case("target-tested-first", lambda c: call(c.pid.compute_control, (1.0,), [0.0], 0.1),
         wrong_type("target_position", "tuple")),
    case("init-types-before-buffers", lambda c: call(PID, c.m(), c.v(), "kd"),
         wrong_type("kd", "str")),
]


# dtype -> expected failure when given for a rank-1 float64 parameter
DTYPES = [
    ("float32", np.float32, mismatch("'float'")),
    ("int64", np.int64, mismatch(INT64_DESC)),
    ("longlong", np.longlong, mismatch("'long long'")),
    ("uint64", np.uint64, mismatch("'unsigned long'")),
    ("int32", np.int32, mismatch("'int'")),
    ("uint32", np.uint32, mismatch("'unsigned int'")),
    ("int16", np.int16, mismatch("'short'")),
    ("uint16", np.uint16, mismatch("'unsigned short'")),
    ("int8", np.int8, mismatch("'signed char'")),
    ("uint8", np.uint8, mismatch("'unsigned char'")),
    ("bool", np.bool_, mismatch("'bool'")),
    ("complex64", np.complex64, mismatch("'complex float'")),
    ("complex128", np.complex128, mismatch("'complex double'")),
    ("clongdouble", np.clongdouble, mismatch("'complex long double'")),
    ("longdouble", np.longdouble, mismatch("'long double'")),
    ("object", object, mismatch("Python object")),
    ("bytes", "S3", mismatch("a string")),
    ("float16", np.float16,
     (ValueError, "Does not understand character buffer dtype format string ('e')")),
    ("unicode", "U2",
     (ValueError, "Does not understand character buffer dtype format string ('w')")),
    ("big-endian", ">f8", BIG_ENDIAN),
    ("struct-big-endian", [("x", ">f8")], BIG_ENDIAN),
    ("struct-two-fields", [("x", "f8"), ("y", "f8")],
     (ValueError, "Buffer dtype mismatch, expected end but got 'double'")),
    ("struct-float-int", [("x", "f8"), ("y", "i4")],
     (ValueError, "Buffer dtype mismatch, expected end but got 'int'")),
    ("struct-int-first", [("n", "i4"), ("x", "f8")], mismatch("'int'")),
    ("struct-subarray", [("x", "f8", (2,))], (ValueError, "Expected 0 dimension(s), got 1")),
    ("struct-padded", {"names": ["x"], "formats": ["f8"], "itemsize": 16},
     (ValueError, "Item size of buffer (16 bytes) does not match size of 'float64_t' (8 bytes)")),
    ("struct-offset", {"names": ["x"], "formats": ["f8"], "offsets": [8], "itemsize": 16},
     (ValueError, "Buffer dtype mismatch; next field is at offset 8 but 0 expected")),
    # NumPy itself refuses to export the buffer: its exception propagates
    ("datetime", "M8[s]", Ref(lambda: memoryview(np.zeros(2, "M8[s]")))),
]

BUFFER_CHECKS = [
    case(f"{where}-{did}", build(dtype), expected)
    for did, dtype, expected in DTYPES
    for where, build in [
        ("target", lambda d: lambda c: call(c.pid.compute_control, c.arr(d), c.v(), 0.1)),
        ("adaptive-init-kd", lambda d: lambda c: call(ADAPTIVE, c.v(), c.v(), c.arr(d))),
    ]
] + [
    case("pid-2d", lambda c: call(c.pid.compute_control, c.m(), c.v(), 0.1), rank(1, 2)),
    case("pid-0d", lambda c: call(c.pid.compute_control, c.v(), np.array(1.0), 0.1), rank(1, 0)),
    case("pid-init-0d", lambda c: call(PID, c.v(), np.array(1.0), c.v()), rank(1, 0)),
    case("adaptive-3d", lambda c: call(c.ad.compute_control, c.v(), np.zeros((1, 2, 1)), 0.1),
         rank(1, 3)),
    case("xd-1d", lambda c: call(c.xd.compute_control, c.m(), c.v(), 0.1), rank(2, 1)),
    case("xd-3d", lambda c: call(XD, c.m(), c.m(), np.zeros((2, 2, 1))), rank(2, 3)),
    case("xd-init-0d", lambda c: call(XD, np.array(0.5), c.m(), c.m()), rank(2, 0)),
    case("xd-int64", lambda c: call(c.xd.compute_control, c.arr(np.int64, (2, 2)), c.m(), 0.1),
         mismatch("'long'")),
    # rank is checked before the dtype
    case("rank-before-dtype", lambda c: call(c.pid.compute_control, c.arr(np.int64, (2, 2)),
                                             c.v(), 0.1), rank(1, 2)),
    # parameters are checked in order
    case("target-buffer-first",
         lambda c: call(c.pid.compute_control, c.m(), c.arr(np.float32), 0.1),
         rank(1, 2)),
    case("target-dtype-first",
         lambda c: call(c.pid.compute_control, c.arr(np.float32), c.m(), 0.1), mismatch("'float'")),
    case("kd-after-kp", lambda c: call(PID, c.v(), c.v(), c.arr(">f8")), BIG_ENDIAN),
]


# Every refusal of the tables above: its exception, and no reference or export left behind.
REFUSALS = {"binding": BINDING, "double": DOUBLES, "type-test": TYPE_TESTS,
            "buffer-check": BUFFER_CHECKS}


@pytest.mark.parametrize("build, expected", [
    pytest.param(*p.values, id=f"{table}-{p.id}")
    for table, cases in REFUSALS.items() for p in cases])
def test_refusals(build, expected):
    c = Ctx()
    check_failing_call(lambda: build(c), expected)


class TestAcceptedArrays:
    @pytest.mark.parametrize("make", [
        lambda a: a.copy(),
        lambda a: a.astype("<f8"),
        lambda a: a.astype("=f8"),
        lambda a: np.repeat(a, 2)[::2],
        lambda a: a[::-1].copy()[::-1],
        lambda a: owned(NdarraySub, a),
        lambda a: np.frombuffer(a.tobytes()),  # read-only
    ], ids=["plain", "little", "native", "strided", "negative-stride", "subclass", "read-only"])
    def test_rank1_layouts(self, make):
        for t in (PID, ADAPTIVE):
            ref, ctrl, (target, current) = _twins(t)
            expected = ref.compute_control(target, current, 0.1)
            t_arg, c_arg = make(target), make(current)
            np.testing.assert_array_equal(ctrl.compute_control(t_arg, c_arg, 0.1), expected)

    @pytest.mark.parametrize("make", [
        lambda m: m.T.copy().T,
        lambda m: np.asfortranarray(m),
        lambda m: np.repeat(m, 2, axis=1)[:, ::2],
        lambda m: m[::-1].copy()[::-1],
        lambda m: np.frombuffer(m.tobytes()).reshape(m.shape),
    ], ids=["transposed", "fortran", "strided", "negative-stride", "read-only"])
    def test_rank2_layouts(self, make):
        ref, ctrl, (target, current) = _twins(XD)
        expected = ref.compute_control(target, current, 0.1)
        np.testing.assert_array_equal(ctrl.compute_control(make(target), make(current), 0.1),
                                      expected)

    def test_read_only_flag_really_set(self):
        ro = np.frombuffer(f64(1.0, 2.0).tobytes())
        assert not ro.flags.writeable
        PID(ro, ro, ro).compute_control(ro, ro, 0.1)

    def test_structured_single_float64_field(self):
        kp = np.zeros(2, dtype=[("x", "f8")])
        f = fields(PID(kp, f64(1.0), f64(1.0)))
        assert f["kp"] is kp and f["integral"].dtype == np.float64

    def test_none_passes_both_checks(self):
        f = fields(PID(None, None, None))
        assert f["kp"] is None and f["ki"] is None and f["kd"] is None
        ctrl = Ctx().pid
        before = fields(ctrl)
        # None reaches the arithmetic, which decides; not the type test
        with pytest.raises(TypeError) as e:
            ctrl.compute_control(None, f64(1.0, 2.0), 0.1)
        assert "incorrect type" not in str(e.value)
        assert all(fields(ctrl)[k] is v for k, v in before.items())


# ---------------------------------------------------------------- typed array locals

def _gain(t, returns):
    """A controller whose kp makes kp * error (the local p_term) return returns(error)."""
    def make(c):
        kp = returning("__mul__", returns)
        if t is XD:
            return XD(kp.reshape(2, 1), np.full((2, 2), 0.5), np.full((2, 2), 0.1))
        return PID(kp, f64(0.5, 0.5), f64(0.1, 0.1))
    return make


def _plain_positions(c, t):
    return (c.m(), c.m()) if t is XD else (c.v(1.0, 0.0), c.v(0.0, 2.0))


def _target_subtracting_to(t, returns):
    """Positions whose difference (the local error) is returns(current)."""
    def make(c):
        target = returning("__sub__", returns)
        if t is XD:
            return owned(type(target), np.ones((2, 2))), c.m()
        return target, c.v(0.0, 2.0)
    return make


def _fresh(t):
    return lambda c: {PID: lambda: c.pid, XD: lambda: c.xd, ADAPTIVE: lambda: c.ad}[t]()


PID_FIELDS = ("integral", "previous_error")
ADAPTIVE_FIELDS = ("error_history", "kp", "integral", "previous_error")
LOCALS = [  # (id, controller, positions, expected, fields that must keep their objects)
    ("p-term-scalar", _gain(PID, lambda e: np.float64(1.0)), None,
     cannot_convert("numpy.float64"), PID_FIELDS),
    ("p-term-list", _gain(PID, lambda e: [1.0, 2.0]), None, cannot_convert("list"), PID_FIELDS),
    ("p-term-2d", _gain(PID, lambda e: np.zeros((2, 2))), None, rank(1, 2), PID_FIELDS),
    ("p-term-int32", _gain(PID, lambda e: np.zeros(2, np.int32)), None, mismatch("'int'"),
     PID_FIELDS),
    ("xd-p-term-1d", _gain(XD, lambda e: np.zeros(2)), None, rank(2, 1), PID_FIELDS),
    ("error-scalar", _fresh(PID), _target_subtracting_to(PID, lambda o: np.float64(0.0)),
     cannot_convert("numpy.float64"), PID_FIELDS),
    ("error-2d", _fresh(PID), _target_subtracting_to(PID, lambda o: np.zeros((1, 2))),
     rank(1, 2), PID_FIELDS),
    ("xd-error-3d", _fresh(XD), _target_subtracting_to(XD, lambda o: np.zeros((2, 2, 1))),
     rank(2, 3), PID_FIELDS),
    ("adaptive-error-scalar", _fresh(ADAPTIVE),
     _target_subtracting_to(ADAPTIVE, lambda o: np.float64(0.0)),
     cannot_convert("numpy.float64"), ADAPTIVE_FIELDS),
    ("adaptive-error-float32", _fresh(ADAPTIVE),
     _target_subtracting_to(ADAPTIVE, lambda o: np.zeros(2, np.float32)),
     mismatch("'float'"), ADAPTIVE_FIELDS),
]


@pytest.mark.parametrize("make_ctrl, make_positions, expected, unchanged",
                         [pytest.param(*row[1:], id=row[0]) for row in LOCALS])
def test_typed_local_refusals(make_ctrl, make_positions, expected, unchanged):
    c = Ctx()
    ctrl = make_ctrl(c)
    t = type(ctrl)
    positions = make_positions or (lambda c: _plain_positions(c, t))
    before = fields(ctrl)
    check_failing_call(lambda: call(ctrl.compute_control, *positions(c), 0.1), expected)
    after = fields(ctrl)
    # a value refused at the local is never stored; no earlier field was touched
    for name in unchanged:
        assert after[name] is before[name], name
    np.testing.assert_array_equal(after["integral"], before["integral"])


def test_none_passes_a_typed_local():
    # p_term None is accepted; the failure comes only at the final sum, after the
    # integral and previous_error were updated
    ctrl = PID(returning("__mul__", lambda e: None), f64(0.5, 0.5), f64(0.1, 0.1))
    before = fields(ctrl)
    c = Ctx()
    with pytest.raises(TypeError) as e:
        ctrl.compute_control(c.v(1.0, 0.0), c.v(0.0, 2.0), 0.1)
    assert "Cannot convert" not in str(e.value)
    after = fields(ctrl)
    assert after["integral"] is before["integral"]
    np.testing.assert_allclose(after["integral"], [0.1, -0.2])
    np.testing.assert_array_equal(after["previous_error"], [1.0, -2.0])


def test_successful_call_releases_its_arrays():
    ctrl = Ctx().pid
    target, current = f64(1.0, 0.0), f64(0.0, 2.0)
    before = sys.getrefcount(target), sys.getrefcount(current)
    result = ctrl.compute_control(target, current, 0.1)
    np.testing.assert_allclose(result, [2.05, -6.1])
    assert (sys.getrefcount(target), sys.getrefcount(current)) == before
    assert_released(target)
    assert_released(current)


# Operations of the positions that return something a typed array local refuses ----------------

@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("returned, exc, message", [
    (lambda s: 1.5, TypeError, "Cannot convert float to numpy.ndarray"),
    (lambda s: [0.0] * s[-1], TypeError, "Cannot convert list to numpy.ndarray"),
    (lambda s: np.zeros(s + (1,)), ValueError, "Buffer has wrong number of dimensions"),
    (lambda s: np.zeros(s, np.int64), ValueError, "Buffer dtype mismatch"),
    (lambda s: np.zeros(s, ">f8"), ValueError, "Big-endian buffer not supported"),
])
def test_difference_that_is_refused(kind, returned, exc, message):
    ctrl = hooked_controller(kind)
    before = snapshot(ctrl)
    HOOKS["__sub__"] = lambda self, other: returned(shape(kind))
    with pytest.raises(exc, match=message):
        call_kind(ctrl, kind, target=positions(kind)[0].view(Hooked))
    assert_unchanged(ctrl, before)
    assert_usable(ctrl, kind)


@pytest.mark.parametrize("kind", KINDS)
def test_operation_that_raises(kind):
    ctrl = hooked_controller(kind)
    HOOKS["__sub__"] = raising(Boom("sub"))
    with pytest.raises(Boom):
        call_kind(ctrl, kind, target=positions(kind)[0].view(Hooked))
    assert_usable(ctrl, kind)


@pytest.mark.parametrize("kind", PID_KINDS)
@pytest.mark.parametrize("field, op, exc", [
    ("kp", "__mul__", TypeError),  # p_term
    ("ki", "__mul__", TypeError),  # i_term
    ("kd", "__mul__", TypeError),  # d_term
])
def test_gain_product_that_is_not_an_array(kind, field, op, exc):
    ctrl = hooked_controller(kind, hooked=(field,))
    HOOKS[op] = lambda self, other: np.float64(1.0)  # a NumPy scalar is no ndarray
    with pytest.raises(exc, match="Cannot convert numpy.float64 to numpy.ndarray"):
        call_kind(ctrl, kind)
    assert_usable(ctrl, kind)



# --- keyword binding that runs code ----------------------------------------------------------

def test_keyword_whose_eq_clears_the_keyword_dict(tmp_path):
    out = run_python(r"""
        import gc, json
        import numpy as np
        from vorn.native_pid import AdaptiveController, PIDController

        class Key(str):
            __hash__ = str.__hash__

            def __eq__(self, other):
                for d in gc.get_referrers(self):
                    if isinstance(d, dict):
                        d.clear()
                return str.__eq__(self, other)

        out = []
        c = PIDController(np.ones(2), np.ones(2), **{Key("kd"): np.full(2, 0.5)})
        out.append(c.__reduce__()[2][1].tolist())
        # The first comparison empties the dict: a keyword still to come is never seen.
        a = AdaptiveController(np.ones(2), np.ones(2), np.ones(2),
                               **{Key("max_adjustment"): 0.25, Key("learning_rate"): 0.5})
        out.append(list(a.__reduce__()[2][5:7]))
        try:
            c.__init__(np.ones(2), **{Key("kd"): np.full(2, 3.0), Key("ki"): np.full(2, 2.0)})
        except TypeError as e:
            out.append(str(e))
        print(json.dumps(out))
    """, tmp_path)
    assert out == [[0.5, 0.5], [0.01, 0.25],
                   "__init__() takes exactly 3 positional arguments (1 given)"]



A = "AdaptiveController"


# Buffer exporters ---------------------------------------------------------------------------

@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("where", ["init", "compute"])
@pytest.mark.parametrize("export, exc, message", [
    (lambda self, flags: raising(BufferError("refused"))(), BufferError, "refused"),
    # Only what the export describes counts, not the array behind it.
    (lambda self, flags: memoryview(np.zeros(self.shape, np.float32)), ValueError, "'float'"),
    (lambda self, flags: memoryview(np.zeros(self.shape + (1,))), ValueError, "dimensions"),
])
def test_exporter_that_refuses_or_misdescribes(kind, where, export, exc, message):
    ctrl = hooked_controller(kind)
    before = snapshot(ctrl)
    HOOKS["__buffer__"] = export
    odd = gains(kind)[2].view(Exporter)
    with pytest.raises(exc, match=message):
        if where == "init":
            ctrl.__init__(*gains(kind)[:2], odd)
        else:
            call_kind(ctrl, kind, current=odd)
    assert_unchanged(ctrl, before)
    assert_usable(ctrl, kind)


@pytest.mark.parametrize("kind", KINDS)
def test_exporter_that_rewrites_the_controller_during_argument_checks(kind):
    # The law then meets None fields: None * error, or np.roll(None) for the adaptive one.
    if kind == A:
        with pytest.raises(Exception) as expected:
            np.roll(None, shift=1, axis=0)
        exc, match = expected.type, f"^{re.escape(str(expected.value))}$"
    else:
        exc, match = TypeError, "^unsupported operand type"
    ctrl = hooked_controller(kind)
    HOOKS["__buffer__"] = lambda self, flags: (clear(ctrl), DEFAULT)[1]
    with pytest.raises(exc, match=match):
        call_kind(ctrl, kind, current=positions(kind)[1].view(Exporter))
    assert_usable(ctrl, kind)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("fails", [False, True])
def test_release_hook_runs_after_the_work(kind, fails):
    # The release runs Python code, also while a failure is pending; the failure must survive.
    ctrl = hooked_controller(kind)
    released = []
    HOOKS["__release_buffer__"] = lambda self, view: (released.append(1), clear(ctrl))
    t = positions(kind)[0].view(Exporter)
    if fails:
        with pytest.raises(ValueError, match="broadcast"):
            ctrl.compute_control(t, np.zeros(shape(kind)[:-1] + (2,)), 0.1)
    else:
        assert call_kind(ctrl, kind, target=t).shape == shape(kind)
    assert released == [1]
    assert all(v is None for v in fields(ctrl).values())
    assert_usable(ctrl, kind)
