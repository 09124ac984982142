"""read_arrays and stream: numpy arrays filled by the library, and array.array without numpy."""

import json
import os
import unittest

import tamrel_daq
from tamrel_daq import ScalingMode

from support import run_python

try:
    import numpy
except ImportError:
    numpy = None


class NumpyPath(unittest.TestCase):
    def setUp(self):
        if numpy is None:
            if os.environ.get("CI"):
                self.fail("numpy is not importable, so the numpy path is not tested: "
                          "install it (Debian: python3-numpy)")
            self.skipTest("numpy is not installed")
        self.session = tamrel_daq.open_simulator()
        self.addCleanup(self.session.close)

    def test_read_arrays_fills_numpy_arrays(self):
        s = self.session
        s.scaling_mode = ScalingMode.RAW
        s.start()
        block = s.read_arrays(4096, timeout=5)
        self.assertGreater(len(block), 0)
        kinds = [(type(a), a.dtype, a.shape) for a in (block.times, block.values, block.raw, block.flags)]
        self.assertEqual(kinds, [(numpy.ndarray, numpy.dtype(t), (len(block),))
                                 for t in ("float64", "float64", "int32", "uint32")])
        self.assertTrue(numpy.array_equal(block.values, block.raw))
        self.assertTrue(numpy.all(block.flags == tamrel_daq.SampleFlag.SIMULATED))
        self.assertTrue(numpy.allclose(numpy.diff(block.times), 1 / s.sample_rate, rtol=0, atol=1e-9))

        # Every sample once: what the blocks held is what the library counted.
        s.stop()
        total = len(block)
        while True:
            try:
                total += len(s.read_arrays(4096, timeout=0))
            except tamrel_daq.InvalidStateError:
                break
        self.assertEqual(total, s.stats.samples_total)

    def test_an_empty_read_keeps_the_types(self):
        self.session.start()
        block = self.session.read_arrays(0, timeout=0)
        self.assertEqual(len(block), 0)
        self.assertEqual(block.raw.dtype, numpy.int32)

    def test_read_arrays_fills_and_reuses_the_callers_arrays(self):
        s = self.session
        s.scaling_mode = ScalingMode.RAW
        out = tamrel_daq.SampleArrays.allocate(100)
        s.start()
        s.read(1, timeout=5)  # acquisition delivers
        blocks = []
        while sum(len(b) for b in blocks) < 300:
            block = s.read_arrays(4096, timeout=5, out=out)  # at most as many as out holds
            self.assertLessEqual(len(block), 100)
            for mine, theirs in zip((block.times, block.values, block.raw, block.flags),
                                    (out.times, out.values, out.raw, out.flags)):
                self.assertTrue(numpy.shares_memory(mine, theirs), "the block is not a view of out")
            blocks.append(numpy.array(block.times))  # a copy: the next read overwrites out
            self.assertTrue(numpy.array_equal(block.values, block.raw))
        times = numpy.concatenate(blocks)
        self.assertTrue(numpy.allclose(numpy.diff(times), 1 / s.sample_rate, rtol=0, atol=1e-9),
                        "a sample lost or repeated between reads into the same arrays")
        self.assertEqual(len(s.read_arrays(30, timeout=5, out=out)), 30)

    def test_read_arrays_refuses_arrays_it_cannot_fill(self):
        s = self.session
        good = tamrel_daq.SampleArrays.allocate(8)
        cases = [
            ("not a SampleArrays", (good.times, good.values, good.raw, good.flags)),
            ("raw as float64", tamrel_daq.SampleArrays(good.times, good.values, numpy.zeros(8), good.flags)),
            ("flags as int32", tamrel_daq.SampleArrays(good.times, good.values, good.raw, good.raw.copy())),
            ("times strided", tamrel_daq.SampleArrays(numpy.zeros(16)[::2], good.values, good.raw, good.flags)),
            ("values read-only", tamrel_daq.SampleArrays(good.times, numpy.frombuffer(bytes(64)), good.raw,
                                                        good.flags)),
            ("two-dimensional", tamrel_daq.SampleArrays(numpy.zeros((2, 4)), good.values, good.raw, good.flags)),
            ("a list", tamrel_daq.SampleArrays([0.0] * 8, good.values, good.raw, good.flags)),
        ]
        s.start()
        for name, out in cases:
            with self.subTest(name), self.assertRaises(TypeError):
                s.read_arrays(8, timeout=5, out=out)
        stats = s.stats
        self.assertEqual(stats.samples_total, stats.queued, "a refused read consumed samples")

    def test_stream_cuts_the_last_block_at_the_time_limit(self):
        times = numpy.concatenate([b.times for b in self.session.stream(seconds=0.25, block=1000)])
        self.assertEqual(len(times), 1200)  # 4800 Hz
        self.assertTrue(numpy.all(numpy.diff(times) > 0))
        self.assertLess(times[-1], 0.25)


