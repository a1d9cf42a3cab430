# A setpoint step: derivative on error kicks, derivative on measurement does not.
import matplotlib.pyplot as plt
import scenarios as s

fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(8, 5.5))
runs = s.kick_runs()
for derivative, (t, x, u) in runs.items():
    top.plot(t, x, label=f'derivative="{derivative}"')
    bottom.plot(t, u, label=f'derivative="{derivative}": peak {u.max():.0f} N')
bottom.set_yscale("symlog", linthresh=10.0)
kick = runs["error"][2].max()
s.label_panels(
    top,
    bottom,
    "controller output [N]",
    f"unlimited force, step of 1 m at t = 0 after {s.KICK_REST} calls at rest; "
    f"on the error the output kicks to {kick:.0f} N",
    force_legend="upper right",
)
