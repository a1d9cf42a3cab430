# Setpoint weighting: b < 1 softens the response to a target step, not to disturbances.
import matplotlib.pyplot as plt
import numpy as np
import scenarios as s

from vorn import PID

weights = np.array([1.0, 0.5, 0.0])
pid = PID(**s.GAINS, setpoint_weight=weights, output_limits=(-s.FORCE_LIMIT, s.FORCE_LIMIT))
t, x, u, f = s.saturated_mass(s.drive(pid), steps=1000, shape=weights.shape)
fig, ax = plt.subplots()
for j, b in enumerate(weights):
    ax.plot(t, x[:, j], label=f"setpoint_weight = {b:g}: overshoot {s.overshoot(x[:, j]):.1f} %")
ax.axhline(1.0, color="k", lw=0.6, ls=":", label="target")
ax.set_xlabel("time [s]")
ax.set_ylabel("position [m]")
ax.set_title("one PID of shape (3,), one setpoint weight per element")
ax.legend(loc="lower right", fontsize=8)
