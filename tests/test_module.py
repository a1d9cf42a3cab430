"""The import unit vorn.native_pid: module attributes, the controller types and
their function objects, module lifetime, NumPy binding and the one-interpreter rule."""

import abc
import builtins
import gc
import importlib
import inspect
import re
import sys
import types
import weakref

import numpy as np
import pytest
from helpers import run_python

import vorn.native_pid as native_pid

from conftest import fields, gains as kind_gains, positions as kind_positions

TYPES = [native_pid.PIDController, native_pid.PIDControllerXd, native_pid.AdaptiveController]
TYPE_IDS = [t.__name__ for t in TYPES]
METHODS = ["compute_control", "__reduce__", "__setstate__"]

# type.__flags__ bits (Include/object.h of CPython 3.13)
TPFLAGS_MANAGED_WEAKREF = 1 << 3
TPFLAGS_MANAGED_DICT = 1 << 4
TPFLAGS_IMMUTABLETYPE = 1 << 8
TPFLAGS_HEAPTYPE = 1 << 9
TPFLAGS_BASETYPE = 1 << 10
TPFLAGS_READY = 1 << 12
TPFLAGS_HAVE_GC = 1 << 14
TPFLAGS_HAVE_VERSION_TAG = 1 << 18
TPFLAGS_VALID_VERSION_TAG = 1 << 19


# The types stand for their kinds of the shared table.
def gains(t):
    return kind_gains(t.__name__)


def positions(t):
    return kind_positions(t.__name__)


def make(t):
    return t(*gains(t))


# ---------------------------------------------------------------- module attributes

class TestModuleAttributes:
    IMPORT_SYSTEM = {"__name__", "__spec__", "__loader__", "__package__", "__file__", "__doc__"}
    PUBLISHED = {
        "__builtins__", "PIDController", "PIDControllerXd", "AdaptiveController", "np",
        "__pyx_unpickle_PIDController", "__pyx_unpickle_PIDControllerXd",
        "__pyx_unpickle_AdaptiveController", "__test__",
    }

    def test_exactly_the_published_names(self):
        assert set(vars(native_pid)) - self.IMPORT_SYSTEM == self.PUBLISHED

    def test_values(self):
        assert native_pid.__doc__ is None
        assert native_pid.__builtins__ is builtins
        assert native_pid.np is np
        assert type(native_pid.__test__) is dict and native_pid.__test__ == {}
        for t in TYPES:
            assert getattr(native_pid, t.__name__) is t

    def test_copied_from_spec(self):
        spec = native_pid.__spec__
        assert native_pid.__name__ == "vorn.native_pid" == spec.name
        assert native_pid.__loader__ is spec.loader
        assert native_pid.__file__ == spec.origin
        assert native_pid.__package__ == "vorn"
        assert not hasattr(native_pid, "__path__")  # an extension module has no search locations

    @pytest.mark.parametrize("t", TYPES, ids=TYPE_IDS)
    def test_reconstructor_function(self, t):
        name = "__pyx_unpickle_" + t.__name__
        fn = getattr(native_pid, name)
        assert fn.__name__ == name
        assert fn.__module__ == "vorn.native_pid"
        assert fn.__doc__ is None


# ---------------------------------------------------------------- controller types

