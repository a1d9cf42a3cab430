"""Hostile operands: ndarray subclasses whose operations misbehave or rewrite the controller in
the middle of a call, buffer exporters that refuse or lie, and allocations NumPy cannot make.

Each case must end in a clear Python exception or a well-defined result, and leave an object
whose fields can still be read, which pickles, is collected and is rebuilt by __init__.
"""
import gc
import os
import pickle
import re
import sys

import numpy as np
import pytest

from conftest import (
    KINDS,
    PID_KINDS,
    STATE_ORDER,
    Boom,
    assert_unchanged,
    base_type,
    changed_fields,
    exact,
    fields,
    gains,
    positions,
    shape,
    snapshot,
)
from models import AdaptiveModel, PIDModel

# AddressSanitizer aborts on an 8 TiB request unless told to return null like malloc does.
UNDER_ASAN = ("libasan" in os.environ.get("LD_PRELOAD", "")
              and "allocator_may_return_null=1" not in os.environ.get("ASAN_OPTIONS", ""))
DEFAULT = object()
HOOKS = {}  # operation name -> hook(self, *args), each fired once by any Hooked instance


class Hooked(np.ndarray):
    """An ndarray that runs the hook registered for an operation before doing it.

    A hook may return a value to use instead of the operation's own result.
    """


def _hooked_op(name):
    base = getattr(np.ndarray, name)

    def op(self, *args):
        hook = HOOKS.pop(name, None)
        if hook is not None:
            out = hook(self, *args)
            if out is not DEFAULT:
                return out
        return base(self, *args)
    op.__name__ = name
    return op


for _name in ("__sub__", "__rsub__", "__mul__", "__rmul__", "__add__", "__radd__", "__iadd__",
              "__truediv__", "__setitem__", "copy"):
    setattr(Hooked, _name, _hooked_op(_name))


class HookedFloat(float):
    """A float field (learning_rate, max_adjustment) with hooked multiplication and negation."""

    def __mul__(self, other):
        hook = HOOKS.pop("float.__mul__", None)
        if hook is not None:
            hook(self, other)
        return float.__mul__(self, other)

    def __neg__(self):
        hook = HOOKS.pop("float.__neg__", None)
        if hook is not None:
            hook(self)
        return float.__neg__(self)


class Exporter(np.ndarray):
    """An ndarray whose buffer export and release run hooks."""

    def __buffer__(self, flags):
        hook = HOOKS.pop("__buffer__", None)
        if hook is not None:
            out = hook(self, flags)
            if out is not DEFAULT:
                return out
        return memoryview(self.view(np.ndarray))

    def __release_buffer__(self, view):
        hook = HOOKS.pop("__release_buffer__", None)
        view.release()
        if hook is not None:
            hook(self, view)


@pytest.fixture(autouse=True)
def no_stale_hooks():
    HOOKS.clear()
    yield
    leftover = dict(HOOKS)
    HOOKS.clear()
    assert not leftover, f"hooks that never fired: {sorted(leftover)}"


def model_for(kind, g):
    if kind == "AdaptiveController":
        return AdaptiveModel(*g)
    return PIDModel(*[a.copy() for a in g], ndim=KINDS[kind].rank)


def make(kind, hooked=()):
    """A controller whose named fields are Hooked views of what __init__ made."""
    ctrl = KINDS[kind].cls(*gains(kind))
    if hooked:
        set_fields(ctrl, **{k: v.view(Hooked) for k, v in fields(ctrl).items() if k in hooked})
    return ctrl


def set_fields(ctrl, **values):
    f = fields(ctrl)
    f.update(values)
    ctrl.__setstate__(tuple(f[k] for k in STATE_ORDER[base_type(ctrl)]))


def clear(ctrl):
    ctrl.__setstate__((None,) * len(STATE_ORDER[base_type(ctrl)]))


def assert_usable(ctrl, kind):
    """Fields readable, picklable, collectable; __init__ rebuilds a working controller."""
    f = fields(ctrl)
    assert list(f) == list(STATE_ORDER[base_type(ctrl)])
    if all(getattr(v, "nbytes", 0) < 1 << 20 for v in f.values()):
        copy = pickle.loads(pickle.dumps(ctrl))
        assert type(copy) is type(ctrl) and list(fields(copy)) == list(f)
    del f
    gc.collect()
    g = gains(kind)
    ctrl.__init__(*g)
    model = model_for(kind, g)
    t, c = positions(kind)
    np.testing.assert_array_equal(ctrl.compute_control(t, c, 0.1), model.compute_control(t, c, 0.1))
    # The caller's name, this parameter and getrefcount's argument: no stray reference is left.
    assert sys.getrefcount(ctrl) == 3


