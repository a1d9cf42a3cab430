"""Reference and memory leaks: every callable of the module, on its success path and on each class
of failure, repeated a few hundred times.

After the loop the reference counts of the argument objects, of sentinels standing in for None
(None itself is immortal) and of the controller's field objects must be what the field
replacements explain, traced memory and allocated blocks must not grow, and arrays that own
their data must be resizable again (a leaked buffer export holds a reference to its array).
The last sections free deep chains of controllers, check that no array memory outlives the last
controller, and make NumPy's allocations fail.
"""
import copy
import gc
import pickle
import struct
import sys
import tracemalloc
import warnings
from dataclasses import dataclass, field

import numpy as np
import pytest
from helpers import UNDER_ASAN, assert_usable, hooked_controller, huge, run_python

from conftest import (
    KINDS,
    PID_KINDS,
    STATE_ORDER,
    Boom,
    FloatRaises,
    IntRaises,
    IntSub,
    assert_released,
    base_type,
    changed_fields,
    fields,
    gains,
    native_pid as nm,  # None except on CPython 3.13
    positions,
    reconstructor,
    shape,
    snapshot,
)

ROUNDS = 200
WARMUP = 20
# One leaked object per round would add 200 blocks, which BLOCK_SLACK catches whatever its
# size; the byte slack catches leaked buffers, and leaves room for containers that NumPy's
# and pickle's caches resize (seen under PYTHONMALLOC=malloc with no new block at all).
MEMORY_SLACK = 16384  # bytes
BLOCK_SLACK = 60
IMMORTAL = 2**30


# vorn.PID's leak tests use this module's machinery on every Python; vorn.native_pid's parts
# exist on 3.13 only.
if nm is not None:

    class PIDSub(nm.PIDController):
        pass

    class XdSub(nm.PIDControllerXd):
        pass

    class AdaptiveSub(nm.AdaptiveController):
        pass

    SUB = {"PIDController": PIDSub, "PIDControllerXd": XdSub, "AdaptiveController": AdaptiveSub}
CHECKSUM = {"PIDController": 0x32B920E, "PIDControllerXd": 0x32B920E,
            "AdaptiveController": 0xB141BC4}
OTHER_CHECKSUM = {"PIDController": 0xB141BC4, "PIDControllerXd": 0xB141BC4,
                  "AdaptiveController": 0x32B920E}


def cls(kind):
    return KINDS[kind].cls


def rank(kind):
    return KINDS[kind].rank


def vec(kind, value, n=3):
    return np.full(shape(kind, n), value)


def make(kind, n=3, ki_n=None):
    g = gains(kind, n)
    if ki_n is not None:
        g[1] = vec(kind, 0.5, ki_n)
    return cls(kind)(*g)


def restored(kind, **replace):
    """A controller whose fields are those of a fresh one, some replaced through __setstate__."""
    ctrl = make(kind)
    f = fields(ctrl)
    f.update(replace)
    ctrl.__setstate__(tuple(f[k] for k in STATE_ORDER[cls(kind)]))
    return ctrl


class RaisingName(str):
    """A keyword name whose comparison with a parameter name raises."""
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise Boom("keyword comparison")


class RefusingArray(np.ndarray):
    def __buffer__(self, flags):
        raise BufferError("no buffer today")


class NonArraySub(np.ndarray):
    def __sub__(self, other):
        return 1.5


class Weird:
    def __mul__(self, other):
        return "not an array"


class IntReturnsFloat:
    def __int__(self):
        return 1.5


class IntReturnsSub:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return IntSub(self.value)


def raising_dict(self):
    raise Boom("no dict")


PADDED = np.dtype({"names": ["a"], "formats": ["f8"], "offsets": [0], "itemsize": 16})

# A typed array argument of each class of refusal, for a declared shape s.
BAD_ARRAYS = {
    "list": (lambda s: [1.0] * s[-1], TypeError),
    "rank": (lambda s: np.zeros(s + (1,)), ValueError),
    "int64": (lambda s: np.zeros(s, np.int64), ValueError),
    "float32": (lambda s: np.zeros(s, np.float32), ValueError),
    "big-endian": (lambda s: np.zeros(s, ">f8"), ValueError),
    "item-size": (lambda s: np.zeros(s, PADDED), ValueError),
    "extra-member": (lambda s: np.zeros(s, [("a", "f8"), ("b", "u1")]), ValueError),
    "not-understood": (lambda s: np.zeros(s, np.float16), ValueError),
    "refused-export": (lambda s: RefusingArray(s), BufferError),
}

