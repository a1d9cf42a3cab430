# The saturated step: plain clipping against the two anti-windup modes of vorn.PID.
import matplotlib.pyplot as plt
import scenarios as s

fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(8, 5.5))
for mode, style in [("none", "-"), ("back_calculation", "--"), ("conditional", "-")]:
    t, x, u, f = s.saturated_mass(s.vorn_pid(anti_windup=mode), steps=1000)
    label = f'anti_windup="{mode}": overshoot {s.overshoot(x):.1f} %'
    top.plot(t, x, style, label=label)
    bottom.plot(t, f, style, label=f'anti_windup="{mode}"')
s.label_panels(
    top,
    bottom,
    "applied force [N]",
    f"1 kg mass, force limit ±{s.FORCE_LIMIT:g} N, kp={s.GAINS['kp']:g} "
    f"ki={s.GAINS['ki']:g} kd={s.GAINS['kd']:g}, dt={s.DT:g} s",
)
