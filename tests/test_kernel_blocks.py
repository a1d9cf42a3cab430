"""The single passes where their kernels change strategy: the edges of the adaptive column
blocks, the sizes from which the passes stream past the caches (with odd sizes, so that window
rows start on 8- and 16-byte boundaries alike), and every placement of the adaptive operands
modulo 4 KiB. Each case is run against the step-by-step law, which a subclass of ndarray that
adds nothing forces, both with state that nothing else references (the pass writes new arrays
for kp and the integral and shifts the window in place) and with a field held by the caller
(the pass updates kp and the integral in place, and leaves a held window as it was).

The cases at the end run against the reference models: NaNs that meet inside the vector body of
a streamed pass, columns of -0.0 in the window, and stores past the end of a streamed output,
seen through a NumPy allocator that leaves a known pattern after every block.
"""
import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from conftest import exact, fields, nan_with
from models import AdaptiveModel, PIDModel


class Plain(np.ndarray):
    pass


BLOCK = 2048
ADAPTIVE_STREAM_FROM = 131072  # a new window, streamed
SHIFT_STREAM_FROM = 655360  # the window shifted in place, the outputs streamed
PID_OWN_FROM = 131072  # a new integral instead of a second pass
PID_STREAM_FROM = 655360


def same_state(a, b):
    fa, fb = fields(a), fields(b)
    for name in fa:
        x, y = np.asarray(fa[name]), np.asarray(fb[name])
        assert x.shape == y.shape and x.tobytes() == y.tobytes(), name


def drive(fast, slow, n, rng, calls, nan_at=None, hold=None):
    held = fields(fast)[hold] if hold else None
    before = held.copy() if hold == "error_history" else None
    for i in range(calls):
        t = rng.normal(size=n) * 10.0 ** rng.integers(-3, 3, size=n)
        c = rng.normal(size=n)
        if nan_at is not None and i == calls - 1:
            c[nan_at] = np.nan
        with np.errstate(invalid="ignore"):
            a = fast.compute_control(t, c, 0.01)
            b = slow.compute_control(t, c, 0.01)
        assert a.tobytes() == b.tobytes()
        same_state(fast, slow)
        if before is not None:  # the law rolls the window into a new array
            assert fields(fast)[hold] is not held
            assert held.tobytes() == before.tobytes()
        elif held is not None:  # updated in place, where the caller sees it
            assert fields(fast)[hold] is held


def overflow_in_the_last_element(fast, slow, n, rng, **errstate):
    """One call whose last element overflows, under np.errstate(**errstate), on both
    controllers; returns the messages of the FloatingPointErrors they raise."""
    t, c = rng.normal(size=(2, n))
    t[-1], c[-1] = 1e308, -1e308
    outcomes = []
    for ctrl in (fast, slow):
        with np.errstate(**errstate), pytest.raises(FloatingPointError) as info:
            ctrl.compute_control(t, c, 0.01)
        outcomes.append(str(info.value))
    return outcomes


@pytest.mark.parametrize("hold", [None, "kp", "integral", "error_history"])
@pytest.mark.parametrize("n", [1, 6, 255, 256, BLOCK - 1, BLOCK, BLOCK + 1, 3 * BLOCK + 5,
                               ADAPTIVE_STREAM_FROM - 1, ADAPTIVE_STREAM_FROM,
                               ADAPTIVE_STREAM_FROM + BLOCK + 3, SHIFT_STREAM_FROM - 1,
                               SHIFT_STREAM_FROM + 3])
def test_adaptive_block_edges_and_streaming(nm, n, hold):
    rng = np.random.default_rng(n)
    kp, ki, kd = rng.uniform(0.1, 2.0, size=(3, n))
    fast = nm.AdaptiveController(kp, ki, kd, 0.05, 0.1)
    slow = nm.AdaptiveController(kp.view(Plain), ki, kd, 0.05, 0.1)
    drive(fast, slow, n, rng, calls=12, hold=hold)  # more calls than the window has rows


@pytest.mark.parametrize("hold", [None, "integral", "error_history"])
@pytest.mark.parametrize("n", [ADAPTIVE_STREAM_FROM + 3, SHIFT_STREAM_FROM + 3])
def test_nan_in_the_last_streamed_block_falls_back(nm, n, hold):
    # The kernel has already streamed most of the output (and shifted most of the window in
    # place) when the NaN turns up: the call must still end with NumPy's result and an
    # untouched-then-updated state like NumPy's.
    rng = np.random.default_rng(7)
    kp, ki, kd = rng.uniform(0.1, 2.0, size=(3, n))
    fast = nm.AdaptiveController(kp, ki, kd, 0.05, 0.1)
    slow = nm.AdaptiveController(kp.view(Plain), ki, kd, 0.05, 0.1)
    drive(fast, slow, n, rng, calls=2, nan_at=n - 2, hold=hold)