@dataclass
class Case:
    fn: object
    args: tuple = ()
    kwargs: dict = field(default_factory=dict)
    raises: type | tuple | None = None
    ctrl: object = None
    extra: tuple = ()


def method(ctrl, name, *args, raises=None, extra=(), kw=None, **kwargs):
    # kw carries keyword names that must not meet this helper's own parameter matching.
    return Case(getattr(ctrl, name), args, {**kwargs, **(kw or {})}, raises, ctrl, extra)


def on(ctrl, fn):
    """fn(ctrl), with the controller's fields tracked."""
    return Case(fn, (ctrl,), ctrl=ctrl)


def flatten(objs):
    for o in objs:
        yield o
        if type(o) in (tuple, list, dict):
            yield from (o.values() if type(o) is dict else o)


def run(case, rounds):
    fn, args, kwargs, raises = case.fn, case.args, case.kwargs, case.raises
    if raises is None:
        for _ in range(rounds):
            fn(*args, **kwargs)
        return
    for _ in range(rounds):
        try:
            fn(*args, **kwargs)
        except raises:
            continue
        raise AssertionError(f"{fn!r} did not raise {raises}")


def slots(ctrl):
    """The field objects, and the instance dictionary that ends the state of subclass instances."""
    base = base_type(ctrl)
    rv = base.__reduce__(ctrl)
    state = rv[2] if len(rv) == 3 else rv[1][2]
    return dict(zip((*STATE_ORDER[base], "__dict__"), state, strict=False))


def window(case):
    """Growth of traced memory and of allocated blocks over ROUNDS calls."""
    blocks, memory = sys.getallocatedblocks(), tracemalloc.get_traced_memory()[0]
    run(case, ROUNDS)
    gc.collect()
    return tracemalloc.get_traced_memory()[0] - memory, sys.getallocatedblocks() - blocks


def quiet(growth):
    return growth[0] < MEMORY_SLACK and growth[1] < BLOCK_SLACK


def check_no_leak(case):
    run(case, WARMUP)
    ctrl = case.ctrl
    before = slots(ctrl) if ctrl is not None else {}
    tracked = {id(o): o for o in flatten(
        [*case.args, *case.kwargs, *case.kwargs.values(), *case.extra, *before.values(), None])}
    if ctrl is not None:
        tracked[id(ctrl)] = ctrl
        tracked[id(type(ctrl))] = type(ctrl)
    tracked = list(tracked.values())

    gc.collect()
    counts = [sys.getrefcount(o) for o in tracked]
    growth = [window(case)]
    counts_after = [sys.getrefcount(o) for o in tracked]

    # A field that changed object moved one reference from the old object to the new one.
    after = slots(ctrl) if ctrl is not None else {}

    def held(state, o):
        return sum(v is o for v in state.values())

    wrong = [(type(o).__name__, n0, n1)
             for o, n0, n1 in zip(tracked, counts, counts_after, strict=True)
             if n1 != (n0 if n0 > IMMORTAL else n0 - held(before, o) + held(after, o))]
    del after
    assert not wrong, f"reference counts changed (type, before, after): {wrong}"

    # Caches of the interpreter and of NumPy (pickling above all) may still fill during a
    # window; a leak grows in every window, so one quiet window out of three suffices.
    while not quiet(growth[-1]) and len(growth) < 3:
        growth.append(window(case))
    assert quiet(growth[-1]), (
        f"traced memory and allocated blocks grew by {growth} in each window of {ROUNDS} calls")

    # Arrays that own their data and are no field: only this list may hold them now.
    kept = list(slots(ctrl).values()) if ctrl is not None else []
    owned = [a for a in [*case.args, *case.kwargs.values()]
             if isinstance(a, np.ndarray) and a.flags.owndata and not any(a is v for v in kept)]
    del tracked, before, case.args, case.kwargs
    assert_released(owned)


@pytest.fixture(scope="module", autouse=True)
def traced():
    tracemalloc.start()
    # The first few hundred pickles of arrays fill caches of their own.
    for _ in range(600):
        pickle.loads(pickle.dumps(make("AdaptiveController") if nm else np.zeros(3)))
    # Frozen objects are left out of collections, which keeps the full collections below cheap.
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()
    tracemalloc.stop()


