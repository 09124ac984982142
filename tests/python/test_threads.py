"""A read that waits inside the library lets other Python threads run."""

import unittest

import tamrel_daq

from support import Emulator, Worker, drain

ONE_HOUR_S = 3600


class InterpreterLock(unittest.TestCase):
    def test_another_thread_runs_and_stops_a_blocked_read(self):
        emulator = Emulator("--rate", "2.5")  # a sample every 400 ms
        self.addCleanup(emulator.close)
        with tamrel_daq.open(emulator.path) as s:
            # The read waits up to an hour. This thread can only see it asleep
            # and stop it while the read holds no interpreter lock; otherwise
            # the read ends with the next sample, and this thread learns of it
            # only after. An attempt where a sample came first, or where the
            # read began after the stop, is repeated.
            for _ in range(50):
                s.start()
                drain(s)
                reader = Worker(lambda: s.read(1, timeout=ONE_HOUR_S))
                reader.wait_until_asleep_or_done()
                s.stop()
                reader.join(self)
                if reader.result == []:
                    return  # woken by the stop, with nothing read
                if reader.error is not None:
                    self.assertIsInstance(reader.error, tamrel_daq.InvalidStateError)
            self.fail("no read was stopped while it waited inside the library")


if __name__ == "__main__":
    unittest.main()
