#!/usr/bin/env python3
"""Samples per second that the Python package delivers into numpy arrays.

Drain: a session runs at its highest rate until its queue is full (131072
samples: 27 s on the simulator at 4800 Hz, 3.4 s on an instrument at 38400
Hz) and is stopped; then the queue is drained with Session.read_arrays() in
blocks of a given size, every call timed. That is the binding's whole path
per block: argument checks, four numpy allocations, the library call that
scatters the samples into them, the views returned. The same with
Session.read() (one Sample dataclass per sample) for comparison.

Without out, every call returns new arrays, and the library's writes are
their first touch: a large block (131072 samples: 3 MiB) lands in freshly
mapped pages, a page fault per 4 KiB, which some virtual machines make slow.
The whole-queue read is therefore also measured into arrays the caller owns
and reuses (read_arrays(out=...), touched once beforehand as an earlier read
would have), side by side with the fresh arrays; the goal for the reused
arrays is at least 50 M samples/s.

Live: a session at its highest rate drained by Session.stream() for a few
seconds: the samples delivered, any dropped, and the process's CPU time per
second of acquisition.

Run by hand, against a Release build:

    TAMREL_DAQ_LIBRARY=build-rel/src/libtamrel_daq.so.1 PYTHONPATH=python \\
        python3 bench/python/read_arrays_bench.py [--port PATH] [--blocks 1024,4096,...]

--port PATH uses an instrument, or the emulator tool's pseudo-terminal
(tamrel-daq-emulator --rate 38400), instead of the simulator.
"""

import argparse
import sys
import time

import tamrel_daq

try:
    import numpy
except ImportError:
    numpy = None


def open_session(port):
    session = tamrel_daq.open(port) if port else tamrel_daq.open_simulator()
    session.sample_rate = max(session.supported_rates)
    return session


def fill(session):
    """Run until the queue is full, then stop: the queue holds what it can."""
    session.start()
    capacity = session.stats.queue_capacity
    while session.stats.queued < capacity:
        time.sleep(0.1)
    session.stop()
    return session.stats.queued


def drain_timed(session, read_block):
    samples = 0
    elapsed = 0.0
    calls = 0
    while True:
        begin = time.perf_counter()
        try:
            count = read_block()
        except tamrel_daq.InvalidStateError:  # stopped and empty
            return samples, elapsed, calls
        elapsed += time.perf_counter() - begin
        samples += count
        calls += 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", help="an instrument (or the emulator's terminal) instead of the simulator")
    parser.add_argument("--blocks", default="1024,4096,16384",
                        help="block sizes to read (the whole queue is read besides, into fresh and reused arrays)")
    parser.add_argument("--live-seconds", type=float, default=5.0)
    args = parser.parse_args()
    blocks = [int(b) for b in args.blocks.split(",")]
    if numpy is None:
        print("numpy is not installed: read_arrays() fills array.array instead", file=sys.stderr)

    with open_session(args.port) as session:
        info = session.info
        print(f"{info.uri} at {info.sample_rate_hz:g} Hz, library {tamrel_daq.sdk_version()}, "
              f"numpy {numpy.__version__ if numpy else 'absent'}, Python {sys.version.split()[0]}")
        print(f"{'path':<28}{'block':>8}{'samples':>10}{'calls':>8}{'M samples/s':>13}{'us/call':>10}")
        kind = 'numpy' if numpy else 'array'
        cases = [(f"read_arrays -> {kind}", b,
                  lambda b=b: len(session.read_arrays(b, timeout=0))) for b in blocks]
        whole = session.stats.queue_capacity
        out = tamrel_daq.SampleArrays.allocate(whole)
        for target in (out.times, out.values, out.raw, out.flags):
            view = memoryview(target).cast("B")
            view[:] = bytes(len(view))
        cases += [(f"read_arrays -> {kind}, fresh", whole,
                   lambda: len(session.read_arrays(whole, timeout=0))),
                  (f"read_arrays -> {kind}, reused", whole,
                   lambda: len(session.read_arrays(whole, timeout=0, out=out)))]
        cases.append(("read -> Sample list", 4096, lambda: len(session.read(4096, timeout=0))))
        for name, block, read_block in cases:
            fill(session)
            samples, elapsed, calls = drain_timed(session, read_block)
            print(f"{name:<28}{block:>8}{samples:>10}{calls:>8}{samples / elapsed / 1e6:>13.1f}"
                  f"{elapsed / calls * 1e6:>10.1f}")

        delivered = 0
        cpu_begin = time.process_time()
        wall_begin = time.perf_counter()
        for block in session.stream(seconds=args.live_seconds, block=4096):
            delivered += len(block)
        wall = time.perf_counter() - wall_begin
        cpu = time.process_time() - cpu_begin
        stats = session.stats
        print(f"live: {delivered} samples in {wall:.2f} s ({delivered / wall:.0f}/s), "
              f"{stats.samples_dropped} dropped, process CPU {cpu / wall * 100:.1f} % "
              f"(library reader thread included)")


if __name__ == "__main__":
    main()