@pytest.fixture(autouse=True)
def own_warning_filters():
    with warnings.catch_warnings():
        yield


# __init__ of the three types ------------------------------------------------------------------

def init_memory_error(kind, mp):
    if UNDER_ASAN:
        pytest.skip("AddressSanitizer aborts on an allocation of this size")
    g = gains(kind)
    huge = np.broadcast_to(np.zeros((1,) * rank(kind)), (1 << 40,) + (1,) * (rank(kind) - 1))
    return method(make(kind), "__init__", huge, *g[1:], raises=MemoryError)


def init_without_np(kind, mp):
    case = method(make(kind), "__init__", *gains(kind), raises=NameError)
    mp.delattr(nm, "np")
    return case


INIT = {
    "ok-again": lambda k, mp: method(make(k), "__init__", *gains(k)),
    "ok-new-object": lambda k, mp: Case(SUB[k], tuple(gains(k)), extra=(SUB[k],)),
    "ok-keywords": lambda k, mp: method(
        make(k), "__init__", gains(k)[0],
        **dict(zip(KINDS[k].gain_names[1:], gains(k)[1:], strict=False))),
    "too-few": lambda k, mp: method(make(k), "__init__", *gains(k)[:2], raises=TypeError),
    "too-many": lambda k, mp: method(make(k), "__init__", *gains(k), 0.1, 0.1, 0.1,
                                     raises=TypeError),
    "unexpected-keyword": lambda k, mp: method(make(k), "__init__", *gains(k), bogus=1,
                                               raises=TypeError),
    "multiple-values": lambda k, mp: method(make(k), "__init__", *gains(k),
                                            **{KINDS[k].gain_names[0]: vec(k, 1.0)},
                                            raises=TypeError),
    "keyword-comparison-raises": lambda k, mp: method(
        make(k), "__init__", *gains(k)[:2], kw={RaisingName("zz"): vec(k, 1.0)}, raises=Boom),
    "memory-error": init_memory_error,
    "no-np": init_without_np,
}
INIT.update({
    f"bad-{name}": (lambda name: lambda k, mp: method(
        make(k), "__init__", *gains(k)[:2], BAD_ARRAYS[name][0](shape(k)),
        raises=BAD_ARRAYS[name][1]))(name)
    for name in BAD_ARRAYS
})
ADAPTIVE_INIT = {
    "ok-settings": lambda mp: method(make("AdaptiveController"), "__init__",
                                     *gains("AdaptiveController"), 1, 0.5),
    "rate-not-a-number": lambda mp: method(make("AdaptiveController"), "__init__",
                                           *gains("AdaptiveController"), "x", raises=TypeError),
    "rate-float-raises": lambda mp: method(make("AdaptiveController"), "__init__",
                                           *gains("AdaptiveController"), FloatRaises(),
                                           raises=Boom),
    "adjustment-overflow": lambda mp: method(make("AdaptiveController"), "__init__",
                                             *gains("AdaptiveController"), max_adjustment=10**400,
                                             raises=OverflowError),
    "kp-none": lambda mp: method(make("AdaptiveController"), "__init__",
                                 None, *gains("AdaptiveController")[1:], raises=AttributeError),
    "ki-none": lambda mp: method(make("AdaptiveController"), "__init__",
                                 gains("AdaptiveController")[0], None,
                                 vec("AdaptiveController", 0.1),
                                 raises=AttributeError),
}


@pytest.mark.parametrize("path", INIT)
@pytest.mark.parametrize("kind", KINDS)
def test_init(kind, path, monkeypatch):
    check_no_leak(INIT[path](kind, monkeypatch))


@pytest.mark.parametrize("path", ADAPTIVE_INIT)
def test_adaptive_init(path, monkeypatch):
    check_no_leak(ADAPTIVE_INIT[path](monkeypatch))


# compute_control of the three types -----------------------------------------------------------

def cc(ctrl, *args, raises=None, kw=None, **kwargs):
    return method(ctrl, "compute_control", *args, raises=raises, kw=kw, **kwargs)


def cc_without_np(kind, mp):
    case = cc(make(kind), *positions(kind), 0.0, raises=NameError)
    mp.delattr(nm, "np")
    return case


