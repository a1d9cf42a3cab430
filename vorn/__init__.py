"""Vectorised feedback controllers over NumPy float64 arrays.

- :class:`vorn.PID`: the batch PID controller for new code (output and integral limits,
  anti-windup, derivative on measurement with a filter, setpoint weight, feed-forward, reset,
  readable state), over arrays of any shape.
- :class:`vorn.RelayTuner`: the relay experiment on a whole batch at once, whose measurements
  give gains for :class:`vorn.PID`.
- :mod:`vorn.native_pid`: the exact, fixed-contract module with ``PIDController``,
  ``PIDControllerXd`` and ``AdaptiveController``, on CPython 3.13 only (elsewhere importing it
  raises an ImportError that says so).

The compiled modules (and NumPy) load on first use of a name, so ``import vorn`` stays cheap
and ``python -m vorn`` can still explain what is missing when they are not built.
"""

import sys
from typing import TYPE_CHECKING

_NATIVE = ("AdaptiveController", "PIDController", "PIDControllerXd")
# vorn.native_pid is built for CPython 3.13 alone; vorn.PID for 3.10 to 3.13.
_HAS_NATIVE_PID = sys.version_info[:2] == (3, 13)

__all__ = ["PID", "Components", "RelayTuner"]
if sys.version_info[:2] == (3, 13):
    __all__ += ["AdaptiveController", "PIDController", "PIDControllerXd", "native_pid"]

if TYPE_CHECKING:
    from vorn import native_pid
    from vorn._pid import PID, Components, RelayTuner
    from vorn.native_pid import AdaptiveController, PIDController, PIDControllerXd

    __version__: str


class _NoNativePid:
    """Import finder for other Pythons: `import vorn.native_pid` says why it is missing, rather
    than that no such module exists."""

    @staticmethod
    def find_spec(name: str, path: object = None, target: object = None) -> None:
        if name == "vorn.native_pid":
            version = ".".join(map(str, sys.version_info[:2]))
            raise ImportError(
                f"vorn.native_pid needs CPython 3.13, and this is Python {version}; "
                "vorn.PID works on this version (from vorn import PID)",
                name=name,
            )


if not _HAS_NATIVE_PID and not any(isinstance(f, _NoNativePid) for f in sys.meta_path):
    sys.meta_path.insert(0, _NoNativePid())


def __getattr__(name: str) -> object:
    import importlib

    value: object
    if name in ("PID", "Components", "RelayTuner"):
        value = getattr(importlib.import_module("vorn._pid"), name)
    elif name == "native_pid" or name in _NATIVE:
        # import_module, not `from vorn import ...`, which would come back here.
        module = importlib.import_module("vorn.native_pid")
        value = module if name == "native_pid" else getattr(module, name)
    elif name == "__version__":
        from importlib import metadata

        try:
            value = metadata.version("vorn")
        except metadata.PackageNotFoundError:  # a source tree that was never installed
            value = "0+unknown"
    else:
        raise AttributeError(f"module 'vorn' has no attribute {name!r}")
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *__all__, "__version__"})
