#!/usr/bin/env python3
"""The tool's processor time at 38400 Hz, publishing to MQTT and not.

Serves an instrument with tamrel-daq-emulator and starts a mosquitto broker
on a free loopback port, with one subscriber (mosquitto_sub, output thrown
away) so that the broker delivers what it takes. Then, one after the other,
records SECONDS with 'tamrel-daq stream' to CSV, the same with --mqtt (JSON),
and with --mqtt --mqtt-format influx. Prints each one's processor time (user +
system) as a share of one core over the run. Not part of the test run.

Usage: mqtt_cpu.py BUILD_DIR [SECONDS]   (default 20)
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from tool_cpu import RATE, arguments, emulated_instrument, free_port, run, wait_for_port  # noqa: E402


def main():
    build, seconds = arguments(__doc__)
    samples = int(seconds * RATE)
    tool = os.path.join(build, "tools", "tamrel-daq")
    port = free_port()
    with tempfile.TemporaryDirectory() as scratch:
        conf = os.path.join(scratch, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(("user root\n" if os.geteuid() == 0 else "") +
                    "log_dest none\nlistener %d 127.0.0.1\nallow_anonymous true\n" % port)
        broker = subprocess.Popen(["/usr/sbin/mosquitto", "-c", conf], stderr=subprocess.DEVNULL)
        wait_for_port(port, "the broker")
        subscriber = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", "lab/#",
                                       "-q", "1"], stdout=subprocess.DEVNULL)
        try:
            with emulated_instrument(build) as device:
                csv = os.path.join(scratch, "run.csv")
                stream = [tool, "stream", "--port", device, "--rate", str(RATE), "--samples", str(samples),
                          "--output", csv]
                url = "mqtt://127.0.0.1:%d/lab" % port
                runs = [
                    ("CSV", stream),
                    ("CSV + MQTT JSON", stream + ["--mqtt", url]),
                    ("CSV + MQTT influx", stream + ["--mqtt", url, "--mqtt-format", "influx"]),
                ]
                print("%d samples at %d Hz (%.0f s), the emulator's default signal" % (samples, RATE, seconds))
                for name, argv in runs:
                    cpu, wall = run(argv)
                    print("%-18s %5.1f %% of a core (%.2f s in %.1f s)" % (name, 100 * cpu / wall, cpu, wall))
        finally:
            for child in (subscriber, broker):
                child.terminate()
                child.wait()

if __name__ == "__main__":
    main()