def cc_step8(kind, mp):
    # A kp that passes steps 1 to 6 but whose proportional term does not add to the integral
    # term (for the adaptive controller the in-place update of kp refuses it first).
    t, c = np.ones((1,) * rank(kind)), np.zeros((1,) * rank(kind))
    return cc(restored(kind, kp=vec(kind, 1.0, 2)), t, c, 0.1, raises=ValueError)


def cc_local_refused(kind, mp):
    if kind == "AdaptiveController":
        ctrl = restored(kind, previous_error=np.zeros(3, complex))  # derivative not float64
    else:
        ctrl = restored(kind, kp=np.ones(shape(kind), complex))  # p_term not float64
    return cc(ctrl, *positions(kind), 0.1, raises=ValueError)


def cc_local_rank(kind, mp):
    if kind == "AdaptiveController":
        ctrl = restored(kind, previous_error=np.zeros((1, 3)))  # derivative of rank 2
    else:
        ctrl = restored(kind, kp=np.ones(shape(kind) + (1,)))  # p_term of one rank too many
    return cc(ctrl, *positions(kind), 0.1, raises=ValueError)


def cc_local_type(kind, mp):
    t, c = positions(kind)
    return cc(make(kind), t.view(NonArraySub), c, 0.1, raises=TypeError)


def cc_weird_gain(kind, mp):
    # The adaptive controller's products are no typed locals: the sum then refuses the string.
    name = "ki" if kind == "AdaptiveController" else "kp"
    return cc(restored(kind, **{name: Weird()}), *positions(kind), 0.1, raises=TypeError)


COMPUTE = {
    "ok": lambda k, mp: cc(make(k), *positions(k), 0.01),
    "ok-dt-zero": lambda k, mp: cc(make(k), *positions(k), 0.0),
    "ok-dt-int": lambda k, mp: cc(make(k), *positions(k), 1),
    "ok-keywords": lambda k, mp: cc(make(k), dt=0.01, current_position=positions(k)[1],
                                    target_position=positions(k)[0]),
    "too-few": lambda k, mp: cc(make(k), *positions(k), raises=TypeError),
    "too-many": lambda k, mp: cc(make(k), *positions(k), 0.1, 0.1, raises=TypeError),
    "missing-after-keywords": lambda k, mp: cc(make(k), target_position=vec(k, 1.0), dt=0.1,
                                               raises=TypeError),
    "unexpected-keyword": lambda k, mp: cc(make(k), *positions(k), 0.1, bogus=1, raises=TypeError),
    "multiple-values": lambda k, mp: cc(make(k), *positions(k), 0.1, dt=0.2, raises=TypeError),
    "keyword-comparison-raises": lambda k, mp: cc(make(k), *positions(k),
                                                  kw={RaisingName("dt"): 0.1}, raises=Boom),
    "through-type-no-instance": lambda k, mp: Case(cls(k).compute_control, raises=TypeError),
    "dt-string": lambda k, mp: cc(make(k), *positions(k), "x", raises=TypeError),
    "dt-float-raises": lambda k, mp: cc(make(k), *positions(k), FloatRaises(), raises=Boom),
    "dt-overflow": lambda k, mp: cc(make(k), *positions(k), 10**400, raises=OverflowError),
    "step1-no-broadcast": lambda k, mp: cc(make(k), vec(k, 1.0, 2), vec(k, 1.0, 3), 0.1,
                                           raises=ValueError),
    "step1-none": lambda k, mp: cc(make(k), None, positions(k)[1], 0.1, raises=TypeError),
    "step1-not-an-array": cc_local_type,
    "kp-mismatch": lambda k, mp: cc(make(k), *positions(k, 2), 0.1, raises=ValueError),
    "integral-in-place": lambda k, mp: cc(make(k, n=1), *positions(k), 0.1, raises=ValueError),
    "ki-mismatch": lambda k, mp: cc(make(k, ki_n=2), *positions(k), 0.1, raises=ValueError),
    "sum-mismatch": cc_step8,
    "local-dtype": cc_local_refused,
    "local-rank": cc_local_rank,
    "gain-returns-non-array": cc_weird_gain,
    "no-np": cc_without_np,
    # None reaches the arithmetic, or np.roll for the adaptive controller (an AxisError).
    "never-initialised": lambda k, mp: cc(cls(k).__new__(cls(k)), *positions(k), 0.1,
                                          raises=(TypeError, ValueError)),
}
COMPUTE.update({
    f"bad-{name}": (lambda name: lambda k, mp: cc(
        make(k), positions(k)[0], BAD_ARRAYS[name][0](shape(k)), 0.1,
        raises=BAD_ARRAYS[name][1]))(name)
    for name in BAD_ARRAYS
})