@pytest.mark.parametrize("n", [6, BLOCK + 1, ADAPTIVE_STREAM_FROM + 3, SHIFT_STREAM_FROM + 3])
def test_fault_in_a_pass_with_new_arrays_leaves_the_controller(nm, n):
    # An overflow in the last element, raised by NumPy under errstate: the step-by-step law
    # runs from the start on the state as it was, as if the single pass had never run.
    rng = np.random.default_rng(n)
    kp, ki, kd = rng.uniform(0.1, 2.0, size=(3, n))
    fast = nm.AdaptiveController(kp, ki, kd, 0.05, 0.1)
    slow = nm.AdaptiveController(kp.view(Plain), ki, kd, 0.05, 0.1)
    drive(fast, slow, n, rng, calls=2)
    outcomes = overflow_in_the_last_element(fast, slow, n, rng, all="raise")
    assert outcomes[0] == outcomes[1]
    same_state(fast, slow)
    drive(fast, slow, n, rng, calls=2)


def test_shifted_window_is_the_same_array_and_comes_back_on_a_fault(nm):
    # Nothing else references the window, so the pass shifts it in place; a fault in the last
    # block undoes the shift before the step-by-step law runs on the window as it was.
    n = 3 * BLOCK + 1
    rng = np.random.default_rng(11)
    kp, ki, kd = rng.uniform(0.1, 2.0, size=(3, n))
    fast = nm.AdaptiveController(kp, ki, kd, 0.05, 0.1)
    slow = nm.AdaptiveController(kp.view(Plain), ki, kd, 0.05, 0.1)
    drive(fast, slow, n, rng, calls=3)
    window_id = id(fields(fast)["error_history"])
    drive(fast, slow, n, rng, calls=9)  # every row of the window differs from the next
    assert id(fields(fast)["error_history"]) == window_id
    overflow_in_the_last_element(fast, slow, n, rng, over="raise")
    same_state(fast, slow)


@pytest.mark.parametrize("hold", [None, "integral"])
@pytest.mark.parametrize("n", [6, PID_OWN_FROM - 1, PID_OWN_FROM + 1, PID_STREAM_FROM - 1,
                               PID_STREAM_FROM + 3])
def test_pid_new_integral_and_streaming(nm, n, hold):
    # From PID_OWN_FROM a new integral where nothing else references it, streamed with the
    # error and the signal from PID_STREAM_FROM; a held integral is updated in place. A NaN in
    # the last element and then an overflow under errstate fall back to the step-by-step law on
    # the state as it was.
    rng = np.random.default_rng(n)
    kp, ki, kd = rng.uniform(0.1, 2.0, size=(3, n))
    fast = nm.PIDController(kp, ki, kd)
    slow = nm.PIDController(kp.view(Plain), ki, kd)
    drive(fast, slow, n, rng, calls=3, hold=hold)
    drive(fast, slow, n, rng, calls=1, nan_at=n - 1, hold=hold)
    outcomes = overflow_in_the_last_element(fast, slow, n, rng, all="raise")
    assert outcomes[0] == outcomes[1]
    same_state(fast, slow)
    drive(fast, slow, n, rng, calls=2, hold=hold)


