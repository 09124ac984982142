"""Sessions end to end: the simulator, and an emulated instrument on a pseudo-terminal."""

import gc
import unittest

import tamrel_daq
from tamrel_daq import (
    BusyError,
    InvalidStateError,
    SampleFlag,
    ScalingMode,
    SensorConfig,
    SessionClosedError,
    UnsupportedError,
)

from support import Emulator, Worker, drain


class Library(unittest.TestCase):
    def test_constant_queries(self):
        self.assertEqual(tamrel_daq.abi_version(), 1)
        self.assertRegex(tamrel_daq.sdk_version(), r"^1\.\d+\.\d+$")
        rates = tamrel_daq.supported_rates()
        self.assertEqual((len(rates), rates[0], rates[-1]), (15, 2.5, 38400.0))
        self.assertEqual(tamrel_daq.unit_symbol(4), "N")
        self.assertEqual(tamrel_daq.unit_symbol(51), "")

    def test_discover_lists_device_records(self):
        for device in tamrel_daq.discover():  # usually none is attached
            self.assertIsInstance(device, tamrel_daq.DeviceInfo)
            self.assertTrue(device.port.startswith("/dev/"), device.port)


class SimulatorSession(unittest.TestCase):
    def setUp(self):
        self.session = tamrel_daq.open_simulator()
        self.addCleanup(self.session.close)

    def test_info_describes_the_simulator(self):
        info = self.session.info
        self.assertEqual(info.uri, "simulator://rx7200")
        self.assertTrue(info.simulated)
        self.assertFalse(info.acquiring)
        self.assertEqual(info.scaling_mode, ScalingMode.NAMEPLATE)
        self.assertEqual(info.sample_rate_hz, self.session.sample_rate)
        self.assertIn("simulator://rx7200", repr(self.session))

    def test_reads_deliver_every_sample_once_in_order(self):
        s = self.session
        s.start()
        first = s.read(100, timeout=5)
        middle = s.read_arrays(5000, timeout=5)
        latest_reads = [s.read(1, timeout=5)[0] for _ in range(3)]
        s.stop()
        rest = drain(s)
        with self.assertRaises(InvalidStateError):
            s.read(1, timeout=0)

        times = ([x.time_s for x in first] + list(middle.times)
                 + [x.time_s for x in latest_reads + rest])
        self.assertEqual(times[0], 0.0)
        period = 1 / s.sample_rate
        steps = [b - a for a, b in zip(times, times[1:])]
        self.assertTrue(all(abs(step - period) < 1e-9 for step in steps), "a sample missing or repeated")
        stats = s.stats
        self.assertEqual((stats.samples_total, stats.samples_dropped, stats.queued),
                         (len(times), 0, 0))
        self.assertTrue(all(x.flags & SampleFlag.SIMULATED for x in first + rest))

    def test_read_latest_discards_the_older_samples(self):
        s = self.session
        s.start()
        s.read(1, timeout=5)  # something has been queued
        latest = s.read_latest(timeout=5)
        s.stop()
        later = drain(s)
        self.assertTrue(all(x.time_s > latest.time_s for x in later))
        self.assertGreater(latest.time_s, 0)

    def test_stream_yields_the_samples_below_the_time_limit_and_stops(self):
        s = self.session
        s.sample_rate = 1200
        blocks = list(s.stream(seconds=0.5, block=100))
        self.assertEqual(sum(len(b) for b in blocks), 600)
        self.assertTrue(all(0 < len(b) <= 100 for b in blocks))
        self.assertLess(blocks[-1].times[-1], 0.5)
        self.assertFalse(s.info.acquiring, "the stream started acquisition, so it stops it")

    def test_stream_counts_samples_at_the_rate_from_the_first_one(self):
        # Counted as `tamrel-daq stream --seconds` counts: the samples whose
        # times index / rate lie below seconds, however the float rounds.
        s = self.session
        s.sample_rate = 4800
        for seconds, expected in ((0.0105, 51), (0.01, 48), (1 / 4800, 1)):
            with self.subTest(seconds=seconds):
                blocks = list(s.stream(seconds=seconds, block=7))
                self.assertEqual(sum(len(b) for b in blocks), expected)
                self.assertTrue(all(0 < len(b) <= 7 for b in blocks))
        s.start()
        s.read(10, timeout=5)  # a stream into running acquisition counts from its own first sample
        first = s.read_arrays(1, timeout=5)
        blocks = list(s.stream(seconds=0.01))
        self.assertEqual(sum(len(b) for b in blocks), 48)
        self.assertAlmostEqual(blocks[0].times[0], first.times[0] + 1 / 4800, delta=1e-9)
        self.assertTrue(s.info.acquiring, "the stream did not start acquisition, so it leaves it running")
        self.assertGreater(len(s.read_arrays(1, timeout=5)), 0, "samples after the last stay queued")

    def test_stream_ends_once_stopped_and_drained(self):
        s = self.session
        s.start()
        delivered = 0
        for block in s.stream(block=512):
            delivered += len(block)
            if delivered >= 2000 and s.info.acquiring:
                s.stop()
        self.assertEqual(delivered, s.stats.samples_total)

    def test_leaving_a_stream_early_keeps_acquisition_it_did_not_start(self):
        s = self.session
        s.start()
        for _ in s.stream(block=16):
            break
        self.assertTrue(s.info.acquiring)

    def test_configuration_round_trips(self):
        s = self.session
        self.assertIn(1200.0, s.supported_rates)
        s.sample_rate = 1200
        self.assertEqual((s.sample_rate, s.info.sample_rate_hz), (1200.0, 1200.0))

        s.sensor = SensorConfig(unit_code=4, sensitivity_mv_per_v=2.0, range=1000.0, sensor_serial=77)
        sensor = s.sensor
        self.assertTrue(sensor.configured)
        self.assertEqual((sensor.unit_code, sensor.unit, sensor.sensitivity_mv_per_v, sensor.range,
                          sensor.sensor_serial), (4, "N", 2.0, 1000.0, 77))

        s.scaling_mode = ScalingMode.RAW
        self.assertEqual((s.scaling_mode, s.info.scaling_mode), (ScalingMode.RAW, ScalingMode.RAW))
        s.start()
        sample = s.read(1, timeout=5)[0]
        self.assertEqual(sample.value, sample.raw)
        s.tare_offset = 12.5
        self.assertEqual(s.tare_offset, 12.5)
        sample = s.read(1, timeout=5)[0]
        self.assertEqual(sample.value, sample.raw - 12.5)
        offset = s.tare()
        self.assertEqual(s.tare_offset, offset)

    def test_simulator_has_no_teds(self):
        teds = self.session.read_teds()
        self.assertFalse(teds.present)
        self.assertEqual((teds.error_code, teds.bridge_type), (2, None))
        with self.assertRaises(UnsupportedError):
            self.session.apply_teds()


