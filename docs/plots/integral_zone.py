# A step far from the target, with no saturation for anti-windup to act on: the integral grows
# during the whole travel and the axis overshoots. integral_zone keeps the integral at 0 while
# the error is larger than the zone; a zone smaller than the error that the proportional term
# leaves against the load never lets the integral start.
import matplotlib.pyplot as plt
import plants as pl

from vorn import PID

STEP = 2.0
fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(8, 5.5))
for label, options in [("no zone", {}), ("integral_zone=0.4", {"integral_zone": 0.4}),
                       ("integral_zone=0.1", {"integral_zone": 0.1})]:
    t, x, u, integral = pl.loaded_axis(PID(3.0, 2.0, 2.0, **options), step=STEP)
    over = (x.max() - STEP) / STEP * 100.0
    top.plot(t, x, label=f"{label}: overshoot {over:.1f} %, ends at {x[-1]:.3f}")
    bottom.plot(t, integral, label=label)
top.axhline(STEP, color="grey", lw=0.8)
top.set_ylabel("position")
top.legend(fontsize=8)
top.set_title("damped axis against a constant load of 0.5, step of the target from 0 to 2; "
              "kp=3, ki=2, kd=2", fontsize=9)
bottom.set_ylabel("integral (output units)")
bottom.set_xlabel("time after the step [s]")
bottom.legend(fontsize=8)
