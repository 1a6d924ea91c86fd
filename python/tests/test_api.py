"""The package's surface: version, debug images, stubs and docstrings."""

import ast
import inspect
import re
import subprocess
from pathlib import Path

import numpy as np
import pytest

import pelmora
import pelmora.batch as batch
from conftest import tool


def test_version_is_the_librarys():
    out = subprocess.run([tool(), "--version"], capture_output=True, text=True, check=True).stdout
    assert f"(pelmora library {pelmora.__version__})" in out


def test_tracker_defaults_are_the_librarys():
    """Tracker's signature (which batch's options and the stubs follow) and
    pelmora-track's options give the library's defaults."""
    want = {"min_separation": 9, "min_size": 3, "min_history": 0, "hold_time": 8, "velocity_update": 0.1}
    got = {name: p.default for name, p in inspect.signature(pelmora.Tracker).parameters.items()}
    assert got == want and all(type(got[k]) is type(v) for k, v in want.items()), got
    assert {k: batch.OPTIONS[k] for k in want} == want
    listed = subprocess.run([tool(), "--help"], capture_output=True, text=True, check=True).stdout
    for name, value in want.items():
        option = "--" + name.replace("_", "-")
        assert re.search(r"^\s+%s (INT|FLOAT)=%s\s" % (option, re.escape(str(value))), listed, re.M), option


@pytest.fixture
def debug_flag():
    yield
    pelmora.set_debug(False)


def test_debug_images(scene, debug_flag):
    masks, times = scene
    t = pelmora.Tracker()
    other = pelmora.Tracker()  # made later: the registry's newest, must not be mistaken for t's
    t.analyze(masks[0], times[0])
    assert t.debug_images() is None
    pelmora.set_debug(True)
    assert pelmora.get_debug()
    for m, time in zip(masks[1:6], times[1:6]):
        frame = t.analyze(m, time)
    images = t.debug_images()
    assert other.debug_images() is None
    assert set(images) == {"object", "velocity", "trace"}
    for image in images.values():
        assert image.shape == masks[0].shape + (3,) and image.dtype == np.uint8
    painted = images["object"].any(axis=2)
    # Every reported blob is painted in the object image, at its mask's pixels, and only there.
    expected = np.zeros_like(painted)
    for e in frame:
        if e.kind == "update":
            expected[e.y:e.y + e.height, e.x:e.x + e.width] |= e.mask
    assert np.array_equal(painted, expected)
    assert images["velocity"].any() and images["trace"].any()
    # Without the flag the images stay as last painted.
    pelmora.set_debug(False)
    t.analyze(masks[6], times[6])
    assert all(np.array_equal(a, b) for a, b in zip(images.values(), t.debug_images().values()))


def test_stubs_name_the_whole_interface():
    package = Path(pelmora.__file__).parent
    assert (package / "py.typed").exists()
    stub = ast.parse((package / "__init__.pyi").read_text())
    classes = {n.name: n for n in stub.body if isinstance(n, ast.ClassDef)}
    functions = {n.name for n in stub.body if isinstance(n, ast.FunctionDef)}
    aliases = {t.id for n in stub.body if isinstance(n, ast.Assign) for t in n.targets if not t.id.startswith("_")}
    assert set(pelmora.__all__) - {"__version__"} == set(classes) | functions | aliases
    for name, node in classes.items():
        stubbed = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
        inherited = {"index", "count"} if name == "Frame" else set()  # from Sequence in the stub
        public = {a for a in dir(getattr(pelmora, name)) if not a.startswith("_")} - inherited
        assert public <= stubbed, (name, public - stubbed)
        assert stubbed - {"__init__", "__len__", "__getitem__", "__iter__"} - inherited <= public, name


def test_docstrings_tell_the_interface():
    import inspect

    assert str(inspect.signature(pelmora.Tracker)) == (
        "(min_separation=9, min_size=3, min_history=0, hold_time=8, velocity_update=0.1)")
    assert str(inspect.signature(pelmora.Tracker.analyze)) == "(self, /, mask, time_ns, *, x=0, y=0)"
    for cls in (pelmora.Tracker, pelmora.Frame, pelmora.Event):
        for name in dir(cls):
            if not name.startswith("_"):
                assert getattr(cls, name).__doc__, f"{cls.__name__}.{name}"
    assert pelmora.Tracker.__module__ == "pelmora"
