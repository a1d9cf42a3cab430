"""What a Python other than 3.13 gets: vorn.PID, and for vorn.native_pid an ImportError that says
it needs CPython 3.13. Also vorn.PID's own ImportError when NumPy cannot be loaded."""

import json
import subprocess
import sys

import pytest

import vorn

OTHER_PYTHON = sys.version_info[:2] != (3, 13)
only_elsewhere = pytest.mark.skipif(not OTHER_PYTHON, reason="vorn.native_pid exists on 3.13")


def run_python(code, cwd):
    res = subprocess.run(
        [sys.executable, "-c", code], cwd=cwd, capture_output=True, text=True, timeout=120
    )
    assert res.returncode == 0, res.stdout + res.stderr
    return json.loads(res.stdout)


@only_elsewhere
@pytest.mark.parametrize(
    "statement",
    [
        "import vorn.native_pid",
        "from vorn import native_pid",
        "from vorn import PIDController",
        "from vorn.native_pid import AdaptiveController",
        "import vorn; vorn.PIDControllerXd",
    ],
)
def test_native_pid_says_it_needs_python_3_13(statement, tmp_path):
    code = f"""if True:
        import json
        try:
            {statement}
        except ImportError as e:
            print(json.dumps([type(e).__name__, str(e)]))
        else:
            print(json.dumps(None))
    """
    out = run_python(code, tmp_path)
    assert out is not None, f"{statement} did not raise"
    kind, message = out
    assert kind == "ImportError"
    assert "vorn.native_pid needs CPython 3.13" in message
    assert f"Python {sys.version_info[0]}.{sys.version_info[1]}" in message


@only_elsewhere
def test_the_rest_of_the_package_works():
    from vorn import PID

    assert vorn.__all__ == ["PID", "Components", "RelayTuner"]
    namespace = {}
    exec("from vorn import *", namespace)
    assert set(namespace) - {"__builtins__"} == {"PID", "Components", "RelayTuner"}
    u = PID(2.0, 1.0, shape=2, output_limits=(-1.0, 1.0))([0.2, 5.0], [0.0, 0.0], 0.01)
    assert u.tolist() == [0.4, 1.0]


def test_pid_without_numpy_says_what_is_wrong(tmp_path):
    code = """if True:
        import json, sys

        class Blocker:
            def find_spec(self, name, path=None, target=None):
                if name == "numpy" or name.startswith("numpy."):
                    raise ImportError(f"blocked {name}")

        sys.meta_path.insert(0, Blocker())
        try:
            import vorn._pid
        except ImportError as e:
            print(json.dumps(str(e)))
        else:
            print(json.dumps(None))
    """
    message = run_python(code, tmp_path)
    assert message is not None
    assert message.startswith("vorn._pid failed to import NumPy's C API (NumPy cannot be imported")
    assert "blocked numpy" in message
