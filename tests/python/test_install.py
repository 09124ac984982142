"""pip installs the package from its source folder without a package index."""

import importlib.util
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from support import PATIENCE_S, run_python

SOURCE = Path(__file__).resolve().parents[2] / "python"


class PipInstall(unittest.TestCase):
    def test_installs_offline_and_works_from_where_it_was_installed(self):
        if importlib.util.find_spec("pip") is None:
            self.skipTest(f"{sys.executable} has no pip")
        with tempfile.TemporaryDirectory() as target:
            result = subprocess.run(
                [sys.executable, "-m", "pip", "install", "--no-index", "--no-deps", "--quiet",
                 "--disable-pip-version-check", "--target", target, str(SOURCE)],
                capture_output=True, text=True, timeout=PATIENCE_S * 2)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            installed = Path(target, "tamrel_daq")
            self.assertTrue((installed / "py.typed").is_file(), "the package is not marked as typed")
            self.assertFalse(list(SOURCE.glob("*.egg-info")) + list(SOURCE.glob("build")),
                             "the build left files in the source folder")

            # Only the installed copy is on the path.
            check = run_python(
                "import tamrel_daq\n"
                "print(tamrel_daq.__file__)\n"
                "with tamrel_daq.open_simulator() as s:\n"
                "    print(s.info.simulated)\n",
                {"PYTHONPATH": target})
            self.assertEqual(check.returncode, 0, check.stderr)
            where, simulated = check.stdout.split()
            self.assertTrue(where.startswith(target), where)
            self.assertEqual(simulated, "True")

            # The wheel records the version it was built with: the library's,
            # known without loading it.
            import tamrel_daq
            check = run_python("import tamrel_daq\nprint(tamrel_daq.__version__)\n",
                               {"PYTHONPATH": target, "TAMREL_DAQ_LIBRARY": "/nonexistent/libtamrel_daq.so.1"})
            self.assertEqual(check.returncode, 0, check.stderr)
            self.assertEqual(check.stdout.strip(), tamrel_daq.sdk_version())


if __name__ == "__main__":
    unittest.main()
