"""Child process of test_allocator_reentry.py: one controller setup, every attack, at every
allocation of the single pass in turn.

Usage: reentry_child.py ALLOCATOR_DIR SETUP [ATTACK]. Installs the test allocator, counts the large
allocations of one clean call, then for each attack and each of those allocations runs a call
on a fresh controller whose allocation of that index runs the attack. The call must end as the
reference model ends from the state the attack left (same signal bits, or the same exception)
and leave the same state; arrays the attack holds must end as the model's. Prints a JSON
report; progress goes to stderr, so that a crash shows where it happened.
"""
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
sys.path.insert(0, sys.argv[1])

import reentrant_allocator as allocator  # noqa: E402

allocator.install()

import numpy as np  # noqa: E402

import vorn.native_pid as nm  # noqa: E402

from models import AdaptiveModel, PIDModel  # noqa: E402

PID_ORDER = ("integral", "kd", "ki", "kp", "previous_error")
ADAPTIVE_ORDER = ("error_history", "integral", "kd", "ki", "kp", "learning_rate",
                  "max_adjustment", "previous_error")

# name: (law, shape, field held by the caller). The sizes pick the pass's branches: PID's
# integral in place below 131072 elements and of its own from there; the adaptive window
# shifted in place when nothing else holds kp, the integral and the window, new with its own
# kp and integral when the window is held, and everything updated in place when kp is held or
# below 256 axes.
SETUPS = {
    "pid-in-place": ("pid", (100_000,), None),
    "pid-own-integral": ("pid", (150_000,), None),
    "xd-in-place": ("xd", (250, 400), None),
    "xd-own-integral": ("xd", (375, 400), None),
    "adaptive-shift": ("adaptive", (20_000,), None),
    "adaptive-own-arrays": ("adaptive", (20_000,), "error_history"),
    "adaptive-in-place": ("adaptive", (20_000,), "kp"),
    "adaptive-small": ("adaptive", (200,), None),
}
DT = 0.01
PATCHED_CALLS = []  # the patched NumPy functions the call reached
NUMPY = {"roll": np.roll}  # as imported, put back after each call


def order(law):
    return ADAPTIVE_ORDER if law == "adaptive" else PID_ORDER


def build(law, shape, rng):
    """A controller with random state, each field referenced by the controller alone."""
    kp, ki, kd = (rng.uniform(0.1, 2.0, size=shape) for _ in range(3))
    if law == "adaptive":
        ctrl = nm.AdaptiveController(kp, ki, kd, 0.05, 0.1)
        values = {"error_history": rng.normal(size=(10, *shape)), "learning_rate": 0.05,
                  "max_adjustment": 0.1}
    else:
        ctrl = (nm.PIDController if law == "pid" else nm.PIDControllerXd)(kp, ki, kd)
        values = {}
    values.update(kp=kp.copy(), ki=ki, kd=kd, integral=rng.normal(size=shape),
                  previous_error=rng.normal(size=shape))
    ctrl.__setstate__(tuple(values[k] for k in order(law)))
    return ctrl


def state_of(ctrl, law):
    return dict(zip(order(law), ctrl.__reduce__()[2], strict=True))


def bits(value):
    if isinstance(value, np.ndarray):
        return ("array", value.shape, value.tobytes())
    return ("float", repr(value))


def outcome(call):
    try:
        out = call()
    except Exception as e:  # compared as type and message
        return [type(e).__name__, str(e)]
    return ["ok", bits(out)]


def attacks(law):
    arrays = [k for k in order(law) if k not in ("learning_rate", "max_adjustment")]
    written = ["integral", "previous_error"]
    if law == "adaptive":
        written += ["kp", "error_history"]
    out = [("resize", k) for k in ["target", "current", *arrays]]
    out += [("hold", k) for k in written]
    out += [("replace-held", k) for k in written] + [("replace", k) for k in written]
    if law == "adaptive":
        # NumPy patched under the pass: the call must take the step-by-step law, which calls it.
        out.append(("patch", "roll"))
    return out


