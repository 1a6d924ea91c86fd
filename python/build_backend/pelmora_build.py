"""Build backend of the pelmora wheel: setuptools, whose build step (setup.py)
runs the project's CMake build. The build requirements are those of
setuptools plus CMake and pybind11 only where the machine has none usable,
so that an offline build with the system's tools needs nothing more, and an
isolated build gets them from the package index."""

import os
import shutil
import subprocess

from setuptools import build_meta as _setuptools
from setuptools.build_meta import *  # noqa: F401,F403  (the PEP 517 and 660 hooks)

CMAKE_MINIMUM = (3, 20)
PYBIND11_MINIMUM = "2.6"
# Where Debian (and most distributions) keep pybind11's CMake package.
PYBIND11_CMAKE_DIRS = ("/usr/lib/cmake/pybind11", "/usr/share/cmake/pybind11", "/usr/local/lib/cmake/pybind11",
                       "/usr/local/share/cmake/pybind11")


def _cmake_usable():
    exe = shutil.which(os.environ.get("CMAKE", "cmake"))
    if not exe:
        return False
    try:
        out = subprocess.run([exe, "--version"], capture_output=True, text=True, check=True).stdout
        version = tuple(int(p) for p in out.split()[2].split("-")[0].split(".")[:2])
    except (OSError, subprocess.CalledProcessError, IndexError, ValueError):
        return False
    return version >= CMAKE_MINIMUM


def _pybind11_usable():
    if os.environ.get("pybind11_DIR"):
        return True
    try:
        import pybind11  # noqa: F401
        return True
    except ImportError:
        return any(os.path.isfile(os.path.join(d, "pybind11Config.cmake")) for d in PYBIND11_CMAKE_DIRS)


def _extra():
    extra = []
    if not _cmake_usable():
        extra.append("cmake>=%d.%d" % CMAKE_MINIMUM)
    if not _pybind11_usable():
        extra.append("pybind11>=" + PYBIND11_MINIMUM)
    return extra


def get_requires_for_build_wheel(config_settings=None):
    return _setuptools.get_requires_for_build_wheel(config_settings) + _extra()


def get_requires_for_build_editable(config_settings=None):
    return _setuptools.get_requires_for_build_editable(config_settings) + _extra()
