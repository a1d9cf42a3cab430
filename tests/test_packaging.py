"""What `import vorn` offers: the controllers, `__all__` and `__version__` from the metadata."""

import subprocess
import sys
from importlib import metadata

import vorn

from conftest import needs_native_pid


@needs_native_pid
def test_top_level_names():
    from vorn import PID, AdaptiveController, PIDController, PIDControllerXd, native_pid

    assert (PIDController, PIDControllerXd, AdaptiveController) == (
        native_pid.PIDController, native_pid.PIDControllerXd, native_pid.AdaptiveController)
    assert PID.__module__.startswith("vorn")
    assert sorted(vorn.__all__) == sorted(
        ["PID", "Components", "RelayTuner", "PIDController", "PIDControllerXd",
         "AdaptiveController", "native_pid"])
    assert all(hasattr(vorn, name) for name in vorn.__all__)


def test_star_import_gives_exactly_all():
    namespace = {}
    exec("from vorn import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(vorn.__all__)


def test_version_is_the_installed_metadata():
    assert vorn.__version__ == metadata.version("vorn")
    meta = metadata.metadata("vorn")
    assert meta["License-Expression"] == "MIT"
    assert "LICENSE" in (meta.get_all("License-File") or [])


def test_version_of_a_tree_that_was_never_installed(tmp_path):
    # Without distribution metadata the version says so instead of failing the import.
    code = (
        "import sys, importlib.metadata as m\n"
        "def missing(name): raise m.PackageNotFoundError(name)\n"
        "m.version = missing\n"
        "import vorn; print(vorn.__version__)\n"
    )
    res = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                         text=True, check=True)
    assert res.stdout.strip() == "0+unknown"
