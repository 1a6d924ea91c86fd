"""pelmora.inputs: mask folders read as pelmora-track reads them (the same
events, with timestamps.txt). Each function against its C++ twin, refusals
included: test_input_twins.py."""

import json
import subprocess

import numpy as np
import pytest

import pelmora
from conftest import tool

cv2 = pytest.importorskip("cv2")
from pelmora.inputs import InputError, open_input, scene_record  # noqa: E402 - after the skip


def scene_folder(folder, masks, times=None, alpha=False):
    folder.mkdir()
    for n, m in enumerate(masks):
        image = np.where(m, 255, 0).astype(np.uint8)
        if alpha:
            # Colour only where there is motion, alpha everywhere: alpha is not motion.
            image = np.dstack([image, np.zeros_like(image), image, np.full_like(image, 255)])
        cv2.imwrite(str(folder / f"{n:04d}.png"), image)
    if times is not None:
        (folder / "timestamps.txt").write_text("".join(f"{t}\n" for t in times))
    return folder


def events_of(source):
    """The records pelmora-track writes: the scene, then every frame's events."""
    t = pelmora.Tracker()
    records = []
    for n, (mask, time_ns) in enumerate(source):
        if n == 0:
            records.append(scene_record(mask, time_ns))
        records += [{"frame": n, "time_ns": time_ns, **e.as_dict()} for e in t.analyze(mask, time_ns)]
    return records


@pytest.mark.parametrize("stamped, alpha", [(True, False), (False, True)])
def test_mask_folders_give_the_tools_events(scene, tmp_path, stamped, alpha):
    masks, times = scene
    folder = scene_folder(tmp_path / "masks", masks, times if stamped else None, alpha)
    out = subprocess.run([tool(), str(folder), "--quiet", "--fps", "30"], capture_output=True, text=True,
                         check=True).stdout
    expected = [json.loads(line) for line in out.splitlines()]
    source = open_input(folder, fps=30.0)
    assert (source.kind, source.length) == ("masks", len(masks))
    got = events_of(source)
    assert got == expected and len(got) > 10
    assert [t for _, t in open_input(folder, fps=30.0)] == (times if stamped else [
        round(n * 1e9 / 30) for n in range(len(masks))])
    # A macOS resource fork beside them is no frame.
    (folder / "._0000.png").write_bytes(b"\x00\x05\x16\x07 resource fork")
    assert events_of(open_input(folder, fps=30.0)) == expected
