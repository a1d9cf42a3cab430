"""The peers vorn is timed against: the same laws, written the way their users would write them.

  numpy         the reference models of tests/models.py: one NumPy operation per step of the law
  numba         the fastest plain @njit loop we know for the law (no fastmath): in place, the PID
                state packed in one array, the adaptive window shifted in place in blocks of
                2048 columns
  numba-prange  for vorn.PID: the same loop as @njit(parallel=True) with prange
                (vorn.RelayTuner's law has a numba loop and a NumPy model too)
  simple-pid    one simple_pid.PID per axis in a Python loop (PID laws, small sizes only)

Each loader returns {controller: factory} or None with a note when the peer cannot be imported.
A factory takes the gains (fresh copies) and returns an object whose compute(t, c, dt) runs one
step and returns a new array, as the controller's call does.
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

HISTORY_ROWS = 10
ADAPTIVE_BLOCK = 2048  # columns per block of the in-place window shift


def load_models(note):
    """tests/models.py, the reference models of the differential tests."""
    tests = Path(__file__).resolve().parents[1] / "tests"
    if str(tests) not in sys.path:
        sys.path.append(str(tests))  # appended: nothing there may shadow an installed package
    try:
        import models
    except Exception as exc:
        note(f"tests/models.py not importable ({type(exc).__name__}: {exc}); numpy peer skipped")
        return None

    class ModelPID:
        def __init__(self, kp, ki, kd):
            self.m = models.PIDModel(kp, ki, kd, ndim=kp.ndim)
            self.compute = self.m.compute_control

    class ModelAdaptive:
        def __init__(self, kp, ki, kd, learning_rate=0.01, max_adjustment=0.1):
            self.m = models.AdaptiveModel(kp, ki, kd, learning_rate, max_adjustment)
            self.compute = self.m.compute_control

    out = {"PIDController": ModelPID, "PIDControllerXd": ModelPID,
           "AdaptiveController": ModelAdaptive}
    batch = getattr(models, "BatchPIDModel", None)
    if batch is not None:
        class ModelBatch:
            def __init__(self, kp, ki, kd):
                self.compute = batch(kp, ki, kd)
        out["PID"] = ModelBatch
    else:
        note("tests/models.py has no model of vorn.PID; its numpy peer is skipped")
    relay = getattr(models, "RelayTunerModel", None)
    if relay is not None:
        class ModelRelay:
            def __init__(self, amplitude, bias, hysteresis):
                self.compute = relay(amplitude, bias=bias, hysteresis=hysteresis)
        out["RelayTuner"] = ModelRelay
    return out


BATCH_LOOP = """
def batch_kernel(t, c, dt, kp, ki, kd, lo, hi, ilo, ihi, state, out):
    for j in {loop}(t.shape[0]):
        tj = t[j]
        cj = c[j]
        e = tj - cj
        p = kp[j] * ((1.0 * tj) - cj)
        raw = -((cj - state[j, 1]) / dt) if state[j, 4] != 0.0 else 0.0
        integral = state[j, 0]
        v = ((p + integral) + (kd[j] * raw)) + 0.0
        u = v
        if v == v:
            m = v if v > lo else lo
            u = m if m < hi else hi
        inc = (ki[j] * e) * dt
        if not (u != v and inc * (v - u) > 0):
            x = integral + inc
            if x == x:
                m = x if x > ilo else ilo
                x = m if m < ihi else ihi
            state[j, 0] = x
        state[j, 1] = cj
        state[j, 2] = e
        state[j, 3] = raw
        state[j, 4] = 1.0
        out[j] = u
