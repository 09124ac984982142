"""Discovery, opening, and the Session that acquires and configures."""

from __future__ import annotations

import array
import ctypes
import math
import os
import struct
import threading
import weakref
from ctypes import byref, c_double, c_int, c_int32, c_uint32, c_void_p
from typing import Any, Callable, Iterator, List, Optional, Tuple, Union

_np: Any
try:
    import numpy as _np
except ImportError:  # the package works without numpy, with array.array
    _np = None

from . import _native
from ._checks import UINT32_MAX, check_int, check_real, timeout_ms
from ._errors import InvalidStateError, SessionClosedError, TamrelDaqError, error_for
from ._native import CDeviceInfo, CInfo, CSample, CSensorConfig, CStats, CTeds
from ._records import (
    DeviceInfo,
    Sample,
    SampleArrays,
    ScalingMode,
    SensorConfig,
    SessionInfo,
    Stats,
    Teds,
    info_from,
    sensor_from,
    stats_from,
    teds_from,
)

_SAMPLE_LAYOUT = struct.Struct("=ddiI")  # TamrelDaqSample: time_s, value, raw, flags
assert _SAMPLE_LAYOUT.size == ctypes.sizeof(CSample)
assert array.array("i").itemsize == 4 and array.array("I").itemsize == 4

# How long closing at interpreter exit (or by the garbage collector) waits for
# calls still running in other threads before it leaves the session open.
_FINAL_CLOSE_WAIT_S = 5.0


def _failure(status: int) -> TamrelDaqError:
    # Must run on the thread of the failing call, before its next library call.
    return error_for(status, _native.last_error())


def _check(status: int) -> None:
    if status != 0:
        raise _failure(status)


def sdk_version() -> str:
    """The library's version text, e.g. "1.0.1"."""
    return _native.text(_native.library().tamrel_daq_sdk_version())


def abi_version() -> int:
    """The library's interface version (1)."""
    return int(_native.library().tamrel_daq_abi_version())


_queue_capacity: Optional[int] = None


def queue_capacity() -> int:
    """How many samples a session's queue holds (the library's figure, 131072)."""
    global _queue_capacity
    if _queue_capacity is None:
        with open_simulator() as session:
            _queue_capacity = session._capacity
    return _queue_capacity


def samples_below(seconds: float, rate_hz: float) -> Optional[int]:
    """How many samples at rate_hz have a time below seconds, timed as index / rate
    (None when that is beyond counting). The tool's --seconds counts the same way."""
    if not seconds * rate_hz < 1e18:
        return None
    n = math.ceil(seconds * rate_hz)
    while n > 0 and (n - 1) / rate_hz >= seconds:
        n -= 1
    while n / rate_hz < seconds:
        n += 1
    return n


# The arrays that read_arrays(out=...) fills: numpy dtype and array.array type code.
_OUT_FIELDS = (("times", "float64", "d"), ("values", "float64", "d"), ("raw", "int32", "i"),
               ("flags", "uint32", "I"))


def _out_buffers(out: SampleArrays) -> Tuple[List[int], int, bool]:
    """Addresses of the four arrays of out, the samples they all have room for,
    and whether they are numpy arrays."""
    if not isinstance(out, SampleArrays):
        raise TypeError(f"out must be a SampleArrays, not {type(out).__name__}")
    addresses = []
    room = UINT32_MAX
    use_numpy = _np is not None and isinstance(out.times, _np.ndarray)
    for name, dtype, code in _OUT_FIELDS:
        target = getattr(out, name)
        if use_numpy:
            if not (isinstance(target, _np.ndarray) and target.dtype == _np.dtype(dtype)
                    and target.ndim == 1 and target.flags.c_contiguous and target.flags.writeable):
                raise TypeError(f"out.{name} must be a writable, contiguous one-dimensional numpy "
                                f"array of {dtype}, like the others")
            addresses.append(target.ctypes.data)
        else:
            if not (isinstance(target, array.array) and target.typecode == code):
                raise TypeError(f"out.{name} must be a numpy array of {dtype} or an "
                                f"array.array('{code}'), like the others")
            addresses.append(target.buffer_info()[0])
        room = min(room, len(target))
    return addresses, room, use_numpy


