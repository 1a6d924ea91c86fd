"""A small synthetic scene: two blocks that meet, merge, pass and part,
then one leaves the picture. Every kind of event happens in it."""

import numpy as np

FRAME_NS = 40_000_000  # 25 frames per second


def crossing(frames=24, width=96, height=40):
    masks, times = [], []
    for k in range(frames):
        m = np.zeros((height, width), np.uint8)
        a = 4 + 4 * k
        b = width - 14 - 4 * k
        m[12:24, max(a, 0):max(a + 10, 0)] = 1
        if k < 18:
            m[14:26, max(b, 0):max(b + 10, 0)] = 1
        masks.append(m)
        times.append(k * FRAME_NS)
    return masks, times
