"""What the package says of itself: the example in its docstring, the unit of
every time-out, and the facts (version, queue capacity) it takes from the library."""

import inspect
import os
import re
import textwrap
import unittest

import tamrel_daq

from support import run_python

try:
    import numpy
except ImportError:
    numpy = None


def docstring_example() -> str:
    match = re.search(r"^Example[^\n]*::\n\n((?:    [^\n]*\n|\n)+)", tamrel_daq.__doc__, re.MULTILINE)
    assert match, "the package's docstring has no example"
    return textwrap.dedent(match.group(1))


class DocstringExample(unittest.TestCase):
    def check_output(self, result):
        self.assertEqual(result.returncode, 0, result.stderr)
        count, mean, unit = result.stdout.split()
        self.assertEqual(int(count), 1200, result.stdout)
        self.assertGreater(float(mean), 0, result.stdout)

    def test_runs_with_numpy(self):
        if numpy is None:
            if os.environ.get("CI"):
                self.fail("numpy is not importable, so the example is not run with it: "
                          "install it (Debian: python3-numpy)")
            self.skipTest("numpy is not installed")
        self.check_output(run_python("import numpy\n" + docstring_example()))

    def test_runs_without_numpy(self):
        self.check_output(run_python("import sys\nsys.modules['numpy'] = None\n" + docstring_example()))


class TimeoutUnits(unittest.TestCase):
    def test_every_call_with_a_timeout_says_it_is_in_seconds(self):
        callables = [(name, getattr(tamrel_daq, name)) for name in tamrel_daq.__all__
                     if inspect.isfunction(getattr(tamrel_daq, name))]
        callables += [(f"Session.{name}", member) for name, member in vars(tamrel_daq.Session).items()
                      if inspect.isfunction(member) and not name.startswith("_")]
        with_timeout = [(name, f) for name, f in callables if "timeout" in inspect.signature(f).parameters]
        self.assertGreaterEqual({name for name, _ in with_timeout},
                                {"Session.read", "Session.read_latest", "Session.read_arrays", "Session.stream"})
        for name, function in with_timeout:
            with self.subTest(name):
                self.assertRegex(inspect.getdoc(function) or "", r"timeout is in seconds \(a float")


class LibraryFacts(unittest.TestCase):
    def test_version_and_queue_capacity_come_from_the_library(self):
        # The source tree has no build record: both are asked of the library.
        self.assertEqual(tamrel_daq.__version__, tamrel_daq.sdk_version())
        with tamrel_daq.open_simulator() as s:
            self.assertEqual(tamrel_daq.QUEUE_CAPACITY, s.stats.queue_capacity)

    def test_without_the_library_the_package_still_imports(self):
        result = run_python(
            "import tamrel_daq\n"
            "print(hasattr(tamrel_daq, '__version__'))\n"
            "try:\n"
            "    tamrel_daq.QUEUE_CAPACITY\n"
            "except tamrel_daq.LibraryNotFoundError as error:\n"
            "    print('LibraryNotFoundError', 'libtamrel_daq.so.1' in str(error))\n",
            {"TAMREL_DAQ_LIBRARY": "/nonexistent/libtamrel_daq.so.1"})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.split(), ["False", "LibraryNotFoundError", "True"])


if __name__ == "__main__":
    unittest.main()
