"""Loading libtamrel_daq.so.1 and declaring its C interface for ctypes.

The library is loaded on first use, not on import, so that the package can be
imported (and its documentation read) on a machine without the library.
Every function goes through ctypes.CDLL, which releases the interpreter lock
for the duration of each call: a read that waits for samples does not stop
other Python threads.
"""

from __future__ import annotations

import ctypes
import os
import threading
from ctypes import (
    POINTER,
    Structure,
    c_char,
    c_char_p,
    c_double,
    c_int,
    c_int32,
    c_uint8,
    c_uint16,
    c_uint32,
    c_uint64,
    c_void_p,
)
from typing import Any, Dict, List, Optional, Tuple

try:
    from . import _build  # written by the build of a wheel or a Debian package
except ImportError:  # a source checkout
    _build = None  # type: ignore[assignment]

SONAME = "libtamrel_daq.so.1"
LIBRARY_VARIABLE = "TAMREL_DAQ_LIBRARY"
ABI_VERSION = 1
# The Debian package that holds the library, when this copy of the package
# came from one (its dependency then names that package).
LIBRARY_PACKAGE: Optional[str] = getattr(_build, "LIBRARY_PACKAGE", None) or None


class LibraryNotFoundError(OSError):
    """libtamrel_daq.so.1 could not be loaded; the message says what was tried."""


class CSample(Structure):
    _fields_ = [
        ("time_s", c_double),
        ("value", c_double),
        ("raw", c_int32),
        ("flags", c_uint32),
    ]


class CStats(Structure):
    _fields_ = [
        ("samples_total", c_uint64),
        ("samples_dropped", c_uint64),
        ("samples_invalid", c_uint64),
        ("queued", c_uint32),
        ("queue_capacity", c_uint32),
    ]


class CSensorConfig(Structure):
    _fields_ = [
        ("configured", c_uint8),
        ("unit_code", c_uint8),
        ("direction", c_uint8),
        ("reserved", c_uint8),
        ("sensor_serial", c_uint32),
        ("sensitivity_mv_per_v", c_double),
        ("range", c_double),
    ]


class CTeds(Structure):
    _fields_ = [
        ("present", c_uint8),
        ("error_code", c_uint8),
        ("template_id", c_uint8),
        ("unit_code", c_uint8),
        ("bridge_type", c_uint8),
        ("reserved", c_uint8 * 3),
        ("manufacturer_id", c_uint16),
        ("model_number", c_uint16),
        ("serial_number", c_uint32),
        ("full_scale", c_double),
        ("sensitivity_mv_per_v", c_double),
        ("impedance_ohms", c_double),
        ("excitation_volts", c_double),
        ("unit", c_char * 16),
        ("calibration_date", c_char * 16),
        ("manufacturer", c_char * 48),
        ("model", c_char * 48),
    ]


class CInfo(Structure):
    _fields_ = [
        ("uri", c_char * 128),
        ("model", c_char * 32),
        ("vendor", c_char * 32),
        ("serial_number", c_char * 32),
        ("unit", c_char * 16),
        ("firmware_major", c_uint8),
        ("firmware_minor", c_uint8),
        ("firmware_patch", c_uint8),
        ("simulated", c_uint8),
        ("acquiring", c_uint8),
        ("teds_present", c_uint8),
        ("portable_calibration_stored", c_uint8),
        ("preheat_supported", c_uint8),
        ("preheat_enabled", c_uint8),
        ("scaling_mode", c_uint8),
        ("input_gain", c_uint16),
        ("reserved", c_uint8 * 4),
        ("sample_rate_hz", c_double),
        ("tare_offset", c_double),
    ]


class CDeviceInfo(Structure):
    _fields_ = [
        ("port", c_char * 128),
        ("serial_number", c_char * 64),
    ]


# The header documents these sizes; a mismatch would corrupt memory.
for _record, _size in ((CSample, 24), (CStats, 32), (CSensorConfig, 24), (CTeds, 176),
                       (CInfo, 272), (CDeviceInfo, 192)):
    assert ctypes.sizeof(_record) == _size, _record.__name__

_u32p = POINTER(c_uint32)

