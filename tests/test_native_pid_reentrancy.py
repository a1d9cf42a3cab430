"""Code that runs in the middle of a call of a native controller: operations of ndarray
subclasses that rewrite the controller, reentrant calls, and code run by the release of a field
the law replaces (the __del__ of the object an array's memory comes from, a weak reference's
callback).

Each case must end in a clear Python exception or the result the law gives, and leave an object
whose fields can still be read, which pickles, is collected and is rebuilt by __init__. Cases
that could crash the interpreter run in a child process, so that a crash fails the test instead
of the run.
"""
import sys

import numpy as np
import pytest
from helpers import (
    DEFAULT,
    HOOKS,
    TESTS,
    Hooked,
    HookedFloat,
    assert_usable,
    call_kind,
    clearing,
    hooked_controller,
    model_for,
    rewrite,
    run_python,
    set_fields,
)

from conftest import PID_KINDS, exact, fields, gains, positions, shape

# --- code that runs while a single pass is under way -------------------------------------------

# The same events for the controller and for the reference model: a field of `c` is replaced by
# an array whose release runs an action (the __del__ of the object its memory comes from, or a
# weak reference's callback). The law releases the old error window at its step 2 and the old
# previous error near its end; the action then steps another controller, replaces all of c's
# fields, or steps c itself.
REENTRY = r"""
import gc, json, struct, sys, weakref
sys.path.insert(0, TESTS)
import numpy as np
from vorn.native_pid import AdaptiveController, PIDController
from models import AdaptiveModel, PIDModel

ORDER = {
    "pid": ("integral", "kd", "ki", "kp", "previous_error"),
    "adaptive": ("error_history", "integral", "kd", "ki", "kp", "learning_rate",
                 "max_adjustment", "previous_error"),
}
MAKERS = {
    ("pid", "native"): lambda kp, ki, kd: PIDController(kp, ki, kd),
    ("pid", "model"): lambda kp, ki, kd: PIDModel(kp, ki, kd),
    ("adaptive", "native"): lambda kp, ki, kd: AdaptiveController(kp, ki, kd),
    ("adaptive", "model"): lambda kp, ki, kd: AdaptiveModel(kp, ki, kd),
}
KEEP = []


class Owner:
    # Memory for an array; releasing the array releases this and runs the action.
    def __init__(self, a, action):
        self.a, self.action = a, action
        self.__array_interface__ = a.__array_interface__

    def __del__(self):
        action, self.action = self.action, None
        if action is not None:
            action()


def hooked(a, action):
    if HOOK == "owner":
        return np.asarray(Owner(a.copy(), action))
    out = a.copy()
    KEEP.append(weakref.ref(out, lambda _: action()))
    return out


def get(c):
    if hasattr(c, "fields"):
        return c.fields()
    return dict(zip(ORDER[KIND], type(c).__reduce__(c)[2]))


def put(c, values):
    if hasattr(c, "fields"):
        c.__dict__.update(values)
    else:
        f = get(c)
        f.update(values)
        c.__setstate__(tuple(f[k] for k in ORDER[KIND]))


def exact(v):
    if isinstance(v, np.ndarray):
        return [list(v.shape), v.tobytes().hex()]
    if isinstance(v, float):
        return struct.pack("<d", v).hex()
    return repr(v)


def run(side):
    make = MAKERS[KIND, side]
    n = 3
    t, x = np.array([1.0, 0.0, -0.5]), np.array([0.0, 2.0, 0.25])
    other = make(np.full(n, 100.0), np.full(n, 0.5), np.zeros(n))
    c = make(np.ones(n), np.full(n, 0.25), np.full(n, 0.125))
    c.compute_control(t, x, 0.1)
    fresh = make(np.full(n, 7.0), np.full(n, 0.5), np.full(n, 0.25))
    fresh.compute_control(x, t, 0.2)
    fresh_state = {k: v.copy() if isinstance(v, np.ndarray) else v for k, v in get(fresh).items()}
    action = {
        "other": lambda: other.compute_control(t, x, 0.1),
        "reset": lambda: put(c, {k: v.copy() if isinstance(v, np.ndarray) else v
                                 for k, v in fresh_state.items()}),
        "same": lambda: c.compute_control(x, t, 0.3),
    }[ACTION]
    put(c, {FIELD: hooked(get(c)[FIELD], action)})
    gc.collect()
    signal = c.compute_control(t, x, 0.1)
    gc.collect()
    return {"signal": exact(signal),
            "c": {k: exact(v) for k, v in get(c).items()},
            "other": {k: exact(v) for k, v in get(other).items()}}


native = run("native")
model = run("model")
print(json.dumps([native, model]))
"""


