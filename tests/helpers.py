"""What several test files share: replacing a controller's fields, threads started together,
child interpreters, and the hostile objects (ndarray subclasses and buffer exporters whose
operations run code registered by a test, in the middle of a call)."""
import gc
import json
import os
import pickle
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import numpy as np

from conftest import KINDS, SAFE_PATH, STATE_ORDER, base_type, fields, gains, positions, shape

TESTS = str(Path(__file__).resolve().parent)

# AddressSanitizer aborts on an 8 TiB request unless told to return null like malloc does.
UNDER_ASAN = ("libasan" in os.environ.get("LD_PRELOAD", "")
              and "allocator_may_return_null=1" not in os.environ.get("ASAN_OPTIONS", ""))


def set_fields(ctrl, **values):
    """Replaces the named fields of a native controller through its __setstate__."""
    f = fields(ctrl)
    f.update(values)
    ctrl.__setstate__(tuple(f[k] for k in STATE_ORDER[base_type(ctrl)]))


def clear(ctrl):
    ctrl.__setstate__((None,) * len(STATE_ORDER[base_type(ctrl)]))


def run_threads(*targets, join_timeout=120):
    """Runs each target in its own thread, started together; re-raises the first exception of
    any. A thread still running after the join timeout fails the test (a hang, not a speed)."""
    errors = []
    barrier = threading.Barrier(len(targets))

    def guarded(fn):
        def body():
            try:
                barrier.wait()
                fn()
            except BaseException as e:  # reported by the main thread
                errors.append(e)
        return body

    threads = [threading.Thread(target=guarded(fn)) for fn in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(join_timeout)
        assert not t.is_alive(), "a thread is stuck"
    if errors:
        raise errors[0]


def run_python(code, tmp_path, timeout=300):
    """Runs code in a fresh interpreter (cwd and script dir kept off sys.path) and returns its
    last stdout line decoded as JSON. A crash there fails the test instead of the run; the
    child inherits the environment, so under the sanitizer build it runs instrumented too."""
    proc = subprocess.run(
        [sys.executable, *SAFE_PATH, "-W", "ignore", "-c", textwrap.dedent(code)],
        cwd=tmp_path, capture_output=True, text=True, timeout=timeout,
    )
    assert proc.returncode == 0, proc.stderr[-4000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------- hostile objects

DEFAULT = object()
# Operation name -> hook(self, *args), each fired once by any Hooked instance; conftest's
# autouse fixture fails a test that leaves one unfired.
HOOKS = {}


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


def raising(exc):
    def hook(*args):
        raise exc
    return hook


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


def model_for(kind, g):
    from models import AdaptiveModel, PIDModel
    if kind == "AdaptiveController":
        return AdaptiveModel(*g)
    return PIDModel(*[a.copy() for a in g], ndim=KINDS[kind].rank)


def hooked_controller(kind, hooked=()):
    """A controller whose named fields are Hooked views of what __init__ made."""
    ctrl = KINDS[kind].cls(*gains(kind))
    if hooked:
        set_fields(ctrl, **{k: v.view(Hooked) for k, v in fields(ctrl).items() if k in hooked})
    return ctrl


def call_kind(ctrl, kind, target=None, current=None, dt=0.1):
    t, c = positions(kind)
    return ctrl.compute_control(t if target is None else target,
                                c if current is None else current, dt)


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


def huge(kind):
    """A broadcast view of 2**40 float64 elements (8 TiB) that owns almost nothing."""
    s = shape(kind)
    return np.broadcast_to(np.zeros((1,) * len(s)), (1 << 40,) + s[1:])


# ---------------------------------------------------------------- kernel edge sizes

def edge_sizes(*edges, offsets=(-1, 0, 1, 3, 5)):
    """Sizes at and next to each size where a kernel changes strategy (a vector width, a block,
    the start of streaming), as NumPy's tests share one generator of SIMD-relevant placements:
    one element short of the edge, at it, one past it, and odd sizes past it, so that the rows
    of a window of that width start on 8- and 16-byte boundaries alike and the vector body ends
    with every remainder."""
    return sorted({e + d for e in edges for d in offsets if e + d > 0})
