#!/usr/bin/env python3
"""The live page's cost at 38400 Hz against an emulated instrument.

Serves an instrument with tamrel-daq-emulator and records SECONDS of it with
'tamrel-daq stream' to a CSV file: without --serve, with --serve and one
reader of the page's event stream, and with ten readers; ROUNDS rounds of
the three, in turn. Prints the median processor time (user + system) of the
tool as a share of one core over the run, what the page adds, and the bytes
per second each reader received. The readers run in this process and are
not counted. Not part of the test run.

Usage: live_cpu.py BUILD_DIR [SECONDS [ROUNDS]]   (default 20 s, 3 rounds)
"""
import os
import re
import socket
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from tool_cpu import RATE, emulated_instrument, finished, started  # noqa: E402


class Reader(threading.Thread):
    """Reads the page's event stream as a browser does, counting bytes."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.bytes, self.stop = port, 0, threading.Event()

    def run(self):
        with socket.create_connection(('127.0.0.1', self.port), timeout=5) as s:
            s.sendall(b'GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n')
            while not self.stop.is_set():
                try:
                    data = s.recv(65536)
                except (socket.timeout, OSError):
                    break
                if not data:
                    break
                self.bytes += len(data)


def run(argv, readers):
    """The tool's processor time and wall time, and bytes per second per reader."""
    start = time.monotonic()
    child = started(argv)
    readings = []
    err = []
    if readers:
        for line in child.stderr:
            err.append(line)
            found = re.search(r'live page: http://[^:]+:(\d+)/', line)
            if found:
                readings = [Reader(int(found.group(1))) for _ in range(readers)]
                for r in readings:
                    r.start()
                break
    reading_from = time.monotonic()
    cpu, wall = finished(child, start, ''.join(err))
    for r in readings:
        r.stop.set()
        r.join(5)
    per_reader = statistics.mean(r.bytes for r in readings) / (time.monotonic() - reading_from) if readings else 0
    return cpu, wall, per_reader


def main():
    if not 2 <= len(sys.argv) <= 4:
        sys.exit(__doc__)
    build = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    samples = int(seconds * RATE)
    tool = os.path.join(build, 'tools', 'tamrel-daq')
    kinds = [('without --serve', [], 0), ('--serve, 1 reader', ['--serve', '0'], 1),
             ('--serve, 10 readers', ['--serve', '0'], 10)]
    results = {name: [] for name, _, _ in kinds}
    with emulated_instrument(build) as port, tempfile.TemporaryDirectory() as scratch:
        stream = [tool, 'stream', '--port', port, '--rate', str(RATE), '--samples', str(samples),
                  '--output', os.path.join(scratch, 'run.csv')]
        for _ in range(rounds):
            for name, extra, readers in kinds:
                results[name].append(run(stream + extra, readers))
    print('%d samples at %d Hz (%.0f s) to CSV, median of %d rounds' % (samples, RATE, seconds, rounds))
    base = statistics.median(100 * cpu / wall for cpu, wall, _ in results[kinds[0][0]])
    for name, _, readers in kinds:
        share = statistics.median(100 * cpu / wall for cpu, wall, _ in results[name])
        line = '%-20s %5.2f %% of a core' % (name, share)
        if readers:
            rate = statistics.median(r for _, _, r in results[name])
            line += ', %+5.2f %% added, %7.0f bytes/s per reader' % (share - base, rate)
        print(line)


if __name__ == '__main__':
    main()