@pytest.mark.parametrize("hook", ["owner", "weakref"])
@pytest.mark.parametrize("action", ["other", "reset", "same"])
@pytest.mark.parametrize("kind, field", [
    ("adaptive", "error_history"), ("adaptive", "previous_error"), ("pid", "previous_error")])
def test_code_run_by_a_released_field_sees_the_law(tmp_path, kind, field, action, hook):
    settings = (f"TESTS, KIND, FIELD = {TESTS!r}, {kind!r}, {field!r}\n"
                f"ACTION, HOOK = {action!r}, {hook!r}\n")
    native, model = run_python(settings + REENTRY, tmp_path)
    assert native == model


def test_nested_call_on_another_controller_keeps_each_gain(tmp_path):
    # The reproducer: the old window's owner steps another controller in its __del__.
    out = run_python(r"""
        import json
        import numpy as np
        from vorn.native_pid import AdaptiveController as A
        t, x = np.array([1., 0, 0]), np.array([0., 2, 0])
        other = A(np.full(3, 100.), np.zeros(3), np.zeros(3))
        c = A(np.ones(3), np.zeros(3), np.zeros(3)); c.compute_control(t, x, .1)
        class H:
            def __init__(s, a): s.a = a; s.__array_interface__ = a.__array_interface__
            def __del__(s): other.compute_control(t, x, .1)
        st = list(c.__reduce__()[2]); st[0] = np.asarray(H(st[0].copy()))
        c.__setstate__(tuple(st)); del st
        c.compute_control(t, x, .1)
        print(json.dumps([c.__reduce__()[2][4].tolist(), other.__reduce__()[2][4].tolist()]))
    """, tmp_path)
    assert out[0] == pytest.approx([1.003, 1.012, 1.0], abs=1e-12)
    assert out[1] == pytest.approx([100.001, 100.004, 100.0], abs=1e-9)



# --- the order of a field store --------------------------------------------------------------

def test_code_run_by_a_replaced_value_reads_the_new_one(tmp_path):
    out = run_python(r"""
        import json, weakref
        import numpy as np
        from vorn.native_pid import AdaptiveController, PIDController

        seen = []

        class Owner:
            def __init__(self, a, read):
                self.a, self.read = a, read
                self.__array_interface__ = a.__array_interface__

            def __del__(self):
                seen.append(self.read())

        def kp_of(c, at):
            return lambda: c.__reduce__()[2][at].tolist()

        # __setstate__ and __init__ replace kp; compute_control replaces previous_error.
        c = PIDController(np.ones(2), np.ones(2), np.ones(2))
        c.__setstate__((np.zeros(2), np.ones(2), np.ones(2),
                        np.asarray(Owner(np.full(2, 5.0), kp_of(c, 3))), np.zeros(2)))
        c.__setstate__((np.zeros(2), np.ones(2), np.ones(2), np.full(2, 6.0), np.zeros(2)))
        c.__setstate__((np.zeros(2), np.ones(2), np.ones(2),
                        np.asarray(Owner(np.full(2, 5.0), kp_of(c, 3))), np.zeros(2)))
        c.__init__(np.full(2, 7.0), np.ones(2), np.ones(2))
        a = AdaptiveController(np.ones(2), np.ones(2), np.ones(2))
        state = list(a.__reduce__()[2])
        state[7] = np.asarray(Owner(np.zeros(2), kp_of(a, 7)))
        a.__setstate__(tuple(state))
        del state
        a.compute_control(np.full(2, 3.0), np.zeros(2), 0.1)
        r = np.full(2, 8.0)
        c.__setstate__((np.zeros(2), np.ones(2), np.ones(2), r, np.zeros(2)))
        ref = weakref.ref(r, lambda _: seen.append(kp_of(c, 3)()))
        del r
        c.__setstate__((np.zeros(2), np.ones(2), np.ones(2), np.full(2, 9.0), np.zeros(2)))
        print(json.dumps(seen))
    """, tmp_path)
    assert out == [[6.0, 6.0], [7.0, 7.0], [3.0, 3.0], [9.0, 9.0]]



# Operations that rewrite the controller in the middle of a call -------------------------------


@pytest.mark.parametrize("kind", PID_KINDS)
def test_integral_replaced_during_its_own_update(kind):
    # The in-place addition returns the original integral, which becomes the field again; the
    # None stored meanwhile is released, and the original keeps exactly the references it had.
    ctrl = hooked_controller(kind, hooked=("integral",))
    integral = fields(ctrl)["integral"]
    refs = sys.getrefcount(integral)
    HOOKS["__iadd__"] = rewrite(ctrl, integral=None)
    model = model_for(kind, gains(kind))
    out = call_kind(ctrl, kind)
    assert fields(ctrl)["integral"] is integral
    assert sys.getrefcount(integral) == refs
    np.testing.assert_array_equal(out, model.compute_control(*positions(kind), 0.1))
    del integral
    assert_usable(ctrl, kind)


