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
