"""pelmora.inputs against the tool's input side: every function of
inputs.py names its C++ twin ("Twin: file function"), and a table of cases
holds each one against what the twin itself gives, through
pelmora_input_twins (the tool's own functions behind a line protocol) or
the tool. A function with a twin and no case fails here."""

import ast
import json
import os
import re
import subprocess
from pathlib import Path

import numpy as np
import pytest

from conftest import VIDEO, tool

cv2 = pytest.importorskip("cv2")
import pelmora.inputs as inputs  # noqa: E402 - after the skip
from pelmora.inputs import InputError  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def twin():
    exe = os.environ.get("PELMORA_INPUT_TWINS")
    if not exe or not os.path.exists(exe):
        pytest.skip("PELMORA_INPUT_TWINS does not name the built pelmora_input_twins (ctest sets it)")
    child = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(**request):
        child.stdin.write(json.dumps(request) + "\n")
        child.stdin.flush()
        return json.loads(child.stdout.readline())

    try:
        yield ask
    finally:
        child.stdin.close()
        try:
            child.wait(timeout=60)
        finally:
            child.kill()


def number(x):
    """A double as the helper reads it: JSON has no NaN or infinities."""
    return x if np.isfinite(x) else ("nan" if np.isnan(x) else "inf" if x > 0 else "-inf")


def digest(mask):
    """The helper's digest of a mask: size, count, sums of the motion pixels' indices and their squares."""
    index = np.flatnonzero(mask).astype(np.uint64)
    return [mask.shape[1], mask.shape[0], len(index), int(index.sum(dtype=np.uint64)),
            int((index * index).sum(dtype=np.uint64))]


def result(call, *args):
    """{"r": what the Python function gives} or {"error": its InputError}, as the helper answers."""
    try:
        return {"r": call(*args)}
    except InputError as e:
        return {"error": str(e)}


def read_input(path, fps=25.0, frames=0, max_pixels=inputs._MAX_PIXELS, **model):
    """What the helper's open_input answers, from pelmora.inputs."""
    try:
        source = inputs.open_input(path, fps=fps, frames=frames, max_pixels=max_pixels, **model)
    except InputError as e:
        return {"error": str(e)}
    got = []
    try:
        for mask, time_ns in source:
            got.append([time_ns, digest(mask)])
    except InputError as e:
        return {"error": str(e), "after": got}
    return {"length": source.length, "fps": source.fps, "frames": got}


def without_decoder_note(answer):
    # The tool quotes the decoder's own last message; inputs.py cannot hear it.
    if "error" in answer:
        answer = dict(answer, error=re.sub(r" \(decoder: .*\)$", "", answer["error"]))
    return answer


# Each case group: the Python functions it holds against their twins.
COVERED = set()


def covers(*names):
    COVERED.update(names)


# --- Numbers: rounding, frame times, the video clock, the frame rate check --------------------------------------

covers("_llround", "frame_time_ns", "_VideoClock.__init__", "_VideoClock.next", "_fps_problem")

ROUNDINGS = [0.0, 0.5, 1.5, 2.5, -0.5, -2.5, 0.49999999999999994, -0.49999999999999994, 4503599627370495.5,
             1e15 + 0.5, 123456789.49999999, 9.2e18]
FRAME_TIMES = [(0, 25.0), (1, 30.0), (3, 30.0), (7, 29.97), (1, 3.0), (2, 3.0), (5, 1e6), (9223372036, 1.0),
               (9223372037, 1.0), (10, 1e-6), (9224, 1e-6), (1 << 62, 1e6)]