def attack(kind, name, ctrl, law, args, held):
    """Runs one attack on the controller or the call's arguments; `held` keeps what it holds."""
    state = state_of(ctrl, law)
    if kind == "resize":
        # The reference from the state is dropped again: the count is back where it was.
        victim = args[name] if name in args else state[name]
        victim.resize((1,) * victim.ndim, refcheck=False)
    elif kind == "hold":
        held.append(state[name])
    elif kind == "patch":
        real = NUMPY[name]

        def patched(*args, **kwargs):
            PATCHED_CALLS.append(name)
            return real(*args, **kwargs)

        setattr(np, name, patched)
    else:
        state[name] = state[name].copy()
        if kind == "replace-held":
            held.append(state[name])
        ctrl.__setstate__(tuple(state[k] for k in order(law)))


def snapshot(ctrl, law, args, held):
    """Copies of the call's arguments and the controller's state, and of each held array (as
    the copy of the field it is, if it is one)."""
    state = state_of(ctrl, law)
    copies = {k: v.copy() if isinstance(v, np.ndarray) else v for k, v in state.items()}
    twins = [next((copies[k] for k, v in state.items() if v is h), None) for h in held]
    twins = [h.copy() if t is None else t for h, t in zip(held, twins, strict=True)]
    return {k: v.copy() for k, v in args.items()}, copies, twins


def model_of(law, shape, copies):
    cls = AdaptiveModel if law == "adaptive" else PIDModel
    model = cls.__new__(cls)
    model.ndim = len(shape)
    for k, v in copies.items():
        setattr(model, k, v)
    return model


def one_case(law, shape, hold, kind, name, index, seed):
    rng = np.random.default_rng(seed)
    ctrl = build(law, shape, rng)
    args = {"target": rng.normal(size=shape), "current": rng.normal(size=shape)}
    held = [state_of(ctrl, law)[hold]] if hold else []
    seen = {}

    def callback():
        try:
            attack(kind, name, ctrl, law, args, held)
            seen["after"] = snapshot(ctrl, law, args, held)
        except BaseException as e:  # reported, never swallowed
            seen["error"] = repr(e)

    PATCHED_CALLS.clear()
    allocator.count(min_bytes(shape))
    allocator.arm(callback, index)
    got = outcome(lambda: ctrl.compute_control(args["target"], args["current"], DT))
    for k, v in NUMPY.items():
        setattr(np, k, v)
    if allocator.counted()[1]:
        return "the attack never ran"
    if "error" in seen:
        return "the attack failed: " + seen["error"]
    if kind == "patch" and PATCHED_CALLS != [name]:
        return f"the call did not use the patched np.{name}"
    args_after, copies, twins = seen["after"]
    model = model_of(law, shape, copies)
    want = outcome(lambda: model.compute_control(args_after["target"], args_after["current"], DT))
    problems = []
    if got != want:
        problems.append(f"outcome {got[0]} {got[1] if got[0] != 'ok' else got[1][1]} != "
                        f"{want[0]} {want[1] if want[0] != 'ok' else want[1][1]}")
    after = state_of(ctrl, law)
    problems += [f"field {k}" for k in order(law) if bits(after[k]) != bits(getattr(model, k))]
    problems += [f"held array {i}" for i, (h, w) in enumerate(zip(held, twins, strict=True))
                 if bits(h) != bits(w)]
    return "; ".join(problems)


def min_bytes(shape):
    return int(np.prod(shape)) * 8 // 2


def main():
    law, shape, hold = SETUPS[sys.argv[2]]
    # The adaptive law's first call of all checks NumPy's window mean, which allocates too.
    nm.AdaptiveController(np.ones(3), np.ones(3), np.ones(3)).compute_control(
        np.ones(3), np.zeros(3), DT)
    # The large allocations of one clean call: the pass makes them all before it takes
    # anything, so each attack below runs inside the pass.
    ctrl = build(law, shape, np.random.default_rng(0))
    t, c = np.ones(shape), np.zeros(shape)
    held = [state_of(ctrl, law)[hold]] if hold else []
    allocator.count(min_bytes(shape))
    ctrl.compute_control(t, c, DT)
    allocations = allocator.counted()[0]
    del ctrl, held
    failures = []
    only = sys.argv[3] if len(sys.argv) > 3 else None
    for kind, name in attacks(law):
        if only is not None and kind != only:
            continue
        for index in range(allocations):
            print(f"{kind} {name} at allocation {index}", file=sys.stderr, flush=True)
            problem = one_case(law, shape, hold, kind, name, index, seed=index + 1)
            if problem:
                failures.append(f"{kind} {name} at allocation {index}: {problem}")
    print(json.dumps({"allocations": allocations, "failures": failures}))


if __name__ == "__main__":
    main()
