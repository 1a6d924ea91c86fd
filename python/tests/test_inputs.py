"""pelmora.inputs: mask folders read as pelmora-track reads them (the same
events, with timestamps.txt), and inputs it refuses refused with its
reasons."""

import json
import re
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


def test_inputs_refused_with_their_reason(tmp_path):
    good = np.zeros((8, 8), np.uint8)
    empty = tmp_path / "empty"
    empty.mkdir()
    (empty / "notes.txt").write_text("no masks")
    cases = [
        (tmp_path / "missing", "no such file or folder"),
        (empty, "no mask images (PNG, PGM, BMP) in this folder"),
    ]
    for name, stamps, why in [("short", "1\n2\n", "has 2 times for 3 masks"),
                              ("long", "1\n2\n3\n4\n", "has more than 3 times for 3 masks"),
                              ("blank", "1\n\n3\n", "line 2 is blank, and times follow on line 3"),
                              ("word", "1\nsoon\n3\n", "line 2: 'soon' is not a time in nanoseconds")]:
        folder = tmp_path / name
        folder.mkdir()
        for n in range(3):
            cv2.imwrite(str(folder / f"{n}.png"), good)
        (folder / "timestamps.txt").write_text(stamps)
        cases.append((folder, why))
    for path, why in cases:
        with pytest.raises(InputError, match=re.escape(why)):
            open_input(path)
    with pytest.raises(InputError, match="outside the frame rates"):
        open_input(empty, fps=0.0)

    # Refused while reading: a mask of another size, a file that is no image, a video with no frame.
    mixed = tmp_path / "mixed"
    mixed.mkdir()
    cv2.imwrite(str(mixed / "0.png"), good)
    cv2.imwrite(str(mixed / "1.png"), np.zeros((8, 9), np.uint8))
    broken = tmp_path / "broken"
    broken.mkdir()
    (broken / "0.png").write_bytes(b"\x89PNG\r\n\x1a\n broken")
    garbage = tmp_path / "garbage.avi"
    garbage.write_bytes(bytes(range(256)) * 4)
    for path, why in [(mixed, r"1\.png: mask is 9x8, the first mask was 8x8"),
                      (broken, r"0\.png: not a mask image that can be decoded"),
                      (garbage, "garbage.avi: (not a video that can be decoded|no frame could be decoded)")]:
        with pytest.raises(InputError, match=why):
            list(open_input(path))
