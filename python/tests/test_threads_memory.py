"""Threads and memory: trackers in parallel threads, one tracker shared by
two threads, and a long run that must not grow the heap."""

import ctypes
import gc
import sys
import threading

import numpy as np

import pelmora
from conftest import NON_DEFAULT, run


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


def test_one_tracker_shared_by_two_threads_is_serialised(recording):
    masks, times = recording.masks[:30], recording.times[:30]
    t = pelmora.Tracker()
    counts = []
    failures = []

    def work(offset):
        try:
            n = 0
            for m, time in zip(masks, times):
                frame = t.analyze(m, time + offset)
                n += sum(1 for e in frame if e.kind == "update" and e.mask.sum() == e.area)
                if n % 7 == 0:
                    t.debug_images()
            counts.append(n)
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in (0, 1)]
    for th in threads:
        th.start()
    t.reset()
    for th in threads:
        th.join()
    assert not failures and len(counts) == 2 and all(c > 0 for c in counts)
    # Whatever the interleaving was, the tracker still works as a fresh one does.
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
