# A setpoint step: derivative on error kicks, derivative on measurement does not.
import matplotlib.pyplot as plt
import numpy as np
import scenarios as s

from vorn import PID

fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(8, 5.5))
for derivative in ("error", "measurement"):
    pid = PID(**s.GAINS, derivative=derivative)
    # No actuator limit here, so the kick reaches the mass.
    t, x, u, f = s.saturated_mass(s.drive(pid), steps=400, limit=np.inf)
    top.plot(t, x, label=f'derivative="{derivative}"')
    bottom.plot(t, u, label=f'derivative="{derivative}": peak {u.max():.0f} N')
bottom.set_yscale("symlog", linthresh=10.0)
s.label_panels(
    top,
    bottom,
    "controller output [N]",
    f"unlimited force, step of 1 m at t = 0; the kick is kd * 1 m / dt = "
    f"{s.GAINS['kd'] / s.DT:g} N",
    force_legend="upper right",
)