@pytest.mark.parametrize("t", TYPES, ids=TYPE_IDS)
class TestControllerType:
    def test_names(self, t):
        assert t.__module__ == "vorn.native_pid"
        assert t.__qualname__ == t.__name__ in TYPE_IDS
        assert t.__bases__ == (object,)
        assert t.__doc__ is None

    def test_flags(self, t):
        flags = t.__flags__
        assert flags & TPFLAGS_BASETYPE
        assert flags & TPFLAGS_HAVE_VERSION_TAG
        assert flags & TPFLAGS_HAVE_GC
        assert flags & TPFLAGS_IMMUTABLETYPE
        assert not flags & (TPFLAGS_HEAPTYPE | TPFLAGS_MANAGED_DICT | TPFLAGS_MANAGED_WEAKREF)
        allowed = (TPFLAGS_BASETYPE | TPFLAGS_HAVE_GC | TPFLAGS_IMMUTABLETYPE | TPFLAGS_READY
                   | TPFLAGS_HAVE_VERSION_TAG | TPFLAGS_VALID_VERSION_TAG)
        assert flags & ~allowed == 0, hex(flags & ~allowed)

    def test_no_dict_weakref_or_field_attributes(self, t):
        assert t.__dictoffset__ == 0 and t.__weakrefoffset__ == 0
        descriptors = (types.MemberDescriptorType, types.GetSetDescriptorType)
        assert not [k for k, v in vars(t).items() if isinstance(v, descriptors)]
        ctrl = make(t)
        for name in ("kp", "integral", "previous_error", "__dict__"):
            with pytest.raises(AttributeError):
                getattr(ctrl, name)
        with pytest.raises(AttributeError):
            ctrl.kp = 1
        with pytest.raises(AttributeError):
            ctrl.anything = 1
        with pytest.raises(TypeError):
            weakref.ref(ctrl)

    def test_type_is_immutable(self, t):
        with pytest.raises(TypeError):
            t.extra = 1
        with pytest.raises(TypeError):
            t.compute_control = None
        with pytest.raises(TypeError):
            del t.compute_control

    @pytest.mark.parametrize("slot", ["__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__",
                                      "__hash__", "__repr__", "__str__", "__bool__"])
    def test_object_slots_are_objects(self, t, slot):
        # Comparison, hashing and repr are object's own: by identity and by address.
        assert getattr(t, slot, None) is getattr(object, slot, None)

    def test_object_identity_behaviour(self, t):
        a, b = make(t), make(t)
        assert a == a and a != b and not (a == b)
        with pytest.raises(TypeError):
            a < b  # noqa: B015
        assert hash(a) == object.__hash__(a) and bool(a)
        assert repr(a) == str(a) == f"<vorn.native_pid.{t.__name__} object at {id(a):#x}>"

    def test_methods_have_no_docstring(self, t):
        for name in METHODS:
            assert vars(t)[name].__doc__ is None

    def test_traversal_reports_every_field(self, t):
        ctrl = make(t)
        assert gc.is_tracked(ctrl)
        referents = gc.get_referents(ctrl)
        for name, value in fields(ctrl).items():
            if isinstance(value, np.ndarray):
                assert any(o is value for o in referents), name


@pytest.mark.parametrize("t", TYPES, ids=TYPE_IDS)
class TestAllocation:
    def test_new_alone_gives_none_fields(self, t):
        ctrl = t.__new__(t)
        assert type(ctrl) is t
        assert all(v is None for v in fields(ctrl).values())

    def test_new_ignores_further_arguments(self, t):
        ctrl = t.__new__(t, 1, "x", kp=3)
        assert all(v is None for v in fields(ctrl).values())

    def test_compute_control_on_uninitialised_object(self, t):
        ctrl = t.__new__(t)
        # PID laws fail on None * error; the adaptive one hands None to np.roll
        if t is native_pid.AdaptiveController:
            with pytest.raises(Exception) as expected:
                np.roll(None, shift=1, axis=0)
            exc, match = expected.type, f"^{re.escape(str(expected.value))}$"
        else:
            exc, match = TypeError, "^unsupported operand type"
        with pytest.raises(exc, match=match):
            ctrl.compute_control(*positions(t), 0.1)
        assert all(v is None for v in fields(ctrl).values())

    def test_init_again_replaces_fields(self, t):
        ctrl = make(t)
        before = fields(ctrl)
        ctrl.__init__(*gains(t))
        after = fields(ctrl)
        assert after["integral"] is not before["integral"]
        assert after["previous_error"] is not before["previous_error"]


