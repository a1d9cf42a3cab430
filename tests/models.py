"""Plain-Python reference models of the three control laws.

Each model runs the NumPy operations of its law in the documented order and with the documented
left and right operands, so that for the same inputs it produces the same bits as the extension,
NaN payloads and signed zeros included, and fails at the same step with the same exception.
"""
import numpy as np


def _typed(value, ndim):
    """The check of a typed array local, for the cases the differential tests can reach."""
    if value is None:
        return value
    if not isinstance(value, np.ndarray):
        raise TypeError(f"Cannot convert {type(value).__name__} to numpy.ndarray")
    if value.ndim != ndim:
        raise ValueError(
            f"Buffer has wrong number of dimensions (expected {ndim}, got {value.ndim})")
    assert value.dtype == np.float64, "the models only see float64 intermediate results"
    return value


class PIDModel:
    """PIDController (ndim 1) and PIDControllerXd (ndim 2).

    One law; the rank only matters to the checks.
    """

    def __init__(self, kp, ki, kd, ndim=1):
        self.ndim = ndim
        self.kp = kp
        self.ki = ki
        self.kd = kd
        self.integral = np.zeros_like(self.kp, dtype=np.float64)
        self.previous_error = np.zeros_like(self.kp, dtype=np.float64)

    def fields(self):
        return {k: getattr(self, k) for k in ("integral", "kd", "ki", "kp", "previous_error")}

    def compute_control(self, target_position, current_position, dt):
        d = self.ndim
        dt = float(dt)
        error = _typed(target_position - current_position, d)
        p_term = _typed(self.kp * error, d)
        self.integral += error * float(dt)
        i_term = _typed(self.ki * self.integral, d)
        if dt > 0:
            derivative = _typed((error - self.previous_error) / float(dt), d)
        else:
            derivative = _typed(np.zeros_like(error), d)
        d_term = _typed(self.kd * derivative, d)
        self.previous_error = error
        return _typed((p_term + i_term) + d_term, d)


class AdaptiveModel:
    """AdaptiveController: the gain adapts from a window of the last 10 errors before it is used."""

    def __init__(self, initial_kp, initial_ki, initial_kd, learning_rate=0.01, max_adjustment=0.1):
        learning_rate, max_adjustment = float(learning_rate), float(max_adjustment)
        self.kp = initial_kp.copy()
        self.ki = initial_ki.copy()
        self.kd = initial_kd.copy()
        self.integral = np.zeros_like(initial_kp, dtype=np.float64)
        self.previous_error = np.zeros_like(initial_kp, dtype=np.float64)
        self.error_history = np.zeros((10, initial_kp.shape[0]))
        self.learning_rate = float(learning_rate)
        self.max_adjustment = float(max_adjustment)

    def fields(self):
        names = ("error_history", "integral", "kd", "ki", "kp",
                 "learning_rate", "max_adjustment", "previous_error")
        return {k: getattr(self, k) for k in names}

    def compute_control(self, target_position, current_position, dt):
        dt = float(dt)
        error = _typed(target_position - current_position, 1)
        self.error_history = np.roll(self.error_history, shift=1, axis=0)
        self.error_history[0] = error
        delta_kp = (self.learning_rate * np.mean(self.error_history, axis=0)) * error
        delta_kp = np.clip(delta_kp, -self.max_adjustment, self.max_adjustment)
        self.last_delta = delta_kp  # the gain step, for tests that look at its clipping
        self.kp += delta_kp
        self.integral += error * float(dt)
        if dt > 0:
            derivative = _typed((error - self.previous_error) / float(dt), 1)
        else:
            derivative = _typed(np.zeros_like(error), 1)
        control_signal = ((self.kp * error) + (self.ki * self.integral)) + (self.kd * derivative)
        self.previous_error = error.copy()
        return control_signal


# ================================================================================================
# vorn.PID
# ================================================================================================
#
# The law of the batch controller, one NumPy operation per IEEE operation, in the documented order
# and grouping. Every value is a float64 array of the batch shape; the model takes arguments the
# controller has already accepted (validation is tested against the controller itself).

