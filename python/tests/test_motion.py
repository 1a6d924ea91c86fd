"""pelmora.Motion: warm-up, a moving square on a still background, frames
of every layout, size changes, the ignore mask, global changes, refused
input, copies, threads, and masks of a real video fed to a Tracker."""

import copy
import os
import pickle
import subprocess
import sys
import threading

import numpy as np
import pytest

import pelmora
from conftest import VIDEO

H, W = 48, 64
WARMUP = 25  # the library's default
SQUARE = 12


def background(seed=7):
    """A still texture of grey levels 90..110: within the default floor (12)
    of its neighbours, so nothing of it is motion."""
    return np.random.default_rng(seed).integers(90, 111, (H, W), dtype=np.uint8)


def square_at(x, y=18):
    truth = np.zeros((H, W), np.uint8)
    truth[y:y + SQUARE, x:x + SQUARE] = 1
    return truth


def with_square(bg, x, y=18):
    frame = bg.copy()
    frame[square_at(x, y) == 1] = 200
    return frame


def scene(frames=WARMUP + 12, seed=7):
    """Warm-up on the still background, then a square of level 200 moving
    4 pixels a frame, with noise of +-2 levels on every frame."""
    bg = background(seed)
    noise = np.random.default_rng(seed + 1)
    out = []
    for k in range(frames):
        frame = bg if k < WARMUP else with_square(bg, 2 + 4 * (k - WARMUP))
        out.append(np.clip(frame.astype(int) + noise.integers(-2, 3, (H, W)), 0, 255).astype(np.uint8))
    return out


def test_warm_up_gives_empty_masks_then_a_moving_square_gives_exactly_its_pixels():
    bg = background()
    m = pelmora.Motion()
    assert (m.frames, m.learning, m.restarted, m.relearned) == (0, False, False, False)
    for k in range(WARMUP):
        # A square during the warm-up is learnt, not reported.
        mask = m.apply(with_square(bg, 40) if k == 3 else bg)
        assert mask.shape == (H, W) and mask.dtype == np.uint8 and not mask.any()
        assert m.learning and m.frames == k + 1
    # M is the background and the spread its floor (12 levels): the square,
    # 90 and more levels off, is motion exactly where it is, and the places
    # it left are background again.
    for k in range(12):
        mask = m.apply(with_square(bg, 2 + 4 * k))
        assert not m.learning and not m.relearned and m.frames == WARMUP + k + 1
        assert mask.flags.c_contiguous
        np.testing.assert_array_equal(mask, square_at(2 + 4 * k))


def layouts(frame):
    """The frame in other layouts, each with the same pixel values."""
    h, w = frame.shape
    padded = np.zeros((h, w + 13), np.uint8)
    padded[:, 5:5 + w] = frame
    spread = np.zeros((2 * h, 3 * w), np.uint8)
    spread[::2, ::3] = frame
    return {
        "rows padded": padded[:, 5:5 + w],
        "rows reversed": np.ascontiguousarray(frame[::-1])[::-1],
        "columns reversed": np.ascontiguousarray(frame[:, ::-1])[:, ::-1],
        "Fortran order": np.asfortranarray(frame),
        "every other row and third column": spread[::2, ::3],
        "nested lists": frame.tolist(),
    }


def test_every_layout_of_the_frames_gives_the_masks_of_contiguous_ones():
    frames = scene()
    m = pelmora.Motion()
    expected = [m.apply(f).copy() for f in frames]
    assert sum(int(e.any()) for e in expected) >= 10  # the square shows
    for name in layouts(frames[0]):
        m = pelmora.Motion()
        got = [m.apply(layouts(f)[name]) for f in frames]
        for k, (g, e) in enumerate(zip(got, expected)):
            np.testing.assert_array_equal(g, e, err_msg=f"{name}, frame {k}")
    # Into one reused array: the same masks, and that array back.
    m, out = pelmora.Motion(), np.full((H, W), 7, np.uint8)
    for f, e in zip(frames, expected):
        assert m.apply(f, out=out) is out
        np.testing.assert_array_equal(out, e)