@pytest.mark.parametrize("kind", PID_KINDS)
def test_previous_error_replaced_while_derivative_is_taken(kind):
    # error - previous_error runs previous_error's reflected subtraction, which swaps the field;
    # step 7 then replaces whatever the field holds, releasing it once.
    ctrl = hooked_controller(kind, hooked=("previous_error",))
    old = fields(ctrl)["previous_error"]
    stand_in = np.zeros(shape(kind))
    refs_old, refs_stand_in = sys.getrefcount(old), sys.getrefcount(stand_in)
    HOOKS["__rsub__"] = rewrite(ctrl, previous_error=stand_in)
    call_kind(ctrl, kind)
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
    ctrl = hooked_controller(kind, hooked=(field,))
    HOOKS[op] = clearing(ctrl)
    if outcome is None:
        out = call_kind(ctrl, kind)
        assert isinstance(out, np.ndarray) and out.shape == shape(kind)
    else:
        with pytest.raises(outcome):
            call_kind(ctrl, kind)
    assert_usable(ctrl, kind)


@pytest.mark.parametrize("kind", PID_KINDS)
def test_fields_cleared_during_the_final_sum(kind):
    ctrl = hooked_controller(kind, hooked=("kp",))  # p_term is then a Hooked array
    HOOKS["__add__"] = clearing(ctrl)
    out = call_kind(ctrl, kind)
    assert out.shape == shape(kind)
    # The fields were cleared after step 7 stored previous_error, so none is left.
    assert all(v is None for v in fields(ctrl).values())
    assert_usable(ctrl, kind)


@pytest.mark.parametrize("kind", PID_KINDS)
def test_reentrant_call_from_an_operation(kind):
    # The inner call, made from p_term's product, runs the whole law; the outer one then adds
    # its error to the integral a second time and finds the inner one's error as the previous.
    ctrl = hooked_controller(kind, hooked=("kp",))
    HOOKS["__mul__"] = lambda self, other: (call_kind(ctrl, kind), DEFAULT)[1]
    out = call_kind(ctrl, kind)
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
    ctrl = hooked_controller(kind, hooked=("kp",))
    other = [np.ones(shape(kind)[:-1] + (5,)) for _ in range(3)]
    HOOKS["__mul__"] = lambda self, o: (ctrl.__init__(*other), DEFAULT)[1]
    with pytest.raises(ValueError):  # the error no longer fits the integral
        call_kind(ctrl, kind)
    assert fields(ctrl)["kp"] is other[0]
    assert_usable(ctrl, kind)


# The adaptive controller ----------------------------------------------------------------------

A = "AdaptiveController"


def test_adaptive_history_cleared_while_its_row_is_written():
    ctrl = hooked_controller(A, hooked=("error_history",))  # np.roll keeps the subclass
    # np.roll writes its result by item assignment, so the hook fires inside step 2; the rolled
    # array still becomes the history, and step 6 then meets kp None.
    HOOKS["__setitem__"] = rewrite(ctrl, error_history=None, kp=None)
    with pytest.raises(TypeError):
        call_kind(ctrl, A)
    assert isinstance(fields(ctrl)["error_history"], Hooked)
    assert_usable(ctrl, A)


@pytest.mark.parametrize("field, op", [("kp", "__iadd__"), ("integral", "__iadd__")])
def test_adaptive_field_replaced_during_its_own_update(field, op):
    ctrl = hooked_controller(A, hooked=(field,))
    obj = fields(ctrl)[field]
    refs = sys.getrefcount(obj)
    HOOKS[op] = rewrite(ctrl, **{field: None})
    call_kind(ctrl, A)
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
    ctrl = hooked_controller(A)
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
    ctrl = hooked_controller(A)
    HOOKS["copy"] = clearing(ctrl)
    out = call_kind(ctrl, A, target=positions(A)[0].view(Hooked))
    assert out.shape == (3,)
    f = fields(ctrl)
    assert isinstance(f["previous_error"], np.ndarray)
    assert [k for k, v in f.items() if v is None] == [k for k in f if k != "previous_error"]
    assert_usable(ctrl, A)


def test_adaptive_init_with_gains_whose_copy_rewrites_the_controller():
    ctrl = hooked_controller(A)
    g = gains(A)
    HOOKS["copy"] = clearing(ctrl)
    ctrl.__init__(g[0].view(Hooked), g[1], g[2])
    assert all(v is not None for v in fields(ctrl).values())
    assert_usable(ctrl, A)
