"""Records the library hands out, as Python dataclasses and enumerations."""

from __future__ import annotations

import array
import enum
from dataclasses import dataclass
from typing import Any, Optional, Tuple

from . import _native
from ._checks import check_int
from ._native import text


class ScalingMode(enum.IntEnum):
    """How raw converter codes become values."""

    AUTO = 0  #: request only: the best scale available
    NAMEPLATE = 1  #: the sensor nameplate (or TEDS), falling back to raw
    PORTABLE = 2  #: the multi-point calibration stored on the instrument
    RAW = 3  #: raw converter codes


class SampleFlag(enum.IntFlag):
    """Bits of Sample.flags and of the flags array of SampleArrays."""

    ALARM = 0x01  #: the instrument marked the sample
    GAP = 0x02  #: samples are missing just before this one
    SIMULATED = 0x04  #: synthesised by the simulator
    OUT_OF_RANGE = 0x08  #: outside the scale's calibrated range
    NOT_FINITE = 0x10  #: the scaled value is not finite


@dataclass(frozen=True)
class Sample:
    """One sample.

    Attributes:
        time_s: seconds since the start of acquisition.
        value: scaled value minus the tare offset (the raw reading in raw mode).
        raw: raw converter reading.
        flags: SampleFlag bits.
    """

    time_s: float
    value: float
    raw: int
    flags: int


@dataclass
class SampleArrays:
    """A block of samples as four arrays of equal length.

    The arrays are numpy arrays (float64, float64, int32, uint32) when numpy
    is installed, else array.array ('d', 'd', 'i', 'I').
    """

    times: Any
    values: Any
    raw: Any
    flags: Any

    @classmethod
    def allocate(cls, size: int) -> "SampleArrays":
        """Arrays with room for size samples, to fill with Session.read_arrays(out=...)
        again and again: numpy arrays when numpy is installed, else array.array."""
        count = check_int("size", size, 0, 0xFFFFFFFF)
        try:
            import numpy
        except ImportError:
            return cls(array.array("d", [0.0]) * count, array.array("d", [0.0]) * count,
                       array.array("i", [0]) * count, array.array("I", [0]) * count)
        return cls(numpy.zeros(count, numpy.float64), numpy.zeros(count, numpy.float64),
                   numpy.zeros(count, numpy.int32), numpy.zeros(count, numpy.uint32))

    def __len__(self) -> int:
        return len(self.times)

    def head(self, count: int) -> "SampleArrays":
        """The first count samples (views for numpy arrays, copies for array.array)."""
        return SampleArrays(self.times[:count], self.values[:count], self.raw[:count],
                            self.flags[:count])


@dataclass(frozen=True)
class Stats:
    """Acquisition counters since the last start.

    Every sample counted in samples_total was read, dropped, is still queued,
    or was discarded on purpose (by a tare, a rescale, read_latest).
    """

    samples_total: int  #: samples queued since the last start
    samples_dropped: int  #: lost because the queue was full
    samples_invalid: int  #: queued samples flagged ALARM or NOT_FINITE
    queued: int  #: waiting to be read now
    queue_capacity: int  #: size of the queue (131072)


@dataclass(frozen=True)
class SensorConfig:
    """Nameplate of a bridge sensor.

    Attributes:
        unit_code: engineering-unit code (see unit_symbol(); 4 is newton).
        sensitivity_mv_per_v: rated output in mV/V.
        range: rated capacity in that unit.
        sensor_serial: the sensor's serial number, 0 for none.
        configured: whether a nameplate is in force (reading); setting one
            with False leaves the nameplate unset.
        direction: loading direction the instrument reports (reading only).
    """

    unit_code: int
    sensitivity_mv_per_v: float
    range: float
    sensor_serial: int = 0
    configured: bool = True
    direction: int = 0

    @property
    def unit(self) -> str:
        """Symbol of unit_code, "" for an unknown code."""
        return unit_symbol(self.unit_code)


@dataclass(frozen=True)
class Teds:
    """Decoded TEDS memory of the attached sensor.

    present is False when no TEDS was read (error_code 2: the session offers
    no TEDS; other codes come from the instrument). bridge_type is 0 quarter,
    1 half, 2 full, or None without a bridge template (template_id 33).
    """

    present: bool
    error_code: int
    template_id: int
    unit_code: int
    bridge_type: Optional[int]
    manufacturer_id: int
    model_number: int
    serial_number: int
    full_scale: float
    sensitivity_mv_per_v: float
    impedance_ohms: float
    excitation_volts: float
    unit: str
    calibration_date: str
    manufacturer: str
    model: str


@dataclass(frozen=True)
class SessionInfo:
    """What a session is and how it is set up (no request to the instrument)."""

    uri: str  #: the port path, or "simulator://rx7200"
    model: str
    vendor: str
    serial_number: str
    unit: str  #: unit of the scaled values
    firmware: Tuple[int, int, int]
    simulated: bool
    acquiring: bool  #: acquisition runs without a failure
    teds_present: bool
    portable_calibration_stored: bool
    preheat_supported: bool
    preheat_enabled: bool
    scaling_mode: ScalingMode  #: the mode in force
    input_gain: int
    sample_rate_hz: float
    tare_offset: float


@dataclass(frozen=True)
class DeviceInfo:
    """An instrument found on the USB bus."""

    port: str  #: serial device path, for open()
    serial_number: str  #: USB serial number, possibly ""


def unit_symbol(unit_code: int) -> str:
    """Symbol of an engineering-unit code (0 to 50; 4 gives "N"), "" for an unknown code."""
    code = check_int("unit_code", unit_code, 0, 255)
    raw = _native.library().tamrel_daq_unit_symbol(code)
    return text(raw) if raw else ""


def stats_from(c: _native.CStats) -> Stats:
    return Stats(c.samples_total, c.samples_dropped, c.samples_invalid, c.queued,
                 c.queue_capacity)


def sensor_from(c: _native.CSensorConfig) -> SensorConfig:
    return SensorConfig(c.unit_code, c.sensitivity_mv_per_v, c.range, c.sensor_serial,
                        bool(c.configured), c.direction)


def teds_from(c: _native.CTeds) -> Teds:
    return Teds(
        present=bool(c.present), error_code=c.error_code, template_id=c.template_id,
        unit_code=c.unit_code, bridge_type=None if c.bridge_type == 0xFF else c.bridge_type,
        manufacturer_id=c.manufacturer_id, model_number=c.model_number,
        serial_number=c.serial_number, full_scale=c.full_scale,
        sensitivity_mv_per_v=c.sensitivity_mv_per_v, impedance_ohms=c.impedance_ohms,
        excitation_volts=c.excitation_volts, unit=text(c.unit),
        calibration_date=text(c.calibration_date), manufacturer=text(c.manufacturer),
        model=text(c.model))


def info_from(c: _native.CInfo) -> SessionInfo:
    return SessionInfo(
        uri=text(c.uri), model=text(c.model), vendor=text(c.vendor),
        serial_number=text(c.serial_number), unit=text(c.unit),
        firmware=(c.firmware_major, c.firmware_minor, c.firmware_patch),
        simulated=bool(c.simulated), acquiring=bool(c.acquiring),
        teds_present=bool(c.teds_present),
        portable_calibration_stored=bool(c.portable_calibration_stored),
        preheat_supported=bool(c.preheat_supported), preheat_enabled=bool(c.preheat_enabled),
        scaling_mode=ScalingMode(c.scaling_mode), input_gain=c.input_gain,
        sample_rate_hz=c.sample_rate_hz, tare_offset=c.tare_offset)
