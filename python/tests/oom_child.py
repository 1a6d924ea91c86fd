"""Run by test_out_of_memory in an interpreter with failalloc preloaded.
For every frame of the scene and every allocation the pelmora libraries make
while analysing it, a tracker that has seen the frames before gets the frame
with that allocation failing, in a new thread so that no per-thread cache
hides one. It raises MemoryError, and then the same frame given again, or
it copes without: either way the frame's events and the next frame's are
those of a run without failures. Prints a summary line."""

import ctypes
import sys
import threading

import pelmora
from conftest import digest
from scenes import crossing

failalloc = ctypes.CDLL(sys.argv[1])
failalloc.failalloc_start.argtypes = [ctypes.c_long]
failalloc.failalloc_stop.restype = ctypes.c_long


def in_new_thread(fn):
    out = {}

    def body():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed back to the caller
            out["error"] = e

    th = threading.Thread(target=body)
    th.start()
    th.join()
    if "error" in out:
        raise out["error"]
    return out["value"]


masks, times = crossing()
expected = [digest(f) for f in map(pelmora.Tracker().analyze, masks, times)]
kinds = {e[0][0][1] for f in expected for e in f}
assert kinds == {"update", "split", "merge", "remove"}, kinds


def replay(k):
    """A tracker that has seen frames 0 .. k-1."""
    t = pelmora.Tracker()
    for m, time in zip(masks[:k], times[:k]):
        t.analyze(m, time)
    return t


def attempt(t, k, n):
    """Frame k in a new thread with allocation n failing; (frame or error, allocations counted)."""
    def body():
        assert failalloc.failalloc_start(n) > 0, "pelmora libraries not found"
        try:
            return t.analyze(masks[k], times[k])
        finally:
            body.counted = failalloc.failalloc_stop()

    try:
        return in_new_thread(body), body.counted
    except MemoryError as e:
        return e, body.counted


errors = {}
tolerated = swept = 0
for k in range(len(masks)):
    frame, count = attempt(replay(k), k, 0)
    assert digest(frame) == expected[k] and count > 0, f"frame {k}"
    for n in range(1, count + 1):
        t = replay(k)
        frame, _ = attempt(t, k, n)
        if isinstance(frame, MemoryError):
            errors[str(frame)] = errors.get(str(frame), 0) + 1
            frame = t.analyze(masks[k], times[k])
        else:
            tolerated += 1
        assert digest(frame) == expected[k], f"frame {k}, allocation {n} of {count} failed"
        if k + 1 < len(masks):
            assert digest(t.analyze(masks[k + 1], times[k + 1])) == expected[k + 1], f"frame {k + 1} after {n}"
        swept += 1

library = "the tracker ran out of memory analysing the frame; the tracker is unchanged"
assert errors.get(library, 0) > len(masks), errors
assert set(errors) <= {library, "out of memory for the packed mask of 96x40 pixels; the tracker is unchanged"}, errors
print(f"allocations failed: {swept}, MemoryError: {sum(errors.values())}, tolerated: {tolerated}")
