# A slow actuator: without the rate limit the command runs ahead of the actuator and the integral
# winds up behind it; with output_rate_limit at the actuator's own rate it does not.
import matplotlib.pyplot as plt
import plants as pl

from vorn import PID

RATE = 0.5  # the actuator's travel per second
fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(8, 5.5))
for label, options, style in [("no rate limit", {}, "-"),
                              (f"output_rate_limit={RATE:g}", {"output_rate_limit": RATE}, "-")]:
    pid = PID(1.0, 1.0, output_limits=(-5.0, 5.0), **options)
    t, y, u, a = pl.slow_actuator(pid, rate=RATE)
    over = (y.max() - 1.0) * 100.0
    top.plot(t, y, style, label=f"{label}: overshoot {over:.1f} %, "
             f"settled in {pl.settling_time(t, y, 1.0):.1f} s")
    line, = bottom.plot(t, u, style, label=f"{label}: command")
    bottom.plot(t, a, ":", color=line.get_color(), label=f"{label}: actuator")
top.axhline(1.0, color="grey", lw=0.8)
top.set_ylabel("process value")
top.legend(fontsize=8)
top.set_title(f"first-order process (1 s) behind an actuator that moves {RATE:g} per second; "
              "kp=1, ki=1", fontsize=9)
bottom.set_ylabel("command and actuator")
bottom.set_xlabel("time [s]")
bottom.legend(fontsize=8, ncol=2)