CLOCKS = [
    (25.0, [0.0, 40.0, 80.0, 120.0]),                        # the container's times
    (25.0, [0.0, float("nan"), 80.0, float("inf"), -5.0]),   # missing ones: the frame rate's
    (25.0, [100.0, 100.0, 90.0, 5.0, 500.0]),                # not after the previous one
    (30.0, [0.0, 9.3e12, 1e-7, 33.3333333]),                 # beyond int64 ns, and below a nanosecond
    (1e-6, [9.19e12] + [0.0] * 40),                          # steps that reach INT64_MAX and stay there
    (1e6, [0.0, 0.0, 0.0]),
]
FPS_VALUES = [25.0, 29.97, 1e-6, 1e6, 0.0, -1.0, 1e-7, 1000000.5, float("nan"), float("inf"), float("-inf"),
              1e300, 123456789.0]


def test_numbers(twin):
    for x in ROUNDINGS:
        assert result(inputs._llround, x) == twin(twin="llround", x=number(x)), x
    for n, fps in FRAME_TIMES:
        assert result(inputs.frame_time_ns, n, fps) == twin(twin="frame_time_ns", n=n, fps=number(fps)), (n, fps)
    for fps, msec in CLOCKS:
        clock = inputs._VideoClock(fps)
        got = [clock.next(m) for m in msec]
        assert {"r": got} == twin(twin="video_clock", fps=number(fps), msec=[number(m) for m in msec]), (fps, msec)
    for fps in FPS_VALUES:
        assert result(inputs._fps_problem, "--fps", fps) == twin(twin="fps_problem", option="--fps",
                                                                   fps=number(fps)), fps


# --- Names, signatures and quoting ---------------------------------------------------------------------------------

covers("is_mask_file_name", "_is_mask_format", "_printable")

NAMES = [b"a.png", b"A.PNG", b"x.Pgm", b"b.bmp", b".png", b"png", b"a.jpg", b"a.png.txt", b"._a.png", b"a.",
         b"a.pngx", b"\xff.png", b"a.PNG ", b"a.p\xc3\xa9g", b"dir.d/x"]
STARTS = [b"\x89PNG\r\n\x1a\n\0\0", b"\x89PNG\r\n\x1a", b"BM", b"B", b"P5\n", b"P5", b"P3 ", b"P6\t", b"P7\n",
          b"P1\x0b", b"P5x", b"P6#", b"P8 ", b"P0 ", b"p5 ", b"GIF89a", b"", b"\xff\xd8\xff\xe0"]
TEXTS = [b"plain name.png", b"tab\tnl\ncr\rback\\", b"\x1b[31mred", b"\x7f\x00", "é ü ß".encode(), b"\xc3",
         b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", "\u202e\u2066\u061c\u200e\u2028".encode(),
         "a\u200db".encode(), b"\xc2\x85\xc2\xa0", "😀".encode(), b"\xf0\x9f\x98", b"\xe2\x80", b"\xff\xfe"]


def test_names_signatures_and_quoting(twin):
    for name in NAMES:
        assert result(inputs.is_mask_file_name, name) == twin(twin="is_mask_file_name", name=name.hex()), name
        assert inputs.is_mask_file_name(os.fsdecode(name)) == inputs.is_mask_file_name(name), name
    for start in STARTS:
        assert result(inputs._is_mask_format, start) == twin(twin="is_mask_format", data=start.hex()), start
    for text in TEXTS:
        assert result(inputs._printable, text) == twin(twin="printable", text=text.hex()), text


# --- Mask files: checks of the first bytes, decoding, image to mask -------------------------------------------------

covers("_read_mask", "_mask_header", "_pnm_numbers", "_pam_size", "_check_image_size", "_image_to_mask")


def png_header(width, height):
    """A PNG's signature and image header alone: the size it claims."""
    return (b"\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR" + width.to_bytes(4, "big") + height.to_bytes(4, "big")
            + b"\x08\x00\x00\x00\x00" + b"\0\0\0\0")


def bmp_header(width, height, core=False):
    info = (12).to_bytes(4, "little") + width.to_bytes(2, "little") + height.to_bytes(2, "little") if core else (
        (40).to_bytes(4, "little") + width.to_bytes(4, "little", signed=True)
        + height.to_bytes(4, "little", signed=True))
    return b"BM" + bytes(12) + info + bytes(32)


