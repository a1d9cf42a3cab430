"""A hostile caller against the native core: code that runs while a single pass is under way,
imports that fail halfway, deep chains of controllers, exceptions inside NumPy's own code,
zero-size axes, memory kept after the last controller, and the guard that picks the pass.

Cases that could crash the interpreter run in a child process, so that a crash fails the test
instead of the run. Children inherit the environment, so under the sanitizer build they run
instrumented too.
"""
import contextlib
import json
import pickle
import struct
import subprocess
import sys
import textwrap
import tracemalloc
import types
from pathlib import Path

import numpy as np
import pytest

import vorn.native_pid as nm

from conftest import STATE_ORDER, fields
from models import AdaptiveModel, PIDModel

TESTS = str(Path(__file__).resolve().parent)


def child(code, tmp_path, timeout=300):
    """Runs code in a fresh interpreter and returns its last stdout line decoded as JSON."""
    proc = subprocess.run(
        [sys.executable, "-P", "-W", "ignore", "-c", textwrap.dedent(code)],
        cwd=tmp_path, capture_output=True, text=True, timeout=timeout,
    )
    assert proc.returncode == 0, proc.stderr[-4000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


def exact(value):
    """A comparable form: arrays by shape and bytes, floats by their bits."""
    if isinstance(value, np.ndarray):
        return (value.shape, value.tobytes())
    if isinstance(value, float):
        return struct.pack("<d", value)
    return value


def set_fields(ctrl, **values):
    f = fields(ctrl)
    f.update(values)
    ctrl.__setstate__(tuple(f[k] for k in STATE_ORDER[type(ctrl)]))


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
    native, model = child(settings + REENTRY, tmp_path)
    assert native == model


def test_nested_call_on_another_controller_keeps_each_gain(tmp_path):
    # The reproducer: the old window's owner steps another controller in its __del__.
    out = child(r"""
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


# --- overlapping operands --------------------------------------------------------------------

# Two operands in one buffer, the second starting inside the first. Only operands that the law
# reads after its in-place updates can tell, so each case names one of those.
OVERLAPS = {
    "pid": [("integral", "ki"), ("kd", "integral"), ("integral", "previous_error")],
    "adaptive": [("integral", "ki"), ("kd", "integral"), ("kp", "ki"), ("kd", "kp"),
                 ("kp", "integral"), ("integral", "kp")],
}


def overlapping(first, second, rng):
    buf = rng.normal(size=3)
    return {first: buf[0:2], second: buf[1:3]}


@pytest.mark.parametrize("kind, first, second",
                         [(k, a, b) for k, pairs in OVERLAPS.items() for a, b in pairs])
def test_partial_overlap_follows_the_law(kind, first, second):
    rng = np.random.default_rng(7)
    gains = rng.normal(size=(3, 2))
    if kind == "pid":
        ctrl, model = nm.PIDController(*gains), PIDModel(*(g.copy() for g in gains))
    else:
        ctrl, model = nm.AdaptiveController(*gains, 0.5, 10.0), AdaptiveModel(*gains, 0.5, 10.0)
    for _ in range(2):
        t, c = rng.normal(size=(2, 2))
        np.testing.assert_array_equal(ctrl.compute_control(t, c, 0.1),
                                      model.compute_control(t, c, 0.1))
    seed = rng.integers(1 << 30)
    set_fields(ctrl, **overlapping(first, second, np.random.default_rng(seed)))
    model.__dict__.update(overlapping(first, second, np.random.default_rng(seed)))
    for _ in range(3):
        t, c = rng.normal(size=(2, 2))
        a = ctrl.compute_control(t, c, 0.1)
        b = model.compute_control(t, c, 0.1)
        assert exact(a) == exact(b)
        mine, theirs = fields(ctrl), model.fields()
        assert {k: exact(v) for k, v in mine.items()} == {k: exact(v) for k, v in theirs.items()}


# --- the order of a field store --------------------------------------------------------------

def test_code_run_by_a_replaced_value_reads_the_new_one(tmp_path):
    out = child(r"""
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


# --- keyword binding that runs code ----------------------------------------------------------

def test_keyword_whose_eq_clears_the_keyword_dict(tmp_path):
    out = child(r"""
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


# --- failed imports ----------------------------------------------------------------------------

FAILED_IMPORT = r"""
import importlib.util, json
import numpy as np

def attempt():
    spec = importlib.util.find_spec("vorn.native_pid")
    m = importlib.util.module_from_spec(spec)
    try:
        spec.loader.exec_module(m)
    except Exception as e:
        return m, type(e).__name__
    return m, None

{break_it}
m, error = attempt()
{mend_it}
a = np.zeros(3)
outcomes = []

def outcome(call):
    try:
        call()
        outcomes.append("ok")
    except Exception as e:
        outcomes.append([type(e).__name__, str(e)])

types = [getattr(m, name, None) for name in ("PIDController", "PIDControllerXd",
                                             "AdaptiveController")]
for t in types:
    if t is None:
        continue
    outcome(lambda: t(a, a, a))
    obj = t.__new__(t)
    for name in ("compute_control", "__reduce__", "__setstate__"):
        fn = vars(t).get(name)
        if fn is not None and type(fn).__module__ != "builtins":
            outcome(lambda: fn(obj, a, a, 0.1) if name == "compute_control"
                    else fn(obj) if name == "__reduce__" else fn(obj, (None,) * 8))
    del obj
for name in dir(m):
    if name.startswith("__pyx_unpickle"):
        outcome(lambda: getattr(m, name)(types[0], 53187086, None))

import sys
sys.modules.pop("vorn.native_pid", None)  # put there by the failed execute step
import vorn.native_pid as fine
works = fine.PIDController(a + 1, a, a).compute_control(a + 1, a, 0.1).tolist()
again = types[0](a + 1, a, a).compute_control(a + 1, a, 0.1).tolist() if types[0] else works
print(json.dumps({{"error": error, "outcomes": outcomes, "works": works, "again": again}}))
"""

BREAKS = {
    # step that fails: (breaking code, mending code, expected import error, types published)
    "external types": ("saved = np.ufunc; np.ufunc = None", "np.ufunc = saved", "TypeError",
                       True),
    "numpy binding": ("saved = np.clip; del np.clip", "np.clip = saved", "AttributeError", True),
    "numpy C API": (
        "import numpy._core._multiarray_umath as u; saved = u._ARRAY_API; u._ARRAY_API = None",
        "u._ARRAY_API = saved", "ImportError", False),
}


@pytest.mark.parametrize("step", BREAKS)
def test_types_of_a_failed_import_refuse_to_run(tmp_path, step):
    break_it, mend_it, expected, published = BREAKS[step]
    out = child(FAILED_IMPORT.format(break_it=break_it, mend_it=mend_it), tmp_path)
    assert out["error"] == expected
    message = "vorn.native_pid is not initialised: its import failed or has not finished"
    assert bool(out["outcomes"]) == published
    assert all(o == ["RuntimeError", message] for o in out["outcomes"])
    assert out["works"] == out["again"] == [1.0, 1.0, 1.0]


# --- deep chains -----------------------------------------------------------------------------

DEPTH = 300_000


@pytest.mark.parametrize("type_name", ["PIDController", "PIDControllerXd", "AdaptiveController",
                                       "subclass"])
def test_deep_chain_through_setstate_is_freed(tmp_path, type_name):
    out = child(rf"""
        import gc, json
        import vorn.native_pid as nm
        class Sub(nm.PIDController):
            pass
        t = Sub if {type_name!r} == "subclass" else getattr(nm, {type_name!r})
        n = 8 if t is nm.AdaptiveController else 5
        head = None
        for _ in range({DEPTH}):
            c = t.__new__(t)
            c.__setstate__((head,) + (None,) * (n - 1))
            head = c
        del c
        del head
        gc.collect()
        print(json.dumps("freed"))
    """, tmp_path)
    assert out == "freed"


def chain_pickle(depth):
    """A pickle of `depth` PIDControllers nested through their integral, naming only this
    module's globals (an unpickler that allows only vorn.native_pid accepts it)."""
    head = (b"\x80\x02cvorn.native_pid\n__pyx_unpickle_PIDController\nq\x00"
            b"cvorn.native_pid\nPIDController\nq\x0100")
    level_open = b"h\x00h\x01J" + struct.pack("<i", 0x32B920E) + b"("
    level_close = b"NNNNt\x87R"
    return head + level_open * depth + b"N" + level_close * depth + b"."


def test_shallow_chain_pickle_loads():
    ctrl = pickle.loads(chain_pickle(3))
    depth = 0
    while ctrl is not None:
        assert type(ctrl) is nm.PIDController
        ctrl = fields(ctrl)["integral"]
        depth += 1
    assert depth == 3


def test_deep_chain_from_a_pickle_is_freed(tmp_path):
    data = tmp_path / "chain.pickle"
    data.write_bytes(chain_pickle(DEPTH))
    out = child(rf"""
        import json, pickle

        class OnlyThisModule(pickle.Unpickler):
            def find_class(self, module, name):
                assert module == "vorn.native_pid"
                return super().find_class(module, name)

        with open({str(data)!r}, "rb") as f:
            head = OnlyThisModule(f).load()
        del head
        print(json.dumps("freed"))
    """, tmp_path)
    assert out == "freed"


# --- zero-size axes --------------------------------------------------------------------------

# Each in a fresh process: with a null data pointer the first single pass of a process met
# undefined behaviour, which the sanitizer build aborts on.
ZERO_SHAPES = {"AdaptiveController": [(0,)], "PIDController": [(0,)],
               "PIDControllerXd": [(3, 0), (0, 3)]}


@pytest.mark.parametrize("first", ZERO_SHAPES)
def test_zero_size_axes_follow_the_law(tmp_path, first):
    out = child(rf"""
        import json, struct, sys
        sys.path.insert(0, {TESTS!r})
        import numpy as np
        import vorn.native_pid as nm
        from models import AdaptiveModel, PIDModel

        def exact(v):
            return [list(v.shape), v.tobytes().hex()] if isinstance(v, np.ndarray) else repr(v)

        def fields(c):
            return [exact(v) for v in type(c).__reduce__(c)[2]]

        def model_fields(m):
            return [exact(v) for v in m.fields().values()]

        out = []
        for shape in {ZERO_SHAPES[first]!r}:
            g = [np.zeros(shape), np.ones(shape), np.ones(shape)]
            ctrl = getattr(nm, {first!r})(*g)
            model = (AdaptiveModel(*g) if {first!r} == "AdaptiveController"
                     else PIDModel(*(a.copy() for a in g), ndim=len(shape)))
            for dt in (0.1, 0.1, 0.0, 0.5):
                t, c = np.zeros(shape), np.zeros(shape)
                a, b = ctrl.compute_control(t, c, dt), model.compute_control(t, c, dt)
                out.append([list(shape), dt, exact(a) == exact(b),
                            fields(ctrl) == model_fields(model)])
        print(json.dumps(out))
    """, tmp_path)
    assert len(out) == 4 * len(ZERO_SHAPES[first])
    assert all(same_signal and same_fields for _, _, same_signal, same_fields in out), out


# --- the code object of the module's functions -------------------------------------------------

def all_functions():
    out = []
    for t in (nm.PIDController, nm.PIDControllerXd, nm.AdaptiveController):
        for name in ("compute_control", "__reduce__", "__setstate__"):
            out.append((vars(t)[name], ["self"]))
    for name in ("PIDController", "PIDControllerXd", "AdaptiveController"):
        out.append((getattr(nm, f"__pyx_unpickle_{name}"), []))
    return out


PARAMS = {
    "compute_control": ["target_position", "current_position", "dt"],
    "__reduce__": [],
    "__setstate__": ["__pyx_state"],
}


@pytest.mark.parametrize("fn, leading", all_functions(),
                         ids=lambda v: getattr(v, "__qualname__", ""))
def test_code_object_shows_the_parameters(fn, leading):
    code = fn.__code__
    names = leading + PARAMS.get(fn.__name__, ["__pyx_type", "__pyx_checksum", "__pyx_state"])
    assert code.co_varnames == tuple(names)
    assert (code.co_argcount, code.co_nlocals) == (len(names), len(names))
    assert (code.co_posonlyargcount, code.co_kwonlyargcount) == (0, 0)
    assert not code.co_flags & (0x04 | 0x08)  # no *args, no **kwargs
    assert (code.co_name, code.co_qualname) == (fn.__name__, fn.__qualname__)
    assert (code.co_filename, code.co_firstlineno) == ("vorn/native_pid", 1)
    assert (code.co_freevars, code.co_cellvars) == ((), ())
    assert fn.__code__ is code


def test_running_the_code_object_raises(tmp_path):
    out = child(r"""
        import json, types
        import vorn.native_pid as nm
        fns = [getattr(t, n) for t in (nm.PIDController, nm.PIDControllerXd,
                                       nm.AdaptiveController)
               for n in ("compute_control", "__reduce__", "__setstate__")]
        fns += [getattr(nm, n) for n in dir(nm) if n.startswith("__pyx_unpickle")]
        out = []
        for fn in fns:
            code = fn.__code__
            for globals_ in ({}, {"__builtins__": {}}):
                try:
                    types.FunctionType(code, globals_)(*range(code.co_argcount))
                    out.append("returned")
                except Exception as e:
                    out.append([type(e).__name__, str(e)])
            try:
                exec(code, {})
                out.append("returned")
            except TypeError:
                out.append("TypeError")
        print(json.dumps(out))
    """, tmp_path)
    assert len(out) == 36
    for plain, without_builtins, executed in zip(out[0::3], out[1::3], out[2::3], strict=True):
        assert plain[0] == "TypeError"
        assert plain[1].endswith(" is native: its code object only describes the parameters")
        assert without_builtins == ["NameError", "name 'TypeError' is not defined"]
        assert executed == "TypeError"


# --- exceptions inside NumPy's window mean ---------------------------------------------------

@pytest.mark.parametrize("exc", ["KeyboardInterrupt", "MemoryError"])
def test_exception_in_the_window_mean_probe_propagates(tmp_path, exc):
    out = child(rf"""
        import json, sys
        import numpy as np
        import numpy._core._methods as methods
        import vorn.native_pid as nm

        real = methods._mean
        def failing(*args, **kwargs):
            methods._mean = real
            raise {exc}("inside numpy")
        methods._mean = failing

        ctrl = nm.AdaptiveController(np.ones(4), np.ones(4), np.ones(4))
        t, c = np.ones(4), np.zeros(4)
        out = {{}}
        try:
            ctrl.compute_control(t, c, 0.1)
            out["first"] = "returned"
        except BaseException as e:
            out["first"] = [type(e).__name__, str(e)]
        ctrl.compute_control(t, c, 0.1)  # probes again, with NumPy's own mean

        seen = []
        def profile(frame, event, arg):
            if event == "call" and frame.f_code.co_name in ("roll", "mean", "_mean", "clip"):
                seen.append(frame.f_code.co_name)
        sys.setprofile(profile)
        ctrl.compute_control(t, c, 0.1)
        sys.setprofile(None)
        out["numpy_calls"] = seen
        print(json.dumps(out))
    """, tmp_path)
    assert out == {"first": [exc, "inside numpy"], "numpy_calls": []}


# --- memory kept after the last controller -----------------------------------------------------

def test_no_array_memory_kept_after_the_last_controller(tmp_path):
    out = child(r"""
        import gc, json, tracemalloc
        import numpy as np
        import vorn.native_pid as nm
        n = 100_000
        t, c = np.ones(n), np.zeros(n)
        tracemalloc.start()
        base = tracemalloc.get_traced_memory()[0]
        ctrls = [nm.AdaptiveController(np.ones(n), np.ones(n), np.ones(n)),
                 nm.PIDController(np.ones(n), np.ones(n), np.ones(n)),
                 nm.PIDControllerXd(np.ones((n // 4, 4)), np.ones((n // 4, 4)),
                                    np.ones((n // 4, 4)))]
        for _ in range(4):
            for ctrl in ctrls[:2]:
                ctrl.compute_control(t, c, 0.1)
            ctrls[2].compute_control(t.reshape(-1, 4), c.reshape(-1, 4), 0.1)
        alive = tracemalloc.get_traced_memory()[0] - base
        del ctrl, ctrls
        gc.collect()
        print(json.dumps([alive, tracemalloc.get_traced_memory()[0] - base]))
    """, tmp_path)
    alive, after = out
    assert alive > 10 * 8 * 100_000
    assert after < 64 * 1024, after


@pytest.mark.parametrize("t, shape", [(nm.PIDController, (100_000,)),
                                      (nm.PIDControllerXd, (400, 250)),
                                      (nm.AdaptiveController, (100_000,))],
                         ids=["PIDController", "PIDControllerXd", "AdaptiveController"])
def test_single_pass_allocates_only_what_it_returns(t, shape):
    # The previous error and the old window are recycled: a call allocates its signal alone.
    ctrl = t(np.ones(shape), np.ones(shape), np.ones(shape))
    target, current = np.ones(shape), np.zeros(shape)
    for _ in range(3):
        ctrl.compute_control(target, current, 0.1)
    tracemalloc.start()
    try:
        for _ in range(3):
            ctrl.compute_control(target, current, 0.1)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 1.5 * target.nbytes


# --- the single-pass guard runs no code of its own ---------------------------------------------

LAW_NAMES = ("roll", "mean", "clip", "zeros_like", "zeros", "float64")


class Recording(types.ModuleType):
    """NumPy's own module, with its lookups of the law's names recorded; zeros_like raises."""

    seen = []

    def __getattribute__(self, name):
        if name in LAW_NAMES:
            Recording.seen.append(name)
        if name == "zeros_like":
            raise RuntimeError("zeros_like looked up")
        return super().__getattribute__(name)


@contextlib.contextmanager
def recorded_numpy():
    saved = np.__class__
    Recording.seen = []
    np.__class__ = Recording
    try:
        yield Recording.seen
    finally:
        np.__class__ = saved


def test_guard_looks_up_nothing_the_law_does_not():
    ctrl = nm.AdaptiveController(np.ones(3), np.ones(3), np.ones(3))
    model = AdaptiveModel(np.ones(3), np.ones(3), np.ones(3))
    t, c = np.array([1.0, -2.0, 0.5]), np.zeros(3)
    expected = model.compute_control(t, c, 0.1)
    with recorded_numpy() as recorded:
        got = ctrl.compute_control(t, c, 0.1)
        assert recorded == ["roll", "mean", "clip"]
        # dt 0: the law's own lookup of zeros_like, after the other three
        recorded.clear()
        with pytest.raises(RuntimeError, match="zeros_like looked up"):
            ctrl.compute_control(t, c, 0.0)
        assert recorded == ["roll", "mean", "clip", "zeros_like"]
    assert exact(got) == exact(expected)


def numpy_calls(call):
    seen = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_name in ("roll", "mean", "_mean", "clip"):
            seen.append(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        call()
    finally:
        sys.setprofile(None)
    return seen


@pytest.mark.parametrize("where", ["numpy", "module"])
def test_single_pass_returns_once_numpy_is_restored(monkeypatch, where):
    ctrl = nm.AdaptiveController(np.ones(3), np.ones(3), np.ones(3))
    calls = []

    def spy_roll(*args, **kwargs):
        calls.append("roll")
        return np.roll(*args, **kwargs)

    def step():
        ctrl.compute_control(np.ones(3), np.zeros(3), 0.1)

    assert numpy_calls(step) == []
    with monkeypatch.context() as m:
        if where == "numpy":
            real = np.roll
            m.setattr(np, "roll", lambda *a, **k: calls.append("roll") or real(*a, **k))
        else:
            shim = types.ModuleType("shim")
            shim.__dict__.update(vars(np))
            shim.roll = spy_roll
            m.setattr(nm, "np", shim)
        step()
        assert calls == ["roll"]
    assert numpy_calls(step) == []


def test_guard_calls_no_eq_of_a_foreign_key():
    # A key whose hash is that of "np", placed before it in the probe order: the law's lookup
    # of np calls its __eq__, at step 2; the guard must not call it before step 1.
    events = []

    class Collider:
        def __hash__(self):
            return hash("np")

        def __eq__(self, other):
            events.append("eq")
            return NotImplemented

    class Target(np.ndarray):
        def __sub__(self, other):
            events.append("sub")
            return np.ndarray.__sub__(self, other)

    d = nm.__dict__
    saved = d.pop("np")
    key = Collider()
    d[key] = None
    nm.np = saved
    try:
        events.clear()
        d.get("np")
        if events != ["eq"]:
            pytest.skip("the colliding key does not precede np in this dict's probe order")
        ctrl = nm.AdaptiveController(np.ones(3), np.ones(3), np.ones(3))
        events.clear()
        ctrl.compute_control(np.ones(3).view(Target), np.zeros(3), 0.1)
        assert events[0] == "sub"
        # exact arrays: the law runs (it cannot be told that the lookup is free of code)
        events.clear()
        ctrl.compute_control(np.ones(3), np.zeros(3), 0.1)
        assert "eq" in events
    finally:
        del d[key]
    ctrl = nm.AdaptiveController(np.ones(3), np.ones(3), np.ones(3))
    assert numpy_calls(lambda: ctrl.compute_control(np.ones(3), np.zeros(3), 0.1)) == []


# --- the adaptive window width -----------------------------------------------------------------

class Lying(np.ndarray):
    """An ndarray whose buffer describes another array."""

    def __buffer__(self, flags):
        return memoryview(np.zeros(7))


def test_window_width_is_read_from_the_array():
    kp = np.ones(3).view(Lying)
    ctrl = nm.AdaptiveController(kp, np.ones(3), np.ones(3))
    assert fields(ctrl)["error_history"].shape == (10, 3)


def test_window_width_of_a_zero_dimensional_array():
    kp = np.array(1.0).view(Lying)
    with pytest.raises(IndexError, match="tuple index out of range"):
        nm.AdaptiveController(kp, np.ones(3), np.ones(3))


# --- flags, raising PickleError, restoring a subclass's __dict__ ---------------------------------

@pytest.mark.parametrize("t", [nm.PIDController, nm.PIDControllerXd, nm.AdaptiveController])
def test_types_carry_the_version_tag_flag(t):
    assert t.__flags__ & (1 << 18)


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
     "calling <class 'test_hardening.Odd'> should have returned an instance of BaseException, "
     "not <class 'int'>"),
    (lambda message: KeyError(message), KeyError, "Incompatible checksums"),
])
def test_refused_checksum_raises_as_raise_does(monkeypatch, replacement, exc, message):
    monkeypatch.setattr(pickle, "PickleError", replacement)
    with pytest.raises(exc) as info:
        nm.__pyx_unpickle_PIDController(nm.PIDController, 1, None)
    assert type(info.value) is exc
    assert message in str(info.value)


def test_subclass_dict_restore_tests_then_fetches():
    lookups = []

    class Sub(nm.PIDController):
        def __getattribute__(self, name):
            if name == "__dict__":
                lookups.append(name)
            return super().__getattribute__(name)

    obj = Sub.__new__(Sub)
    obj.__setstate__((None,) * 5 + ({"x": 1},))
    assert lookups == ["__dict__", "__dict__"]
    assert obj.x == 1