def raising(exc):
    def hook(*args):
        raise exc
    return hook


def call(ctrl, kind, target=None, current=None, dt=0.1):
    t, c = positions(kind)
    return ctrl.compute_control(t if target is None else target,
                                c if current is None else current, dt)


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
    ctrl = make(kind)
    before = snapshot(ctrl)
    HOOKS["__sub__"] = lambda self, other: returned(shape(kind))
    with pytest.raises(exc, match=message):
        call(ctrl, kind, target=positions(kind)[0].view(Hooked))
    assert_unchanged(ctrl, before)
    assert_usable(ctrl, kind)


@pytest.mark.parametrize("kind", KINDS)
def test_operation_that_raises(kind):
    ctrl = make(kind)
    HOOKS["__sub__"] = raising(Boom("sub"))
    with pytest.raises(Boom):
        call(ctrl, kind, target=positions(kind)[0].view(Hooked))
    assert_usable(ctrl, kind)


@pytest.mark.parametrize("kind", PID_KINDS)
@pytest.mark.parametrize("field, op, exc", [
    ("kp", "__mul__", TypeError),  # p_term
    ("ki", "__mul__", TypeError),  # i_term
    ("kd", "__mul__", TypeError),  # d_term
])
def test_gain_product_that_is_not_an_array(kind, field, op, exc):
    ctrl = make(kind, hooked=(field,))
    HOOKS[op] = lambda self, other: np.float64(1.0)  # a NumPy scalar is no ndarray
    with pytest.raises(exc, match="Cannot convert numpy.float64 to numpy.ndarray"):
        call(ctrl, kind)
    assert_usable(ctrl, kind)


# Operations that rewrite the controller in the middle of a call -------------------------------

def rewrite(ctrl, **values):
    """A hook that replaces fields of ctrl through __setstate__ and then does the operation."""
    def hook(self, *args):
        set_fields(ctrl, **values)
        return DEFAULT
    return hook


def clearing(ctrl):
    def hook(self, *args):
        clear(ctrl)
        return DEFAULT
    return hook


@pytest.mark.parametrize("kind", PID_KINDS)
def test_integral_replaced_during_its_own_update(kind):
    # The in-place addition returns the original integral, which becomes the field again; the
    # None stored meanwhile is released, and the original keeps exactly the references it had.
    ctrl = make(kind, hooked=("integral",))
    integral = fields(ctrl)["integral"]
    refs = sys.getrefcount(integral)
    HOOKS["__iadd__"] = rewrite(ctrl, integral=None)
    model = model_for(kind, gains(kind))
    out = call(ctrl, kind)
    assert fields(ctrl)["integral"] is integral
    assert sys.getrefcount(integral) == refs
    np.testing.assert_array_equal(out, model.compute_control(*positions(kind), 0.1))
    del integral
    assert_usable(ctrl, kind)


@pytest.mark.parametrize("kind", PID_KINDS)
def test_previous_error_replaced_while_derivative_is_taken(kind):
    # error - previous_error runs previous_error's reflected subtraction, which swaps the field;
    # step 7 then replaces whatever the field holds, releasing it once.
    ctrl = make(kind, hooked=("previous_error",))
    old = fields(ctrl)["previous_error"]
    stand_in = np.zeros(shape(kind))
    refs_old, refs_stand_in = sys.getrefcount(old), sys.getrefcount(stand_in)
    HOOKS["__rsub__"] = rewrite(ctrl, previous_error=stand_in)
    call(ctrl, kind)
    assert sys.getrefcount(old) == refs_old - 1  # released once, by the swap
    assert sys.getrefcount(stand_in) == refs_stand_in  # stored by the swap, released by step 7
    assert fields(ctrl)["previous_error"] is not old
    del old
    assert_usable(ctrl, kind)


