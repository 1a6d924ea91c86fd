"""Each test's folder (broker configurations, TLS keys and passwords) is
removed when the test ends, also when it fails: pytest's own tmp_path keeps
the last runs' folders."""
import pathlib
import shutil
import tempfile

import pytest


@pytest.fixture
def tmp_path():
    folder = tempfile.mkdtemp(prefix="pelmora-mqtt-")
    try:
        yield pathlib.Path(folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