def mask_files(folder):
    """Files of every form a mask may take, and of forms it may not."""
    folder.mkdir()
    rng = np.random.default_rng(33)
    grey = np.where(rng.random((24, 32)) < 0.3, 255, 0).astype(np.uint8)
    colour = np.zeros((24, 32, 3), np.uint8)
    colour[3:9, 4:20, 2] = 7  # one channel set: motion
    bgra = np.zeros((24, 32, 4), np.uint8)
    bgra[:, :, 3] = 255  # alpha everywhere: no motion
    bgra[10:12, 1:30, 0] = 1
    deep = (grey.astype(np.uint16) * 3)
    images = {"grey.png": grey, "colour.png": colour, "bgra.png": bgra, "deep.png": deep, "grey.pgm": grey,
              "colour.ppm": colour, "grey.bmp": grey, "colour.bmp": colour, "grey.pbm": grey, "grey.pam": grey}
    for name, image in images.items():
        assert cv2.imwrite(str(folder / name), image), name
    ok, jpeg = cv2.imencode(".jpg", colour)
    files = {
        "ascii.pgm": b"P2\n# made by hand\n3 2\n1\n0 1 0\n1 0 1\n",
        "plain.pbm": b"P1 4 1 0101",
        "jpeg.png": jpeg.tobytes(),
        "empty.png": b"",
        "text.png": b"hello, world",
        "short.png": b"\x89PNG\r\n\x1a\n broken",
        "huge.png": png_header(20000, 20000),
        "flat.png": png_header(0, 5),
        "long.png": png_header(1 << 21, 1),
        "header-only.png": png_header(8, 8),
        "comment.pgm": b"P5\n# only a comment\n",
        "huge.pgm": b"P5 200000 100000 255\n",
        "cut.pgm": b"P5 12",
        "joined.pgm": b"P5 3x2 255\n" + bytes(6),  # any one byte ends a number
        "joined-huge.pgm": b"P5 30000x30000 255\n",
        "open.pam": b"P7\nWIDTH 4\nHEIGHT 4\n",
        "twice.pam": b"P7\nWIDTH 4\nWIDTH 20000\nHEIGHT 20000\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n",
        "negative.pam": b"P7\nWIDTH -4\nHEIGHT 4\nENDHDR\n",
        "short.bmp": b"BM" + bytes(10),
        "core.bmp": bmp_header(30000, 30000, core=True),
        "topdown.bmp": bmp_header(20000, -20000),
        "zero.bmp": bmp_header(0, 4),
    }
    for name, data in files.items():
        (folder / name).write_bytes(data)
    (folder / "folder.png").mkdir()
    os.mkfifo(folder / "fifo.png")
    return sorted(folder.iterdir()) + [folder / "missing.png"]


def test_mask_files(twin, tmp_path):
    paths = mask_files(tmp_path / "files")
    answers = []
    for path in paths:
        got = result(lambda p: digest(inputs._read_mask(p, inputs._MAX_PIXELS)), str(path))
        assert got == twin(twin="read_mask_file", path=str(path)), path.name
        answers.append(got)
    # The table reaches both ends: masks with motion, and refusals.
    assert sum("r" in a and a["r"][2] > 0 for a in answers) >= 8
    assert len({a.get("error", "").split(": ", 1)[-1] for a in answers}) >= 12


# --- Timestamps files ---------------------------------------------------------------------------------------------

covers("_open_times", "_read_times")

TIMESTAMPS = [b"1\n2\n3\n", b"1\r\n2\r\n", b"1\n2", b"1\n\n", b"1\n\n3\n", b"\n1\n", b"1\nsoon\n", b"+5\n", b" 5\n",
              b"5 \n", b"-9223372036854775808\n9223372036854775807\n", b"9223372036854775808\n", b"0005\n-0\n",
              b"1_000\n", "٣\n".encode(), b"x" * 100 + b"\n", b"0" * 63 + b"1\n", b"0" * 64 + b"1\n", b"0" * 63 + b"1\r\n",
              b"0" * 64 + b"1\r\n", b"1" * 65 + b"\n",
              b"x" + "é".encode() * 30 + b"\n", b"\r\n", b"\r\r\n", b"1\x00\n", b"", b"-\n", b"\x1b[2J\n"]