# name: (result type, argument types). Array outputs of read_arrays are plain
# addresses, so that numpy and array.array buffers pass without conversion.
_PROTOTYPES: Dict[str, Tuple[Any, List[Any]]] = {
    "tamrel_daq_sdk_version": (c_char_p, []),
    "tamrel_daq_abi_version": (c_int32, []),
    "tamrel_daq_last_error": (c_char_p, []),
    "tamrel_daq_unit_symbol": (c_char_p, [c_uint8]),
    "tamrel_daq_discover": (c_int32, [POINTER(CDeviceInfo), c_uint32, _u32p]),
    "tamrel_daq_open": (c_int32, [c_char_p, POINTER(c_void_p)]),
    "tamrel_daq_open_simulator": (c_int32, [POINTER(c_void_p)]),
    "tamrel_daq_close": (None, [c_void_p]),
    "tamrel_daq_get_info": (c_int32, [c_void_p, POINTER(CInfo)]),
    "tamrel_daq_start": (c_int32, [c_void_p]),
    "tamrel_daq_stop": (c_int32, [c_void_p]),
    "tamrel_daq_read": (c_int32, [c_void_p, POINTER(CSample), c_uint32, _u32p, c_uint32]),
    "tamrel_daq_read_latest": (c_int32, [c_void_p, POINTER(CSample), c_uint32]),
    "tamrel_daq_read_arrays": (c_int32, [c_void_p, c_void_p, c_void_p, c_void_p, c_void_p,
                                         c_uint32, _u32p, c_uint32]),
    "tamrel_daq_get_stats": (c_int32, [c_void_p, POINTER(CStats)]),
    "tamrel_daq_set_scaling_mode": (c_int32, [c_void_p, c_int32]),
    "tamrel_daq_get_scaling_mode": (c_int32, [c_void_p, POINTER(c_int32)]),
    "tamrel_daq_tare": (c_int32, [c_void_p, POINTER(c_double), c_double]),
    "tamrel_daq_set_tare_offset": (c_int32, [c_void_p, c_double]),
    "tamrel_daq_supported_rates": (c_int32, [POINTER(c_double), c_uint32, _u32p]),
    "tamrel_daq_get_supported_rates": (c_int32, [c_void_p, POINTER(c_double), c_uint32, _u32p]),
    "tamrel_daq_set_sample_rate": (c_int32, [c_void_p, c_double]),
    "tamrel_daq_get_sample_rate": (c_int32, [c_void_p, POINTER(c_double)]),
    "tamrel_daq_get_sensor": (c_int32, [c_void_p, POINTER(CSensorConfig)]),
    "tamrel_daq_set_sensor": (c_int32, [c_void_p, POINTER(CSensorConfig)]),
    "tamrel_daq_get_excitation_preheat": (c_int32, [c_void_p, POINTER(c_int)]),
    "tamrel_daq_set_excitation_preheat": (c_int32, [c_void_p, c_int]),
    "tamrel_daq_read_teds": (c_int32, [c_void_p, POINTER(CTeds)]),
    "tamrel_daq_apply_teds": (c_int32, [c_void_p]),
}

_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None


def library() -> ctypes.CDLL:
    """The loaded library with its functions declared (loaded on the first call)."""
    global _library
    if _library is None:
        with _lock:
            if _library is None:
                _library = _declare(*_load())
    return _library


def _load() -> Tuple[ctypes.CDLL, str]:
    explicit = os.environ.get(LIBRARY_VARIABLE)
    if explicit:
        # A path set on purpose is the only one tried: falling back to another
        # copy would hide the mistake.
        attempts = [(explicit, f"{LIBRARY_VARIABLE}={explicit}")]
    else:
        attempts = [(SONAME, f"{SONAME} through the dynamic loader's search "
                             "(LD_LIBRARY_PATH, the ldconfig cache, /lib, /usr/lib)")]
    failures = []
    for name, description in attempts:
        try:
            return ctypes.CDLL(name), name
        except OSError as error:
            failures.append(f"  {description}: {error}")
    if LIBRARY_PACKAGE:
        hint = (f"{SONAME} is in the Debian package {LIBRARY_PACKAGE}: install it "
                f"(apt install {LIBRARY_PACKAGE}), or set {LIBRARY_VARIABLE} to the path of {SONAME}.")
    else:
        hint = (f"Install the library (after installing into /usr/local, run ldconfig), or set "
                f"{LIBRARY_VARIABLE} to the path of {SONAME}.")
    if explicit:
        hint = f"Check {LIBRARY_VARIABLE}, or unset it to search for {SONAME}."
    raise LibraryNotFoundError("cannot load the tamrel_daq library; tried:\n"
                               + "\n".join(failures) + "\n" + hint)


def _declare(lib: ctypes.CDLL, name: str) -> ctypes.CDLL:
    for function, (restype, argtypes) in _PROTOTYPES.items():
        try:
            entry = getattr(lib, function)
        except AttributeError:
            raise LibraryNotFoundError(f"{name} is not libtamrel_daq: it lacks {function}") from None
        entry.restype = restype
        entry.argtypes = argtypes
    abi = lib.tamrel_daq_abi_version()
    if abi != ABI_VERSION:
        raise LibraryNotFoundError(
            f"{name} has interface version {abi}; this package needs version {ABI_VERSION}")
    return lib


def text(raw: bytes) -> str:
    """A text from the library (UTF-8: messages may be English or Chinese)."""
    return raw.decode("utf-8", errors="replace")


def last_error() -> str:
    """This thread's last error text; read it before the thread's next library call."""
    raw = library().tamrel_daq_last_error()
    return text(raw) if raw else ""
