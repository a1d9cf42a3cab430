# A noisy position sensor: the first-order filter on the derivative calms the output.
import matplotlib.pyplot as plt
import numpy as np
import scenarios as s

from vorn import PID

filters = np.array([0.0, 0.02, 0.1])
pid = PID(**s.GAINS, derivative_filter=filters, output_limits=(-s.FORCE_LIMIT, s.FORCE_LIMIT))
t, x, u, f = s.saturated_mass(s.drive(pid), steps=1000, shape=filters.shape, noise=0.002)
fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(8, 5.5))
for j, tf in enumerate(filters):
    calm = np.std(u[500:, j])
    top.plot(t, x[:, j], lw=0.9, label=f"Tf = {tf:g} s")
    bottom.plot(t, u[:, j], lw=0.7, label=f"Tf = {tf:g} s: output sd after 5 s {calm:.2f} N")
s.label_panels(
    top,
    bottom,
    "controller output [N]",
    "position sensor noise sd 2 mm; one PID of shape (3,), one Tf per element",
)
