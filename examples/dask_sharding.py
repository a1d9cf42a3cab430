"""A million control axes sharded over the workers of a Dask cluster, bit-equal to one process.

The axes are split into shards; each shard is a `vorn.PID` with its slice of the gains and of
the plant (unit masses under force limits tracking moving targets), kept on a worker between
steps as a Dask actor. A step of the whole batch is one method call per shard; only the small
per-shard summaries travel back. Halfway through, every shard checkpoints by pickle, fresh
actors are restored from the checkpoints, and the run continues on them. At the end the shards'
states are gathered and compared with the same batch run as one controller in this process:
they are equal bit for bit, since every element is an independent loop.

    python examples/dask_sharding.py --axes 1000000 --workers 4 --steps 20

On a real cluster only the address changes: --scheduler tcp://scheduler-host:8786.
"""

from __future__ import annotations

import argparse
import pickle
import sys
import time
from pathlib import Path

import numpy as np

DT = 0.001  # control period [s]
LIMIT = 5.0  # force limit [N]


def gains(axes: int, seed: int) -> dict[str, np.ndarray]:
    rng = np.random.default_rng(seed)
    return {
        "kp": rng.uniform(20.0, 60.0, axes),
        "ki": rng.uniform(1.0, 5.0, axes),
        "kd": rng.uniform(2.0, 8.0, axes),
    }


def targets(start: int, stop: int, k: int) -> np.ndarray:
    """Targets of axes start..stop-1 at step k: computed where they are needed, from indices."""
    index = np.arange(start, stop, dtype=np.float64)
    return np.sin(2.0 * np.pi * (k * DT) + index * 1e-3)


class Bank:
    """A slice of the batch: its controller and its plant. Lives on one worker (as an actor)
    or, for the reference run, in this process over all axes."""

    def __init__(self, start: int, stop: int, kp: np.ndarray, ki: np.ndarray, kd: np.ndarray):
        from vorn import PID

        self.start, self.stop = start, stop
        self.pid = PID(kp, ki, kd, output_limits=(-LIMIT, LIMIT))
        self.x = np.zeros(stop - start)
        self.v = np.zeros(stop - start)
        self.k = 0

    def step(self, n: int) -> float:
        """Advances n control periods; returns the largest tracking error of the last one."""
        for _ in range(n):
            u = self.pid(targets(self.start, self.stop, self.k), self.x, DT, velocity=self.v)
            self.v += DT * u
            self.x += DT * self.v
            self.k += 1
        return float(
            np.max(np.abs(targets(self.start, self.stop, self.k - 1) - self.x), initial=0.0)
        )

    def checkpoint(self) -> bytes:
        return pickle.dumps(
            (self.start, self.stop, self.k, self.pid, self.x, self.v),
            protocol=pickle.HIGHEST_PROTOCOL,
        )

    def restore(self, blob: bytes) -> None:
        self.start, self.stop, self.k, self.pid, self.x, self.v = pickle.loads(blob)

    def state(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        return self.x, self.pid.integral, self.pid.last_measurement


def bounds(axes: int, shards: int) -> list[tuple[int, int]]:
    edges = np.linspace(0, axes, shards + 1).astype(int)
    return [(int(a), int(b)) for a, b in zip(edges[:-1], edges[1:], strict=True)]


def run_sharded(
    client,
    axes: int,
    shards: int,
    steps: int,
    seed: int,  # noqa: ANN001
    checkpoint_dir: Path | None = None,
):
    g = gains(axes, seed)
    parts = bounds(axes, shards)

    def spawn():
        futures = [
            client.submit(
                Bank, a, b, g["kp"][a:b], g["ki"][a:b], g["kd"][a:b], actor=True, pure=False
            )
            for a, b in parts
        ]
        return [f.result() for f in futures]

    banks = spawn()
    half = steps // 2
    t0 = time.perf_counter()
    worst = max(f.result() for f in [bank.step(half) for bank in banks])
    blobs = [f.result() for f in [bank.checkpoint() for bank in banks]]
    size = sum(len(b) for b in blobs)
    where = "in memory"
    if checkpoint_dir is not None:  # what a job that may lose its workers would keep
        checkpoint_dir.mkdir(parents=True, exist_ok=True)
        files = [checkpoint_dir / f"shard-{i}.pkl" for i in range(len(blobs))]
        for path, blob in zip(files, blobs, strict=True):
            path.write_bytes(blob)
        blobs = [path.read_bytes() for path in files]
        where = f"to {checkpoint_dir}"
    print(
        f"  {half} steps, then checkpointed {len(blobs)} shards by pickle "
        f"({size / 1e6:.1f} MB {where})"
    )

    # Continue on new actors restored from the checkpoints, as after losing the workers.
    del banks
    banks = spawn()
    for f in [bank.restore(blob) for bank, blob in zip(banks, blobs, strict=True)]:
        f.result()
    worst = max(f.result() for f in [bank.step(steps - half) for bank in banks])
    elapsed = time.perf_counter() - t0
    states = [f.result() for f in [bank.state() for bank in banks]]
    print(
        f"  {steps} steps on {len(banks)} actors in {elapsed:.2f} s; "
        f"largest tracking error at the end {worst:.3g}"
    )
    return tuple(np.concatenate(parts_) for parts_ in zip(*states, strict=True))


def run_single(axes: int, steps: int, seed: int):
    g = gains(axes, seed)
    bank = Bank(0, axes, g["kp"], g["ki"], g["kd"])
    t0 = time.perf_counter()
    bank.step(steps)
    print(f"  {steps} steps in one process in {time.perf_counter() - t0:.2f} s")
    return bank.state()


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--axes", type=int, default=1_000_000)
    p.add_argument("--shards", type=int, default=8, help="controllers (actors) over the axes")
    p.add_argument("--workers", type=int, default=4, help="worker processes of the LocalCluster")
    p.add_argument("--steps", type=int, default=20)
    p.add_argument("--seed", type=int, default=3)
    p.add_argument("--scheduler", help="address of an existing cluster; default: a LocalCluster")
    p.add_argument(
        "--checkpoint",
        type=Path,
        metavar="DIR",
        help="write the shards' pickles here and restore from the files",
    )
    a = p.parse_args(argv)

    from dask.distributed import Client, LocalCluster

    print(f"{a.axes} axes in {a.shards} shards")
    if a.scheduler:
        client, cluster = Client(a.scheduler), None
    else:
        cluster = LocalCluster(
            n_workers=a.workers, threads_per_worker=1, processes=True, dashboard_address=None
        )
        client = Client(cluster)
    try:
        print(f"sharded over {len(client.scheduler_info()['workers'])} workers:")
        sharded = run_sharded(client, a.axes, a.shards, a.steps, a.seed, a.checkpoint)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    print("reference:")
    single = run_single(a.axes, a.steps, a.seed)
    same = all(np.array_equal(s, r) for s, r in zip(sharded, single, strict=True))
    print(
        "positions, integrals and last measurements are "
        f"{'bit-identical to' if same else 'DIFFERENT from'} the single-process run"
    )
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
