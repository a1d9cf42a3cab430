"""Vectorised feedback controllers over NumPy float64 arrays.

The controllers live in the compiled extension :mod:`vorn.native_pid`; this package
imports nothing itself so that ``import vorn`` stays cheap.
"""

__all__ = ["native_pid"]

from vorn._pid import PID
