# Back-calculation with several tracking times, all in one batch controller.
import matplotlib.pyplot as plt
import numpy as np
import scenarios as s

from vorn import PID

tracking = np.array([0.1, 0.5, 1.5, 5.0, np.inf])
pid = PID(
    **s.GAINS,
    output_limits=(-s.FORCE_LIMIT, s.FORCE_LIMIT),
    anti_windup="back_calculation",
    tracking_time=tracking,
)
default_tt = float(PID(**s.GAINS).tracking_time)
t, x, u, f = s.saturated_mass(s.drive(pid), steps=1000, shape=tracking.shape)
fig, ax = plt.subplots()
for j, tt in enumerate(tracking):
    name = "inf (off)" if np.isinf(tt) else f"{tt:g} s"
    ax.plot(t, x[:, j], label=f"Tt = {name}: overshoot {s.overshoot(x[:, j]):.1f} %")
ax.axhline(1.0, color="k", lw=0.6, ls=":", label="target")
ax.set_xlabel("time [s]")
ax.set_ylabel("position [m]")
ax.set_title(
    f"one PID of shape {tracking.shape}; the default Tt = sqrt(kd/ki) = {default_tt:.3g} s"
)
ax.legend(loc="lower right", fontsize=8)