BATCH_STATE = ("integral", "last_measurement", "last_error", "derivative_state", "has_last")
BATCH_TUNING = ("kp", "ki", "kd", "setpoint_weight", "derivative_filter", "tracking_time")


def batch_clip(x, lo, hi):
    """x where x is NaN; otherwise (x if x > lo else lo), then (that if it is < hi else hi)."""
    m = np.where(x > lo, x, lo)
    m = np.where(m < hi, m, hi)
    return np.where(np.isnan(x), x, m)


def batch_default_tracking_time(kp, ki, kd):
    with np.errstate(all="ignore"):
        tt = np.where(kd > 0, np.sqrt(kd / ki), kp / ki)
        return np.where(np.isfinite(tt) & (tt > 0), tt, np.inf)


class BatchPIDModel:
    """vorn.PID: state, options, reset and components over one batch shape."""

    def __init__(self, kp, ki=0.0, kd=0.0, *, shape=None, output_limits=(None, None),
                 integral_limits=(None, None), anti_windup="conditional", tracking_time=None,
                 derivative="measurement", derivative_filter=0.0, setpoint_weight=1.0):
        if shape is None:
            parts = [kp, ki, kd, tracking_time, derivative_filter, setpoint_weight,
                     *output_limits, *integral_limits]
            shape = np.broadcast_shapes(*(np.shape(p) for p in parts if p is not None))
        self.shape = (shape,) if isinstance(shape, int) else tuple(shape)
        self.anti_windup = anti_windup
        self.derivative = derivative
        self._tt = None
        self.kp, self.ki, self.kd = kp, ki, kd
        self.setpoint_weight = setpoint_weight
        self.derivative_filter = derivative_filter
        self.tracking_time = tracking_time
        self.output_limits = output_limits
        self.integral_limits = integral_limits
        zeros = np.zeros(self.shape)
        self.integral = zeros.copy()
        self.last_measurement = zeros.copy()
        self.last_error = zeros.copy()
        self.derivative_state = zeros.copy()
        self.has_last = np.zeros(self.shape, dtype=bool)
        self.components = (zeros.copy(), zeros.copy(), zeros.copy())

    def _full(self, value, fill=None):
        if value is None:
            value = fill
        return np.array(np.broadcast_to(np.asarray(value, dtype=np.float64), self.shape))

    def __setattr__(self, name, value):
        if name in ("kp", "ki", "kd", "setpoint_weight", "derivative_filter"):
            value = self._full(value)
        elif name in ("output_limits", "integral_limits"):
            value = (self._full(value[0], -np.inf), self._full(value[1], np.inf))
        elif name == "tracking_time":
            object.__setattr__(self, "_tt", None if value is None else self._full(value))
            return
        object.__setattr__(self, name, value)

    def __getattr__(self, name):
        # Only reached for tracking_time, which is stored as _tt.
        if name == "tracking_time":
            if self._tt is not None:
                return self._tt.copy()
            return batch_default_tracking_time(self.kp, self.ki, self.kd)
        raise AttributeError(name)

    @property
    def follows_gains(self):
        return self._tt is None

    def state(self):
        return {k: getattr(self, k).copy() for k in BATCH_STATE}

    def reset(self, mask=None, *, integral=None):
        where = np.ones(self.shape, bool) if mask is None else np.broadcast_to(
            np.asarray(mask, dtype=bool), self.shape)
        value = self._full(0.0 if integral is None else integral)
        self.integral = np.where(where, value, self.integral)
        for name in ("last_measurement", "last_error", "derivative_state"):
            setattr(self, name, np.where(where, 0.0, getattr(self, name)))
        self.has_last = np.where(where, False, self.has_last)

    def __call__(self, target, current, dt, *, velocity=None, feedforward=None):
        dt = np.float64(dt)
        target, current = self._full(target), self._full(current)
        ff = self._full(0.0 if feedforward is None else feedforward)
        has_last = self.has_last
        tf = self.derivative_filter
        tt = self.tracking_time
        lo, hi = self.output_limits
        ilo, ihi = self.integral_limits
        with np.errstate(all="ignore"):
            e = target - current
            p = self.kp * ((self.setpoint_weight * target) - current)
            if velocity is not None:
                raw = -(self._full(velocity))
            elif self.derivative == "measurement":
                raw = np.where(has_last, -((current - self.last_measurement) / dt), 0.0)
            else:
                raw = np.where(has_last, (e - self.last_error) / dt, 0.0)
            filtered = self.derivative_state + (dt / (tf + dt)) * (raw - self.derivative_state)
            ds = np.where((tf > 0) & has_last, filtered, raw)
            d = self.kd * ds
            v = ((p + self.integral) + d) + ff
            u = batch_clip(v, lo, hi)
            inc = (self.ki * e) * dt
            plain = batch_clip(self.integral + inc, ilo, ihi)
            saturated = u != v
            if self.anti_windup == "none":
                integral = plain
            elif self.anti_windup == "conditional":
                integral = np.where(saturated & (inc * (v - u) > 0), self.integral, plain)
            else:
                back = batch_clip((self.integral + inc) + (dt / tt) * (u - v), ilo, ihi)
                integral = np.where(saturated & np.isfinite(tt), back, plain)
        self.components = (np.array(p, dtype=np.float64), self.integral.copy(),
                           np.array(d, dtype=np.float64))
        self.integral = np.array(integral, dtype=np.float64)
        self.derivative_state = np.array(ds, dtype=np.float64)
        self.last_measurement = current
        self.last_error = np.array(e, dtype=np.float64)
        self.has_last = np.ones(self.shape, dtype=bool)
        return np.array(u, dtype=np.float64)


