# A continuous joint at 170 degrees is sent to -170 degrees: without error_wrap it turns 340
# degrees the long way round; with error_wrap=2*pi it turns 20 degrees across the +-180 seam,
# and the measurement's jump there gives no derivative spike.
import matplotlib.pyplot as plt
import numpy as np
import plants as pl

from vorn import PID


def target(t):
    return np.radians(170.0) if t < 0.5 else np.radians(-170.0)


fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(8, 5.5))
for label, options in [("no wrap", {}), ("error_wrap=2*pi", {"error_wrap": 2 * np.pi})]:
    pid = PID(20.0, 0.0, 8.0, output_limits=(-30.0, 30.0), **options)
    t, angle, measured, torque = pl.rotating_joint(pid, target)
    turned = np.degrees(angle[-1] - angle[0])
    top.plot(t, np.degrees(angle), label=f"{label}: turned {turned:+.0f}°")
    bottom.plot(t, torque, label=label)
top.set_ylabel("joint angle, unwrapped [°]")
top.legend(fontsize=8)
top.set_title("target 170° then -170° at t = 0.5 s; the encoder reports [-180°, 180°); "
              "kp=20, kd=8, torque limit ±30", fontsize=9)
bottom.set_ylabel("torque")
bottom.set_xlabel("time [s]")
bottom.legend(fontsize=8)