class InstrumentSession(unittest.TestCase):
    """An emulated instrument with a TEDS sensor, 2.5 samples per second."""

    @classmethod
    def setUpClass(cls):
        cls.emulator = Emulator("--rate", "2.5", "--teds", "default")
        cls.addClassCleanup(cls.emulator.close)

    def assertPortFree(self):
        tamrel_daq.open(self.emulator.path).close()

    def test_open_by_path_reads_and_applies_the_teds(self):
        with tamrel_daq.open(self.emulator.path) as s:
            info = s.info
            self.assertEqual(info.uri, self.emulator.path)
            self.assertFalse(info.simulated)
            self.assertTrue(info.teds_present)
            teds = s.read_teds()
            self.assertTrue(teds.present)
            self.assertEqual((teds.template_id, teds.bridge_type, teds.unit, teds.full_scale, teds.model),
                             (33, 2, "N", 500.0, "EMU-LC500"))
            s.apply_teds()
            sensor = s.sensor
            self.assertEqual((sensor.configured, sensor.unit_code, sensor.range), (True, 4, 500.0))
            self.assertAlmostEqual(sensor.sensitivity_mv_per_v, teds.sensitivity_mv_per_v)
            s.preheat = True
            self.assertTrue(s.preheat and s.info.preheat_enabled)
            s.preheat = False
            self.assertFalse(s.preheat)

    def test_session_holds_the_port_until_closed(self):
        session = tamrel_daq.open(self.emulator.path)
        with self.assertRaises(BusyError):
            tamrel_daq.open(self.emulator.path)
        session.close()
        session.close()  # again: nothing happens
        self.assertPortFree()

    def test_with_block_closes_the_session_also_on_an_exception(self):
        with self.assertRaises(KeyError):
            with tamrel_daq.open(self.emulator.path) as s:
                s.start()
                raise KeyError("leaves the block")
        self.assertTrue(s.closed)
        with self.assertRaises(SessionClosedError):
            s.start()
        self.assertPortFree()

    def test_session_dropped_without_close_is_closed(self):
        session = tamrel_daq.open(self.emulator.path)
        session.start()
        del session
        gc.collect()
        self.assertPortFree()

    def test_close_wakes_a_waiting_read_and_frees_the_session_after_it(self):
        session = tamrel_daq.open(self.emulator.path)
        session.start()
        drain(session)
        reader = Worker(lambda: session.read(10, timeout=None))
        reader.wait_until_asleep_or_done()
        session.close()
        reader.join(self)
        # Woken by the close (nothing), or a sample came first, or the read
        # began after the close: never a crash, never a hang.
        if reader.error is not None:
            self.assertIsInstance(reader.error, SessionClosedError)
        else:
            self.assertIsInstance(reader.result, list)
        self.assertPortFree()


class EmulatedStream(unittest.TestCase):
    def test_two_seconds_at_1200_hz_are_2400_samples_as_the_tool_writes(self):
        emulator = Emulator("--rate", "1200")
        self.addCleanup(emulator.close)
        with tamrel_daq.open(emulator.path) as s:
            self.assertEqual(s.sample_rate, 1200)
            blocks = list(s.stream(seconds=2, block=1000))
            stats = s.stats
        times = [t for b in blocks for t in b.times]
        flags = [f for b in blocks for f in b.flags]
        self.assertEqual(len(times), 2400)
        # Every sample from the first on: none dropped, none missing (the
        # instrument's own clock stamps them, so their spacing is its own).
        self.assertEqual(stats.samples_dropped, 0)
        self.assertFalse(any(f & SampleFlag.GAP for f in flags))
        self.assertTrue(all(a < b for a, b in zip(times, times[1:])))


if __name__ == "__main__":
    unittest.main()
