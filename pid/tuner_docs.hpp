// The docstrings of vorn.RelayTuner. The first lines of the type's and methods' texts are their
// signatures, which inspect.signature reads.
#pragma once

namespace vorn::pid::tuner_doc {

inline constexpr char type[] =
    "RelayTuner(amplitude, *, shape=None, bias=0.0, hysteresis=0.0, cycles=3)\n--\n\n"
    "The relay experiment of Astrom and Hagglund on every element of a batch at once.\n\n"
    "Each element drives its plant with u = bias + amplitude * s, where the relay sign s\n"
    "follows the error target - current with a hysteresis band, so that the loop oscillates at\n"
    "its ultimate period. From the periods and the peak-to-peak swing of the output it measures,\n"
    "gains() derives PID gains:\n"
    "    tuner = RelayTuner(0.5, shape=n)\n"
    "    while not tuner.done.all():\n"
    "        u = tuner(target, current, dt)   # drive the plants with u, measure current again\n"
    "    pid = PID(*tuner.gains('ziegler_nichols'))\n\n"
    "amplitude, bias, hysteresis: scalars or array_like, converted to float64 and broadcast to\n"
    "    the batch shape: ``shape`` (an int or a tuple) when given, else the broadcast of the\n"
    "    three. amplitude d finite and > 0, bias finite, hysteresis eps finite and >= 0.\n"
    "cycles: an int >= 1 (a Python or NumPy integer, not a bool): the number of full periods\n"
    "    averaged after the first one, which is discarded as the transient.\n\n"
    "An element is done once it has measured `cycles` periods. Its results are then fixed,\n"
    "while its relay keeps switching, so that its plant stays in the same oscillation until\n"
    "the whole batch is done; reset() starts elements again. One tuner may be used from\n"
    "several threads: calls, resets, reads, copies and pickles are serialised, and long calls\n"
    "release the interpreter lock. A tuner in use by another thread when the process forks\n"
    "cannot be used in the child (RuntimeError): make a new one there, or unpickle one.";

// A NaN measurement fails both comparisons, so the relay holds its sign, while the peaks turn NaN
// until the next upward switch restarts them. Time advances after the switch is stamped: with dt
// 0.1, upward switches on the 5th and 15th calls are stamped 0.4 and 1.4, a period of 1.0.
inline constexpr char call[] =
    "__call__($self, target, current, dt, *, out=None)\n--\n\n"
    "One step of every element's relay: returns u, a float64 array of the batch shape (0-d for\n"
    "shape ()).\n\n"
    "target, current: array_like, broadcast to the batch shape.\n"
    "dt: the time to the next call, a finite number > 0 or an array_like of them broadcast to\n"
    "    the batch shape (elements that run at different rates).\n"
    "out: a writeable float64 array of the batch shape that receives the result and is\n"
    "    returned; any layout, and it may be one of the inputs.\n\n"
    "Per element, in this order (max and min as np.maximum and np.minimum: NaN propagates):\n"
    "    e = target - current\n"
    "    s_new = 1.0 if e > eps, else -1.0 if e < -eps, else s\n"
    "        (on the first call: 1.0 if e >= 0 else -1.0)\n"
    "    peak_high = max(peak_high, current);  peak_low = min(peak_low, current)\n"
    "        (on the first call both current)\n"
    "    on an upward switch (s == -1.0, s_new == 1.0) after an earlier one: one more period;\n"
    "        from the second on and until done, period_sum += time - last_up and\n"
    "        amplitude_sum += (peak_high - peak_low) / 2.0, count += 1, done = count >= cycles;\n"
    "        on every upward switch last_up = time and both peaks become current\n"
    "    s = s_new;  u = bias + (amplitude * s);  time = time + dt\n"
    "A call that raises has changed nothing.";

inline constexpr char gains[] =
    "gains($self, /, rule='ziegler_nichols')\n--\n\n"
    "PID gains (kp, ki, kd) from the ultimate gain Ku and period Tu, as three float64 arrays of\n"
    "the batch shape, NaN where an element is not done. kp and the times Ti and Td per rule,\n"
    "then ki = kp / Ti and kd = kp * Td:\n\n"
    "    'ziegler_nichols'  kp = 0.6 * Ku   Ti = Tu / 2.0   Td = Tu / 8.0\n"
    "    'tyreus_luyben'    kp = Ku / 2.2   Ti = 2.2 * Tu   Td = Tu / 6.3\n"
    "    'some_overshoot'   kp = Ku / 3.0   Ti = Tu / 2.0   Td = Tu / 3.0\n"
    "    'no_overshoot'     kp = Ku / 5.0   Ti = Tu / 2.0   Td = Tu / 3.0\n"
    "    'pi'               kp = 0.45 * Ku  Ti = Tu / 1.2   kd = 0.0 where done\n\n"
    "Another rule is a ValueError that lists these.";

// The step knows a first call by a sign of 0.0. The seen_up flag must be cleared with it, or the
// next upward switch would close a period that spans the reset.
inline constexpr char reset[] =
    "reset($self, /, mask=None)\n--\n\n"
    "Starts the experiment again where the bool array_like `mask` is True (everywhere without\n"
    "one): those elements are as after construction, and their next call is a first call.";

inline constexpr char reduce[] =
    "__reduce__($self, /)\n--\n\nPickle support: format version 1, cycles and the state as NumPy "
    "arrays.";
// Values matter as much as shapes: the step tests the sign for exactly -1.0 and 0.0, so a restored
// 0.5 would be held inside the band and halve the relay's swing.
inline constexpr char setstate[] =
    "__setstate__($self, state, /)\n--\n\nRestores a pickled state; a wrong format version, shape, "
    "dtype or value is refused.";
inline constexpr char copy[] =
    "__copy__($self, /)\n--\n\nAn independent tuner with the same settings and state.";
inline constexpr char deepcopy[] =
    "__deepcopy__($self, memo, /)\n--\n\nThe same as __copy__: a tuner holds no shared objects.";

inline constexpr char period[] =
    "The ultimate period Tu = period_sum / count, NaN where not done (a read-only snapshot).";
// Half the peak-to-peak swing, averaged: periods with peaks 1.3 and 0.7 add 0.3 each to
// amplitude_sum.
inline constexpr char oscillation[] =
    "The amplitude a = amplitude_sum / count of the oscillation of current, NaN where not done "
    "(a read-only snapshot).";
// For d = 0.5, a = 0.5 and eps = 0.3 the root is 0.4 and Ku is about 1.59. At a <= eps the root's
// argument would be zero or negative, hence the NaN.
inline constexpr char ultimate_gain[] =
    "The ultimate gain Ku = (4.0 * d) / (pi * sqrt((a * a) - (eps * eps))), NaN where not done "
    "or where a <= eps (a read-only snapshot).";
inline constexpr char done[] =
    "Whether each element has measured its cycles: results are fixed from then on (a read-only "
    "bool snapshot).";
inline constexpr char shape[] = "The batch shape (read-only).";
inline constexpr char amplitude[] = "The relay amplitude d per element (a read-only snapshot).";
inline constexpr char bias[] = "The relay's bias per element (a read-only snapshot).";
// Both comparisons are strict: with eps = 0.2 an error of exactly 0.2 keeps the present sign.
inline constexpr char hysteresis[] =
    "The hysteresis eps of the relay per element (a read-only snapshot).";
// With 3 cycles an element is done at its fifth upward switch: the first starts the timing, the
// second ends the discarded period, and the next three are summed.
inline constexpr char cycles[] = "The number of full periods averaged after the first (read-only).";

}  // namespace vorn::pid::tuner_doc
