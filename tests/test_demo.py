"""`python -m vorn`: the closed-loop demo's command line, its plot option and its figures."""

import importlib.util
import math
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from vorn import _demo

ROOT = Path(__file__).resolve().parents[1]
SECTIONS = [f"== {name} (" for name in ("PIDControllerXd", "PIDController", "AdaptiveController")]
HAVE_MPL = importlib.util.find_spec("matplotlib") is not None

# Runs the demo with matplotlib made unimportable (None in sys.modules).
WITHOUT_MPL = (
    "import runpy, sys\n"
    "sys.modules['matplotlib'] = None\n"
    "runpy.run_module('vorn', run_name='__main__', alter_sys=True)\n"
)


def demo(args, cwd, hide_mpl=False):
    prefix = ["-c", WITHOUT_MPL] if hide_mpl else ["-m", "vorn"]
    return subprocess.run(
        [sys.executable, *prefix, *args], cwd=cwd, capture_output=True, text=True, timeout=300
    )


# From the checkout's root the source vorn/ shadows the installed package (as in `make demo`).
@pytest.mark.parametrize("where", ["scratch", "checkout"])
def test_small_run_prints_three_sections(tmp_path, where):
    cwd = tmp_path if where == "scratch" else ROOT
    res = demo(["--steps", "60", "--bodies", "2", "--axes", "2", "--seed", "3"], cwd)
    assert res.returncode == 0, res.stdout + res.stderr
    positions = [res.stdout.find(s) for s in SECTIONS]
    assert all(p >= 0 for p in positions) and positions == sorted(positions), res.stdout
    assert res.stdout.count("compute_control: median") == 3
    assert "kp adapted from" in res.stdout


@pytest.mark.parametrize(
    "args, message",
    [
        (["--frobnicate"], "unrecognized arguments"),
        (["--bodies", "two"], "--bodies"),
        (["--axes", "0"], "must be a positive integer"),
        (["--dt", "-0.01"], "must be a positive number"),
        (["--steps", "5"], "at least 20"),
        (["--max-adjustment", "nan"], "non-negative"),
    ],
)
def test_bad_options_are_refused(tmp_path, args, message):
    res = demo(args, tmp_path)
    assert res.returncode != 0
    assert "usage:" in res.stderr and message in res.stderr, res.stderr
    assert res.stdout == ""


@pytest.mark.parametrize("hide_mpl", [False, True])
def test_plot(tmp_path, hide_mpl):
    out = tmp_path / "out.png"
    res = demo(["--steps", "60", "--plot", str(out)], tmp_path, hide_mpl=hide_mpl)
    if HAVE_MPL and not hide_mpl:
        assert res.returncode == 0, res.stdout + res.stderr
        assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    else:
        assert res.returncode == 2, res.stdout + res.stderr
        assert "pip install matplotlib" in res.stderr and "vorn[plot]" in res.stderr
        assert not out.exists()


@pytest.mark.parametrize("seed", [_demo.Config().seed, 1, 2])
@pytest.mark.parametrize("name", _demo.CONTROLLERS)
def test_default_gains_settle(name, seed):
    cfg = _demo.Config(seed=seed)
    plant = _demo.Plant.draw(cfg)
    m = _demo.step_metrics(_demo.simulate(name, cfg, plant), cfg, plant)
    assert not np.isnan(m.settle).any(), m.settle
    assert (m.final_error < _demo.SETTLE_BAND * np.abs(plant.amplitude)).all()
    assert m.overshoot.max() < 25.0


def test_metrics_of_a_first_order_response():
    # y = 1 - exp(-t/tau): rise (10%->90%) is tau*ln 9, the 2% band is entered at tau*ln 50.
    cfg = _demo.Config(bodies=1, axes=2, steps=4000, dt=0.001)
    tau = 0.25
    amplitude = np.array([[2.0, -0.5]])
    plant = _demo.Plant(np.ones((1, 2)), np.ones((1, 2)), np.ones((1, 2)), amplitude)
    t = (np.arange(cfg.steps) - cfg.step_at + 1) * cfg.dt
    y = np.where(t > 0, 1.0 - np.exp(-np.clip(t, 0, None) / tau), 0.0)[:, None, None]
    target = np.where(t > 0, 1.0, 0.0)[:, None, None] * amplitude
    run = _demo.Run("first order", y * amplitude, target, np.zeros_like(target), [1000])
    m = _demo.step_metrics(run, cfg, plant)
    assert m.rise == pytest.approx(np.full((1, 2), tau * math.log(9)), abs=2 * cfg.dt)
    assert m.settle == pytest.approx(np.full((1, 2), tau * math.log(50)), abs=2 * cfg.dt)
    assert (m.overshoot == 0).all()
    assert m.final_error == pytest.approx(np.abs(amplitude) * math.exp(-t[-1] / tau))