def test_timestamps_files(twin, tmp_path):
    for n, text in enumerate(TIMESTAMPS):
        path = tmp_path / f"{n}.txt"
        path.write_bytes(text)
        assert result(lambda p: list(inputs._read_times(inputs._open_times(p), p)), str(path)) == twin(twin="timestamps",
                                                                                 path=str(path)), text
    os.mkfifo(tmp_path / "fifo.txt")
    (tmp_path / "folder.txt").mkdir()
    for name in ["fifo.txt", "folder.txt", "missing.txt"]:
        path = str(tmp_path / name)
        assert result(lambda p: list(inputs._read_times(inputs._open_times(p), p)), path) == twin(twin="timestamps", path=path), name


# --- Inputs: what open_input makes of a path, and every frame read from it -----------------------------------------

covers("Input.__init__", "Input._is_mask_image", "Input._open_folder", "Input._open_pattern", "Input._open_video",
       "Input.__iter__", "Input._video", "Input._masks", "_check_frame_size", "open_input", "_MaskPattern.__init__",
       "_MaskPattern.format")


def write_masks(folder, names, sizes=None):
    """Masks named as given, each with a different number of motion pixels, so that their order shows."""
    folder.mkdir(parents=True, exist_ok=True)
    for n, name in enumerate(names):
        h, w = sizes[n] if sizes else (6, 8)
        image = np.zeros((h, w), np.uint8)
        image.flat[:n + 1] = 255
        assert cv2.imencode(".png", image)[0]
        (folder / os.fsdecode(name)).write_bytes(cv2.imencode(".png", image)[1].tobytes())
    return folder


