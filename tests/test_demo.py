"""`python -m vorn`: the closed-loop demo's command line, its plot option and its figures."""

import importlib.util
import math
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from vorn import _demo

ROOT = Path(__file__).resolve().parents[1]
SECTIONS = [f"== {name} (" for name in _demo.CONTROLLERS]
PNG = b"\x89PNG\r\n\x1a\n"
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
    assert res.stdout.count("pid(...): median") == 3
    assert "kp adapted from" in res.stdout
    assert "PIDController and PIDControllerXd: bit-identical" in res.stdout
    assert res.stderr == ""  # a short run shows no progress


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
        assert out.read_bytes()[:8] == PNG
    else:
        assert res.returncode == 2, res.stdout + res.stderr
        assert "pip install matplotlib" in res.stderr and "vorn[plot]" in res.stderr
        assert not out.exists()


@pytest.mark.parametrize(
    "name, magic",
    [("out.png", PNG), ("out.PNG", PNG), ("figure.svg", b"<?xml"), ("f.pdf", b"%PDF")],
)
@pytest.mark.skipif(not HAVE_MPL, reason="needs matplotlib")
def test_plot_writes_exactly_the_path_given(tmp_path, name, magic):
    res = demo(["--steps", "40", "--plot", name], tmp_path)
    assert res.returncode == 0, res.stdout + res.stderr
    assert [p.name for p in tmp_path.iterdir()] == [name]
    assert (tmp_path / name).read_bytes().startswith(magic)


@pytest.mark.parametrize(
    "path, message",
    [
        ("noext", "has no file extension; give one of"),
        ("missing/out.png", "directory 'missing' does not exist"),
        ("out.xyz", "matplotlib cannot write '.xyz' files"),
        (".", "is a directory"),
        ("sub/", "is a directory"),
    ],
)
@pytest.mark.skipif(not HAVE_MPL, reason="needs matplotlib")
def test_plot_path_refused_in_one_line(tmp_path, path, message):
    (tmp_path / "sub").mkdir()
    res = demo(["--steps", "40", "--plot", path], tmp_path)
    assert res.returncode == 2
    # Refused before any run: one line on stderr, no traceback, nothing printed or written.
    assert res.stderr.count("\n") == 1 and res.stderr.startswith("error: --plot "), res.stderr
    assert message in res.stderr
    assert res.stdout == ""
    assert sorted(p.name for p in tmp_path.iterdir()) == ["sub"]