@pytest.mark.parametrize("t", TYPES, ids=TYPE_IDS)
class TestSubclass:
    def test_subclass_has_dict_and_weakref(self, t):
        class Sub(t):
            pass

        s = Sub(*gains(t))
        s.extra = 5
        assert s.__dict__ == {"extra": 5}
        r = weakref.ref(s)
        assert r() is s
        s.compute_control(*positions(t), 0.1)

    def test_fields_none_until_base_init(self, t):
        class Sub(t):
            def __init__(self, *args):
                self.args = args

        g = gains(t)
        s = Sub(*g)
        assert all(v is None for v in fields(s).values())
        t.__init__(s, *g)
        f = fields(s)
        assert f["integral"] is not None and f["previous_error"] is not None

    def test_abstract_subclass_refused_like_python(self, t):
        class Meta(abc.ABCMeta, type(t)):
            pass

        class Abstract(t, metaclass=Meta):
            @abc.abstractmethod
            def step(self):
                ...

        class Reference(metaclass=abc.ABCMeta):
            @abc.abstractmethod
            def step(self):
                ...

        with pytest.raises(TypeError) as ref:
            Reference()
        expected = str(ref.value).replace("Reference", "Abstract")
        with pytest.raises(TypeError) as got:
            Abstract(*gains(t))
        assert str(got.value) == expected
        with pytest.raises(TypeError) as got_new:
            t.__new__(Abstract)
        assert str(got_new.value) == expected

        class Concrete(Abstract):
            def step(self):
                return 1

        assert Concrete(*gains(t)).step() == 1


# ---------------------------------------------------------------- function objects

@pytest.mark.parametrize("t", TYPES, ids=TYPE_IDS)
class TestComputeControlFunction:
    def test_attributes(self, t):
        fn = vars(t)["compute_control"]
        assert t.compute_control is fn  # reached through the type: the function itself
        assert fn.__name__ == "compute_control"
        assert fn.__qualname__ == f"{t.__name__}.compute_control"
        assert fn.__module__ == "vorn.native_pid"
        assert fn.__doc__ is None

    def test_signatures(self, t):
        unbound = inspect.signature(t.compute_control)
        assert list(unbound.parameters) == ["self", "target_position", "current_position", "dt"]
        ctrl = make(t)
        bound = inspect.signature(ctrl.compute_control)
        assert list(bound.parameters) == ["target_position", "current_position", "dt"]

    def test_binds_like_a_function(self, t):
        ctrl = make(t)
        m = ctrl.compute_control
        assert isinstance(m, types.MethodType)
        assert m.__self__ is ctrl and m.__func__ is t.compute_control
        assert t.compute_control.__get__(None, t) is t.compute_control
        # the bound method, the call through the type and through __get__ agree
        results = [
            make(t).compute_control(*positions(t), 0.1),
            t.compute_control(make(t), *positions(t), 0.1),
            t.compute_control.__get__(make(t), t)(*positions(t), 0.1),
        ]
        for r in results[1:]:
            np.testing.assert_array_equal(r, results[0])

    @pytest.mark.parametrize("name", METHODS)
    def test_through_type_without_argument(self, t, name):
        fn = vars(t)[name]
        with pytest.raises(TypeError) as e:
            fn()
        assert str(e.value) == f"{name}() needs an argument"
        # before keywords are looked at
        with pytest.raises(TypeError) as e:
            fn(dt=0.1, bogus=1)
        assert str(e.value) == f"{name}() needs an argument"

    @pytest.mark.parametrize("name", METHODS)
    def test_through_type_with_foreign_instance(self, t, name):
        # a smaller controller, an object without fields and a plain value must all be refused
        # before the method touches them as if they were a t
        other = native_pid.PIDController(*gains(native_pid.PIDController))
        if t is native_pid.PIDController:
            other = native_pid.AdaptiveController(*gains(native_pid.PIDController))
        before = fields(other)
        args = {
            "compute_control": (*positions(t), 0.1),
            "__reduce__": (),
            "__setstate__": ((1.0,) * 8,),
        }[name]
        for victim in (other, object(), 7):
            with pytest.raises(TypeError):
                vars(t)[name](victim, *args)
        after = fields(other)
        assert all(after[k] is before[k] for k in before)


