"""Failures: status codes as exceptions, arguments refused before the library,
closed sessions, and a library that cannot be loaded."""

import math
import os
import tempfile
import unittest

import tamrel_daq
from tamrel_daq import (
    BufferTooSmallError,
    BusyError,
    DaqTimeoutError,
    DeviceError,
    InvalidArgumentError,
    InvalidStateError,
    NotFoundError,
    ScalingMode,
    SensorConfig,
    SessionClosedError,
    Status,
    TamrelDaqError,
    UnknownError,
    UnsupportedError,
)
from tamrel_daq._errors import error_for

from support import Emulator, drain, run_python


class StatusMapping(unittest.TestCase):
    def test_each_status_has_its_exception(self):
        cases = [
            (-1, InvalidArgumentError, ValueError),
            (-2, NotFoundError, None),
            (-3, DeviceError, None),
            (-4, DaqTimeoutError, TimeoutError),
            (-5, BusyError, None),
            (-6, InvalidStateError, None),
            (-7, UnsupportedError, None),
            (-9, BufferTooSmallError, None),
            (-10, UnknownError, None),
        ]
        self.assertEqual(sorted(c[0] for c in cases), sorted(s for s in Status if s != Status.OK))
        for status, cls, builtin in cases:
            with self.subTest(status=status):
                error = error_for(status, "the library's text")
                self.assertIs(type(error), cls)
                self.assertIsInstance(error, TamrelDaqError)
                self.assertEqual((error.status, error.message), (status, "the library's text"))
                self.assertIs(type(error.status), Status)
                # str(): the status name and what it means, then the library's text.
                self.assertRegex(str(error), rf"^{Status(status).name} \([a-z][^()]+\): the library's text$")
                if builtin:
                    self.assertIsInstance(error, builtin)
                for other in (ValueError, TimeoutError):
                    if other is not builtin:
                        self.assertNotIsInstance(error, other)

    def test_a_status_this_package_does_not_know_is_still_raised(self):
        error = error_for(-8, "new failure")
        self.assertIs(type(error), TamrelDaqError)
        self.assertEqual((error.status, error.message), (-8, "new failure"))
        self.assertEqual(str(error), "status -8: new failure")

    def test_a_port_that_does_not_exist_is_busy_and_says_so(self):
        with tempfile.TemporaryDirectory() as folder:
            missing = os.path.join(folder, "ttyACM0")
            with self.assertRaises(BusyError) as caught:
                tamrel_daq.open(missing)
        error = caught.exception
        self.assertIn("无法打开 RX7200 串口", error.message)
        self.assertTrue(str(error).startswith("BUSY (the port does not exist, cannot be opened or is in use): "),
                        str(error))
        self.assertTrue(str(error).endswith(error.message), str(error))

    def test_library_failures_arrive_with_their_status_and_text(self):
        with tamrel_daq.open_simulator() as s:
            cases = [
                (lambda: s.read(1, timeout=0), InvalidStateError, "not running"),
                (lambda: s.tare(), InvalidStateError, "running"),
                (lambda: setattr(s, "sample_rate", 7), InvalidArgumentError, "sample rate"),
                (s.apply_teds, UnsupportedError, "TEDS"),
                (lambda: setattr(s, "scaling_mode", ScalingMode.PORTABLE), InvalidStateError, "portable"),
            ]
            for call, cls, text in cases:
                with self.subTest(expected=cls.__name__, text=text):
                    with self.assertRaises(cls) as caught:
                        call()
                    self.assertIn(text, caught.exception.message)
                    self.assertEqual(caught.exception.status, cls.status)
            # A refused call changed nothing: the session still works.
            self.assertEqual(s.scaling_mode, ScalingMode.NAMEPLATE)
            s.start()
            self.assertTrue(s.read(1, timeout=5))

    def test_a_time_out_is_a_timeout_error(self):
        emulator = Emulator("--rate", "2.5")  # a sample every 400 ms
        self.addCleanup(emulator.close)
        with tamrel_daq.open(emulator.path) as s:
            s.start()
            # Nothing is queued after a drain unless a sample came in between:
            # then the next attempt sees the time-out.
            for _ in range(20):
                drain(s)
                try:
                    s.read_latest(timeout=0)
                except TimeoutError as error:
                    self.assertIsInstance(error, DaqTimeoutError)
                    self.assertEqual(error.status, Status.TIMEOUT)
                    return
            self.fail("read_latest(timeout=0) on an empty queue never timed out")


