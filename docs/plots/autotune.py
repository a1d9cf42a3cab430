# One relay experiment tunes a batch of different plants at once; then the gains of each rule
# close the loop on every plant.
import matplotlib.pyplot as plt
import plants as pl

from vorn import PID, RelayTuner

plant = pl.LagBatch.examples()
tuner = RelayTuner(1.0, shape=plant.shape, hysteresis=0.01)
t, y = pl.relay_experiment(tuner, plant)
fig = plt.figure(figsize=(9, 7))
grid = fig.add_gridspec(2, len(pl.RULES), height_ratios=(1.2, 1))
relay = fig.add_subplot(grid[0, :])
for j, name in enumerate(plant.names):
    relay.plot(t, y[:, j], lw=0.8, label=f"{name}: Ku {tuner.ultimate_gain[j]:.2f}, "
               f"Tu {tuner.period[j]:.2f} s")
relay.set_title(f"one relay experiment for the batch: all done after {t[-1]:.1f} s", fontsize=9)
relay.set_xlabel("time [s]")
relay.set_ylabel("plant output")
relay.legend(fontsize=7, ncol=2)
for i, rule in enumerate(pl.RULES):
    ax = fig.add_subplot(grid[1, i])
    ts, ys = pl.closed_loop(PID(*tuner.gains(rule)), pl.LagBatch.examples())
    for j in range(ys.shape[1]):
        ax.plot(ts, ys[:, j], lw=1)
    ax.axhline(1.0, color="grey", lw=0.8)
    ax.set_title(rule, fontsize=8)
    ax.set_ylim(-0.2, 2.0)
    ax.set_xlabel("time [s]", fontsize=8)
    ax.tick_params(labelsize=7)
    if i:
        ax.set_yticklabels([])
    else:
        ax.set_ylabel("closed loop: unit step", fontsize=8)
fig.tight_layout()