def placed(shapes, offsets):
    """Arrays whose data start at the given byte offsets modulo 4 KiB, each in its own pages."""
    sizes = [int(np.prod(s)) * 8 for s in shapes]
    pages = [(size + 2 * 4096) // 4096 * 4096 for size in sizes]
    buf = np.zeros(sum(pages) // 8 + 1024)
    start = buf.__array_interface__["data"][0]
    out, at = [], (-start) % 4096
    for shape, size, room, off in zip(shapes, sizes, pages, offsets, strict=True):
        first = (at + off) // 8
        out.append(buf[first:first + size // 8].reshape(shape))
        at += room
    return out


# NumPy arrays from the heap often lie a few bytes apart modulo 4 KiB; a store that trails a load
# by less than a cache line then stalls, and the kernels route it through a placed block buffer
# or a bounce buffer. The operands are laid out densely from every starting offset, so that each
# array the kernels write meets each operand at every small distance once.
@pytest.mark.parametrize("step", [8, 16, 40])
def test_every_placement_modulo_4k(nm, step):
    n = 2 * BLOCK + 3
    rng = np.random.default_rng(step)
    kp, ki, kd = rng.uniform(0.1, 2.0, size=(3, n))
    fast = nm.AdaptiveController(kp, ki, kd, 0.05, 0.1)
    slow = nm.AdaptiveController(kp, ki, kd, 0.05, 0.1)
    for _ in range(2):  # a window with history in it
        t, c = rng.normal(size=(2, n))
        fast.compute_control(t, c, 0.01)
        slow.compute_control(t.view(Plain), c, 0.01)
    names = list(fields(fast))
    for base in range(0, 4096, 8):
        state = [v for v in fast.__reduce_ex__(2)[2]]
        arrays = [i for i, v in enumerate(state) if isinstance(v, np.ndarray)]
        shapes = [(n,), (n,)] + [state[i].shape for i in arrays]
        views = placed(shapes, [(base + k * step) % 4096 for k in range(len(shapes))])
        for i, v in zip(arrays, views[2:], strict=True):
            v[...] = state[i]
            state[i] = v
        fast.__setstate__(tuple(state))
        t, c = views[0], views[1]
        t[...], c[...] = rng.normal(size=(2, n))
        a = fast.compute_control(t, c, 0.01)
        b = slow.compute_control(t.view(Plain), c, 0.01)
        assert a.tobytes() == b.tobytes(), base
        same_state(fast, slow)
    assert names == list(fields(fast))


def assert_same_bits(got, want, what):
    if isinstance(want, np.ndarray):
        assert type(got) is np.ndarray and got.shape == want.shape, what
        differ = np.flatnonzero(got.view(np.uint64) != want.view(np.uint64))
        assert differ.size == 0, f"{what} differs at {differ[:8]}"
    else:
        assert exact(got) == exact(want), what


def step_like_model(ctrl, model, t, c, dt=0.01):
    with np.errstate(invalid="ignore"):
        got, want = ctrl.compute_control(t, c, dt), model.compute_control(t, c, dt)
    assert_same_bits(got, want, "signal")
    mine = fields(ctrl)
    for name, value in model.fields().items():
        assert_same_bits(mine[name], value, name)


# Where two NaNs meet, which payload survives depends on the operand order, which the compiler
# may swap: a pass that meets a NaN anywhere, in the vector body of a streamed pass too, must
# leave the call to the step-by-step law. Each gain's NaN meets another at its own element well
# inside the body: kp's the error's, ki's the integral's and kd's the previous error's (from the
# state), and the target's the current position's.
@pytest.mark.parametrize("kind, n, hold", [
    ("pid", PID_OWN_FROM + 1, None),
    ("pid", PID_STREAM_FROM + 3, None),
    ("pid", PID_STREAM_FROM + 3, "integral"),
    ("adaptive", 3 * BLOCK + 5, None),
    ("adaptive", ADAPTIVE_STREAM_FROM + 3, "error_history"),
    ("adaptive", SHIFT_STREAM_FROM + 3, None),
])
def test_meeting_nans_in_the_vector_body(nm, kind, n, hold):
    rng = np.random.default_rng(n)
    kp, ki, kd = rng.uniform(0.1, 2.0, size=(3, n))
    at = 100 + 9 * np.arange(4)
    kp[at[0]], ki[at[1]], kd[at[2]] = nan_with(1, 0), nan_with(2, 0), nan_with(3, 0)
    if kind == "pid":
        ctrl, model = nm.PIDController(kp.copy(), ki, kd), PIDModel(kp.copy(), ki, kd)
    else:
        ctrl = nm.AdaptiveController(kp, ki, kd, 0.05, 0.1)
        model = AdaptiveModel(kp, ki, kd, 0.05, 0.1)
    for state in (fields(ctrl), model.fields()):
        state["integral"][at[1]] = nan_with(5, 0)
        state["previous_error"][at[2]] = nan_with(6, 0)
    for i in range(4):
        held = fields(ctrl)[hold] if hold else None  # a field the pass must not recycle
        t, c = rng.normal(size=(2, n))
        if i == 2:
            c[at[[0, 3]]] = nan_with(9)
            t[at[3]] = nan_with(4, 0)
        step_like_model(ctrl, model, t, c)
        del held


# NumPy's column sums start from +0.0, so a column of -0.0 sums to +0.0. The sign shows in the
# gain step, (rate * mean) * error, and in kp where kp is -0.0: from the tenth call on, the
# columns whose every error was -0.0 tell the two sums apart.
@pytest.mark.parametrize("hold", [None, "error_history"])
@pytest.mark.parametrize("n", [1, 7, 300, BLOCK + 3, SHIFT_STREAM_FROM + 3])
def test_a_window_of_negative_zeros_sums_to_positive_zero(nm, n, hold):
    rng = np.random.default_rng(n)
    kp, ki, kd = rng.uniform(0.1, 2.0, size=(3, n))
    zero = rng.random(n) < 0.5
    zero[[0, -1]] = True
    kp[zero] = -0.0
    ctrl = nm.AdaptiveController(kp, ki, kd, 0.05, 0.1)
    model = AdaptiveModel(kp, ki, kd, 0.05, 0.1)
    for _ in range(12):
        held = fields(ctrl)[hold] if hold else None  # a window the pass must not shift in place
        t, c = rng.normal(size=(2, n))
        t[zero], c[zero] = -0.0, 0.0
        step_like_model(ctrl, model, t, c)
        del held
    assert np.signbit(fields(ctrl)["kp"][zero]).all()


# A NumPy data allocator that leaves PAD bytes of a known pattern after every block and places
# each block at a given offset modulo 32 bytes (so that the kernels' aligned heads and streamed
# bodies are all reached), installed through NumPy's C API by ctypes in a child process. It
# reports the blocks whose pattern changed, and whether the calls after the first (which also
# probes NumPy's mean) were single passes: the step-by-step law allocates a temporary per
# operation, a single pass at most five arrays.
CANARY = r"""
import ctypes, json, os, sys
import numpy as np

sys.path.insert(0, sys.argv[1])
from numpy_allocator import CALLOC, FREE, MALLOC, REALLOC, install

kind, n, hold, offset = json.loads(sys.argv[2])
PAD, BYTE = 64, 0xA5

libc = ctypes.CDLL(None)
libc.malloc.restype = libc.calloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.calloc.argtypes = [ctypes.c_size_t, ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]
live, broken, allocations = {}, [], [0]  # data address: (block, size)


def place(size, zero):
    room = size + 32 + PAD
    block = libc.calloc(1, room) if zero else libc.malloc(room)
    if not block:
        return None
    p = block + (offset - block) % 32
    ctypes.memset(p + size, BYTE, PAD)
    live[p] = (block, size)
    allocations[0] += 1
    return p


def intact(p):
    block, size = live[p]
    return ctypes.string_at(p + size, PAD) == bytes([BYTE]) * PAD


def release(p):
    if not intact(p):
        broken.append(live[p][1])
    libc.free(live.pop(p)[0])


def c_realloc(ctx, p, size):
    new = place(size, False)
    if new and p:
        ctypes.memmove(new, p, min(size, live[p][1]))
        release(p)
    return new


install(b"canary", MALLOC(lambda ctx, size: place(size, False)),
        CALLOC(lambda ctx, count, size: place(count * size, True)), REALLOC(c_realloc),
        FREE(lambda ctx, p, size: release(p) if p else None))

import vorn.native_pid as nm
from conftest import fields

rng = np.random.default_rng(n)
kp, ki, kd = rng.uniform(0.1, 2.0, size=(3, n))
if kind == "pid":
    ctrl = nm.PIDController(kp, ki, kd)
else:
    ctrl = nm.AdaptiveController(kp, ki, kd, 0.05, 0.1)
single = []
for _ in range(4):
    held = fields(ctrl)[hold] if hold else None
    t, c = rng.normal(size=(2, n))
    before = allocations[0]
    ctrl.compute_control(t, c, 0.01)
    single.append(allocations[0] - before <= 5)
broken += [live[p][1] for p in list(live) if not intact(p)]
print(json.dumps({"broken": broken, "single": single[1:]}), flush=True)
os._exit(0)  # the blocks still alive are never handed back to a finalising interpreter
"""


# Every streamed pass whose last block is a single column (n = 1 modulo BLOCK) or whose tail is
# a single element, its outputs placed at every offset modulo 32 bytes: at 16 the AVX2 passes
# start with a two-element head. A store past the end of an output changes the pattern after
# it, so the normal build shows it; no sanitizer is needed.
@pytest.mark.parametrize("offset", [0, 8, 16])
@pytest.mark.parametrize("kind, n, hold", [
    ("adaptive", SHIFT_STREAM_FROM + 1, None),
    ("adaptive", ADAPTIVE_STREAM_FROM + 1, "error_history"),
    ("pid", PID_STREAM_FROM + 1, None),
])
def test_streamed_passes_write_nothing_past_their_outputs(tmp_path, kind, n, hold, offset):
    proc = subprocess.run(
        [sys.executable, "-P", "-c", CANARY, str(Path(__file__).parent),
         json.dumps([kind, n, hold, offset])],
        cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0 and "Exception ignored" not in proc.stderr, proc.stderr
    assert json.loads(proc.stdout) == {"broken": [], "single": [True, True, True]}
