"""Threads and memory: trackers in parallel threads, one tracker shared by
two threads, and a long run that must not grow the heap."""

import ctypes
import gc
import sys
import threading

import numpy as np

import pelmora
from conftest import NON_DEFAULT, digest, run


def test_two_trackers_in_two_threads_equal_sequential_runs(recording):
    masks, times = recording.masks[:40], recording.times[:40]
    params = [{}, NON_DEFAULT]
    sequential = [run(pelmora.Tracker(**p), masks, times) for p in params]
    results = [None, None]
    start = threading.Barrier(2)

    def work(i):
        t = pelmora.Tracker(**params[i])
        start.wait()
        results[i] = run(t, masks, times)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert results == sequential
    assert sequential[0] != sequential[1]


def _sequential_order(calls, results, fresh):
    """An order of the two threads' calls (each thread's own order kept)
    whose replay on a fresh tracker gives every recorded result, or None.
    Depth first; a wrong turn shows within a frame or two, and the path so
    far is replayed after each backtrack."""
    path = []
    reference = [fresh()]

    def feed(who, k):
        m, time = calls[who][k]
        return digest(reference[0].analyze(m, time))

    def search(done):
        if done == [len(c) for c in calls]:
            return True
        for who in (0, 1):
            k = done[who]
            if k == len(calls[who]):
                continue
            if feed(who, k) == results[who][k]:
                path.append(who)
                if search([d + (w == who) for w, d in enumerate(done)]):
                    return True
                path.pop()
            reference[0] = fresh()
            for w, j in _positions(path):
                feed(w, j)
        return False

    return list(path) if search([0, 0]) else None


def _positions(path):
    seen = [0, 0]
    for who in path:
        yield who, seen[who]
        seen[who] += 1


def test_one_tracker_shared_by_two_threads_is_serialised(recording):
    """Whatever the interleaving, every result is the one a sequential run
    of the calls in some order gives: no call saw another half done."""
    masks, times = recording.masks, recording.times
    t = pelmora.Tracker()
    # Two threads, two walks through the clip (the second one reversed and
    # later), so that each call's result shows which calls came before it.
    calls = [list(zip(masks, times)), [(m, time + 10**12) for m, time in zip(masks[::-1], times)]]
    results = [[], []]
    failures = []
    start = threading.Barrier(2)

    def work(who):
        try:
            start.wait()
            for n, (m, time) in enumerate(calls[who]):
                results[who].append(digest(t.analyze(m, time)))
                if n % 5 == 0:
                    t.debug_images()
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in (0, 1)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not failures
    order = _sequential_order(calls, results, pelmora.Tracker)
    assert order is not None, "no sequential order of the calls gives these results"
    assert sorted(order) == [0] * len(masks) + [1] * len(masks)
    # A tracker after a reset works as a fresh one does.
    t.reset()
    assert run(t, masks[:5], times[:5]) == run(pelmora.Tracker(), masks[:5], times[:5])


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def _heap_in_use():
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = _Mallinfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def test_many_frames_do_not_grow_memory(recording):
    masks, times = recording.masks, recording.times
    step = times[-1] + times[1]
    t = pelmora.Tracker()

    def cycle(k):
        for m, time in zip(masks, times):
            frame = t.analyze(m, time + k * step)
            for e in frame:
                if e.kind == "update":
                    e.mask  # noqa: B018 - made and dropped with the frame
            frame.boxes, frame.splits  # noqa: B018

    cycle(0)
    cycle(1)
    gc.collect()
    heap, blocks = _heap_in_use(), sys.getallocatedblocks()
    for k in range(2, 10):
        cycle(k)
    gc.collect()
    # 480 frames: a leak of one block or 64 bytes per frame shows.
    assert sys.getallocatedblocks() - blocks < 200
    assert _heap_in_use() - heap < 480 * 64
