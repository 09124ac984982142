"""Exceptions raised for the library's failing status codes."""

from __future__ import annotations

import enum
from typing import Dict, Optional, Type


class Status(enum.IntEnum):
    """The library's status codes (0 success, negative failure)."""

    OK = 0
    INVALID_ARGUMENT = -1
    NOT_FOUND = -2
    FAILED = -3
    TIMEOUT = -4
    BUSY = -5
    INVALID_STATE = -6
    UNSUPPORTED = -7
    BUFFER_TOO_SMALL = -9
    UNKNOWN = -10


# What each failing status means, in plain words; str() of an exception puts
# it between the status name and the library's own text. A port that does not
# exist is BUSY too: the library reports every port it cannot open as busy.
_MEANINGS: Dict[int, str] = {
    Status.INVALID_ARGUMENT: "invalid argument or handle",
    Status.NOT_FOUND: "no instrument or TEDS sensor found",
    Status.FAILED: "the instrument or its port failed",
    Status.TIMEOUT: "timed out",
    Status.BUSY: "the port does not exist, cannot be opened or is in use",
    Status.INVALID_STATE: "not possible in the session's current state",
    Status.UNSUPPORTED: "not supported by this data source",
    Status.BUFFER_TOO_SMALL: "the result did not fit the buffer",
    Status.UNKNOWN: "unexpected failure inside the library",
}


class TamrelDaqError(Exception):
    """A library call failed.

    str() gives the status name, what it means and the library's text, for
    example "BUSY (the port does not exist, cannot be opened or is in use):
    <the library's text>".

    Attributes:
        status: the status code the library returned (a Status member when
            the code is a known one, else the plain integer).
        message: the library's text for the failure (tamrel_daq_last_error).
    """

    status: int = Status.FAILED

    def __init__(self, message: str, status: Optional[int] = None) -> None:
        super().__init__(message)
        self.message = message
        if status is not None:
            self.status = _known(status)

    def __str__(self) -> str:
        if not isinstance(self.status, Status):
            head = f"status {self.status}"
        elif self.status in _MEANINGS:
            head = f"{self.status.name} ({_MEANINGS[self.status]})"
        else:
            head = self.status.name
        return f"{head}: {self.message}" if self.message else head


class InvalidArgumentError(TamrelDaqError, ValueError):
    """A bad handle or an argument outside its domain (status -1)."""

    status = Status.INVALID_ARGUMENT


class SessionClosedError(InvalidArgumentError):
    """A call on a session that has been closed; nothing reached the library."""


class NotFoundError(TamrelDaqError):
    """No instrument found, or no valid TEDS sensor (status -2)."""

    status = Status.NOT_FOUND


class DeviceError(TamrelDaqError):
    """An I/O, protocol or instrument failure (status -3)."""

    status = Status.FAILED


class DaqTimeoutError(TamrelDaqError, TimeoutError):
    """A wait ran out (status -4); also a TimeoutError."""

    status = Status.TIMEOUT


class BusyError(TamrelDaqError):
    """The port does not exist, cannot be opened, or is in use by another
    session or program (status -5)."""

    status = Status.BUSY


class InvalidStateError(TamrelDaqError):
    """Wrong acquisition state, or refused now (status -6)."""

    status = Status.INVALID_STATE


class UnsupportedError(TamrelDaqError):
    """The data source lacks the feature (status -7)."""

    status = Status.UNSUPPORTED


class BufferTooSmallError(TamrelDaqError):
    """A result did not fit the buffer given (status -9)."""

    status = Status.BUFFER_TOO_SMALL


class UnknownError(TamrelDaqError):
    """An unexpected internal failure of the library (status -10)."""

    status = Status.UNKNOWN


_BY_STATUS: Dict[int, Type[TamrelDaqError]] = {
    cls.status: cls
    for cls in (InvalidArgumentError, NotFoundError, DeviceError, DaqTimeoutError, BusyError,
                InvalidStateError, UnsupportedError, BufferTooSmallError, UnknownError)
}


def _known(status: int) -> int:
    try:
        return Status(status)
    except ValueError:
        return status


def error_for(status: int, message: str) -> TamrelDaqError:
    """The exception for a failing status: its subclass, or TamrelDaqError for a new code."""
    return _BY_STATUS.get(status, TamrelDaqError)(message, status)
