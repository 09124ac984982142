#!/usr/bin/env python3
"""The recorder's processor time at 38400 Hz against an emulated instrument.

Serves an instrument with tamrel-daq-emulator (its default signal) and, one
after the other, records SECONDS of it three ways: the session alone (read
and thrown away, recording_session_only), 'tamrel-daq stream' to CSV, and
'tamrel-daq stream' to HDF5. Prints each one's processor time (user +
system) as a share of one core over the run, and the bytes per sample of the
files. Not part of the test run.

Usage: recorder_cpu.py BUILD_DIR [SECONDS]   (default 20)
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from tool_cpu import RATE, arguments, emulated_instrument, run  # noqa: E402


def main():
    build, seconds = arguments(__doc__)
    samples = int(seconds * RATE)
    tool = os.path.join(build, "tools", "tamrel-daq")
    with emulated_instrument(build) as port, tempfile.TemporaryDirectory() as scratch:
        csv = os.path.join(scratch, "run.csv")
        h5 = os.path.join(scratch, "run.h5")
        stream = [tool, "stream", "--port", port, "--rate", str(RATE), "--samples", str(samples), "--output"]
        runs = [
            ("session alone", [os.path.join(build, "bench", "recording", "recording_session_only"), port,
                               str(RATE), str(samples)], None),
            ("stream to CSV", stream + [csv], csv),
            ("stream to HDF5", stream + [h5], h5),
        ]
        print("%d samples at %d Hz (%.0f s), the emulator's default signal" % (samples, RATE, seconds))
        for name, argv, output in runs:
            cpu, wall = run(argv)
            size = " %6.2f bytes/sample" % (os.path.getsize(output) / samples) if output else ""
            print("%-15s %5.1f %% of a core (%.2f s in %.1f s)%s" % (name, 100 * cpu / wall, cpu, wall, size))


if __name__ == "__main__":
    main()
