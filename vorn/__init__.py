"""Vectorised feedback controllers over NumPy float64 arrays.

The controllers live in the compiled extension :mod:`vorn.native_pid`; this package
imports nothing itself so that ``import vorn`` stays cheap.
"""

__all__ = ["PID", "native_pid"]

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from vorn._pid import PID as PID


def __getattr__(name: str) -> object:
    # vorn.PID is loaded on first use, so that `import vorn` stays cheap and works from a
    # source tree without the built extensions (python -m vorn re-runs itself from there).
    if name == "PID":
        from vorn._pid import PID

        globals()["PID"] = PID
        return PID
    raise AttributeError(f"module 'vorn' has no attribute {name!r}")