def test_plot_that_cannot_be_written_is_one_line(tmp_path, monkeypatch, capsys):
    pytest.importorskip("matplotlib")
    # A failure only the write itself finds (disk full, permissions) ends the same way.
    def refuse(*args, **kwargs):
        raise PermissionError(13, "Permission denied")

    monkeypatch.setattr("matplotlib.figure.Figure.savefig", refuse)
    assert _demo.main(["--steps", "30", "--bodies", "1", "--plot", str(tmp_path / "a.png")]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "Permission denied" in err


def test_diverged_run_exits_non_zero(tmp_path):
    # No actuator limit and a derivative gain far beyond what dt allows: the loops blow up.
    res = demo(["--steps", "200", "--force-limit", "inf", "--kd", "1e4"], tmp_path)
    assert res.returncode == 1, res.stdout + res.stderr
    assert "DIVERGED" in res.stdout
    assert res.stderr.startswith("error: diverged: ") and res.stderr.count("\n") == 1


@pytest.mark.parametrize(
    "args, shown",
    [
        (["--steps", "40", "--progress"], True),
        (["--steps", "40"], False),
        (["--steps", "40", "--no-progress"], False),
        # Long enough (steps x axes x runs above the threshold) to show progress by itself.
        (["--steps", "40", "--bodies", "1000", "--axes", "21"], True),
        (["--steps", "40", "--bodies", "1000", "--axes", "21", "--no-progress"], False),
    ],
)
def test_progress(tmp_path, args, shown):
    res = demo(args, tmp_path)
    assert res.returncode == 0, res.stderr
    lines = res.stderr.splitlines()
    if not shown:
        assert lines == []
        return
    # Not a terminal: a line at each quarter of each run, ending at 100 % of the last run.
    n = len(_demo.CONTROLLERS)
    assert lines[-1] == f"[{n}/{n}] AdaptiveController: 100% (40/40 steps)"
    assert len(lines) == 4 * n
    assert all(f"[{i}/{n}] {name}: 100%" in res.stderr
               for i, name in enumerate(_demo.CONTROLLERS, 1))


@pytest.fixture(scope="module", params=[_demo.Config().seed, 1, 2], ids=lambda s: f"seed{s}")
def default_runs(request):
    cfg = _demo.Config(seed=request.param)
    plant = _demo.Plant.draw(cfg)
    runs = {name: _demo.simulate(name, cfg, plant) for name in _demo.CONTROLLERS}
    metrics = {name: _demo.step_metrics(run, cfg, plant) for name, run in runs.items()}
    return cfg, plant, runs, metrics


def test_default_scenario_shows_what_anti_windup_does(default_runs):
    cfg, plant, runs, m = default_runs
    clip, aw = m["PID, plain clipping"], m["PID, anti-windup"]
    # The step saturates every actuator, so plain clipping winds up: it overshoots far more
    # and settles later than the default anti-windup, which still settles everywhere.
    assert (np.abs(runs["PID, plain clipping"].effort[cfg.step_at]) == cfg.force_limit).all()
    assert aw.overshoot.max() < 0.6 * clip.overshoot.max()
    assert not np.isnan(aw.settle).any() and not np.isnan(clip.settle).any()
    assert np.nanmax(aw.settle) < np.nanmax(clip.settle) - 0.5
    assert (aw.final_error < _demo.SETTLE_BAND * np.abs(plant.amplitude)).all()
    # vorn.native_pid has no limits: clipped by the actuators it winds up like plain clipping.
    assert m["PIDControllerXd"].overshoot.max() > 2 * aw.overshoot.max()


def test_default_scenario_shows_the_derivative_kick(default_runs):
    cfg, plant, runs, _ = default_runs
    k = cfg.step_at
    on_error = runs["PID, derivative on error"].derivative
    on_measurement = runs["PID, anti-windup"].derivative
    # On error, the step gives kd*A/dt in the derivative term (give or take the noise's
    # motion); on measurement, only that motion.
    kick = cfg.kd * plant.amplitude / cfg.dt
    assert on_error[k] == pytest.approx(kick, rel=1e-2)
    assert np.abs(on_measurement[k]).max() < 0.01 * np.abs(kick).min()
    assert np.abs(on_measurement).max() < np.abs(on_error[k]).min() / 10


def test_default_scenario_adapts_kp(default_runs):
    cfg, _, runs, _ = default_runs
    kp = runs["AdaptiveController"].kp
    # At rest on target only the noise adapts kp; the step moves it by far more.
    assert np.abs(kp[: cfg.step_at] - cfg.kp).max() < 1e-4
    assert (kp[-1] > cfg.kp + 0.05).all()
    assert np.array_equal(runs["PIDController"].position, runs["PIDControllerXd"].position)


@pytest.mark.skipif(not HAVE_MPL, reason="needs matplotlib")
def test_every_panel_has_a_legend_and_units(default_runs):
    cfg, plant, runs, _ = default_runs
    fig = _demo.figure(list(runs.values()), cfg, plant)
    axes = fig.get_axes()
    assert len(axes) == 3 * (len(_demo.PID_RUNS) + 1)
    for ax in axes:
        assert ax.get_legend() is not None, ax.get_ylabel()
        assert "[" in ax.get_ylabel() or "(1 = target)" in ax.get_ylabel(), ax.get_ylabel()
        if ax.get_xlabel():
            assert ax.get_xlabel() == "time since step [s]"
    kp_axis = [ax for ax in axes if ax.get_ylabel().startswith("AdaptiveController kp")]
    assert len(kp_axis) == 1
    traces = [line.get_ydata() for line in kp_axis[0].get_lines()]
    assert len(traces) == cfg.bodies * cfg.axes and all(np.ptp(y) > 0 for y in traces)
    assert "N/m" in fig.get_suptitle() and "±5 N" in fig.get_suptitle()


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


@pytest.mark.parametrize(
    "force_limit, explained",
    [(_demo.Config().force_limit, True), (math.inf, False)],
    ids=["actuators-clip-the-kick", "unlimited"],
)
def test_derivative_on_error_is_told_apart_or_explained(force_limit, explained):
    cfg = _demo.Config(force_limit=force_limit)
    plant = _demo.Plant.draw(cfg)
    names = ("PID, anti-windup", "PID, derivative on error")
    runs = {name: _demo.simulate(name, cfg, plant) for name in names}
    note = _demo.clipped_kick_note(runs, cfg)
    overshoot = [_demo.step_metrics(runs[n], cfg, plant).overshoot.max() for n in names]
    if explained:
        # The two sections print the same figures, and the demo says why.
        assert overshoot[0] == pytest.approx(overshoot[1], abs=1e-9)
        assert note is not None and f"±{force_limit:g} N" in note
    else:
        # Unlimited, the kick reaches the plant: the figures differ and no note is printed.
        assert abs(overshoot[0] - overshoot[1]) > 1.0 and note is None


def test_readme_quotes_the_default_run():
    # Every figure the README's demo section gives for a run is what the default run prints.
    res = demo([], ROOT)
    assert res.returncode == 0, res.stderr
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    start = text.index("\n## Demo\n")
    section = text[start : text.index("\n```", start)]
    printed = set()
    for block in res.stdout.split("\n== ")[1:]:
        row = next(line for line in block.splitlines() if line.split()[:1] == ["all"])
        printed.add(f"{float(row.split()[3]):.1f} %")
    printed |= {f"{m} N" for m in re.findall(r"up to (\d+) N, for one step", res.stdout)}
    quoted = re.findall(r"(\d+(?:\.\d+)?) (%|N\b)", section)
    assert quoted, section
    for number, unit in quoted:
        figure = f"{number} {unit}"
        assert figure in printed | {f"{_demo.Config().force_limit:g} N"}, (figure, printed)