@pytest.mark.parametrize("kind", PID_KINDS)
@pytest.mark.parametrize("field, op, outcome", [
    ("kp", "__mul__", TypeError),  # integral None at step 3
    ("integral", "__iadd__", TypeError),  # the result is stored back, then ki is None
    ("ki", "__mul__", TypeError),  # previous_error None at step 5
    ("kd", "__mul__", None),  # all later steps use locals and then store previous_error
    ("previous_error", "__rsub__", TypeError),  # kd None at step 6
])
def test_fields_cleared_during_an_operation(kind, field, op, outcome):
    ctrl = make(kind, hooked=(field,))
    HOOKS[op] = clearing(ctrl)
    if outcome is None:
        out = call(ctrl, kind)
        assert isinstance(out, np.ndarray) and out.shape == shape(kind)
    else:
        with pytest.raises(outcome):
            call(ctrl, kind)
    assert_usable(ctrl, kind)


@pytest.mark.parametrize("kind", PID_KINDS)
def test_fields_cleared_during_the_final_sum(kind):
    ctrl = make(kind, hooked=("kp",))  # p_term is then a Hooked array
    HOOKS["__add__"] = clearing(ctrl)
    out = call(ctrl, kind)
    assert out.shape == shape(kind)
    # The fields were cleared after step 7 stored previous_error, so none is left.
    assert all(v is None for v in fields(ctrl).values())
    assert_usable(ctrl, kind)


@pytest.mark.parametrize("kind", PID_KINDS)
def test_reentrant_call_from_an_operation(kind):
    # The inner call, made from p_term's product, runs the whole law; the outer one then adds
    # its error to the integral a second time and finds the inner one's error as the previous.
    ctrl = make(kind, hooked=("kp",))
    HOOKS["__mul__"] = lambda self, other: (call(ctrl, kind), DEFAULT)[1]
    out = call(ctrl, kind)
    (t, c), (kp, ki, kd), dt = positions(kind), gains(kind), 0.1
    error = t - c
    integral = np.zeros_like(kp)
    integral += error * dt
    integral += error * dt
    expected = (kp * error + ki * integral) + kd * ((error - error) / dt)
    assert exact(np.asarray(out)) == exact(expected)
    f = fields(ctrl)
    assert exact(np.asarray(f["integral"])) == exact(integral)
    np.testing.assert_array_equal(f["previous_error"], error)
    assert_usable(ctrl, kind)


@pytest.mark.parametrize("kind", PID_KINDS)
def test_init_with_other_shapes_during_a_call(kind):
    ctrl = make(kind, hooked=("kp",))
    other = [np.ones(shape(kind)[:-1] + (5,)) for _ in range(3)]
    HOOKS["__mul__"] = lambda self, o: (ctrl.__init__(*other), DEFAULT)[1]
    with pytest.raises(ValueError):  # the error no longer fits the integral
        call(ctrl, kind)
    assert fields(ctrl)["kp"] is other[0]
    assert_usable(ctrl, kind)


# The adaptive controller ----------------------------------------------------------------------

A = "AdaptiveController"


def test_adaptive_history_cleared_while_its_row_is_written():
    ctrl = make(A, hooked=("error_history",))  # np.roll keeps the subclass
    # np.roll writes its result by item assignment, so the hook fires inside step 2; the rolled
    # array still becomes the history, and step 6 then meets kp None.
    HOOKS["__setitem__"] = rewrite(ctrl, error_history=None, kp=None)
    with pytest.raises(TypeError):
        call(ctrl, A)
    assert isinstance(fields(ctrl)["error_history"], Hooked)
    assert_usable(ctrl, A)


@pytest.mark.parametrize("field, op", [("kp", "__iadd__"), ("integral", "__iadd__")])
def test_adaptive_field_replaced_during_its_own_update(field, op):
    ctrl = make(A, hooked=(field,))
    obj = fields(ctrl)[field]
    refs = sys.getrefcount(obj)
    HOOKS[op] = rewrite(ctrl, **{field: None})
    call(ctrl, A)
    assert fields(ctrl)[field] is obj
    assert sys.getrefcount(obj) == refs
    del obj
    assert_usable(ctrl, A)


@pytest.mark.parametrize("op, bounds", [("float.__mul__", (-0.05, 0.05)),
                                        ("float.__neg__", (-0.1, 0.1))])
