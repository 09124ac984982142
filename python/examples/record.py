#!/usr/bin/env python3
"""Record two seconds and print the mean, the peak and any dropped samples.

    python3 record.py                  # the built-in simulator
    python3 record.py /dev/ttyACM0     # an instrument: its port or USB serial number
"""

import sys

import tamrel_daq

try:
    import numpy
except ImportError:
    numpy = None


def main(argv):
    port = argv[1] if len(argv) > 1 else None
    session = tamrel_daq.open(port) if port else tamrel_daq.open_simulator()
    with session:
        info = session.info
        blocks = list(session.stream(seconds=2.0))
        stats = session.stats
    if numpy is not None:
        times = numpy.concatenate([b.times for b in blocks])
        values = numpy.concatenate([b.values for b in blocks])
        flags = numpy.concatenate([b.flags for b in blocks])
        mean, at = values.mean(), int(values.argmax())
        gaps = int(numpy.count_nonzero(flags & tamrel_daq.SampleFlag.GAP))
    else:
        times = [t for b in blocks for t in b.times]
        values = [v for b in blocks for v in b.values]
        flags = [f for b in blocks for f in b.flags]
        mean, at = sum(values) / len(values), max(range(len(values)), key=values.__getitem__)
        gaps = sum(1 for f in flags if f & tamrel_daq.SampleFlag.GAP)
    print(f"{info.uri}: {len(values)} samples at {info.sample_rate_hz:g} Hz")
    print(f"mean {mean:.3f} {info.unit}, peak {values[at]:.3f} {info.unit} at {times[at]:.4f} s")
    print(f"dropped: {stats.samples_dropped} samples, in {gaps} gaps")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
