# Type stubs for the compiled vorn.PID module, with its docstrings (a test keeps them the same).
"""The compiled vorn.PID controller; import it as ``from vorn import PID``."""

from typing import Any, Literal, NamedTuple, final

import numpy as np
import numpy.typing as npt

_F64 = npt.NDArray[np.float64]
_Limits = tuple[npt.ArrayLike | None, npt.ArrayLike | None] | list[npt.ArrayLike | None]
_AntiWindup = Literal["conditional", "back_calculation", "none"]
_Derivative = Literal["measurement", "error"]
_Rule = Literal["ziegler_nichols", "tyreus_luyben", "some_overshoot", "no_overshoot", "pi"]

class Components(NamedTuple):
    """The p, i and d terms of a vorn.PID's last call, as arrays."""

    p: _F64
    i: _F64
    d: _F64

@final
class PID:
    """A batch of independent PID loops over NumPy arrays of any shape.

    Every numeric argument is a scalar or array_like, converted to float64 and broadcast to the
    batch shape, which is fixed here: ``shape`` (an int or a tuple) when given, else the
    broadcast of the array-valued arguments (``()`` for scalars).

    kp, ki, kd: the gains (finite).
    output_limits: (low, high) bounds of the output; None is unbounded.
    integral_limits: (low, high) bounds of the integral term, in output units.
    anti_windup: 'conditional' (freeze the integral while saturated and pushing further),
        'back_calculation' (feed back u - v over the tracking time) or 'none'.
    tracking_time: Tt of back-calculation, > 0 (inf turns it off for an element). None: per
        element sqrt(kd / ki) where kd > 0, else kp / ki, inf where that is not finite and
        positive; recomputed whenever the gains change.
    derivative: 'measurement' (no derivative kick at setpoint steps) or 'error'.
    derivative_filter: time constant Tf >= 0 of a first-order low-pass on the derivative.
    setpoint_weight: b, the proportional term acts on b*target - current.
    output_rate_limit: R > 0, the output moves at most R * dt per call (after the first); None
        or inf: unlimited. A rate-limited output counts as saturated for the anti-windup.
    error_wrap: P > 0, positions on a circle of period P (2*pi for angles): every difference
        of positions x becomes x - P * floor(x / P + 0.5); None or inf: a line.
    integral_deadband: finite, >= 0; where it is > 0 and abs(e) <= it, the integral gets no
        increment.
    integral_zone: > 0; where abs(e) > it, the integral is reset to 0 after its update; None or
        inf: never.
    threads: any count >= 1, or None (automatic: up to 8). It reads back as given; a call
        uses at most the smallest of this count, the pool's cap of 64, the processors
        available and the environment variable VORN_THREADS (both read at import; 1 turns
        threads off). Calls from 196608 elements use threads, each with at least 65536
        elements. Results are bit-identical for every thread count.

    A call ``pid(target, current, dt)`` returns the outputs and updates the state; see
    PID.__call__. One controller may be used from several threads: calls, resets, setters,
    reads, copies and pickles are serialised, and long calls release the interpreter lock.
    A controller in use by another thread when the process forks (inside a call, or waiting
    for one) cannot be used in the child: its state may be half-written there, so every call,
    read, setter, reset, copy, pickle and repr of it raises RuntimeError. Make a new
    controller in the child, or unpickle one.
    The kernel leaves the floating-point exception flags as they were and raises no warnings:
    NaN and inf propagate through the law.

    repr() shows the shape and the options; an option of the second version (rate limit,
    wrap, deadband, zone) only where it is not at its default.
    """

    def __new__(
        cls,
        kp: npt.ArrayLike,
        ki: npt.ArrayLike = 0.0,
        kd: npt.ArrayLike = 0.0,
        *,
        shape: int | tuple[int, ...] | None = None,
        output_limits: _Limits = (None, None),
        integral_limits: _Limits = (None, None),
        anti_windup: _AntiWindup = "conditional",
        tracking_time: npt.ArrayLike | None = None,
        derivative: _Derivative = "measurement",
        derivative_filter: npt.ArrayLike = 0.0,
        setpoint_weight: npt.ArrayLike = 1.0,
        output_rate_limit: npt.ArrayLike | None = None,
        error_wrap: npt.ArrayLike | None = None,
        integral_deadband: npt.ArrayLike = 0.0,
        integral_zone: npt.ArrayLike | None = None,
        threads: int | None = None,
    ) -> PID: ...
    def __call__(
        self,
        target: npt.ArrayLike,
        current: npt.ArrayLike,
        dt: npt.ArrayLike,
        *,
        velocity: npt.ArrayLike | None = None,
        feedforward: npt.ArrayLike | None = None,
        out: _F64 | None = None,
    ) -> _F64:
        """One step of every loop: returns u, a float64 array of the batch shape (0-d for shape ()).

        target, current: array_like, broadcast to the batch shape.
        dt: the time step, a finite number > 0, or an array_like of them broadcast to the batch
            shape (one step per element).
        velocity: the measured rate of `current`; replaces the finite difference (only with
            derivative='measurement').
        feedforward: added to the output before the limits.
        out: a writeable float64 array of the batch shape that receives the result and is
            returned; any layout, and it may be one of the inputs.

        Per element, in this order (each operation one IEEE operation; w(x) is x, or with
        error_wrap P, x - (P * floor((x / P) + 0.5))):
            e = w(target - current);  p = kp * w((setpoint_weight * target) - current)
            raw = -velocity | -(w(current - last_measurement) / dt) | w(e - last_error) / dt | 0.0
            derivative_state = derivative_state + (dt / (Tf + dt)) * (raw - derivative_state)
                where Tf > 0 and has_last, else raw;  d = kd * derivative_state
            v = ((p + integral) + d) + feedforward
            s = clip(v, last_output -+ output_rate_limit * dt) where has_last and that is finite
            u = clip(s, output_limits)
            inc = (ki * e) * dt, or 0.0 where abs(e) <= integral_deadband (> 0); the integral
            is then updated by the anti-windup rule (u != v counts as saturated), and set to 0.0
            where abs(e) > integral_zone;  last_output = u.
        A call that raises has changed nothing.
        """
    def reset(
        self, mask: npt.ArrayLike | None = None, *, integral: npt.ArrayLike | None = None
    ) -> None:
        """Forgets the history where the bool array_like `mask` is True (everywhere without one):
        has_last becomes False and integral, last_measurement, last_error, derivative_state and
        last_output become 0.0. `integral` (finite, broadcast) sets the integral there instead, as
        given and not clipped. The next call there takes no derivative (and no rate limit): for a
        bumpless return from manual control use track(), which keeps the history. The last call's
        components are kept.
        """
    def track(
        self,
        u_manual: npt.ArrayLike,
        target: npt.ArrayLike,
        current: npt.ArrayLike,
        dt: npt.ArrayLike,
        *,
        mask: npt.ArrayLike | None = None,
        velocity: npt.ArrayLike | None = None,
        feedforward: npt.ArrayLike | None = None,
        out: _F64 | None = None,
    ) -> _F64:
        """One step in manual mode where the bool array_like `mask` is True (everywhere without
        one), an ordinary call elsewhere; returns u for the whole batch. The arguments are those
        of a call, and u_manual (array_like, broadcast) is the output applied by hand. Where
        manual, e, p, the derivative and d are computed as in a call, then
            u = clip(u_manual, output_limits)
            integral = clip(((u - p) - d) - feedforward, integral_limits)
        and last_output, last_measurement, last_error and has_last are kept as after a call, so
        that the next call there starts from u without a bump (per element, like simple-pid's
        auto_mode). The components there are p, the new integral and d. A call that raises has
        changed nothing.
        """
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickle support: the format version, the options and the state as NumPy arrays."""
    def __setstate__(self, state: tuple[Any, ...], /) -> None:
        """Restores a pickled state; a wrong format version, shape or dtype is refused."""
    def __copy__(self) -> PID:
        """An independent controller with the same options, state and threads setting."""
    def __deepcopy__(self, memo: Any, /) -> PID:
        """The same as __copy__: a controller holds no shared objects."""
    @property
    def kp(self) -> _F64:
        """Proportional gain per element (read-write, finite, broadcast to the batch shape)."""
    @kp.setter
    def kp(self, value: npt.ArrayLike) -> None: ...
    @property
    def ki(self) -> _F64:
        """Integral gain per element (read-write, finite). Changing it does not bump the output: the
        integral is kept in output units.
        """
    @ki.setter
    def ki(self, value: npt.ArrayLike) -> None: ...
    @property
    def kd(self) -> _F64:
        """Derivative gain per element (read-write, finite)."""
    @kd.setter
    def kd(self, value: npt.ArrayLike) -> None: ...
    @property
    def setpoint_weight(self) -> _F64:
        """Setpoint weight b per element (read-write, finite): p = kp * (b*target - current)."""
    @setpoint_weight.setter
    def setpoint_weight(self, value: npt.ArrayLike) -> None: ...
    @property
    def derivative_filter(self) -> _F64:
        """Time constant Tf of the derivative's low-pass per element (read-write, finite, >= 0; 0 is
        no filter).
        """
    @derivative_filter.setter
    def derivative_filter(self, value: npt.ArrayLike) -> None: ...
    @property
    def tracking_time(self) -> _F64:
        """Tracking time Tt of back-calculation per element (read-write, > 0, inf turns it off). Set
        None to follow the gains again.
        """
    @tracking_time.setter
    def tracking_time(self, value: npt.ArrayLike | None) -> None: ...
    @property
    def output_limits(self) -> tuple[_F64, _F64]:
        """(low, high) bounds of the output as float64 arrays, +-inf for an unbounded side
        (read-write; None is unbounded).
        """
    @output_limits.setter
    def output_limits(self, value: _Limits) -> None: ...
    @property
    def integral_limits(self) -> tuple[_F64, _F64]:
        """(low, high) bounds of the integral as float64 arrays (read-write). New limits apply from
        the next update.
        """
    @integral_limits.setter
    def integral_limits(self, value: _Limits) -> None: ...
    @property
    def output_rate_limit(self) -> _F64:
        """The output's rate limit R per element, per second (read-write, > 0; None or inf is
        unlimited and reads back as inf).
        """
    @output_rate_limit.setter
    def output_rate_limit(self, value: npt.ArrayLike | None) -> None: ...
    @property
    def error_wrap(self) -> _F64:
        """The period P of positions on a circle per element, 2*pi for angles (read-write, > 0;
        None or inf is a line and reads back as inf).
        """
    @error_wrap.setter
    def error_wrap(self, value: npt.ArrayLike | None) -> None: ...
    @property
    def integral_deadband(self) -> _F64:
        """Where abs(e) is at most this (and it is > 0), the integral gets no increment (read-write,
        finite, >= 0).
        """
    @integral_deadband.setter
    def integral_deadband(self, value: npt.ArrayLike) -> None: ...
    @property
    def integral_zone(self) -> _F64:
        """Where abs(e) is above this, the integral is reset to 0 (read-write, > 0; None or inf is
        never and reads back as inf).
        """
    @integral_zone.setter
    def integral_zone(self, value: npt.ArrayLike | None) -> None: ...
    @property
    def threads(self) -> int | None:
        """The thread count for large batches as given (any count >= 1), or None for automatic,
        up to 8 (read-write). A call uses at most the smallest of this count, the pool's cap of
        64, the processors available and VORN_THREADS."""
    @threads.setter
    def threads(self, value: int | None) -> None: ...
    @property
    def shape(self) -> tuple[int, ...]:
        """The batch shape (read-only)."""
    @property
    def anti_windup(self) -> _AntiWindup:
        """The anti-windup mode: 'conditional', 'back_calculation' or 'none' (read-only)."""
    @property
    def derivative(self) -> _Derivative:
        """What the derivative acts on: 'measurement' or 'error' (read-only)."""
    @property
    def integral(self) -> _F64:
        """The integral term, in output units (a read-only snapshot)."""
    @property
    def last_measurement(self) -> _F64:
        """The current of the last call (a read-only snapshot)."""
    @property
    def last_error(self) -> _F64:
        """The error target - current of the last call (a read-only snapshot)."""
    @property
    def derivative_state(self) -> _F64:
        """The (filtered) derivative of the last call (a read-only snapshot)."""
    @property
    def last_output(self) -> _F64:
        """The output u of the last call (a read-only snapshot); 0.0 after construction and reset.
        """
    @property
    def has_last(self) -> npt.NDArray[np.bool_]:
        """Whether each element has a last measurement: False after construction and reset (a
        read-only bool snapshot).
        """
    @property
    def components(self) -> Components:
        """The p, i (the integral used in the output) and d terms of the last call, as a named tuple
        of arrays. Zeros before the first call; reset keeps them.
        """

@final
class RelayTuner:
    """The relay experiment of Astrom and Hagglund on every element of a batch at once.

    Each element drives its plant with u = bias + amplitude * s, where the relay sign s
    follows the error target - current with a hysteresis band, so that the loop oscillates at
    its ultimate period. From the periods and the peak-to-peak swing of the output it measures,
    gains() derives PID gains:
        tuner = RelayTuner(0.5, shape=n)
        while not tuner.done.all():
            u = tuner(target, current, dt)   # drive the plants with u, measure current again
        pid = PID(*tuner.gains('ziegler_nichols'))

    amplitude, bias, hysteresis: scalars or array_like, converted to float64 and broadcast to
        the batch shape: ``shape`` (an int or a tuple) when given, else the broadcast of the
        three. amplitude d finite and > 0, bias finite, hysteresis eps finite and >= 0.
    cycles: an int >= 1 (a Python or NumPy integer, not a bool): the number of full periods
        averaged after the first one, which is discarded as the transient.

    An element is done once it has measured `cycles` periods. Its results are then fixed,
    while its relay keeps switching, so that its plant stays in the same oscillation until
    the whole batch is done; reset() starts elements again. One tuner may be used from
    several threads: calls, resets, reads, copies and pickles are serialised, and long calls
    release the interpreter lock. A tuner in use by another thread when the process forks
    cannot be used in the child (RuntimeError): make a new one there, or unpickle one.
    """

    def __new__(
        cls,
        amplitude: npt.ArrayLike,
        *,
        shape: int | tuple[int, ...] | None = None,
        bias: npt.ArrayLike = 0.0,
        hysteresis: npt.ArrayLike = 0.0,
        cycles: int = 3,
    ) -> RelayTuner: ...
    def __call__(
        self,
        target: npt.ArrayLike,
        current: npt.ArrayLike,
        dt: npt.ArrayLike,
        *,
        out: _F64 | None = None,
    ) -> _F64:
        """One step of every element's relay: returns u, a float64 array of the batch shape (0-d for
        shape ()).

        target, current: array_like, broadcast to the batch shape.
        dt: the time to the next call, a finite number > 0 or an array_like of them broadcast to
            the batch shape (elements that run at different rates).
        out: a writeable float64 array of the batch shape that receives the result and is
            returned; any layout, and it may be one of the inputs.

        Per element, in this order (max and min as np.maximum and np.minimum: NaN propagates):
            e = target - current
            s_new = 1.0 if e > eps, else -1.0 if e < -eps, else s
                (on the first call: 1.0 if e >= 0 else -1.0)
            peak_high = max(peak_high, current);  peak_low = min(peak_low, current)
                (on the first call both current)
            on an upward switch (s == -1.0, s_new == 1.0) after an earlier one: one more period;
                from the second on and until done, period_sum += time - last_up and
                amplitude_sum += (peak_high - peak_low) / 2.0, count += 1, done = count >= cycles;
                on every upward switch last_up = time and both peaks become current
            s = s_new;  u = bias + (amplitude * s);  time = time + dt
        A call that raises has changed nothing.
        """
    def gains(self, rule: _Rule = "ziegler_nichols") -> tuple[_F64, _F64, _F64]:
        """PID gains (kp, ki, kd) from the ultimate gain Ku and period Tu, as three float64
        arrays of the batch shape, NaN where an element is not done. kp and the times Ti and Td
        per rule, then ki = kp / Ti and kd = kp * Td:

            'ziegler_nichols'  kp = 0.6 * Ku   Ti = Tu / 2.0   Td = Tu / 8.0
            'tyreus_luyben'    kp = Ku / 2.2   Ti = 2.2 * Tu   Td = Tu / 6.3
            'some_overshoot'   kp = Ku / 3.0   Ti = Tu / 2.0   Td = Tu / 3.0
            'no_overshoot'     kp = Ku / 5.0   Ti = Tu / 2.0   Td = Tu / 3.0
            'pi'               kp = 0.45 * Ku  Ti = Tu / 1.2   kd = 0.0 where done

        Another rule is a ValueError that lists these.
        """
    def reset(self, mask: npt.ArrayLike | None = None) -> None:
        """Starts the experiment again where the bool array_like `mask` is True (everywhere without
        one): those elements are as after construction, and their next call is a first call.
        """
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickle support: format version 1, cycles and the state as NumPy arrays."""
    def __setstate__(self, state: tuple[Any, ...], /) -> None:
        """Restores a pickled state; a wrong format version, shape, dtype or value is refused."""
    def __copy__(self) -> RelayTuner:
        """An independent tuner with the same settings and state."""
    def __deepcopy__(self, memo: Any, /) -> RelayTuner:
        """The same as __copy__: a tuner holds no shared objects."""
    @property
    def period(self) -> _F64:
        """The ultimate period Tu = period_sum / count, NaN where not done (a read-only snapshot).
        """
    @property
    def oscillation(self) -> _F64:
        """The amplitude a = amplitude_sum / count of the oscillation of current, NaN where not done
        (a read-only snapshot).
        """
    @property
    def ultimate_gain(self) -> _F64:
        """The ultimate gain Ku = (4.0 * d) / (pi * sqrt((a * a) - (eps * eps))), NaN where not done
        or where a <= eps (a read-only snapshot).
        """
    @property
    def done(self) -> npt.NDArray[np.bool_]:
        """Whether each element has measured its cycles: results are fixed from then on (a read-only
        bool snapshot).
        """
    @property
    def shape(self) -> tuple[int, ...]:
        """The batch shape (read-only)."""
    @property
    def amplitude(self) -> _F64:
        """The relay amplitude d per element (a read-only snapshot)."""
    @property
    def bias(self) -> _F64:
        """The relay's bias per element (a read-only snapshot)."""
    @property
    def hysteresis(self) -> _F64:
        """The hysteresis eps of the relay per element (a read-only snapshot)."""
    @property
    def cycles(self) -> int:
        """The number of full periods averaged after the first (read-only)."""
