"""The wheel's build backend asks for CMake and pybind11 from the package
index only when the machine has none it can use, so that an isolated build
gets them and an offline build with the system's tools needs nothing."""

import builtins
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "build_backend"))
import pelmora_build  # noqa: E402


@pytest.fixture
def no_pybind11(monkeypatch):
    real_import = builtins.__import__

    def fake(name, *args, **kw):
        if name == "pybind11":
            raise ImportError(name)
        return real_import(name, *args, **kw)

    monkeypatch.setattr(builtins, "__import__", fake)
    monkeypatch.delenv("pybind11_DIR", raising=False)


@pytest.mark.parametrize("cmake_version, wants_cmake", [
    (None, True),           # no cmake on PATH
    ("3.16.3", True),       # too old for the project
    ("3.25.1", False),      # Debian bookworm's
    ("garbage", True),      # a cmake that does not tell its version
])
def test_cmake_asked_for_only_when_none_usable(tmp_path, monkeypatch, cmake_version, wants_cmake):
    if cmake_version is not None:
        exe = tmp_path / "cmake"
        exe.write_text("#!/bin/sh\necho 'cmake version %s'\n" % cmake_version)
        exe.chmod(0o755)
    monkeypatch.setenv("PATH", str(tmp_path))
    monkeypatch.delenv("CMAKE", raising=False)
    assert ("cmake>=3.20" in pelmora_build._extra()) == wants_cmake


def test_pybind11_asked_for_only_without_its_cmake_package(tmp_path, monkeypatch, no_pybind11):
    monkeypatch.setattr(pelmora_build, "PYBIND11_CMAKE_DIRS", (str(tmp_path),))
    assert "pybind11>=2.6" in pelmora_build._extra()
    (tmp_path / "pybind11Config.cmake").write_text("")
    assert "pybind11>=2.6" not in pelmora_build._extra()
    monkeypatch.setattr(pelmora_build, "PYBIND11_CMAKE_DIRS", ())
    monkeypatch.setenv("pybind11_DIR", str(tmp_path))
    assert "pybind11>=2.6" not in pelmora_build._extra()