def input_cases(root):
    """(path, fps, frames[, max_pixels]) to open: folders, patterns, single masks, videos and names that are
    none of them."""
    cases = []
    # Sorted by bytes: upper case before lower, UTF-8 and stray bytes last; dot-files and folders left out.
    order = write_masks(root / "order", [b"a.png", "é.png".encode(), b"\xff.png", b"B.png", b"_.png", b"10.png",
                                         b"9.png", b"x.PGM.png", "Ａ.png".encode()])
    (order / "._a.png").write_bytes(b"\0\5\26\7 resource fork")
    (order / "sub.png").mkdir()
    (order / "notes.txt").write_text("not a mask")
    cases += [(order, 30.0, 0), (order, 7.0, 3), (order, 1e-6, 0)]
    for name, stamps in [("stamped", b"5\n10\n20\n"), ("short", b"1\n2\n"), ("long", b"1\n2\n3\n4\n"),
                         ("bad-late", b"1\n2\n3\n4\nsoon\n"), ("bad-early", b"1\nsoon\n3\n"),
                         ("blank", b"1\n\n3\n"), ("crlf", b"1\r\n2\r\n3\r\n\r\n")]:
        folder = write_masks(root / name, ["0.png", "1.png", "2.png"])
        (folder / "timestamps.txt").write_bytes(stamps)
        cases.append((folder, 25.0, 0))
    (write_masks(root / "stamps-folder", ["0.png"]) / "timestamps.txt").mkdir()
    mixed = write_masks(root / "mixed", ["0.png", "1.png"], sizes=[(6, 8), (6, 9)])
    broken = write_masks(root / "broken", ["0.png", "1.png"])
    (broken / "2.png").write_bytes(b"\x89PNG\r\n\x1a\n broken")
    empty = root / "empty"
    empty.mkdir()
    (empty / "notes.txt").write_text("no masks")
    cases += [(root / "stamps-folder", 25.0, 0), (mixed, 25.0, 0), (broken, 25.0, 0), (broken, 25.0, 2),
              (empty, 25.0, 0), (broken, 25.0, 0, 47), (broken, 25.0, 2, 48)]
    # Patterns: from 0 or from 1, padded with zeros or spaces, timestamps that run out, bad forms.
    seq = write_masks(root / "seq", ["0001.png", "0002.png", "0003.png", "0005.png"])
    spaced = write_masks(root / "spaced", ["  0.png", "  1.png", " 10.png"])
    stamped = write_masks(root / "seq-stamped", ["f0.png", "f1.png", "f2.png"])
    (stamped / "timestamps.txt").write_bytes(b"7\n8\n")
    percent = write_masks(root / "percent", ["0%.png"])
    (write_masks(root / "seq-stampdir", ["0.png"]) / "timestamps.txt").mkdir()
    (write_masks(root / "seq-badstamp", ["0.png"]) / "timestamps.txt").write_bytes(b"soon\n")
    for pattern in [seq / "%04d.png", seq / "%4d.png", spaced / "%3d.png", spaced / "%03d.png",
                    stamped / "f%u.png", percent / "%i%%.png", root / "seq-stampdir" / "%d.png",
                    root / "seq-badstamp" / "%d.png", seq / "%x.png", seq / "%d%d.png", seq / "%%.png",
                    seq / "%100d.png", seq / "%099d.png", seq / "%", root / "nothing" / "%d.png",
                    root / "no-such-file.png"]:
        cases.append((pattern, 25.0, 0))
    # One mask: by its name, or by its first bytes.
    single = write_masks(root / "single", ["one.png"])
    (single / "one.dat").write_bytes((single / "one.png").read_bytes())
    (single / "grey.dat").write_bytes(b"P5 2 2 255\n\0\1\0\1")
    (single / "broken.png").write_bytes(b"BM")
    cases += [(single / n, 25.0, 0) for n in ["one.png", "one.dat", "grey.dat", "broken.png"]]
    # Videos: a real one, one written here (MJPEG, 7 fps), and files that decode to nothing.
    if os.path.exists(VIDEO):
        cases += [(Path(VIDEO), 25.0, 25)]
    written = root / "written.avi"
    writer = cv2.VideoWriter(str(written), cv2.VideoWriter_fourcc(*"MJPG"), 7.0, (64, 48))
    for n in range(12):
        frame = np.zeros((48, 64, 3), np.uint8)
        frame[10:20, 2 + 4 * n:12 + 4 * n] = 255
        writer.write(frame)
    writer.release()
    garbage = root / "garbage.avi"
    garbage.write_bytes(bytes(range(256)) * 4)
    (root / "notes.txt").write_text("no video")
    cases += [(written, 25.0, 0), (written, 25.0, 5), (garbage, 25.0, 0), (root / "notes.txt", 25.0, 0),
              (written, 25.0, 0, 64 * 48 - 1), (written, 25.0, 0, 64 * 48), (written, 25.0, 0, 0)]
    return cases


def test_inputs_and_their_frames(twin, tmp_path):
    cases = input_cases(tmp_path)
    answers = []
    for path, fps, frames, *limit in cases:
        max_pixels = limit[0] if limit else inputs._MAX_PIXELS
        want = without_decoder_note(twin(twin="open_input", path=str(path), fps=fps, frames=frames,
                                         max_pixels=max_pixels))
        got = read_input(str(path), fps, frames, max_pixels)
        assert got == want, (path, fps, frames, max_pixels)
        answers.append(got)
    # Inputs read to their end and inputs refused, both many.
    assert sum(len(a.get("frames", [])) >= 3 for a in answers) >= 8
    assert sum("error" in a for a in answers) >= 15
    # The order the folder's names sort in shows in the masks' counts.
    assert [d[2] for _, d in answers[0]["frames"]] == [6, 7, 4, 5, 1, 8, 2, 9, 3]


