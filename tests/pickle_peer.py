"""Helpers that a spawned worker process imports by name when it unpickles a job."""
import vorn.native_pid as native_pid


class PeerSub(native_pid.PIDController):
    """A subclass importable in the worker, so its instances travel by reference."""


def continue_runs(jobs):
    """Continue each received controller on its steps; send outputs and controller back."""
    results = []
    for ctrl, steps in jobs:
        outputs = [ctrl.compute_control(target, current, dt) for target, current, dt in steps]
        results.append((outputs, ctrl))
    return results