"""


def load_numba(note, threads: int):
    try:
        import numba
        from numba import njit, prange
    except Exception as exc:  # ImportError, or numba refusing this NumPy at import
        note(f"numba not importable ({type(exc).__name__}: {exc}); numba peers skipped")
        return None, None
    try:
        numba.set_num_threads(min(threads, numba.config.NUMBA_NUM_THREADS))
    except Exception as exc:
        note(f"numba.set_num_threads({threads}) failed ({exc}); prange uses numba's default")

    # PID, state packed per element: (integral, previous error), updated in place.
    @njit
    def pid_1d(t, c, dt, kp, ki, kd, state, out):
        use_d = dt > 0
        for j in range(t.shape[0]):
            e = t[j] - c[j]
            integral = state[j, 0] + e * dt
            der = (e - state[j, 1]) / dt if use_d else 0.0
            state[j, 0] = integral
            state[j, 1] = e
            out[j] = ((kp[j] * e) + (ki[j] * integral)) + (kd[j] * der)

    @njit
    def pid_2d(t, c, dt, kp, ki, kd, state, out):
        use_d = dt > 0
        for a in range(t.shape[0]):
            for b in range(t.shape[1]):
                e = t[a, b] - c[a, b]
                integral = state[a, b, 0] + e * dt
                der = (e - state[a, b, 1]) / dt if use_d else 0.0
                state[a, b, 0] = integral
                state[a, b, 1] = e
                out[a, b] = ((kp[a, b] * e) + (ki[a, b] * integral)) + (kd[a, b] * der)

    # Adaptive: the window shifted in place, block by block, each row touched contiguously.
    @njit
    def adaptive_1d(t, c, dt, kp, ki, kd, lr, max_adj, integral, prev, hist, acc, out):
        use_d = dt > 0
        rows = hist.shape[0]
        n = t.shape[0]
        block = acc.shape[0]
        for start in range(0, n, block):
            stop = min(start + block, n)
            w = stop - start
            for r in range(rows - 1, 0, -1):  # np.roll by one row ...
                dst = hist[r, start:stop]
                src = hist[r - 1, start:stop]
                for k in range(w):
                    dst[k] = src[k]
            top = hist[0, start:stop]  # ... then the new error on top
            tb = t[start:stop]
            cb = c[start:stop]
            for k in range(w):
                e = tb[k] - cb[k]
                top[k] = e
                acc[k] = e
            for r in range(1, rows):  # np.mean's order along axis 0: row by row
                row = hist[r, start:stop]
                for k in range(w):
                    acc[k] += row[k]
            kpb = kp[start:stop]
            kib = ki[start:stop]
            kdb = kd[start:stop]
            ib = integral[start:stop]
            pb = prev[start:stop]
            ob = out[start:stop]
            for k in range(w):
                e = top[k]
                delta = (lr * (acc[k] / rows)) * e
                if delta < -max_adj:
                    delta = -max_adj
                elif delta > max_adj:
                    delta = max_adj
                kpb[k] += delta
                ib[k] += e * dt
                der = (e - pb[k]) / dt if use_d else 0.0
                ob[k] = ((kpb[k] * e) + (kib[k] * ib[k])) + (kdb[k] * der)
                pb[k] = e

    # vorn.PID's law with its default options: output and integral limits unbounded (the clips
    # are still made), conditional anti-windup, derivative on the measurement, no filter,
    # set-point weight 1, no feed-forward (the addition of 0.0 is still made). State packed per
    # element: (integral, last measurement, last error, derivative state, has last). One source
    # for the loop and the prange loop: an inlined helper function made numba's serial loop five
    # times slower.
    ns = {"prange": prange}
    exec(BATCH_LOOP.format(loop="range"), ns)
    batch_loop = njit(ns["batch_kernel"])
    exec(BATCH_LOOP.format(loop="prange"), ns)
    batch_prange = njit(parallel=True)(ns["batch_kernel"])

    class NumbaPID:
        def __init__(self, kp, ki, kd):
            self.kp, self.ki, self.kd = kp, ki, kd
            self.state = np.zeros(kp.shape + (2,))
            self.kernel = pid_2d if kp.ndim == 2 else pid_1d

        def compute(self, t, c, dt):
            out = np.empty_like(t)  # through NumPy, so that tracemalloc sees it like the others'
            self.kernel(t, c, float(dt), self.kp, self.ki, self.kd, self.state, out)
            return out

    class NumbaAdaptive:
        def __init__(self, kp, ki, kd, learning_rate=0.01, max_adjustment=0.1):
            self.kp, self.ki, self.kd = kp, ki, kd
            self.lr, self.max_adj = float(learning_rate), float(max_adjustment)
            self.integral = np.zeros_like(kp)
            self.prev = np.zeros_like(kp)
            self.hist = np.zeros((HISTORY_ROWS,) + kp.shape)
            self.acc = np.empty(min(ADAPTIVE_BLOCK, max(1, kp.shape[0])))

        def compute(self, t, c, dt):
            out = np.empty_like(t)
            adaptive_1d(t, c, float(dt), self.kp, self.ki, self.kd, self.lr, self.max_adj,
                        self.integral, self.prev, self.hist, self.acc, out)
            return out

    def batch(kernel):
        class NumbaBatch:
            def __init__(self, kp, ki, kd):
                self.kp, self.ki, self.kd = kp, ki, kd
                self.state = np.zeros(kp.shape + (5,))

            def compute(self, t, c, dt):
                out = np.empty_like(t)
                inf = np.inf
                kernel(t, c, float(dt), self.kp, self.ki, self.kd, -inf, inf, -inf, inf,
                       self.state, out)
                return out
        return NumbaBatch

    # vorn.RelayTuner's law, its state packed per element: (relay sign, high peak, low peak,
    # upward switch seen, periods, period sum, amplitude sum, count, last upward switch, time,
    # done), updated in place. Peaks as np.maximum and np.minimum: NaN propagates.
    @njit
    def relay_1d(t, c, dt, d, bias, eps, cycles, st, out):
        for j in range(t.shape[0]):
            cj = c[j]
            e = t[j] - cj
            s = st[j, 0]
            if s == 0.0:
                s_new = 1.0 if e >= 0.0 else -1.0
                hi = cj
                lo = cj
            else:
                s_new = 1.0 if e > eps[j] else (-1.0 if e < -eps[j] else s)
                h = st[j, 1]
                g = st[j, 2]
                hi = h if (h >= cj or h != h) else cj
                lo = g if (g <= cj or g != g) else cj
            time = st[j, 9]
            if s == -1.0 and s_new == 1.0:
                if st[j, 3] != 0.0:
                    st[j, 4] += 1.0
                    if st[j, 4] > 1.0 and st[j, 10] == 0.0:
                        st[j, 5] = st[j, 5] + (time - st[j, 8])
                        st[j, 6] = st[j, 6] + ((hi - lo) / 2.0)
                        st[j, 7] += 1.0
                        st[j, 10] = 1.0 if st[j, 7] >= cycles else 0.0
                st[j, 8] = time
                st[j, 3] = 1.0
                hi = cj
                lo = cj
            st[j, 0] = s_new
            st[j, 1] = hi
            st[j, 2] = lo
            st[j, 9] = time + dt
            out[j] = bias[j] + (d[j] * s_new)

    class NumbaRelay:
        def __init__(self, amplitude, bias, hysteresis, cycles=3):
            self.d, self.bias, self.eps, self.cycles = amplitude, bias, hysteresis, float(cycles)
            self.state = np.zeros(amplitude.shape + (11,))

        def compute(self, t, c, dt):
            out = np.empty_like(t)
            relay_1d(t, c, float(dt), self.d, self.bias, self.eps, self.cycles, self.state, out)
            return out

    serial = {"PIDController": NumbaPID, "PIDControllerXd": NumbaPID,
              "AdaptiveController": NumbaAdaptive, "PID": batch(batch_loop),
              "RelayTuner": NumbaRelay}
    parallel = {"PID": batch(batch_prange)}
    return serial, parallel


def load_simple_pid(note):
    try:
        import simple_pid
    except Exception as exc:
        note(f"simple-pid not importable ({type(exc).__name__}: {exc}); simple-pid peer skipped")
        return None

    class SimplePidBank:
        """One simple_pid.PID per axis, driven from a Python loop."""

        def __init__(self, kp, ki, kd):
            self.shape = kp.shape
            self.pids = []
            for p, i, d in zip(kp.ravel().tolist(), ki.ravel().tolist(), kd.ravel().tolist(),
                               strict=True):
                # sample_time=None: compute on every call; no output limits; derivative on the
                # error, like vorn.native_pid's law.
                pid = simple_pid.PID(p, i, d, setpoint=0.0, sample_time=None,
                                     output_limits=(None, None),
                                     differential_on_measurement=False)
                # One call at zero error leaves last_error = 0, as vorn starts; otherwise
                # simple-pid's first derivative would be 0 instead of error / dt.
                pid(0.0, dt=1.0)
                self.pids.append(pid)

        def compute(self, t, c, dt):
            out = []
            for pid, tv, cv in zip(self.pids, t.ravel().tolist(), c.ravel().tolist(),
                                   strict=True):
                pid.setpoint = tv
                out.append(pid(cv, dt=dt))
            return np.array(out).reshape(self.shape)

    return {"PIDController": SimplePidBank, "PIDControllerXd": SimplePidBank}