@pytest.mark.parametrize("path", COMPUTE)
@pytest.mark.parametrize("kind", KINDS)
def test_compute_control(kind, path, monkeypatch):
    with np.errstate(all="ignore"):
        check_no_leak(COMPUTE[path](kind, monkeypatch))


# __reduce__ and __setstate__ ------------------------------------------------------------------

def with_dict(kind):
    obj = SUB[kind].__new__(SUB[kind])
    obj.attribute = object()
    return obj


def reduce_without_reconstructor(kind, mp):
    # fields() needs __reduce__ itself, so the controller is tracked as a plain argument.
    ctrl = make(kind)
    mp.delattr(nm, f"__pyx_unpickle_{kind}")
    return Case(ctrl.__reduce__, raises=NameError, extra=(ctrl,))


def reduce_dict_raises(kind, mp):
    sub = type("DictRaises", (cls(kind),), {"__dict__": property(raising_dict)})
    ctrl = sub.__new__(sub)
    return Case(ctrl.__reduce__, raises=Boom, extra=(ctrl, sub))


REDUCE = {
    "ok": lambda k, mp: method(make(k), "__reduce__"),
    "ok-all-none": lambda k, mp: method(cls(k).__new__(cls(k)), "__reduce__"),
    "ok-instance-dict": lambda k, mp: method(with_dict(k), "__reduce__"),
    "ok-pickle-round-trip": lambda k, mp: on(make(k), lambda c: pickle.loads(pickle.dumps(c))),
    "ok-copy": lambda k, mp: on(with_dict(k), copy.copy),
    "ok-deepcopy": lambda k, mp: on(make(k), copy.deepcopy),
    "positional-argument": lambda k, mp: method(make(k), "__reduce__", 1, raises=TypeError),
    "keyword-argument": lambda k, mp: method(make(k), "__reduce__", x=1, raises=TypeError),
    "through-type-no-instance": lambda k, mp: Case(cls(k).__reduce__, raises=TypeError),
    "no-reconstructor": reduce_without_reconstructor,
    "dict-lookup-raises": reduce_dict_raises,
}


def sentinels(kind, extra=0):
    return tuple(object() for _ in range(len(STATE_ORDER[cls(kind)]) + extra))


def state_of(kind):
    f = fields(make(kind))
    return tuple(f[k] for k in STATE_ORDER[cls(kind)])


SETSTATE = {
    "ok-sentinels": lambda k, mp: method(make(k), "__setstate__", sentinels(k)),
    "ok-arrays": lambda k, mp: method(make(k), "__setstate__", state_of(k)),
    "ok-keyword": lambda k, mp: method(make(k), "__setstate__", __pyx_state=state_of(k)),
    "ok-longer-tuple": lambda k, mp: method(make(k), "__setstate__", sentinels(k, 2)),
    "ok-dict-merge": lambda k, mp: method(with_dict(k), "__setstate__",
                                          sentinels(k) + ({"merged": object()},)),
    "none": lambda k, mp: method(make(k), "__setstate__", None, raises=TypeError),
    "list": lambda k, mp: method(make(k), "__setstate__", list(sentinels(k)), raises=TypeError),
    "tuple-subclass": lambda k, mp: method(make(k), "__setstate__",
                                           type("T", (tuple,), {})(sentinels(k)), raises=TypeError),
    "short-tuple": lambda k, mp: method(make(k), "__setstate__", sentinels(k)[:3],
                                        raises=IndexError),
    "update-fails": lambda k, mp: method(with_dict(k), "__setstate__", sentinels(k) + (5,),
                                         raises=TypeError),
    "no-argument": lambda k, mp: method(make(k), "__setstate__", raises=TypeError),
    "two-arguments": lambda k, mp: method(make(k), "__setstate__", (), (), raises=TypeError),
    "unexpected-keyword": lambda k, mp: method(make(k), "__setstate__", state=(), raises=TypeError),
}


@pytest.mark.parametrize("path", REDUCE)
@pytest.mark.parametrize("kind", KINDS)
def test_reduce(kind, path, monkeypatch):
    check_no_leak(REDUCE[path](kind, monkeypatch))