def test_adaptive_rate_fields_replaced_while_in_use(op, bounds):
    # The field object in use loses its last reference in the middle of the operation, and the
    # law goes on with it: max_adjustment is read once for both bounds of the step, so a
    # rewrite during its negation leaves both at the old value.
    ctrl = make(A)
    c = np.zeros(3)
    ctrl.compute_control(np.array([5.0, -5.0, 5.0]), c, 0.1)  # the next step has either sign
    set_fields(ctrl, learning_rate=HookedFloat(1.0), max_adjustment=HookedFloat(0.1))
    kp = fields(ctrl)["kp"].copy()
    HOOKS[op] = rewrite(ctrl, learning_rate=0.02, max_adjustment=0.05)
    out = ctrl.compute_control(np.array([-1.0, 1.0, 1.0]), c, 0.1)
    low, high = bounds
    f = fields(ctrl)
    assert exact(f["kp"]) == exact(kp + np.array([low, low, high]))
    assert (f["learning_rate"], f["max_adjustment"]) == (0.02, 0.05)
    assert out.shape == (3,)
    assert_usable(ctrl, A)


def test_adaptive_fields_cleared_while_the_error_is_copied():
    ctrl = make(A)
    HOOKS["copy"] = clearing(ctrl)
    out = call(ctrl, A, target=positions(A)[0].view(Hooked))
    assert out.shape == (3,)
    f = fields(ctrl)
    assert isinstance(f["previous_error"], np.ndarray)
    assert [k for k, v in f.items() if v is None] == [k for k in f if k != "previous_error"]
    assert_usable(ctrl, A)


def test_adaptive_init_with_gains_whose_copy_rewrites_the_controller():
    ctrl = make(A)
    g = gains(A)
    HOOKS["copy"] = clearing(ctrl)
    ctrl.__init__(g[0].view(Hooked), g[1], g[2])
    assert all(v is not None for v in fields(ctrl).values())
    assert_usable(ctrl, A)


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
    ctrl = make(kind)
    before = snapshot(ctrl)
    HOOKS["__buffer__"] = export
    odd = gains(kind)[2].view(Exporter)
    with pytest.raises(exc, match=message):
        if where == "init":
            ctrl.__init__(*gains(kind)[:2], odd)
        else:
            call(ctrl, kind, current=odd)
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
    ctrl = make(kind)
    HOOKS["__buffer__"] = lambda self, flags: (clear(ctrl), DEFAULT)[1]
    with pytest.raises(exc, match=match):
        call(ctrl, kind, current=positions(kind)[1].view(Exporter))
    assert_usable(ctrl, kind)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("fails", [False, True])
def test_release_hook_runs_after_the_work(kind, fails):
    # The release runs Python code, also while a failure is pending; the failure must survive.
    ctrl = make(kind)
    released = []
    HOOKS["__release_buffer__"] = lambda self, view: (released.append(1), clear(ctrl))
    t = positions(kind)[0].view(Exporter)
    if fails:
        with pytest.raises(ValueError, match="broadcast"):
            ctrl.compute_control(t, np.zeros(shape(kind)[:-1] + (2,)), 0.1)
    else:
        assert call(ctrl, kind, target=t).shape == shape(kind)
    assert released == [1]
    assert all(v is None for v in fields(ctrl).values())
    assert_usable(ctrl, kind)


# Allocations NumPy cannot make ----------------------------------------------------------------

def huge(kind):
    """A broadcast view of 2**40 float64 elements (8 TiB) that owns almost nothing."""
    s = shape(kind)
    return np.broadcast_to(np.zeros((1,) * len(s)), (1 << 40,) + s[1:])


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer aborts on an allocation of this size")
@pytest.mark.parametrize("kind", PID_KINDS)
def test_integral_allocation_fails(kind):
    ctrl = make(kind)
    old = fields(ctrl)
    g = [huge(kind)] + gains(kind)[1:]
    with pytest.raises(MemoryError):
        ctrl.__init__(*g)
    f = fields(ctrl)
    assert f["kp"] is g[0] and f["ki"] is g[1] and f["kd"] is g[2]
    assert f["integral"] is old["integral"] and f["previous_error"] is old["previous_error"]
    del f, old
    assert_usable(ctrl, kind)


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer aborts on an allocation of this size")
@pytest.mark.parametrize("position, replaced", [(0, set()), (1, {"kp"}), (2, {"kp", "ki"})])
def test_adaptive_gain_copy_fails(position, replaced):
    ctrl = make(A)
    before = snapshot(ctrl)
    g = gains(A)
    g[position] = huge(A)
    with pytest.raises(MemoryError):
        ctrl.__init__(*g)
    assert changed_fields(ctrl, before) == replaced
    assert_usable(ctrl, A)
