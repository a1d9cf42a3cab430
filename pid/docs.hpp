// The docstrings of vorn.PID. The first lines of the type's and methods' texts are their
// signatures, which inspect.signature reads.
#pragma once

#include "../core/pool.hpp"

// The # operator spells its argument as written, without expanding macros in it. Used directly on
// VORN_POOL_MAX_THREADS it would give that name, not its value.
#define VORN_DOC_STR2(x) #x
// This extra level expands x before VORN_DOC_STR2 sees it: with a macro defined as 12, the result
// is the literal "12".
#define VORN_DOC_STR(x) VORN_DOC_STR2(x)
// Becomes a string literal that the compiler joins to its neighbours in the texts below, so they
// follow the pool's cap. The definition is spelled and not evaluated: a cap written as (4 * 3)
// would appear in the docs in just that form.
#define VORN_DOC_POOL_CAP VORN_DOC_STR(VORN_POOL_MAX_THREADS)

namespace vorn::pid::doc {

// CPython takes the text up to the line "--" and the blank line after it as the signature and
// leaves it out of __doc__, so that separator must stay exact and the defaults must be plain
// literals. The element counts near the end are typed by hand, unlike the pool's cap, and must be
// kept in step with the threading code: 196608 is 3 * 65536, so a call of that size uses at most
// three threads. As an example of the wrap, with P = 360 a difference of 350 becomes 350 - 360 * 1
// = -10.
inline constexpr char type[] =
    "PID(kp, ki=0.0, kd=0.0, *, shape=None, output_limits=(None, None), "
    "integral_limits=(None, None), anti_windup='conditional', tracking_time=None, "
    "derivative='measurement', derivative_filter=0.0, setpoint_weight=1.0, "
    "output_rate_limit=None, error_wrap=None, integral_deadband=0.0, integral_zone=None, "
    "threads=None)\n--\n\n"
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
    "output_rate_limit: R > 0, the output moves at most R * dt per call (after the first); None\n"
    "    or inf: unlimited. A rate-limited output counts as saturated for the anti-windup.\n"
    "error_wrap: P > 0, positions on a circle of period P (2*pi for angles): every difference\n"
    "    of positions x becomes x - P * floor(x / P + 0.5); None or inf: a line.\n"
    "integral_deadband: finite, >= 0; where it is > 0 and abs(e) <= it, the integral gets no\n"
    "    increment.\n"
    "integral_zone: > 0; where abs(e) > it, the integral is reset to 0 after its update; None or\n"
    "    inf: never.\n"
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
    "NaN and inf propagate through the law.\n\n"
    "repr() shows the shape and the options; an option of the second version (rate limit,\n"
    "wrap, deadband, zone) only where it is not at its default.";

// "$self" marks the bound argument, which inspect drops from the signature of a bound method. The
// bars in the raw line separate cases tried from the left: a given velocity, then the chosen
// derivative source if there is a last call, else 0.0. The formulas are a contract on bits and not
// only on values, so a regrouping in the kernels needs the same change here. As an example of the
// filter, dt 0.1 and Tf 0.3 give a weight of 0.1 / 0.4 = 0.25.
inline constexpr char call[] =
    "__call__($self, target, current, dt, *, velocity=None, feedforward=None, out=None)\n--\n\n"
    "One step of every loop: returns u, a float64 array of the batch shape (0-d for shape ()).\n\n"
    "target, current: array_like, broadcast to the batch shape.\n"
    "dt: the time step, a finite number > 0, or an array_like of them broadcast to the batch\n"
    "    shape (one step per element).\n"
    "velocity: the measured rate of `current`; replaces the finite difference (only with\n"
    "    derivative='measurement').\n"
    "feedforward: added to the output before the limits.\n"
    "out: a writeable float64 array of the batch shape that receives the result and is\n"
    "    returned; any layout, and it may be one of the inputs.\n\n"
    "Per element, in this order (each operation one IEEE operation; w(x) is x, or with\n"
    "error_wrap P, x - (P * floor((x / P) + 0.5))):\n"
    "    e = w(target - current);  p = kp * w((setpoint_weight * target) - current)\n"
    "    raw = -velocity | -(w(current - last_measurement) / dt) | w(e - last_error) / dt | 0.0\n"
    "    derivative_state = derivative_state + (dt / (Tf + dt)) * (raw - derivative_state)\n"
    "        where Tf > 0 and has_last, else raw;  d = kd * derivative_state\n"
    "    v = ((p + integral) + d) + feedforward\n"
    "    s = clip(v, last_output -+ output_rate_limit * dt) where has_last and that is finite\n"
    "    u = clip(s, output_limits)\n"
    "    inc = (ki * e) * dt, or 0.0 where abs(e) <= integral_deadband (> 0); the integral\n"
    "    is then updated by the anti-windup rule (u != v counts as saturated), and set to 0.0\n"
    "    where abs(e) > integral_zone;  last_output = u.\n"
    "A call that raises has changed nothing.";

// The "/" after $self makes only self positional, so mask can also be passed by name, while
// integral must be.
inline constexpr char reset[] =
    "reset($self, /, mask=None, *, integral=None)\n--\n\n"
    "Forgets the history where the bool array_like `mask` is True (everywhere without one):\n"
    "has_last becomes False and integral, last_measurement, last_error, derivative_state and\n"
    "last_output become 0.0. `integral` (finite, broadcast) sets the integral there instead, as\n"
    "given and not clipped. The next call there takes no derivative (and no rate limit): for a\n"
    "bumpless return from manual control use track(), which keeps the history. The last call's\n"
    "components are kept.";

// Worked example: u 5, p 2, d 1 and feedforward 0.5 give an integral of 1.5, and a next call with
// the same p, d and feedforward adds up to 5 again. If integral_limits cut the integral to 1, that
// sum would be 4.5, so the limits can still cause a step.
inline constexpr char track[] =
    "track($self, /, u_manual, target, current, dt, *, mask=None, velocity=None, "
    "feedforward=None, out=None)\n--\n\n"
    "One step in manual mode where the bool array_like `mask` is True (everywhere without\n"
    "one), an ordinary call elsewhere; returns u for the whole batch. The arguments are those\n"
    "of a call, and u_manual (array_like, broadcast) is the output applied by hand. Where\n"
    "manual, e, p, the derivative and d are computed as in a call, then\n"
    "    u = clip(u_manual, output_limits)\n"
    "    integral = clip(((u - p) - d) - feedforward, integral_limits)\n"
    "and last_output, last_measurement, last_error and has_last are kept as after a call, so\n"
    "that the next call there starts from u without a bump (per element, like simple-pid's\n"
    "auto_mode). The components there are p, the new integral and d. A call that raises has\n"
    "changed nothing.";

// What this packs is what __setstate__ takes back, so a change to the pickled layout concerns both
// and the format version.
inline constexpr char reduce[] =
    "__reduce__($self, /)\n--\n\nPickle support: the format version, the options and the state as "
    "NumPy arrays.";
inline constexpr char setstate[] =
    "__setstate__($self, state, /)\n--\n\nRestores a pickled state; a wrong format version, shape "
    "or dtype is refused.";
inline constexpr char copy[] =
    "__copy__($self, /)\n--\n\nAn independent controller with the same options, state and threads "
    "setting.";
// The copy module passes memo by position, which the "/" allows; the argument has to be accepted
// even though the text promises nothing about it.
inline constexpr char deepcopy[] =
    "__deepcopy__($self, memo, /)\n--\n\nThe same as __copy__: a controller holds no shared "
    "objects.";

// From here on the texts describe attributes, which have no call signature, so they carry no "--"
// separator.
inline constexpr char kp[] =
    "Proportional gain per element (read-write, finite, broadcast to the batch shape).";
// The state sums ki * e * dt and not e * dt. With e 1 and dt 0.1, raising ki from 2 to 4 changes
// the next increment from 0.2 to 0.4 and leaves what is already summed alone.
inline constexpr char ki[] =
    "Integral gain per element (read-write, finite). Changing it does not bump the output: the "
    "integral is kept in output units.";
inline constexpr char kd[] = "Derivative gain per element (read-write, finite).";
// The weight touches only the proportional term: with b 0.5, target 10 and current 8, p is kp * -3
// while the integral still works on an error of 2.
inline constexpr char setpoint_weight[] =
    "Setpoint weight b per element (read-write, finite): p = kp * (b*target - current).";
inline constexpr char derivative_filter[] =
    "Time constant Tf of the derivative's low-pass per element (read-write, finite, >= 0; 0 is no "
    "filter).";
// A value set here stays when the gains change; only None ties it to them. With kp 2, ki 0.5 and
// kd 0 the automatic value is 2 / 0.5 = 4.
inline constexpr char tracking_time[] =
    "Tracking time Tt of back-calculation per element (read-write, > 0, inf turns it off). Set "
    "None to follow the gains again.";
inline constexpr char output_limits[] =
    "(low, high) bounds of the output as float64 arrays, +-inf for an unbounded side (read-write; "
    "None is unbounded).";
// A call adds the stored integral to the output before updating it. With 5 stored and a new high
// limit of 3, the next output still contains 5, and the limit acts on what is stored afterwards.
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
// This is the value after the last update, the one the next call will add; the i of `components`
// is the one the last call added.
inline constexpr char integral[] = "The integral term, in output units (a read-only snapshot).";
inline constexpr char last_measurement[] = "The current of the last call (a read-only snapshot).";
// With error_wrap the wrapped error is kept: target 350, current 10 and P 360 give -20, not 340.
inline constexpr char last_error[] =
    "The error target - current of the last call (a read-only snapshot).";
inline constexpr char derivative_state[] =
    "The (filtered) derivative of the last call (a read-only snapshot).";
// The limit scales with the step: R 10 and dt 0.1 allow a move of 1 in that call.
inline constexpr char output_rate_limit[] =
    "The output's rate limit R per element, per second (read-write, > 0; None or inf is "
    "unlimited and reads back as inf).";
inline constexpr char error_wrap[] =
    "The period P of positions on a circle per element, 2*pi for angles (read-write, > 0; None or "
    "inf is a line and reads back as inf).";
// The bound is inclusive here and exclusive for integral_zone: with both at 0.5, an error of
// exactly 0.5 adds no increment but does not reset the integral.
inline constexpr char integral_deadband[] =
    "Where abs(e) is at most this (and it is > 0), the integral gets no increment (read-write, "
    "finite, >= 0).";
inline constexpr char integral_zone[] =
    "Where abs(e) is above this, the integral is reset to 0 (read-write, > 0; None or inf is never "
    "and reads back as inf).";
inline constexpr char last_output[] =
    "The output u of the last call (a read-only snapshot); 0.0 after construction and reset.";
inline constexpr char has_last[] =
    "Whether each element has a last measurement: False after construction and reset (a read-only "
    "bool snapshot).";
// For elements in manual mode, i is the integral that track() has just computed, since that is the
// one that matches the output applied.
inline constexpr char components[] =
    "The p, i (the integral used in the output) and d terms of the last call, as a named tuple of "
    "arrays. Zeros before the first call; reset keeps them.";

}  // namespace vorn::pid::doc
