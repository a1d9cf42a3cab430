# Manual to automatic: an operator pushes with 3 N for 3 s while the mass moves, then hands
# over. With track the controller follows the manual force and starts from it; set up by reset
# the first automatic call has no derivative and the second brings it back as a step; taken
# over as it is, the controller jumps to its own output.
import matplotlib.pyplot as plt
import numpy as np
import plants as pl

from vorn import PID

fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(8, 5.5))
for label, how in [("track, then automatic", "track"),
                   ("reset(integral=u_manual - p), then automatic", "reset"),
                   ("automatic as it is", "none")]:
    t, x, u = pl.hand_back(PID(4.0, 2.0, 3.0, output_limits=(-10.0, 10.0)), how)
    k = int(np.searchsorted(t, 3.0 - 1e-9))
    jump = np.max(np.abs(np.diff(u[k - 1:k + 3])))
    top.plot(t, x, label=label)
    bottom.plot(t, u, label=f"{label}: largest step {jump:.2f} N")
bottom.axvline(3.0, color="grey", lw=0.8)
top.axvline(3.0, color="grey", lw=0.8)
top.set_ylabel("position [m]")
top.legend(fontsize=8)
top.set_title("1 kg mass, damping 1 N s/m: 3 N by hand for 3 s, then the controller with the "
              "target 10 m; kp=4, ki=2, kd=3", fontsize=9)
bottom.set_ylabel("force [N]")
bottom.set_xlabel("time [s]")
bottom.legend(fontsize=8)
