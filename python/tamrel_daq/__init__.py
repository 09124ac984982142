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

Example (with or without numpy)::

    import tamrel_daq

    with tamrel_daq.open_simulator() as session:   # or tamrel_daq.open()
        session.sample_rate = 1200
        count, total = 0, 0.0
        for block in session.stream(seconds=1):     # exactly 1200 samples
            count += len(block)
            total += float(sum(block.values))
        print(count, total / count, session.info.unit)

Time-outs are in seconds, as floats (read(max_samples, timeout=1.0) waits
up to a second; 0 does not wait; None waits until a sample comes or
acquisition stops); the library's own C calls take milliseconds, and the
package converts.

Build facts come from the library, not from copies here: __version__ is
the version this package was built with (the library's sdk_version() in a
source checkout), QUEUE_CAPACITY the samples a session's queue holds
(asked of the library on first use).

Errors: every failing call raises TamrelDaqError, with the library's status
code in .status and its text in .message, or rather one subclass per status:
InvalidArgumentError (also a ValueError), DaqTimeoutError (also a
TimeoutError), NotFoundError, DeviceError, BusyError, InvalidStateError,
UnsupportedError, BufferTooSmallError, UnknownError. Its str() names the
status and what it means before the library's text ("BUSY (the port does not
exist, cannot be opened or is in use): ..."). Wrong argument types and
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
from ._native import LibraryNotFoundError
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
    queue_capacity,
    sdk_version,
    supported_rates,
)

try:
    from ._build import VERSION as __version__  # a wheel or a Debian package
except ImportError:  # a source checkout: __getattr__ asks the library
    pass


def __getattr__(name: str) -> object:
    # Module attributes whose value the library holds, asked for on first use.
    if name == "__version__":
        try:
            return sdk_version()
        except LibraryNotFoundError as error:  # so that hasattr() and getattr(..., None) work
            raise AttributeError(f"__version__ comes from the library, which is not there: {error}") from None
    if name == "QUEUE_CAPACITY":
        return queue_capacity()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = [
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
    "queue_capacity",
    "sdk_version",
    "supported_rates",
    "unit_symbol",
]