class ArgumentChecks(unittest.TestCase):
    """Wrong types and values are refused by the package itself."""

    def test_bad_arguments_raise_before_the_library_is_called(self):
        with tamrel_daq.open_simulator() as s:
            nameplate = SensorConfig(unit_code=4, sensitivity_mv_per_v=2.0, range=500.0)
            cases = [
                ("negative count", lambda: s.read(-1), ValueError),
                ("count beyond 32 bits", lambda: s.read_arrays(2**32), ValueError),
                ("count as text", lambda: s.read("10"), TypeError),
                ("count as float", lambda: s.read_arrays(10.0), TypeError),
                ("count as bool", lambda: s.read(True), TypeError),
                ("negative time-out", lambda: s.read(1, timeout=-1), ValueError),
                ("time-out NaN", lambda: s.read_latest(timeout=math.nan), ValueError),
                ("time-out as text", lambda: s.read(1, timeout="1"), TypeError),
                ("negative tare time", lambda: s.tare(-1), ValueError),
                ("tare time as text", lambda: s.tare("1"), TypeError),
                ("infinite tare offset", lambda: setattr(s, "tare_offset", math.inf), ValueError),
                ("rate as text", lambda: setattr(s, "sample_rate", "fast"), TypeError),
                ("mode out of range", lambda: setattr(s, "scaling_mode", 4), ValueError),
                # ctypes would cut 2**32 + 1 to 1, a valid mode
                ("mode beyond 32 bits", lambda: setattr(s, "scaling_mode", 2**32 + 1), ValueError),
                ("nameplate as tuple", lambda: setattr(s, "sensor", (4, 2.0, 500.0)), TypeError),
                ("unit beyond 8 bits", lambda: setattr(s, "sensor", _with(nameplate, unit_code=260)),
                 ValueError),
                ("negative sensor serial", lambda: setattr(s, "sensor", _with(nameplate, sensor_serial=-1)),
                 ValueError),
                ("sensitivity NaN",
                 lambda: setattr(s, "sensor", _with(nameplate, sensitivity_mv_per_v=math.nan)), ValueError),
                ("preheat as text", lambda: setattr(s, "preheat", "on"), TypeError),
                ("stream block 0", lambda: next(s.stream(block=0)), ValueError),
                ("stream for 0 s", lambda: next(s.stream(seconds=0)), ValueError),
                ("port as number", lambda: tamrel_daq.open(5), TypeError),
                ("port with NUL", lambda: tamrel_daq.open("/dev/tty\0"), ValueError),
                ("unit code beyond 8 bits", lambda: tamrel_daq.unit_symbol(300), ValueError),
            ]
            for name, call, cls in cases:
                with self.subTest(name):
                    with self.assertRaises(cls) as caught:
                        call()
                    self.assertNotIsInstance(caught.exception, TamrelDaqError,
                                             "the library was called")
            info = s.info
            self.assertEqual((info.acquiring, info.scaling_mode, info.tare_offset),
                             (False, ScalingMode.NAMEPLATE, 0.0))
            self.assertFalse(s.sensor.configured)


def _with(config, **changes):
    fields = dict(config.__dict__)
    fields.update(changes)
    return SensorConfig(**fields)


class ClosedSession(unittest.TestCase):
    def test_every_call_on_a_closed_session_raises(self):
        s = tamrel_daq.open_simulator()
        s.close()
        nameplate = SensorConfig(unit_code=4, sensitivity_mv_per_v=2.0, range=500.0)
        calls = {
            "info": lambda: s.info,
            "start": s.start,
            "stop": s.stop,
            "read": lambda: s.read(1),
            "read_latest": s.read_latest,
            "read_arrays": lambda: s.read_arrays(1),
            "stream": lambda: next(s.stream()),
            "stats": lambda: s.stats,
            "tare": s.tare,
            "tare_offset": lambda: s.tare_offset,
            "tare_offset=": lambda: setattr(s, "tare_offset", 1.0),
            "scaling_mode": lambda: s.scaling_mode,
            "scaling_mode=": lambda: setattr(s, "scaling_mode", ScalingMode.RAW),
            "sample_rate": lambda: s.sample_rate,
            "sample_rate=": lambda: setattr(s, "sample_rate", 1200),
            "supported_rates": lambda: s.supported_rates,
            "sensor": lambda: s.sensor,
            "sensor=": lambda: setattr(s, "sensor", nameplate),
            "preheat": lambda: s.preheat,
            "preheat=": lambda: setattr(s, "preheat", True),
            "read_teds": s.read_teds,
            "apply_teds": s.apply_teds,
        }
        public = {name for name in dir(tamrel_daq.Session) if not name.startswith("_")}
        self.assertEqual(public - {name.rstrip("=") for name in calls}, {"close", "closed"},
                         "a public member of Session is missing from this table")
        for name, call in calls.items():
            with self.subTest(name):
                with self.assertRaises(SessionClosedError) as caught:
                    call()
                self.assertIsInstance(caught.exception, ValueError)
        self.assertTrue(s.closed)
        s.close()


class LibraryLoading(unittest.TestCase):
    """A missing or wrong library is reported with what was tried."""

    def run_sdk_version(self, env):
        return run_python("import tamrel_daq\n"
                          "try:\n"
                          "    tamrel_daq.sdk_version()\n"
                          "except tamrel_daq.LibraryNotFoundError as error:\n"
                          "    print(error)\n", env)

    def test_a_path_set_in_the_environment_is_the_only_one_tried(self):
        result = self.run_sdk_version({"TAMREL_DAQ_LIBRARY": "/nonexistent/libtamrel_daq.so.1"})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("TAMREL_DAQ_LIBRARY=/nonexistent/libtamrel_daq.so.1", result.stdout)
        self.assertIn("No such file", result.stdout)
        self.assertNotIn("loader's search", result.stdout)

    def test_without_the_variable_the_loader_search_is_named(self):
        result = self.run_sdk_version({"TAMREL_DAQ_LIBRARY": "", "LD_LIBRARY_PATH": ""})
        self.assertEqual(result.returncode, 0, result.stderr)
        if not result.stdout:
            self.skipTest("libtamrel_daq.so.1 is installed on this machine")
        self.assertIn("libtamrel_daq.so.1 through the dynamic loader's search", result.stdout)
        self.assertIn("TAMREL_DAQ_LIBRARY", result.stdout)

    def test_another_library_is_refused(self):
        result = self.run_sdk_version({"TAMREL_DAQ_LIBRARY": "libm.so.6"})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("libm.so.6 is not libtamrel_daq", result.stdout)


if __name__ == "__main__":
    unittest.main()