# Each motion model of a video, with its defaults and with options away from them.
MODELS = [dict(motion="pelmora"), dict(motion="pelmora", motion_options=dict(warmup=3, factor=3, floor=20, jitter=0)),
          dict(motion="pelmora", motion_options=dict(period=1, stopped=0, global_change=100)),
          dict(motion="mog2"), dict(motion="mog2", bg_history=50, bg_threshold=30.0)]


def test_each_motion_model_makes_the_tool_s_masks(twin, tmp_path):
    written = next(c[0] for c in input_cases(tmp_path) if c[0].name == "written.avi")
    videos = [(written, 0)] + ([(Path(VIDEO), 40)] if os.path.exists(VIDEO) else [])
    moving = {}
    for path, frames in videos:
        for model in MODELS:
            want = without_decoder_note(twin(twin="open_input", path=str(path), frames=frames, **model))
            got = read_input(str(path), frames=frames, **model)
            assert got == want, (path, model)
            moving.setdefault(path.name, []).append(sum(d[2] for _, d in got["frames"]))
    # The 12 frames of the written video are all within our model's warm-up of 25; a shorter one sees motion.
    assert moving["written.avi"][0] == 0 and moving["written.avi"][1] > 0, moving
    # The models and their options make masks of their own: a case that changed nothing would show here.
    if "vtest.avi" in moving:
        assert all(moving["vtest.avi"]) and len(set(moving["vtest.avi"])) == len(MODELS), moving


# --- The tool itself: its first line and its --frames ---------------------------------------------------------------

covers("scene_record", "Input.frames")


def test_the_scene_line_and_the_frames_limit_are_the_tools(tmp_path):
    broken = write_masks(tmp_path / "broken", ["0.png", "1.png", "2.png"], sizes=[(6, 8), (6, 8), (6, 8)])
    (broken / "3.png").write_bytes(b"broken")
    (broken / "timestamps.txt").write_bytes(b"100\n200\n300\n400\n")
    for frames in [1, 3, 0]:
        run = subprocess.run([tool(), str(broken), "--quiet", "--frames", str(frames)], capture_output=True,
                             text=True)
        first = json.loads(run.stdout.splitlines()[0])
        source = inputs.open_input(broken, frames=frames)
        try:
            got = list(source.frames())
            error = ""
        except InputError as e:
            got, error = [], str(e)
        if frames:
            assert run.returncode == 0 and not error and len(got) == frames, run.stderr
            assert inputs.scene_record(got[0][0], got[0][1]) == first
        else:
            # Without a limit the broken fourth mask ends both, with one reason.
            assert run.returncode != 0 and error and error in run.stderr, (run.stderr, error)


# --- Every function names its twin, and every twin has cases -----------------------------------------------------


def functions():
    """{qualified name: docstring} of every function and method of inputs.py."""
    tree = ast.parse(Path(inputs.__file__).read_text())
    found = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = ast.get_docstring(node) or ""
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    found[f"{node.name}.{item.name}"] = ast.get_docstring(item) or ""
    return found


def test_every_function_names_its_twin_and_has_cases():
    found = functions()
    assert len(found) > 25
    twinned = set()
    for name, doc in found.items():
        m = re.search(r"^Twin: (none \(.+\)|std::\w+|(\S+) (\S+)( \(.+\))?)$", doc, re.M)
        assert m, f"{name}: its docstring names no twin (\"Twin: file function\" or \"Twin: none (why)\")"
        if m.group(1).startswith("none"):
            continue
        twinned.add(name)
        if m.group(2):
            source = ROOT / m.group(2)
            assert source.is_file(), f"{name}: {m.group(2)} is no file"
            function = m.group(3)
            text = source.read_text()
            assert function.split("::")[-1] + "(" in text and function.rsplit("::", 1)[0] in text, (
                f"{name}: {m.group(2)} has no {function}")
    assert not twinned - COVERED, f"functions with a twin and no parity case: {sorted(twinned - COVERED)}"
    assert not COVERED - twinned, f"parity cases for functions that are gone: {sorted(COVERED - twinned)}"
