# Static friction makes an integrating loop hunt: the integral builds until the mass breaks
# away, it overshoots and sticks on the other side, and again. integral_deadband stops the
# integral once the mass sticks close enough to the target.
import matplotlib.pyplot as plt
import numpy as np
import plants as pl

from vorn import PID

BAND = 0.08
fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(8, 5.5))
for label, options in [("no deadband", {}), (f"integral_deadband={BAND:g}",
                                              {"integral_deadband": BAND})]:
    t, x, u = pl.stiction_mass(PID(4.0, 4.0, 1.0, **options))
    moving = np.diff(x, prepend=0.0) != 0.0
    starts = t[1:][moving[1:] & ~moving[:-1]]
    last = starts[-1] if starts.size else 0.0
    top.plot(t, x, label=f"{label}: {starts.size} breakaways, the last at {last:.1f} s")
    bottom.plot(t, u, label=label)
top.axhline(1.0, color="grey", lw=0.8)
top.axhspan(1.0 - BAND, 1.0 + BAND, color="grey", alpha=0.15)
top.set_ylabel("position [m]")
top.legend(fontsize=8)
top.set_title("1 kg mass, static friction 1.2 N, sliding friction 1 N; kp=4, ki=4, kd=1",
              fontsize=9)
bottom.set_ylabel("force [N]")
bottom.set_xlabel("time [s]")
bottom.legend(fontsize=8)