# ---------------------------------------------------------------- module lifetime

class TestReimport:
    def test_import_again_is_same_module(self):
        assert importlib.import_module("vorn.native_pid") is native_pid
        import vorn.native_pid as again
        assert again is native_pid

    def test_after_removal_from_sys_modules(self):
        marker = native_pid.__test__  # a new one would mean the execute step ran again
        saved = sys.modules.pop("vorn.native_pid")
        try:
            again = importlib.import_module("vorn.native_pid")
            assert again is native_pid
            assert again.__test__ is marker
            assert again.PIDController is TYPES[0]
        finally:
            sys.modules["vorn.native_pid"] = saved

    def test_executing_again_is_a_no_op(self):
        marker = native_pid.__test__
        native_pid.__spec__.loader.exec_module(native_pid)
        assert native_pid.__test__ is marker


@pytest.mark.parametrize("t", TYPES, ids=TYPE_IDS)
class TestCycleCollection:
    def _cycle(self, ctrl, t):
        class Marker:
            pass

        marker = Marker()
        n = len(fields(ctrl))
        t.__setstate__(ctrl, ([ctrl, marker],) + (None,) * (n - 1))
        return weakref.ref(marker)

    def test_cycle_through_field_is_collected(self, t):
        gc.collect()
        ref = self._cycle(t.__new__(t), t)
        gc.collect()
        assert ref() is None

    def test_cycle_through_subclass_field_is_collected(self, t):
        class Sub(t):
            pass

        gc.collect()
        s = Sub(*gains(t))
        ref = self._cycle(s, t)
        weak_s = weakref.ref(s)
        del s
        gc.collect()
        assert ref() is None and weak_s() is None


# ---------------------------------------------------------------- module global np

@pytest.fixture
def restore_np():
    """Puts vorn.native_pid.np and builtins back whatever a test did to them."""
    yield
    native_pid.np = np
    if hasattr(builtins, "np"):
        del builtins.np


class StandIn:
    """Records the attribute look-ups and calls made on what the module takes for NumPy."""

    def __init__(self):
        self.log = []
        self.float64 = object()

    def __getattribute__(self, name):
        if name not in ("log", "__class__", "__dict__"):
            object.__getattribute__(self, "log").append(("get", name))
        return object.__getattribute__(self, name)

    def zeros_like(self, *args, **kwargs):
        result = ("zeros_like result", len(self.log))
        self.log.append(("call", args, kwargs, result))
        return result


class TestModuleGlobalNp:
    @pytest.mark.parametrize("t", TYPES[:2], ids=TYPE_IDS[:2])
    def test_rebinding_changes_what_init_calls(self, t, restore_np):
        stand_in = StandIn()
        native_pid.np = stand_in
        kp, ki, kd = gains(t)
        ctrl = t(kp, ki, kd)
        # np is looked up anew for every attribute: zeros_like, float64, then the call
        assert [e[0] if e[0] == "call" else e[1] for e in stand_in.log] == [
            "zeros_like", "float64", "call", "zeros_like", "float64", "call"]
        calls = [e for e in stand_in.log if e[0] == "call"]
        for _, args, kwargs, _ in calls:
            assert len(args) == 1 and args[0] is kp
            assert kwargs.keys() == {"dtype"} and kwargs["dtype"] is stand_in.float64
        f = fields(ctrl)
        assert f["integral"] is calls[0][3] and f["previous_error"] is calls[1][3]

    def test_builtins_are_the_fallback(self, restore_np):
        stand_in = StandIn()
        del native_pid.np
        builtins.np = stand_in
        native_pid.PIDController(*gains(native_pid.PIDController))
        assert sum(e[0] == "call" for e in stand_in.log) == 2

    @pytest.mark.parametrize("t", TYPES, ids=TYPE_IDS)
    def test_deleted_np_is_a_name_error(self, t, restore_np):
        g = gains(t)
        ctrl = make(t)
        del native_pid.np
        with pytest.raises(NameError) as e:
            t(*g)
        assert str(e.value) == "name 'np' is not defined"
        with pytest.raises(NameError) as e:
            ctrl.__init__(*g)
        assert str(e.value) == "name 'np' is not defined"
        native_pid.np = np
        make(t).compute_control(*positions(t), 0.1)  # works again once restored