def test_a_frame_of_another_size_restarts_the_model_and_drops_the_ignore_mask():
    m = pelmora.Motion(warmup=3)
    m.set_ignore(np.ones((H, W), bool))
    for f in scene(6):
        m.apply(f)
    assert not m.restarted and m.frames == 6 and m.ignore is not None
    small = background()[:24, :32]
    assert not m.apply(small).any()
    assert m.restarted and m.learning and m.frames == 1 and m.ignore is None
    m.apply(small)
    assert not m.restarted and m.frames == 2
    # The model watches the new size from the first frame at it: with the
    # ignore mask gone, a square there is motion after the new warm-up.
    m.apply(small)
    mask = m.apply(with_square(background(), 8, 4)[:24, :32])
    np.testing.assert_array_equal(mask, square_at(8, 4)[:24, :32])
    # A mask set before the first frame gives the model its size: a first
    # frame of another size restarts it too.
    m = pelmora.Motion()
    m.set_ignore(np.ones((H, W), bool))
    m.apply(small)
    assert m.restarted and m.frames == 1 and m.ignore is None
    m = pelmora.Motion()
    m.set_ignore(np.ones((24, 32), bool))
    m.apply(small)
    assert not m.restarted and m.frames == 1 and m.ignore is not None


def test_ignored_pixels_are_never_motion_nor_count_for_a_global_change():
    bg = background()
    ignore = np.zeros((H, W), np.int32)
    ignore[:, :32] = 5  # the left half; any non-zero ignores
    m = pelmora.Motion(global_change=40)
    m.set_ignore(ignore)
    np.testing.assert_array_equal(m.ignore, ignore != 0)
    for _ in range(WARMUP):
        m.apply(bg)
    assert not m.apply(with_square(bg, 4)).any()
    np.testing.assert_array_equal(m.apply(with_square(bg, 40)), square_at(40))
    # 20 rows of the right half turn bright: 640 of the 1536 watched pixels,
    # over 40 %, while the left half would not make it so.
    bright = bg.copy()
    bright[:20, :] = 250
    assert not m.apply(bright).any() and m.relearned
    # The bright frame is the background now.
    assert not m.apply(bright).any() and not m.relearned
    # Cleared, the left half is watched again.
    m.set_ignore(None)
    assert m.ignore is None
    m.reset()
    for _ in range(WARMUP):
        m.apply(bg)
    np.testing.assert_array_equal(m.apply(with_square(bg, 4)), square_at(4))


def test_a_sudden_global_change_becomes_the_background_at_once():
    bg = background()
    m = pelmora.Motion()
    for _ in range(WARMUP):
        m.apply(bg)
    lit = (bg + 60).astype(np.uint8)  # every pixel 60 levels up: lights switched on
    assert not m.apply(lit).any() and m.relearned
    np.testing.assert_array_equal(m.apply(with_square(lit, 20)), square_at(20))
    assert not m.relearned
    # Never, at 100: the whole frame is motion.
    m = pelmora.Motion(global_change=100)
    for _ in range(WARMUP):
        m.apply(bg)
    assert m.apply(lit).all() and not m.relearned


def test_the_options_are_the_libraries_defaults_and_can_be_set():
    m = pelmora.Motion()
    assert (m.warmup, m.period, m.factor, m.floor, m.jitter, m.stopped, m.global_change) == (25, 4, 2, 12, 1, 4, 40)
    m = pelmora.Motion(1, 2, 3, 4, 0, 0, 100)
    assert (m.warmup, m.period, m.factor, m.floor, m.jitter, m.stopped, m.global_change) == (1, 2, 3, 4, 0, 0, 100)
    m.floor = np.int64(254)
    assert m.floor == 254
    assert repr(m) == ("pelmora.Motion(warmup=1, period=2, factor=3, floor=254, jitter=0, stopped=0, "
                       "global_change=100)")


