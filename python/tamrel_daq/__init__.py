"""Python interface to libtamrel_daq.so.1: the RX7200 bridge-sensor
acquisition instrument and its built-in simulator.

The package calls the library's C interface through ctypes; it needs no
compiler and nothing but the standard library. With numpy installed,
Session.read_arrays() and Session.stream() deliver numpy arrays that the
library fills in place.

The library is found through the dynamic loader's usual search for
libtamrel_daq.so.1, or at the path in the environment variable
TAMREL_DAQ_LIBRARY. It is loaded on the first call that needs it; when it
cannot be, LibraryNotFoundError says what was tried.

Example::

    import tamrel_daq

    with tamrel_daq.open_simulator() as session:   # or tamrel_daq.open()
        for block in session.stream(seconds=2):
            print(len(block), block.values.mean())

Errors: every failing call raises TamrelDaqError, with the library's status
code in .status and its text in .message, or rather one subclass per status:
InvalidArgumentError (also a ValueError), DaqTimeoutError (also a
TimeoutError), NotFoundError, DeviceError, BusyError, InvalidStateError,
UnsupportedError, BufferTooSmallError, UnknownError. Wrong argument types and
values the package can check itself raise TypeError and ValueError before
anything reaches the library.

Threads: the interpreter lock is released during every library call, so a
read that waits for samples lets other Python threads run.
"""

from ._errors import (
    BufferTooSmallError,
    BusyError,
    DaqTimeoutError,
    DeviceError,
    InvalidArgumentError,
    InvalidStateError,
    NotFoundError,
    SessionClosedError,
    Status,
    TamrelDaqError,
    UnknownError,
    UnsupportedError,
)
from ._native import QUEUE_CAPACITY, LibraryNotFoundError
from ._records import (
    DeviceInfo,
    Sample,
    SampleArrays,
    SampleFlag,
    ScalingMode,
    SensorConfig,
    SessionInfo,
    Stats,
    Teds,
    unit_symbol,
)
from ._session import (
    Session,
    abi_version,
    discover,
    open,
    open_simulator,
    sdk_version,
    supported_rates,
)

__version__ = "1.0.1"

__all__ = [
    "QUEUE_CAPACITY",
    "BufferTooSmallError",
    "BusyError",
    "DaqTimeoutError",
    "DeviceError",
    "DeviceInfo",
    "InvalidArgumentError",
    "InvalidStateError",
    "LibraryNotFoundError",
    "NotFoundError",
    "Sample",
    "SampleArrays",
    "SampleFlag",
    "ScalingMode",
    "SensorConfig",
    "Session",
    "SessionClosedError",
    "SessionInfo",
    "Stats",
    "Status",
    "TamrelDaqError",
    "Teds",
    "UnknownError",
    "UnsupportedError",
    "abi_version",
    "discover",
    "open",
    "open_simulator",
    "sdk_version",
    "supported_rates",
    "unit_symbol",
]