@pytest.mark.parametrize("path", SETSTATE)
@pytest.mark.parametrize("kind", KINDS)
def test_setstate(kind, path, monkeypatch):
    check_no_leak(SETSTATE[path](kind, monkeypatch))


# The reconstructors ---------------------------------------------------------------------------

def rebuild(kind, checksum=None, state=None, target=None, raises=None, **kwargs):
    target = SUB[kind] if target is None else target
    checksum = CHECKSUM[kind] if checksum is None else checksum
    return Case(reconstructor(kind), (target, checksum, state), kwargs, raises, extra=(SUB[kind],))


def rebuild_warning(action, raises):
    def build(kind, mp):
        warnings.simplefilter(action, DeprecationWarning)
        return rebuild(kind, IntReturnsSub(CHECKSUM[kind]), raises=raises)
    return build


RECONSTRUCT = {
    "ok-none-state": lambda k, mp: rebuild(k),
    "ok-state": lambda k, mp: rebuild(k, state=state_of(k)),
    "ok-base-type": lambda k, mp: rebuild(k, target=cls(k), state=sentinels(k)),
    "ok-float-checksum": lambda k, mp: rebuild(k, CHECKSUM[k] + 0.9),
    "ok-int-subclass-warning-ignored": rebuild_warning("ignore", None),
    "ok-keywords": lambda k, mp: Case(reconstructor(k), (), dict(
        __pyx_state=None, __pyx_checksum=CHECKSUM[k], __pyx_type=SUB[k]), extra=(SUB[k],)),
    "int-subclass-warning-error": rebuild_warning("error", DeprecationWarning),
    "wrong-checksum": lambda k, mp: rebuild(k, OTHER_CHECKSUM[k], raises=pickle.PickleError),
    "checksum-minus-one": lambda k, mp: rebuild(k, -1, raises=pickle.PickleError),
    "checksum-string": lambda k, mp: rebuild(k, "x", raises=TypeError),
    "checksum-int-raises": lambda k, mp: rebuild(k, IntRaises(), raises=Boom),
    "checksum-int-returns-float": lambda k, mp: rebuild(k, IntReturnsFloat(), raises=TypeError),
    "checksum-overflow": lambda k, mp: rebuild(k, 2**70, raises=OverflowError),
    "wrong-class": lambda k, mp: rebuild(k, target=dict, raises=TypeError),
    "state-list": lambda k, mp: rebuild(k, state=list(sentinels(k)), raises=TypeError),
    "state-short-tuple": lambda k, mp: rebuild(k, state=sentinels(k)[:2], raises=IndexError),
    "state-update-fails": lambda k, mp: rebuild(k, state=sentinels(k) + (5,), raises=TypeError),
    "too-few": lambda k, mp: Case(reconstructor(k), (SUB[k], CHECKSUM[k]), raises=TypeError),
    "unexpected-keyword": lambda k, mp: rebuild(k, bogus=1, raises=TypeError),
}


@pytest.mark.parametrize("path", RECONSTRUCT)
@pytest.mark.parametrize("kind", KINDS)
def test_reconstructor(kind, path, monkeypatch):
    check_no_leak(RECONSTRUCT[path](kind, monkeypatch))


# --- deep chains -----------------------------------------------------------------------------

DEPTH = 300_000


@pytest.mark.parametrize("type_name", ["PIDController", "PIDControllerXd", "AdaptiveController",
                                       "subclass"])
def test_deep_chain_through_setstate_is_freed(tmp_path, type_name):
    out = run_python(rf"""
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
    out = run_python(rf"""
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



# --- memory kept after the last controller -----------------------------------------------------

def test_no_array_memory_kept_after_the_last_controller(tmp_path):
    out = run_python(r"""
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


# Allocations NumPy cannot make ----------------------------------------------------------------

A = "AdaptiveController"

@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer aborts on an allocation of this size")
@pytest.mark.parametrize("kind", PID_KINDS)
def test_integral_allocation_fails(kind):
    ctrl = hooked_controller(kind)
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
    ctrl = hooked_controller(A)
    before = snapshot(ctrl)
    g = gains(A)
    g[position] = huge(A)
    with pytest.raises(MemoryError):
        ctrl.__init__(*g)
    assert changed_fields(ctrl, before) == replaced
    assert_usable(ctrl, A)