BAD_OPTIONS = [
    (dict(warmup=0), ValueError, "warmup must be in 1..100000, got 0"),
    (dict(warmup=100001), ValueError, "1..100000"),
    (dict(period=65), ValueError, "period must be in 1..64"),
    (dict(factor=0), ValueError, "factor must be in 1..8"),
    (dict(floor=255), ValueError, "floor must be in 1..254"),
    (dict(jitter=4), ValueError, "jitter must be in 0..3"),
    (dict(stopped=-1), ValueError, "stopped must be in 0..64"),
    (dict(global_change=101), ValueError, "global_change must be in 1..100"),
    (dict(warmup=2**40), ValueError, "got 1099511627776"),
    (dict(period=2.0), TypeError, "period must be an int, not float"),
    (dict(floor="12"), TypeError, "not str"),
    (dict(jitter=True), TypeError, "not bool"),
    (dict(global_=40), TypeError, "global_"),
]


@pytest.mark.parametrize("options, error, words", BAD_OPTIONS)
def test_bad_options_are_refused_and_change_nothing(options, error, words):
    with pytest.raises(error, match=words.replace("(", r"\(").replace(".", r"\.")):
        pelmora.Motion(**options)
    m = pelmora.Motion()
    (name, value), = options.items()
    if hasattr(m, name):
        with pytest.raises(error):
            setattr(m, name, value)
        assert getattr(m, name) == getattr(pelmora.Motion(), name)


def _huge():
    # 2**28 + 2**14 pixels that take no memory: every element is one byte.
    return np.broadcast_to(np.uint8(0), (2**14 + 1, 2**14))


BAD_CALLS = [
    ("apply", lambda: (np.zeros((H, W)),), {}, TypeError, "uint8"),
    ("apply", lambda: (np.zeros((H, W), bool),), {}, TypeError, "uint8"),
    ("apply", lambda: (np.zeros((H, W), np.int16),), {}, TypeError, "uint8"),
    ("apply", lambda: (None,), {}, TypeError, "not NoneType"),
    ("apply", lambda: ("frame",), {}, TypeError, "not str"),
    ("apply", lambda: (np.zeros(W, np.uint8),), {}, ValueError, "2-D"),
    ("apply", lambda: (np.zeros((H, W, 1), np.uint8),), {}, ValueError, "2-D"),
    ("apply", lambda: (np.zeros((0, W), np.uint8),), {}, ValueError, "empty"),
    ("apply", lambda: (_huge(),), {}, ValueError, "too large"),
    ("apply", lambda: (np.zeros((H, W), np.uint8),), dict(out=np.zeros((H, W + 1), np.uint8)), ValueError, "shape"),
    ("apply", lambda: (np.zeros((H, W), np.uint8),), dict(out=np.zeros((H, W), bool)), TypeError, "uint8"),
    ("apply", lambda: (np.zeros((H, W), np.uint8),), dict(out=np.zeros((W, H), np.uint8).T), ValueError, "C-contig"),
    ("apply", lambda: (np.zeros((H, W), np.uint8),), dict(out=np.broadcast_to(np.uint8(0), (H, W))), ValueError,
     "writeable"),
    ("set_ignore", lambda: (np.zeros((H, W)),), {}, TypeError, "integers or bools"),
    ("set_ignore", lambda: (np.zeros(W, bool),), {}, ValueError, "2-D"),
    ("set_ignore", lambda: (np.ones((H, W + 1), bool),), {}, ValueError, "65x48 pixels but the frames are 64x48"),
    ("set_ignore", lambda: (_huge(),), {}, ValueError, "too large"),
]