def _rates(function: Callable[..., int], *leading: Any) -> Tuple[float, ...]:
    capacity = 32
    while True:
        rates = (c_double * capacity)()
        count = c_uint32()
        status = function(*leading, rates, capacity, byref(count))
        if status == 0 and count.value <= capacity:
            return tuple(rates[: count.value])
        if count.value <= capacity:
            raise _failure(status)
        capacity = count.value


def supported_rates() -> Tuple[float, ...]:
    """Every sample rate the library knows, in hertz (2.5 to 38400); needs no session."""
    return _rates(_native.library().tamrel_daq_supported_rates)


def discover() -> List[DeviceInfo]:
    """The RX7200 instruments attached over USB, without opening them."""
    lib = _native.library()
    capacity = 8
    while True:
        devices = (CDeviceInfo * capacity)()
        count = c_uint32()
        _check(lib.tamrel_daq_discover(devices, capacity, byref(count)))
        if count.value <= capacity:
            return [DeviceInfo(_native.text(d.port), _native.text(d.serial_number))
                    for d in devices[: count.value]]
        capacity = count.value  # more were attached in the meantime: ask again


def open(port: Union[str, "os.PathLike[str]", None] = None) -> "Session":
    """Open an instrument: the one at port (a device path or a USB serial
    number), or the first one found when port is None.

    The port stays open and locked until the session is closed. Raises
    NotFoundError when no instrument is attached, BusyError when the port is
    in use.
    """
    encoded: Optional[bytes] = None
    if port is not None:
        if not isinstance(port, (str, os.PathLike)):
            raise TypeError(f"port must be a path, a serial number or None, not {type(port).__name__}")
        encoded = os.fsencode(port)
        if b"\0" in encoded:
            raise ValueError("port must not contain a NUL character")
    lib = _native.library()
    handle = c_void_p()
    _check(lib.tamrel_daq_open(encoded, byref(handle)))
    return Session._adopt(lib, handle.value)


def open_simulator() -> "Session":
    """Open the built-in simulator of an RX7200 with one bridge channel."""
    lib = _native.library()
    handle = c_void_p()
    _check(lib.tamrel_daq_open_simulator(byref(handle)))
    return Session._adopt(lib, handle.value)


class _Handle:
    """A library handle and the calls running on it.

    The library's handle must not be used after tamrel_daq_close(), nor closed
    while another thread is inside a call on it. Every call enters and leaves
    here; close() refuses new calls, wakes a read that waits for samples by
    stopping acquisition, and frees the handle once no call runs.
    """

    def __init__(self, lib: ctypes.CDLL, value: Optional[int]) -> None:
        self.lib = lib
        self.value = value
        self.condition = threading.Condition(threading.Lock())
        self.active = 0
        self.closed = False

    def enter(self) -> Optional[int]:
        with self.condition:
            if self.closed:
                raise SessionClosedError("the session is closed")
            self.active += 1
            return self.value

    def leave(self) -> None:
        with self.condition:
            self.active -= 1
            if self.active == 0:
                self.condition.notify_all()

    def close(self, wait: Optional[float]) -> None:
        with self.condition:
            if self.closed:
                return
            self.closed = True
            busy = self.active > 0
        if busy:
            self.lib.tamrel_daq_stop(self.value)
            with self.condition:
                if not self.condition.wait_for(lambda: self.active == 0, wait):
                    return  # better left open than freed under a running call
        self.lib.tamrel_daq_close(self.value)