def assert_same_bits(got, want, what="value"):
    """Same shape and dtype; floats equal bit for bit except for NaN payloads (any NaN matches)."""
    want = np.asarray(want)
    assert isinstance(got, np.ndarray), f"{what}: {type(got).__name__} is not an ndarray"
    assert got.shape == want.shape, f"{what}: shape {got.shape} != {want.shape}"
    assert got.dtype == want.dtype, f"{what}: dtype {got.dtype} != {want.dtype}"
    if got.dtype != np.float64:
        assert np.array_equal(got, want), f"{what}: {got!r} != {want!r}"
        return
    nan = np.isnan(want)
    same = np.array_equal(np.isnan(got), nan) and np.array_equal(
        got.view(np.int64)[~nan], want.view(np.int64)[~nan])
    assert same, f"{what}: {got!r} != {want!r} (bit patterns differ)"


# ================================================================================================
# vorn.RelayTuner
# ================================================================================================
#
# The relay experiment, one NumPy operation per IEEE operation in the documented order. The model
# takes arguments the tuner has already accepted; its state is the tuner's pickled state.

TUNER_STATE = ("sign", "time", "last_up", "peak_high", "peak_low", "period_sum", "amplitude_sum",
               "seen_up", "done", "periods", "count")
TUNER_RULES = {
    # rule: (kp from Ku, Ti from Tu, Td from Tu or None)
    "ziegler_nichols": (lambda ku: 0.6 * ku, lambda tu: tu / 2.0, lambda tu: tu / 8.0),
    "tyreus_luyben": (lambda ku: ku / 2.2, lambda tu: 2.2 * tu, lambda tu: tu / 6.3),
    "some_overshoot": (lambda ku: ku / 3.0, lambda tu: tu / 2.0, lambda tu: tu / 3.0),
    "no_overshoot": (lambda ku: ku / 5.0, lambda tu: tu / 2.0, lambda tu: tu / 3.0),
    "pi": (lambda ku: 0.45 * ku, lambda tu: tu / 1.2, None),
}