@pytest.mark.parametrize("call, args, kwargs, error, words", BAD_CALLS)
def test_bad_input_is_refused_and_changes_nothing(call, args, kwargs, error, words):
    frames = scene()
    m, twin = pelmora.Motion(), pelmora.Motion()
    half = WARMUP + 2
    ignore = np.zeros((H, W), bool)
    ignore[:8] = True
    for model in (m, twin):
        model.set_ignore(ignore)
        for f in frames[:half]:
            model.apply(f)
    state = (m.frames, m.learning, m.restarted, m.relearned)
    with pytest.raises(error, match=words):
        getattr(m, call)(*args(), **kwargs)
    assert (m.frames, m.learning, m.restarted, m.relearned) == state
    np.testing.assert_array_equal(m.ignore, ignore)
    for f in frames[half:]:
        np.testing.assert_array_equal(m.apply(f), twin.apply(f))


def test_a_model_made_without_init_is_refused():
    m = pelmora.Motion.__new__(pelmora.Motion)
    for use in (lambda: m.apply(background()), m.reset, lambda: m.frames, lambda: m.set_ignore(None)):
        with pytest.raises(TypeError, match="Motion.__new__"):
            use()


def test_fresh_models_pickle_and_copy_with_their_options_and_ignore_mask():
    frames = scene()
    ignore = np.zeros((H, W), np.uint8)
    ignore[:, 20:30] = 1
    m = pelmora.Motion(period=2, floor=20, jitter=2)
    m.set_ignore(ignore)
    twins = [pickle.loads(pickle.dumps(m, p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
    twins += [copy.copy(m), copy.deepcopy(m)]
    expected = [m.apply(f).copy() for f in frames]
    for twin in twins:
        assert type(twin) is pelmora.Motion and repr(twin) == repr(m)
        np.testing.assert_array_equal(twin.ignore, ignore)
        for f, e in zip(frames, expected):
            np.testing.assert_array_equal(twin.apply(f), e)
    # What it learnt is not kept: refused, until a reset forgets it.
    with pytest.raises(TypeError, match="seen frames"):
        pickle.dumps(m)
    m.reset()
    assert m.frames == 0 and not m.learning
    again = pickle.loads(pickle.dumps(m))
    for model in (m, again):
        for f, e in zip(frames, expected):
            np.testing.assert_array_equal(model.apply(f), e)


def test_apply_releases_the_gil():
    """The other thread waits for the GIL only (the switch interval is longer
    than the test): it runs before the loop ends only if apply lets it."""
    frame = np.zeros((480, 640), np.uint8)
    m = pelmora.Motion()
    ready, go, ran = threading.Event(), threading.Event(), []

    def other():
        ready.set()
        go.wait()
        ran.append(True)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        th = threading.Thread(target=other)
        th.start()
        ready.wait()
        go.set()  # from here on the thread only needs the GIL
        calls = 0
        while not ran and calls < 2000:
            m.apply(frame)
            calls += 1
        assert ran, "no other thread ran during %d calls of apply" % calls
    finally:
        sys.setswitchinterval(interval)
    th.join()


def test_models_in_threads_equal_sequential_runs_and_a_shared_one_is_serialised():
    scenes = [scene(seed=s) for s in (1, 2, 3)]
    sequential = []
    for s in scenes:
        m = pelmora.Motion()
        sequential.append([m.apply(f) for f in s])
    results = [None] * len(scenes)
    start = threading.Barrier(len(scenes))

    def work(i):
        m = pelmora.Motion()
        start.wait()
        results[i] = [m.apply(f) for f in scenes[i]]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(scenes))]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    for got, want in zip(results, sequential):
        for g, w in zip(got, want):
            np.testing.assert_array_equal(g, w)
    # One model, two threads feeding the same frames: every frame is taken
    # whole, so the model counts them all.
    shared = pelmora.Motion()
    start = threading.Barrier(2)

    def feed():
        start.wait()
        for f in scenes[0]:
            shared.apply(f)

    threads = [threading.Thread(target=feed) for _ in range(2)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert shared.frames == 2 * len(scenes[0])


def test_masks_of_a_real_video_give_a_tracker_its_tracks():
    cv2 = pytest.importorskip("cv2")
    if not os.path.exists(VIDEO):
        pytest.skip(VIDEO + " missing (package opencv-doc)")
    cap = cv2.VideoCapture(VIDEO)
    motion, tracker = pelmora.Motion(), pelmora.Tracker()
    seen, moving_frames = {}, 0
    for n in range(100):
        ok, bgr = cap.read()
        assert ok
        mask = motion.apply(cv2.cvtColor(bgr, cv2.COLOR_BGR2GRAY))
        frame = tracker.analyze(mask, n * 40_000_000)
        if n < motion.warmup:
            assert not mask.any() and len(frame) == 0
            continue
        moving_frames += bool(mask.any())
        for (x, y, w, h), i in zip(frame.boxes.tolist(), frame.ids.tolist()):
            assert 0 <= x and 0 <= y and x + w <= mask.shape[1] and y + h <= mask.shape[0]
            seen.setdefault(i, []).append(n)
    cap.release()
    assert moving_frames == 100 - motion.warmup
    # People walk through the whole clip: several tracks, some followed for
    # most of the frames after the warm-up.
    long_tracks = [i for i, frames in seen.items() if len(frames) >= 30]
    assert len(seen) >= 3 and len(long_tracks) >= 2, {i: len(f) for i, f in seen.items()}


# Run with failalloc preloaded: every allocation of the pelmora libraries
# while a model meets a frame of a new size fails in turn. Each failure
# raises MemoryError and leaves the model of the old size as it was.
_OOM_CHILD = """
import ctypes, sys, threading
import numpy as np
import pelmora
from test_motion import scene

failalloc = ctypes.CDLL(sys.argv[1])
failalloc.failalloc_start.argtypes = [ctypes.c_long]
failalloc.failalloc_stop.restype = ctypes.c_long
frames = scene()
small = np.ascontiguousarray(frames[-1][:24, :32])


def attempt(m, n):
    out = {}

    def body():  # a new thread: no per-thread cache hides an allocation
        assert failalloc.failalloc_start(n) > 0, "pelmora libraries not found"
        try:
            out["mask"] = m.apply(small)
        except MemoryError as e:
            out["error"] = str(e)
        finally:
            out["count"] = failalloc.failalloc_stop()

    th = threading.Thread(target=body)
    th.start()
    th.join()
    return out


def model():
    m = pelmora.Motion(warmup=3)
    for f in frames[:-4]:
        m.apply(f)
    return m


twin = model()
expected = [twin.apply(f) for f in frames[-4:]]
count = attempt(model(), 0)["count"]
assert count > 0
errors = 0
for n in range(1, count + 1):
    m = model()
    before = m.frames
    out = attempt(m, n)
    if "error" in out:
        errors += 1
        assert "the model is unchanged" in out["error"], out["error"]
        assert m.frames == before
        for f, e in zip(frames[-4:], expected):
            assert (m.apply(f) == e).all(), n
    else:
        assert m.restarted and m.frames == 1
print("allocations", count, "MemoryError", errors)
"""


def test_lack_of_memory_for_a_new_size_raises_memory_error_and_keeps_the_model():
    shim = os.environ.get("PELMORA_FAILALLOC")
    if not shim or not os.path.exists(shim):
        pytest.skip("PELMORA_FAILALLOC does not name the built failalloc library (ctest sets it)")
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, LD_PRELOAD=shim, PYTHONPATH=os.pathsep.join([here, os.environ.get("PYTHONPATH", "")]))
    child = subprocess.run([sys.executable, "-c", _OOM_CHILD, shim], env=env, capture_output=True, text=True,
                           timeout=120)
    assert child.returncode == 0, child.stderr
    count, errors = map(int, child.stdout.split()[1::2])
    assert errors >= 1 and errors == count, child.stdout