class Session:
    """An open session on an instrument or on the simulator.

    Made by open() or open_simulator(). Use it in a with statement, which
    closes it at the end of the block, also when an exception leaves it::

        with tamrel_daq.open_simulator() as session:
            session.start()
            block = session.read_arrays(4800, timeout=2.0)   # seconds

    Any thread may call any method; the library serialises calls on one
    session. After close() every method raises SessionClosedError. A failing
    call raises TamrelDaqError (one subclass per status); arguments of the
    wrong type or out of range raise TypeError or ValueError before the
    library is called.
    """

    _lib: ctypes.CDLL
    _handle: _Handle
    _finalizer: weakref.finalize
    _uri: str
    _capacity: int

    def __init__(self, *args: object, **kwargs: object) -> None:
        raise TypeError("sessions come from tamrel_daq.open() or tamrel_daq.open_simulator()")

    @classmethod
    def _adopt(cls, lib: ctypes.CDLL, value: Optional[int]) -> "Session":
        self = object.__new__(cls)
        self._lib = lib
        self._handle = _Handle(lib, value)
        self._finalizer = weakref.finalize(self, self._handle.close, _FINAL_CLOSE_WAIT_S)
        try:
            self._uri = self.info.uri
            self._capacity = self.stats.queue_capacity
        except BaseException:
            self.close()
            raise
        return self

    def _call(self, function: Callable[..., int], *args: Any) -> None:
        handle = self._handle.enter()
        try:
            status = function(handle, *args)
            if status != 0:
                raise _failure(status)
        finally:
            self._handle.leave()

    # Life cycle ------------------------------------------------------------

    def close(self) -> None:
        """Stop acquisition, release the instrument and free the session.

        Queued samples are discarded. Calls still running in other threads
        are woken (a waiting read returns) and finish first. Closing again
        does nothing.
        """
        self._finalizer.detach()
        self._handle.close(None)

    @property
    def closed(self) -> bool:
        """True once close() has been called."""
        return self._handle.closed

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<tamrel_daq.Session {self._uri} ({state})>"

    @property
    def info(self) -> SessionInfo:
        """Identity and set-up of the session (asks nothing of the instrument)."""
        info = CInfo()
        self._call(self._lib.tamrel_daq_get_info, byref(info))
        return info_from(info)

    # Acquisition -----------------------------------------------------------

    def start(self) -> None:
        """Start acquisition (nothing happens when it runs already).

        Clears the counters, a failure of the previous run, and the samples
        of the previous run that were not read.
        """
        self._call(self._lib.tamrel_daq_start)

    def stop(self) -> None:
        """Stop acquisition. Samples queued before the stop stay readable."""
        self._call(self._lib.tamrel_daq_stop)

    def read(self, max_samples: int = 4096, timeout: Optional[float] = 1.0) -> List[Sample]:
        """Read up to max_samples queued samples, oldest first.

        timeout is in seconds (a float; 0 does not wait, None waits until a
        sample comes or acquisition stops): the longest wait for the first
        sample. Returns an empty list when none came. Raises InvalidStateError
        when stopped with nothing queued, or the failure of acquisition once
        the samples before it have been read. For many samples read_arrays()
        is much faster.
        """
        count_max = min(check_int("max_samples", max_samples, 0, UINT32_MAX), self._capacity)
        wait_ms = timeout_ms(timeout)
        samples = (CSample * count_max)()
        count = c_uint32()
        self._call(self._lib.tamrel_daq_read, samples, count_max, byref(count), wait_ms)
        data = ctypes.string_at(samples, count.value * _SAMPLE_LAYOUT.size)
        return [Sample(*fields) for fields in _SAMPLE_LAYOUT.iter_unpack(data)]

    def read_latest(self, timeout: Optional[float] = 1.0) -> Sample:
        """The newest sample; the older queued ones are discarded (not counted as dropped).

        timeout is in seconds (a float; 0 does not wait, None waits as long as
        the library allows). Raises DaqTimeoutError (a TimeoutError) when no
        sample came within it.
        """
        wait_ms = timeout_ms(timeout)
        sample = CSample()
        self._call(self._lib.tamrel_daq_read_latest, byref(sample), wait_ms)
        return Sample(sample.time_s, sample.value, sample.raw, sample.flags)

    def read_arrays(self, max_samples: int = 4096, timeout: Optional[float] = 1.0,
                    out: Optional[SampleArrays] = None) -> SampleArrays:
        """Read up to max_samples queued samples into four arrays.

        timeout is in seconds (a float; 0 does not wait, None waits until a
        sample comes or acquisition stops): the longest wait for the first
        sample. An empty block means none came; errors are as for read().

        The library writes straight into the arrays; no Python code runs per
        sample. Without out they are new numpy arrays (array.array without
        numpy). With out, a SampleArrays of arrays the caller owns and reuses
        (SampleArrays.allocate(n) makes them), the samples go there, at most
        as many as the shortest of them holds, and the block returned views
        their first samples (numpy views, or memoryviews of array.array): it
        is overwritten by the next read into the same arrays. Reusing arrays
        spares a large read the cost of fresh memory.
        """
        limit = check_int("max_samples", max_samples, 0, UINT32_MAX)
        wait_ms = timeout_ms(timeout)
        count = c_uint32()
        if out is not None:
            addresses, room, use_numpy = _out_buffers(out)
            count_max = min(limit, room, self._capacity)
            self._call(self._lib.tamrel_daq_read_arrays, *addresses, count_max, byref(count), wait_ms)
            n = count.value
            if use_numpy:
                return out.head(n)
            return SampleArrays(*(memoryview(getattr(out, name))[:n] for name, _, _ in _OUT_FIELDS))
        count_max = min(limit, self._capacity)
        if _np is not None:
            times = _np.empty(count_max, _np.float64)
            values = _np.empty(count_max, _np.float64)
            raw = _np.empty(count_max, _np.int32)
            flags = _np.empty(count_max, _np.uint32)
            self._call(self._lib.tamrel_daq_read_arrays, times.ctypes.data, values.ctypes.data,
                       raw.ctypes.data, flags.ctypes.data, count_max, byref(count), wait_ms)
            n = count.value
            return SampleArrays(times[:n], values[:n], raw[:n], flags[:n])
        a_times = array.array("d", [0.0]) * count_max
        a_values = array.array("d", [0.0]) * count_max
        a_raw = array.array("i", [0]) * count_max
        a_flags = array.array("I", [0]) * count_max
        # The arrays are not resized while the library writes into them.
        self._call(self._lib.tamrel_daq_read_arrays, a_times.buffer_info()[0],
                   a_values.buffer_info()[0], a_raw.buffer_info()[0], a_flags.buffer_info()[0],
                   count_max, byref(count), wait_ms)
        n = count.value
        del a_times[n:], a_values[n:], a_raw[n:], a_flags[n:]
        return SampleArrays(a_times, a_values, a_raw, a_flags)

    def stream(self, seconds: Optional[float] = None, block: int = 4096,
               timeout: Optional[float] = 1.0) -> Iterator[SampleArrays]:
        """Yield blocks of samples (SampleArrays of at most block samples) until stopped.

        Starts acquisition when it does not run (which, like start(),
        discards what a previous run left unread), and then stops it again
        when the generator ends (also when the loop over it is left early).

        With seconds, yields exactly as many samples as the session's rate
        gives in that time, counted from the first one: the samples whose
        times would lie below seconds at index / rate, so seconds=2 at 1200 Hz
        is 2400 samples (as `tamrel-daq stream --seconds 2` writes). Samples
        the queue dropped are not counted (see stats); samples after the last
        one stay queued. Without seconds, or when acquisition is stopped
        first (by stop() from another thread, say), it ends once acquisition
        has stopped and every queued sample has been yielded. A failure of
        acquisition is raised after the samples before it.

        timeout is in seconds (a float, or None): it bounds each wait for
        samples; a wait that runs out yields nothing and goes on waiting.
        """
        limit = None
        if seconds is not None:
            limit = check_real("seconds", seconds)
            if limit <= 0:
                raise ValueError(f"seconds must be above 0, not {limit}")
        size = check_int("block", block, 1, UINT32_MAX)
        timeout_ms(timeout)  # checked now, not at the first read
        started_here = False
        if not self.info.acquiring:
            self.start()
            started_here = True
        try:
            remaining = None if limit is None else samples_below(limit, self.sample_rate)
            while remaining is None or remaining > 0:
                try:
                    arrays = self.read_arrays(size if remaining is None else min(size, remaining),
                                              timeout)
                except InvalidStateError:
                    return  # stopped, and everything queued has been read
                if not len(arrays):
                    continue
                if remaining is not None:
                    remaining -= len(arrays)
                yield arrays
        finally:
            if started_here and not self.closed:
                try:
                    self.stop()
                except SessionClosedError:
                    pass

    @property
    def stats(self) -> Stats:
        """Acquisition counters since the last start."""
        stats = CStats()
        self._call(self._lib.tamrel_daq_get_stats, byref(stats))
        return stats_from(stats)

    # Scaling and tare ------------------------------------------------------

    def tare(self, seconds: float = 0) -> float:
        """Zero the measurement from live data and return the new offset.

        With seconds 0 the offset is the newest valid sample; otherwise the
        average over that many seconds (at most 10). Samples queued before and
        during the tare are discarded. Needs running acquisition
        (InvalidStateError); DaqTimeoutError when no valid sample came.
        """
        duration = check_real("seconds", seconds)
        if duration < 0:
            raise ValueError(f"seconds must be 0 or more, not {duration}")
        offset = c_double()
        self._call(self._lib.tamrel_daq_tare, byref(offset), duration)
        return offset.value

    @property
    def tare_offset(self) -> float:
        """The tare offset subtracted from every value; settable (queued samples follow)."""
        return self.info.tare_offset

    @tare_offset.setter
    def tare_offset(self, offset: float) -> None:
        self._call(self._lib.tamrel_daq_set_tare_offset, check_real("tare_offset", offset))

    @property
    def scaling_mode(self) -> ScalingMode:
        """The scaling mode in force (NAMEPLATE, PORTABLE or RAW).

        Setting AUTO picks the best scale available. Installing a different
        scale resets the tare and discards the queued samples.
        """
        mode = c_int32()
        self._call(self._lib.tamrel_daq_get_scaling_mode, byref(mode))
        return ScalingMode(mode.value)

    @scaling_mode.setter
    def scaling_mode(self, mode: Union[ScalingMode, int]) -> None:
        value = ScalingMode(check_int("scaling_mode", mode, 0, len(ScalingMode) - 1))
        self._call(self._lib.tamrel_daq_set_scaling_mode, int(value))

    # Sample rate, sensor, excitation -----------------------------------------

    @property
    def sample_rate(self) -> float:
        """The sample rate in hertz; set it (while stopped) to one of supported_rates."""
        rate = c_double()
        self._call(self._lib.tamrel_daq_get_sample_rate, byref(rate))
        return rate.value

    @sample_rate.setter
    def sample_rate(self, rate_hz: float) -> None:
        self._call(self._lib.tamrel_daq_set_sample_rate, check_real("sample_rate", rate_hz))

    @property
    def supported_rates(self) -> Tuple[float, ...]:
        """The sample rates this session's channel accepts, in hertz."""
        handle = self._handle.enter()
        try:
            return _rates(self._lib.tamrel_daq_get_supported_rates, handle)
        finally:
            self._handle.leave()

    @property
    def sensor(self) -> SensorConfig:
        """The sensor nameplate in force (configured False when none is).

        Setting one (while stopped) rescales; it replaces a nameplate taken
        from TEDS.
        """
        config = CSensorConfig()
        self._call(self._lib.tamrel_daq_get_sensor, byref(config))
        return sensor_from(config)

    @sensor.setter
    def sensor(self, config: SensorConfig) -> None:
        if not isinstance(config, SensorConfig):
            raise TypeError(f"sensor must be a SensorConfig, not {type(config).__name__}")
        native = CSensorConfig(
            configured=1 if config.configured else 0,
            unit_code=check_int("unit_code", config.unit_code, 0, 255),
            sensor_serial=check_int("sensor_serial", config.sensor_serial, 0, UINT32_MAX),
            sensitivity_mv_per_v=check_real("sensitivity_mv_per_v", config.sensitivity_mv_per_v),
            range=check_real("range", config.range))
        self._call(self._lib.tamrel_daq_set_sensor, byref(native))

    @property
    def preheat(self) -> bool:
        """Whether the bridge excitation preheat is on; settable (UnsupportedError
        on firmware without it; no effect on the simulator)."""
        enabled = c_int()
        self._call(self._lib.tamrel_daq_get_excitation_preheat, byref(enabled))
        return bool(enabled.value)

    @preheat.setter
    def preheat(self, enabled: bool) -> None:
        if not isinstance(enabled, int):
            raise TypeError(f"preheat must be a bool, not {type(enabled).__name__}")
        self._call(self._lib.tamrel_daq_set_excitation_preheat, 1 if enabled else 0)

    # TEDS ------------------------------------------------------------------

    def read_teds(self) -> Teds:
        """Read the sensor's TEDS memory (while stopped).

        A session without TEDS is no error: the record has present False and
        error_code 2.
        """
        teds = CTeds()
        self._call(self._lib.tamrel_daq_read_teds, byref(teds))
        return teds_from(teds)

    def apply_teds(self) -> None:
        """Make the TEDS the sensor nameplate of this session and scale with it
        (while stopped; nothing is written to the instrument).

        UnsupportedError when the session offers no TEDS, NotFoundError
        without a valid bridge-sensor TEDS.
        """
        self._call(self._lib.tamrel_daq_apply_teds)