# ---------------------------------------------------------------- fresh interpreters

class TestImportWithoutNumpy:
    CODE = r"""
        import json, sys, traceback

        class Blocker:
            def find_spec(self, name, path=None, target=None):
                if name == "numpy" or name.startswith("numpy."):
                    raise ModuleNotFoundError(f"No module named {name!r}", name=name)
                return None

        blocker = Blocker()
        sys.meta_path.insert(0, blocker)
        out = {}
        try:
            import vorn.native_pid
        except BaseException as e:
            out["type"] = type(e).__name__
            out["msg"] = str(e)
            out["frames"] = [f.name for f in traceback.extract_tb(e.__traceback__)]
        out["left_in_sys_modules"] = "vorn.native_pid" in sys.modules
        sys.meta_path.remove(blocker)
        import numpy as np
        import vorn.native_pid as m
        out["np_bound"] = m.np is np
        a = np.array([1.0, 2.0])
        out["works"] = m.PIDController(a, a, a).compute_control(a, a * 0, 0.1).tolist()
        print(json.dumps(out))
    """

    def test_import_fails_then_succeeds(self, tmp_path):
        out = run_python(self.CODE, tmp_path)
        assert out["type"] == "ImportError"
        assert out["msg"].startswith("numpy.core.multiarray failed to import")
        assert "init vorn.native_pid" in out["frames"]
        assert not out["left_in_sys_modules"]
        assert out["np_bound"]
        assert out["works"] == pytest.approx([11.1, 44.4])


class TestOneInterpreter:
    MESSAGE = ("Interpreter change detected - this module can only be loaded into one "
               "interpreter per process.")

    def test_subinterpreter_refused_after_main(self, tmp_path):
        out = run_python(r"""
            import json, _interpreters
            import vorn.native_pid
            iid = _interpreters.create("legacy")
            err = _interpreters.exec(iid, "import vorn.native_pid")
            # 3.13 returns an error snapshot (or None on success)
            print(json.dumps(None if err is None else [err.type.__name__, err.msg]))
        """, tmp_path)
        assert out == ["ImportError", self.MESSAGE]

    def test_main_refused_after_subinterpreter(self, tmp_path):
        out = run_python(r"""
            import json, _interpreters
            iid = _interpreters.create("legacy")
            err = _interpreters.exec(iid, "import vorn.native_pid")
            out = {"sub": None if err is None else err.msg}
            try:
                import vorn.native_pid
            except ImportError as e:
                out["main"] = [type(e).__name__, str(e)]
            print(json.dumps(out))
        """, tmp_path)
        assert out == {"sub": None, "main": ["ImportError", self.MESSAGE]}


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
    out = run_python(FAILED_IMPORT.format(break_it=break_it, mend_it=mend_it), tmp_path)
    assert out["error"] == expected
    message = "vorn.native_pid is not initialised: its import failed or has not finished"
    assert bool(out["outcomes"]) == published
    assert all(o == ["RuntimeError", message] for o in out["outcomes"])
    assert out["works"] == out["again"] == [1.0, 1.0, 1.0]



# --- the code object of the module's functions -------------------------------------------------

def all_functions():
    out = []
    for t in (native_pid.PIDController, native_pid.PIDControllerXd, native_pid.AdaptiveController):
        for name in ("compute_control", "__reduce__", "__setstate__"):
            out.append((vars(t)[name], ["self"]))
    for name in ("PIDController", "PIDControllerXd", "AdaptiveController"):
        out.append((getattr(native_pid, f"__pyx_unpickle_{name}"), []))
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
    out = run_python(r"""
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
