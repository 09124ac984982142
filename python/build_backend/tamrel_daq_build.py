"""Build backend of the tamrel_daq package (PEP 517, PEP 660).

The package is pure Python, so its wheel is a zip file of the sources with
metadata beside them. Building it here, with the standard library alone,
means `pip install ./python` needs no build tool from a package index and
works on a machine without network access.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import tarfile
import time
import zipfile
from pathlib import Path
from typing import Dict, List, Optional, Tuple

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = "tamrel_daq"
NAME = "tamrel_daq"
SUMMARY = "Python interface to libtamrel_daq.so.1 (RX7200 bridge-sensor acquisition and its simulator)"
REQUIRES_PYTHON = ">=3.9"
TAG = "py3-none-any"

# Zip entries carry this time (or SOURCE_DATE_EPOCH), so that a build is
# reproducible.
_EPOCH = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))


def _version() -> str:
    """The project's version: from CMakeLists.txt beside this folder in the
    source tree, or from the _build.py that an sdist carries."""
    cmake = ROOT.parent / "CMakeLists.txt"
    built = ROOT / PACKAGE / "_build.py"
    if cmake.is_file():
        text, pattern = cmake.read_text(encoding="utf-8"), r"^project\(\s*tamrel_daq\s+VERSION\s+([0-9.]+)"
    elif built.is_file():
        text, pattern = built.read_text(encoding="utf-8"), r'^VERSION = "([0-9.]+)"$'
    else:
        raise RuntimeError(f"neither {cmake} nor {built} says the version")
    match = re.search(pattern, text, re.MULTILINE)
    if not match:
        raise RuntimeError(f"no version found in {cmake if cmake.is_file() else built}")
    return match.group(1)


def _build_module() -> Tuple[str, bytes]:
    """tamrel_daq/_build.py: what the build knows (see packaging/_build.py.in)."""
    text = ('"""What the build of this copy of the package knows (written when it was packaged)."""\n\n'
            f'VERSION = "{_version()}"\nLIBRARY_PACKAGE = ""\n')
    return f"{PACKAGE}/_build.py", text.encode()


def _metadata() -> str:
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    return (
        "Metadata-Version: 2.1\n"
        f"Name: {NAME}\n"
        f"Version: {_version()}\n"
        f"Summary: {SUMMARY}\n"
        f"Requires-Python: {REQUIRES_PYTHON}\n"
        "Provides-Extra: numpy\n"
        'Requires-Dist: numpy; extra == "numpy"\n'
        "Classifier: Operating System :: POSIX :: Linux\n"
        "Classifier: Programming Language :: Python :: 3\n"
        "Classifier: Typing :: Typed\n"
        "Description-Content-Type: text/markdown\n"
        "\n" + readme)


def _sources() -> List[Path]:
    files = sorted(p for p in (ROOT / PACKAGE).rglob("*")
                   if p.is_file() and "__pycache__" not in p.parts and p.suffix in (".py", ".typed")
                   and p.name != "_build.py")
    return files


def _digest(data: bytes) -> str:
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def _write_wheel(directory: str, entries: List[Tuple[str, bytes]]) -> str:
    version = _version()
    dist_info = f"{NAME}-{version}.dist-info"
    wheel = ("Wheel-Version: 1.0\nGenerator: tamrel_daq_build\nRoot-Is-Purelib: true\n"
             f"Tag: {TAG}\n")
    entries = entries + [(f"{dist_info}/METADATA", _metadata().encode()),
                         (f"{dist_info}/WHEEL", wheel.encode())]
    record = "".join(f"{name},{_digest(data)},{len(data)}\n" for name, data in entries)
    record += f"{dist_info}/RECORD,,\n"
    entries.append((f"{dist_info}/RECORD", record.encode()))
    filename = f"{NAME}-{version}-{TAG}.whl"
    stamp = time.gmtime(max(_EPOCH, 315532800))[:6]
    with zipfile.ZipFile(os.path.join(directory, filename), "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data)
    return filename


def get_requires_for_build_wheel(config_settings: Optional[Dict[str, str]] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[Dict[str, str]] = None) -> List[str]:
    return []


def get_requires_for_build_editable(config_settings: Optional[Dict[str, str]] = None) -> List[str]:
    return []


def build_wheel(wheel_directory: str, config_settings: Optional[Dict[str, str]] = None,
                metadata_directory: Optional[str] = None) -> str:
    entries = [(p.relative_to(ROOT).as_posix(), p.read_bytes()) for p in _sources()]
    return _write_wheel(wheel_directory, entries + [_build_module()])


def build_editable(wheel_directory: str, config_settings: Optional[Dict[str, str]] = None,
                   metadata_directory: Optional[str] = None) -> str:
    # A path file puts this source folder on sys.path: edits take effect at once.
    path_file = (f"__editable__.{NAME}.pth", (str(ROOT) + "\n").encode())
    return _write_wheel(wheel_directory, [path_file])


def build_sdist(sdist_directory: str, config_settings: Optional[Dict[str, str]] = None) -> str:
    base = f"{NAME}-{_version()}"
    files = _sources() + [ROOT / "pyproject.toml", ROOT / "README.md",
                          Path(__file__).resolve()]
    files += sorted(p for p in (ROOT / "examples").glob("*.py"))
    filename = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz", format=tarfile.PAX_FORMAT) as tar:
        def add(name: str, data: bytes) -> None:
            info = tarfile.TarInfo(f"{base}/{name}")
            info.size = len(data)
            info.mtime = _EPOCH
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(data))
        for path in files:
            add(path.relative_to(ROOT).as_posix(), path.read_bytes())
        add(*_build_module())
        add("PKG-INFO", _metadata().encode())
    return filename
