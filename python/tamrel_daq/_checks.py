"""Argument checks done before a call reaches the library.

ctypes would silently cut an integer to the width of its C type (a count of
2**32 + 1 would become 1), and would raise its own errors for wrong types:
every argument is checked here first and refused with TypeError or
ValueError.
"""

from __future__ import annotations

import math
import numbers
import operator
from typing import Optional

UINT32_MAX = 0xFFFFFFFF


def check_int(name: str, value: object, low: int, high: int) -> int:
    """value as an int in [low, high]; TypeError for a non-integer (or a bool)."""
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, not bool")
    try:
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not low <= number <= high:
        raise ValueError(f"{name} must be between {low} and {high}, not {number}")
    return number


def check_real(name: str, value: object) -> float:
    """value as a finite float; TypeError for a non-number (or a bool)."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    number = float(value)
    if not math.isfinite(number):
        raise ValueError(f"{name} must be finite, not {number}")
    return number


def timeout_ms(timeout: Optional[float]) -> int:
    """A time-out in seconds as whole milliseconds, rounded up; None waits as long as possible."""
    if timeout is None:
        return UINT32_MAX
    if isinstance(timeout, bool) or not isinstance(timeout, numbers.Real):
        raise TypeError(f"timeout must be a number of seconds or None, not {type(timeout).__name__}")
    seconds = float(timeout)
    if math.isnan(seconds) or seconds < 0:
        raise ValueError(f"timeout must be 0 or more seconds, not {seconds}")
    if seconds * 1000 >= UINT32_MAX:
        return UINT32_MAX
    # Rounded up, so that a wait is never shorter than asked (less a hair of
    # float noise: 0.3 s is 300 ms, not 301).
    return math.ceil(seconds * 1000 - 1e-6)
