"""Shared pieces of the Python package's tests.

CTest runs each test_*.py with TAMREL_DAQ_LIBRARY pointing at the library
just built, the package's source folder on PYTHONPATH, and
TAMREL_DAQ_EMULATOR_TOOL naming the emulated-instrument tool.
"""

import os
import subprocess
import sys
import threading
import unittest
from typing import Callable, List, Optional

EMULATOR_TOOL = os.environ.get("TAMREL_DAQ_EMULATOR_TOOL")

# Longest wait for anything that should happen at once; the tests never wait
# this long unless something is broken.
PATIENCE_S = 20


class Emulator:
    """tamrel-daq-emulator in a child process; path is its pseudo-terminal."""

    def __init__(self, *options: str) -> None:
        if not EMULATOR_TOOL:
            raise unittest.SkipTest("TAMREL_DAQ_EMULATOR_TOOL is not set")
        self.process = subprocess.Popen([EMULATOR_TOOL, *options], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        assert self.process.stdout is not None
        self.path = self.process.stdout.readline().strip()
        if not self.path:
            self.close()
            raise RuntimeError(f"{EMULATOR_TOOL} printed no terminal path")

    def close(self) -> None:
        self.process.terminate()
        self.process.wait(timeout=PATIENCE_S)
        if self.process.stdout:
            self.process.stdout.close()


def thread_state(native_id: int) -> str:
    """The kernel's state letter of a thread of this process ("S" asleep), "" when it is gone."""
    try:
        with open(f"/proc/self/task/{native_id}/stat") as stat:
            text = stat.read()
    except OSError:
        return ""
    end = text.rfind(")")
    return text[end + 2] if 0 <= end < len(text) - 2 else ""


class Worker:
    """Runs a call on a thread of its own and keeps what it returned or raised."""

    def __init__(self, call: Callable[[], object]) -> None:
        self.call = call
        self.native_id = 0
        self.result: object = None
        self.error: Optional[BaseException] = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        self.native_id = threading.get_native_id()
        try:
            self.result = self.call()
        except BaseException as error:  # handed to the test
            self.error = error

    def wait_until_asleep_or_done(self) -> None:
        """Until the thread sleeps in the kernel (waiting inside a call) or has ended."""
        while self.thread.is_alive() and not (self.native_id and thread_state(self.native_id) == "S"):
            pass

    def join(self, test: unittest.TestCase) -> None:
        self.thread.join(PATIENCE_S)
        if self.thread.is_alive():
            test.fail(f"the call on the other thread did not return within {PATIENCE_S} s")


def run_python(code: str, env: Optional[dict] = None) -> subprocess.CompletedProcess:
    """Runs code in a fresh interpreter (this one), with this environment plus env."""
    environment = dict(os.environ)
    environment.update(env or {})
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=environment, timeout=PATIENCE_S * 2)


def drain(session) -> List[object]:
    """Every sample queued now, without waiting (all that is left once stopped)."""
    import tamrel_daq

    samples: List[object] = []
    while True:
        try:
            block = session.read(4096, timeout=0)
        except tamrel_daq.InvalidStateError:  # stopped, and nothing is left
            return samples
        if not block:
            return samples
        samples.extend(block)
