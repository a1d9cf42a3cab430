// The docstrings of vorn.PID. The first lines of the type's and methods' texts are their
// signatures, which inspect.signature reads.
#pragma once

#include "../core/pool.hpp"

#define VORN_DOC_STR2(x) #x
#define VORN_DOC_STR(x) VORN_DOC_STR2(x)
#define VORN_DOC_POOL_CAP VORN_DOC_STR(VORN_POOL_MAX_THREADS)

namespace vorn::pid::doc {

inline constexpr char type[] =
    "PID(kp, ki=0.0, kd=0.0, *, shape=None, output_limits=(None, None), "
    "integral_limits=(None, None), anti_windup='conditional', tracking_time=None, "
    "derivative='measurement', derivative_filter=0.0, setpoint_weight=1.0, threads=None)\n--\n\n"
    "A batch of independent PID loops over NumPy arrays of any shape.\n\n"
    "Every numeric argument is a scalar or array_like, converted to float64 and broadcast to the\n"
    "batch shape, which is fixed here: ``shape`` (an int or a tuple) when given, else the\n"
    "broadcast of the array-valued arguments (``()`` for scalars).\n\n"
    "kp, ki, kd: the gains (finite).\n"
    "output_limits: (low, high) bounds of the output; None is unbounded.\n"
    "integral_limits: (low, high) bounds of the integral term, in output units.\n"
    "anti_windup: 'conditional' (freeze the integral while saturated and pushing further),\n"
    "    'back_calculation' (feed back u - v over the tracking time) or 'none'.\n"
    "tracking_time: Tt of back-calculation, > 0 (inf turns it off for an element). None: per\n"
    "    element sqrt(kd / ki) where kd > 0, else kp / ki, inf where that is not finite and\n"
    "    positive; recomputed whenever the gains change.\n"
    "derivative: 'measurement' (no derivative kick at setpoint steps) or 'error'.\n"
    "derivative_filter: time constant Tf >= 0 of a first-order low-pass on the derivative.\n"
    "setpoint_weight: b, the proportional term acts on b*target - current.\n"
    "threads: any count >= 1, or None (automatic: up to 8). It reads back as given; a call\n"
    "    uses at most the smallest of this count, the pool's cap of " VORN_DOC_POOL_CAP
    ", the processors\n"
    "    available and the environment variable VORN_THREADS (both read at import; 1 turns\n"
    "    threads off). Calls from 196608 elements use threads, each with at least 65536\n"
    "    elements. Results are bit-identical for every thread count.\n\n"
    "A call ``pid(target, current, dt)`` returns the outputs and updates the state; see\n"
    "PID.__call__. One controller may be used from several threads: calls, resets, setters,\n"
    "reads, copies and pickles are serialised, and long calls release the interpreter lock.\n"
    "A controller in use by another thread when the process forks (inside a call, or waiting\n"
    "for one) cannot be used in the child: its state may be half-written there, so every call,\n"
    "read, setter, reset, copy, pickle and repr of it raises RuntimeError. Make a new\n"
    "controller in the child, or unpickle one.\n"
    "The kernel leaves the floating-point exception flags as they were and raises no warnings:\n"
    "NaN and inf propagate through the law.";

inline constexpr char call[] =
    "__call__($self, target, current, dt, *, velocity=None, feedforward=None, out=None)\n--\n\n"
    "One step of every loop: returns u, a float64 array of the batch shape (0-d for shape ()).\n\n"
    "target, current: array_like, broadcast to the batch shape.\n"
    "dt: the time step, a finite number > 0.\n"
    "velocity: the measured rate of `current`; replaces the finite difference (only with\n"
    "    derivative='measurement').\n"
    "feedforward: added to the output before the limits.\n"
    "out: a writeable float64 array of the batch shape that receives the result and is\n"
    "    returned; any layout, and it may be one of the inputs.\n\n"
    "Per element, in this order (each operation one IEEE operation):\n"
    "    e = target - current;  p = kp * ((setpoint_weight * target) - current)\n"
    "    raw = -velocity | -((current - last_measurement) / dt) | (e - last_error) / dt | 0.0\n"
    "    derivative_state = derivative_state + (dt / (Tf + dt)) * (raw - derivative_state)\n"
    "        where Tf > 0 and has_last, else raw;  d = kd * derivative_state\n"
    "    v = ((p + integral) + d) + feedforward;  u = clip(v, output_limits)\n"
    "    inc = (ki * e) * dt; the integral is then updated by the anti-windup rule.\n"
    "A call that raises has changed nothing.";

inline constexpr char reset[] =
    "reset($self, /, mask=None, *, integral=None)\n--\n\n"
    "Forgets the history where the bool array_like `mask` is True (everywhere without one):\n"
    "has_last becomes False and integral, last_measurement, last_error and derivative_state\n"
    "become 0.0. `integral` (finite, broadcast) sets the integral there instead, as given and\n"
    "not clipped. The next call there takes no derivative unless it is given `velocity`: for a\n"
    "bumpless return from manual control, pass the rate of the last two measurements as\n"
    "velocity on that call and set the integral to u_manual - p - d of that call. The last\n"
    "call's components are kept.";

inline constexpr char reduce[] =
    "__reduce__($self, /)\n--\n\nPickle support: the format version, the options and the state as "
    "NumPy arrays.";
inline constexpr char setstate[] =
    "__setstate__($self, state, /)\n--\n\nRestores a pickled state; a wrong format version, shape "
    "or dtype is refused.";
inline constexpr char copy[] =
    "__copy__($self, /)\n--\n\nAn independent controller with the same options, state and threads "
    "setting.";
inline constexpr char deepcopy[] =
    "__deepcopy__($self, memo, /)\n--\n\nThe same as __copy__: a controller holds no shared "
    "objects.";

inline constexpr char kp[] =
    "Proportional gain per element (read-write, finite, broadcast to the batch shape).";
inline constexpr char ki[] =
    "Integral gain per element (read-write, finite). Changing it does not bump the output: the "
    "integral is kept in output units.";
inline constexpr char kd[] = "Derivative gain per element (read-write, finite).";
inline constexpr char setpoint_weight[] =
    "Setpoint weight b per element (read-write, finite): p = kp * (b*target - current).";
inline constexpr char derivative_filter[] =
    "Time constant Tf of the derivative's low-pass per element (read-write, finite, >= 0; 0 is no "
    "filter).";
inline constexpr char tracking_time[] =
    "Tracking time Tt of back-calculation per element (read-write, > 0, inf turns it off). Set "
    "None to follow the gains again.";
inline constexpr char output_limits[] =
    "(low, high) bounds of the output as float64 arrays, +-inf for an unbounded side (read-write; "
    "None is unbounded).";
inline constexpr char integral_limits[] =
    "(low, high) bounds of the integral as float64 arrays (read-write). New limits apply from the "
    "next update.";
inline constexpr char shape[] = "The batch shape (read-only).";
inline constexpr char anti_windup[] =
    "The anti-windup mode: 'conditional', 'back_calculation' or 'none' (read-only).";
inline constexpr char derivative[] =
    "What the derivative acts on: 'measurement' or 'error' (read-only).";
inline constexpr char threads[] =
    "The thread count for large batches as given (any count >= 1), or None for automatic, up to "
    "8 (read-write). A call uses at most the smallest of this count, the pool's "
    "cap of " VORN_DOC_POOL_CAP ", the processors available and VORN_THREADS.";
inline constexpr char integral[] = "The integral term, in output units (a read-only snapshot).";
inline constexpr char last_measurement[] = "The current of the last call (a read-only snapshot).";
inline constexpr char last_error[] =
    "The error target - current of the last call (a read-only snapshot).";
inline constexpr char derivative_state[] =
    "The (filtered) derivative of the last call (a read-only snapshot).";
inline constexpr char has_last[] =
    "Whether each element has a last measurement: False after construction and reset (a read-only "
    "bool snapshot).";
inline constexpr char components[] =
    "The p, i (the integral used in the output) and d terms of the last call, as a named tuple of "
    "arrays. Zeros before the first call; reset keeps them.";

}  // namespace vorn::pid::doc
