"""What the processor-time benchmarks of the tool share: an emulated
instrument at 38400 Hz, a run of a command timed by its processor time, and
free loopback ports for the servers they start. Imported by the scripts in
bench/recording, bench/mqtt and bench/live."""
import contextlib
import os
import socket
import subprocess
import sys
import time

RATE = 38400


def arguments(usage):
    """BUILD_DIR [SECONDS] from the command line (20 s unless given); the
    script's usage when they are not there."""
    if len(sys.argv) not in (2, 3):
        sys.exit(usage)
    return sys.argv[1], float(sys.argv[2]) if len(sys.argv) == 3 else 20.0


@contextlib.contextmanager
def emulated_instrument(build, rate=RATE):
    """Serves an instrument with tamrel-daq-emulator (its default signal);
    yields its port."""
    emulator = subprocess.Popen([os.path.join(build, "tools", "tamrel-daq-emulator"), "--rate", str(rate)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        yield emulator.stdout.readline().strip()
    finally:
        emulator.terminate()
        emulator.wait(10)


def started(argv):
    """A child with its standard output thrown away and its errors kept."""
    return subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def finished(child, started_at, err=""):
    """Waits for the child; its processor time (user + system) and wall time.
    Ends the benchmark when the child failed."""
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - started_at
    err += child.stderr.read()
    child.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("%s failed: %s" % (child.args[0], err))
    return usage.ru_utime + usage.ru_stime, wall


def run(argv):
    """Runs the command to its end: its processor time and wall time."""
    start = time.monotonic()
    return finished(started(argv), start)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, what="the server"):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("%s did not start" % what)
