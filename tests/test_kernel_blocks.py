"""The single passes where their kernels change strategy: the edges of the adaptive column
blocks, the sizes from which the passes stream past the caches (with odd sizes, so that window
rows start on 8- and 16-byte boundaries alike), and every placement of the adaptive operands
modulo 4 KiB. Each case is run against the step-by-step law, which a subclass of ndarray that
adds nothing forces, both with state that nothing else references (the pass writes new arrays
for kp and the integral and shifts the window in place) and with a field held by the caller
(the pass updates kp and the integral in place, and leaves a held window as it was).
"""
import numpy as np
import pytest

from conftest import fields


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