class RelayTunerModel:
    """vorn.RelayTuner: state, results, gains and reset over one batch shape."""

    def __init__(self, amplitude, *, shape=None, bias=0.0, hysteresis=0.0, cycles=3):
        if shape is None:
            shape = np.broadcast_shapes(*(np.shape(p) for p in (amplitude, bias, hysteresis)))
        self.shape = (shape,) if isinstance(shape, int) else tuple(shape)
        self.amplitude = self._full(amplitude)
        self.bias = self._full(bias)
        self.hysteresis = self._full(hysteresis)
        self.cycles = int(cycles)
        zeros = np.zeros(self.shape)
        for name in TUNER_STATE:
            setattr(self, name, zeros.copy())
        self.sign = np.zeros(self.shape, np.int8)
        self.seen_up = np.zeros(self.shape, bool)
        self.done = np.zeros(self.shape, bool)
        self.periods = np.zeros(self.shape, np.int64)
        self.count = np.zeros(self.shape, np.int64)

    def _full(self, value):
        return np.array(np.broadcast_to(np.asarray(value, dtype=np.float64), self.shape))

    def state(self):
        return {k: getattr(self, k).copy() for k in TUNER_STATE}

    def reset(self, mask=None):
        where = np.ones(self.shape, bool) if mask is None else np.broadcast_to(
            np.asarray(mask, dtype=bool), self.shape)
        for name in TUNER_STATE:
            old = getattr(self, name)
            setattr(self, name, np.where(where, np.zeros_like(old), old))

    def __call__(self, target, current, dt):
        target, current, dt = self._full(target), self._full(current), self._full(dt)
        eps = self.hysteresis
        with np.errstate(all="ignore"):
            e = target - current
            s = self.sign.astype(np.float64)
            first = self.sign == 0
            held = np.where(e > eps, 1.0, np.where(e < -eps, -1.0, s))
            s_new = np.where(first, np.where(e >= 0, 1.0, -1.0), held)
            high = np.where(first, current, np.maximum(self.peak_high, current))
            low = np.where(first, current, np.minimum(self.peak_low, current))
            up = (s == -1.0) & (s_new == 1.0)
            another = up & self.seen_up
            periods = self.periods + another
            counted = another & (periods > 1) & ~self.done
            self.period_sum = np.where(counted, self.period_sum + (self.time - self.last_up),
                                       self.period_sum)
            self.amplitude_sum = np.where(counted, self.amplitude_sum + ((high - low) / 2.0),
                                          self.amplitude_sum)
            self.count = self.count + counted
            self.done = np.where(counted, self.count >= self.cycles, self.done)
            self.periods = periods
            self.seen_up = self.seen_up | up
            self.last_up = np.where(up, self.time, self.last_up)
            self.peak_high = np.where(up, current, high)
            self.peak_low = np.where(up, current, low)
            self.sign = s_new.astype(np.int8)
            u = self.bias + (self.amplitude * s_new)
            self.time = self.time + dt
        return np.array(u, dtype=np.float64)

    @property
    def period(self):
        with np.errstate(all="ignore"):
            return np.where(self.done, self.period_sum / self.count, np.nan)

    @property
    def oscillation(self):
        with np.errstate(all="ignore"):
            return np.where(self.done, self.amplitude_sum / self.count, np.nan)

    @property
    def ultimate_gain(self):
        a, eps = self.oscillation, self.hysteresis
        with np.errstate(all="ignore"):
            ku = (4.0 * self.amplitude) / (np.pi * np.sqrt((a * a) - (eps * eps)))
            return np.where(self.done & ~(a <= eps), ku, np.nan)

    def gains(self, rule="ziegler_nichols"):
        kp_of, ti_of, td_of = TUNER_RULES[rule]
        ku, tu = self.ultimate_gain, self.period
        with np.errstate(all="ignore"):
            kp = kp_of(ku)
            ki = kp / ti_of(tu)
            kd = np.where(self.done, 0.0, np.nan) if td_of is None else kp * td_of(tu)
        return tuple(np.array(g, dtype=np.float64) for g in (kp, ki, kd))
