"""The build step of the pelmora wheel (metadata: pyproject.toml).

The extension is built by the project's own CMake build, configured for the
library and the Python modules alone. The modules and the four libraries
they need go into the wheel as auditwheel's repair lays them out: the libraries
under their sonames in pelmora.libs/ beside the package, found through
$ORIGIN run paths, so that the wheel needs no system libpelmora.
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
LIBS = "pelmora.libs"
SONAMES = ("libpelmora.so", "libpelmora_platform.so", "libpelmora_counting.so", "libpelmora_motion.so")


def library_version():
    """The library's version, from the public header: the one place it is set."""
    text = (HERE / "include" / "pelmora.h").read_text()
    parts = [re.search(r"^#define PELMORA_VERSION_%s ([0-9]+)$" % p, text, re.M) for p in ("MAJOR", "MINOR", "PATCH")]
    if not all(parts):
        sys.exit("setup.py: no PELMORA_VERSION_MAJOR, _MINOR and _PATCH in include/pelmora.h")
    return ".".join(m.group(1) for m in parts)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        stage = Path(self.build_temp).resolve() / "stage"
        shutil.rmtree(stage, ignore_errors=True)
        cmake = os.environ.get("CMAKE", "cmake")
        configure = [
            cmake, "-S", str(HERE), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DPython3_EXECUTABLE=" + sys.executable,
            "-DPELMORA_BUILD_TESTS=OFF", "-DPELMORA_BUILD_TOOLS=OFF", "-DPELMORA_BUILD_BENCH=OFF",
            "-DPELMORA_BUILD_GST=OFF", "-DPELMORA_BUILD_PYTHON=ON",
            # The staging prefix as the wheel lays it out: package and
            # libraries side by side; the module's run path follows from it.
            "-DCMAKE_INSTALL_LIBDIR=site/" + LIBS, "-DPELMORA_PYTHON_INSTALL_DIR=site",
            # libpelmora finds libpelmora_platform beside itself.
            "-DCMAKE_INSTALL_RPATH=$ORIGIN",
        ]
        # Ninja compiles the modules beside the libraries they link (make's
        # generator waits for each library first): the wheel's build is its
        # longest file, not the chain of its targets.
        if not os.environ.get("CMAKE_GENERATOR") and shutil.which("ninja") and not (build / "Makefile").exists():
            configure += ["-G", "Ninja"]
        try:
            import pybind11  # a pybind11 from the package index, in an isolated build
            configure.append("-Dpybind11_DIR=" + pybind11.get_cmake_dir())
        except ImportError:
            pass  # the system's, found by CMake
        # The cores this process may use (fewer than the machine's in a
        # container or under taskset).
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(len(os.sched_getaffinity(0)))
        subprocess.run(configure, check=True)
        subprocess.run([cmake, "--build", str(build), "--target", "_pelmora", "_counting", "_motion", "-j", jobs],
                       check=True)
        subprocess.run([cmake, "--install", str(build), "--prefix", str(stage)], check=True)

        # Only the module and the libraries go into the wheel (no headers,
        # CMake or pkg-config files, no development links); the Python
        # files come from the package folder itself.
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        target.parent.mkdir(parents=True, exist_ok=True)
        installed = stage / "site" / "pelmora"
        modules = list(installed.glob("_pelmora*.so"))
        if len(modules) != 1:
            sys.exit("setup.py: the CMake install gave %d modules _pelmora*.so" % len(modules))
        shutil.copyfile(modules[0], target)
        # Any further extension module the package's CMake build installs.
        for other in installed.glob("*.so"):
            if other != modules[0]:
                shutil.copyfile(other, target.parent / other.name)
        libs = target.parent.parent / LIBS
        libs.mkdir(exist_ok=True)
        for name in SONAMES:
            # Under the soname, the name the loader looks for; a wheel keeps
            # no symbolic links.
            soname = "%s.%s" % (name, library_version().split(".")[0])
            shutil.copyfile((stage / "site" / LIBS / soname).resolve(), libs / soname)


# setuptools needs the egg-info folder to exist.
os.makedirs("build-py", exist_ok=True)
setup(
    version=library_version(),
    # The package's source is python/pelmora, the one the CMake build and
    # the Debian package install too.
    package_dir={"": "python"},
    packages=["pelmora"],
    package_data={"pelmora": ["*.pyi", "py.typed"]},
    ext_modules=[Extension("pelmora._pelmora", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # Out of the CMake build folders' way (build*/ is theirs).
    options={"build": {"build_base": "build-py"}, "egg_info": {"egg_base": "build-py"}},
)
