# Type stubs for the compiled extension. Arrays are typed for normal use (float64 ndarrays);
# the runtime also lets None through the argument checks, but then fails inside the call.
#
# mypy reads parameters named `__x` as positional-only, so the stubs cannot express that the
# runtime also accepts `__pyx_state` (and the reconstructor parameters) by keyword; pickle
# passes them by position anyway.
from typing import Any

import numpy as _numpy
import numpy.typing as npt
from typing_extensions import disjoint_base

# The module global the control laws look NumPy up through.
np = _numpy

_F64 = npt.NDArray[_numpy.float64]

__test__: dict[Any, Any]

@disjoint_base
class PIDController:
    """PID control over 1-d float64 arrays; keeps the caller's gain arrays by reference."""

    def __init__(self, kp: _F64, ki: _F64, kd: _F64) -> None: ...
    def compute_control(
        self, target_position: _F64, current_position: _F64, dt: float
    ) -> _F64: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, __pyx_state: tuple[Any, ...]) -> None: ...

@disjoint_base
class PIDControllerXd:
    """PID control over 2-d float64 arrays (e.g. bodies x axes)."""

    def __init__(self, kp: _F64, ki: _F64, kd: _F64) -> None: ...
    def compute_control(
        self, target_position: _F64, current_position: _F64, dt: float
    ) -> _F64: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, __pyx_state: tuple[Any, ...]) -> None: ...

@disjoint_base
class AdaptiveController:
    """PID over 1-d float64 arrays whose proportional gain adapts from the last 10 errors."""

    def __init__(
        self,
        initial_kp: _F64,
        initial_ki: _F64,
        initial_kd: _F64,
        learning_rate: float = 0.01,
        max_adjustment: float = 0.1,
    ) -> None: ...
    def compute_control(
        self, target_position: _F64, current_position: _F64, dt: float
    ) -> _F64: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, __pyx_state: tuple[Any, ...]) -> None: ...

# Reconstructors that pickles refer to; they return an instance of the class passed in.
def __pyx_unpickle_PIDController[T: PIDController](
    __pyx_type: type[T], __pyx_checksum: int, __pyx_state: tuple[Any, ...] | None
) -> T: ...
def __pyx_unpickle_PIDControllerXd[T: PIDControllerXd](
    __pyx_type: type[T], __pyx_checksum: int, __pyx_state: tuple[Any, ...] | None
) -> T: ...
def __pyx_unpickle_AdaptiveController[T: AdaptiveController](
    __pyx_type: type[T], __pyx_checksum: int, __pyx_state: tuple[Any, ...] | None
) -> T: ...
