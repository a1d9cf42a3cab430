"""Vectorised feedback controllers over NumPy float64 arrays.

- :class:`vorn.PID`: the batch PID controller for new code (output and integral limits,
  anti-windup, derivative on measurement with a filter, setpoint weight, feed-forward, reset,
  readable state), over arrays of any shape.
- :mod:`vorn.native_pid`: the exact, fixed-contract module with ``PIDController``,
  ``PIDControllerXd`` and ``AdaptiveController``.

The compiled modules (and NumPy) load on first use of a name, so ``import vorn`` stays cheap
and ``python -m vorn`` can still explain what is missing when they are not built.
"""

from typing import TYPE_CHECKING

__all__ = [
    "PID",
    "AdaptiveController",
    "Components",
    "PIDController",
    "PIDControllerXd",
    "native_pid",
]

if TYPE_CHECKING:
    from vorn import native_pid
    from vorn._pid import PID, Components
    from vorn.native_pid import AdaptiveController, PIDController, PIDControllerXd

    __version__: str

_NATIVE = ("AdaptiveController", "PIDController", "PIDControllerXd")


def __getattr__(name: str) -> object:
    import importlib

    value: object
    if name in ("PID", "Components"):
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