# Runs in an interpreter where importing numpy fails.
_WITHOUT_NUMPY = """
import json, sys
sys.modules["numpy"] = None
import tamrel_daq
with tamrel_daq.open_simulator() as s:
    s.scaling_mode = tamrel_daq.ScalingMode.RAW
    s.start()
    block = s.read_arrays(4096, timeout=5)
    s.stop()
    stream = list(s.stream(seconds=0.25, block=1000))
    out = tamrel_daq.SampleArrays.allocate(50)
    s.start()
    first = s.read_arrays(4096, timeout=5, out=out)
    first_times = list(first.times)
    second = s.read_arrays(4096, timeout=5, out=out)
    reused = {
        "types": [type(a).__name__ + ":" + a.format for a in (second.times, second.values, second.raw, second.flags)],
        "lengths": [len(first), len(second)],
        "consecutive": second.times[0] > first_times[-1],
        "same_memory": second.times.obj is out.times,
    }
    try:
        s.read_arrays(4, timeout=5, out=tamrel_daq.SampleArrays(out.times, out.values, out.values, out.flags))
        reused["mixed"] = "accepted"
    except TypeError:
        reused["mixed"] = "refused"
arrays = (block.times, block.values, block.raw, block.flags)
print(json.dumps({
    "types": [type(a).__name__ + ":" + a.typecode for a in arrays],
    "lengths": [len(a) for a in arrays],
    "values_are_raw": list(block.values) == [float(r) for r in block.raw],
    "flags": sorted(set(block.flags)),
    "streamed": sum(len(b) for b in stream),
    "last_time": stream[-1].times[-1],
    "reused": reused,
}))
"""


class WithoutNumpy(unittest.TestCase):
    def test_read_arrays_and_stream_fall_back_to_array_array(self):
        result = run_python(_WITHOUT_NUMPY)
        self.assertEqual(result.returncode, 0, result.stderr)
        facts = json.loads(result.stdout)
        self.assertEqual(facts["types"], ["array:d", "array:d", "array:i", "array:I"])
        self.assertGreater(facts["lengths"][0], 0)
        self.assertEqual(len(set(facts["lengths"])), 1)
        self.assertTrue(facts["values_are_raw"])
        self.assertEqual(facts["flags"], [int(tamrel_daq.SampleFlag.SIMULATED)])
        self.assertEqual(facts["streamed"], 1200)
        self.assertLess(facts["last_time"], 0.25)
        reused = facts["reused"]
        self.assertEqual(reused["types"], ["memoryview:d", "memoryview:d", "memoryview:i", "memoryview:I"])
        self.assertTrue(0 < reused["lengths"][0] <= 50 and 0 < reused["lengths"][1] <= 50, reused)
        self.assertTrue(reused["consecutive"] and reused["same_memory"], reused)
        self.assertEqual(reused["mixed"], "refused")


if __name__ == "__main__":
    unittest.main()
