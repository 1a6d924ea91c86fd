"""Scores motion masks and tracks against a scene's ground truth.

Masks as in CDnet 2014: true and false positives and negatives summed over
every scored frame, then precision, recall and F-measure. Ground-truth labels
per pixel: BACKGROUND, SHADOW (a negative: motion there is a false positive),
UNKNOWN (the band at object edges, not counted) and OBJECT.

Tracks as in CLEAR MOT and the identity measures: boxes match when their
IoU is at least 0.3, one to one per frame by the Hungarian assignment, with
last frame's pairs kept while they still match (so a switch is counted when
a true object changes track, not when the assignment reshuffles).
"""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np
from scipy.optimize import linear_sum_assignment

BACKGROUND, SHADOW, UNKNOWN, OBJECT = 0, 50, 170, 255
IOU_MIN = 0.3


def labels(objects: np.ndarray, shadow: np.ndarray | None = None) -> np.ndarray:
    """The label image of one frame: objects (an id map, 0 none) and shadows.

    The band is every pixel whose 3x3 neighbourhood holds both object and
    non-object pixels: one pixel on each side of an object's outline, where
    blur and compression make the truth a matter of taste."""
    fg = objects != 0
    padded = np.pad(fg, 1, mode="edge")
    h, w = fg.shape
    any_fg = np.zeros_like(fg)
    all_fg = np.ones_like(fg)
    for dy in range(3):
        for dx in range(3):
            win = padded[dy : dy + h, dx : dx + w]
            any_fg |= win
            all_fg &= win
    out = np.full(fg.shape, BACKGROUND, np.uint8)
    if shadow is not None:
        out[shadow != 0] = SHADOW
    out[fg] = OBJECT
    out[any_fg & ~all_fg] = UNKNOWN
    return out


@dataclass
class MaskScore:
    tp: int = 0
    fp: int = 0
    fn: int = 0
    tn: int = 0

    def add(self, mask: np.ndarray, label: np.ndarray) -> None:
        m = mask != 0
        pos = label == OBJECT
        neg = (label == BACKGROUND) | (label == SHADOW)
        self.tp += int(np.count_nonzero(m & pos))
        self.fn += int(np.count_nonzero(~m & pos))
        self.fp += int(np.count_nonzero(m & neg))
        self.tn += int(np.count_nonzero(~m & neg))

    def __iadd__(self, other: MaskScore) -> MaskScore:
        self.tp += other.tp
        self.fp += other.fp
        self.fn += other.fn
        self.tn += other.tn
        return self

    @property
    def precision(self) -> float:
        return self.tp / (self.tp + self.fp) if self.tp + self.fp else 0.0

    @property
    def recall(self) -> float:
        return self.tp / (self.tp + self.fn) if self.tp + self.fn else 0.0

    @property
    def f(self) -> float:
        p, r = self.precision, self.recall
        return 2 * p * r / (p + r) if p + r else 0.0


def iou(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """IoU of every box of a against every box of b; boxes are (x, y, w, h)."""
    a = np.asarray(a, np.float64).reshape(-1, 4)
    b = np.asarray(b, np.float64).reshape(-1, 4)
    ax0, ay0, ax1, ay1 = a[:, 0:1], a[:, 1:2], a[:, 0:1] + a[:, 2:3], a[:, 1:2] + a[:, 3:4]
    bx0, by0, bx1, by1 = b[:, 0], b[:, 1], b[:, 0] + b[:, 2], b[:, 1] + b[:, 3]
    iw = np.clip(np.minimum(ax1, bx1) - np.maximum(ax0, bx0), 0, None)
    ih = np.clip(np.minimum(ay1, by1) - np.maximum(ay0, by0), 0, None)
    inter = iw * ih
    union = a[:, 2:3] * a[:, 3:4] + b[:, 2] * b[:, 3] - inter
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(union > 0, inter / union, 0.0)


@dataclass
class TrackScore:
    """CLEAR MOT and identity measures over a sequence of frames."""

    gt: int = 0  # true boxes
    hyp: int = 0  # track boxes
    fp: int = 0
    fn: int = 0
    switches: int = 0
    _last: dict[int, int] = field(default_factory=dict)  # true id -> track id last matched
    _pairs: dict[tuple[int, int], int] = field(default_factory=dict)  # frames each pair matches
    _gt_frames: dict[int, int] = field(default_factory=dict)
    _hyp_frames: dict[int, int] = field(default_factory=dict)

    def add(self, gt_ids, gt_boxes, hyp_ids, hyp_boxes) -> None:
        gt_ids = [int(i) for i in gt_ids]
        hyp_ids = [int(i) for i in hyp_ids]
        m = iou(gt_boxes, hyp_boxes) if gt_ids and hyp_ids else np.zeros((len(gt_ids), len(hyp_ids)))
        ok = m >= IOU_MIN
        for i, g in enumerate(gt_ids):
            self._gt_frames[g] = self._gt_frames.get(g, 0) + 1
            for j, t in enumerate(hyp_ids):
                if ok[i, j]:
                    self._pairs[(g, t)] = self._pairs.get((g, t), 0) + 1
        for t in hyp_ids:
            self._hyp_frames[t] = self._hyp_frames.get(t, 0) + 1

        matched: dict[int, int] = {}  # row -> column
        hyp_col = {t: j for j, t in enumerate(hyp_ids)}
        for i, g in enumerate(gt_ids):
            j = hyp_col.get(self._last.get(g, -1))
            if j is not None and ok[i, j] and j not in matched.values():
                matched[i] = j
        rows = [i for i in range(len(gt_ids)) if i not in matched]
        cols = [j for j in range(len(hyp_ids)) if j not in matched.values()]
        if rows and cols:
            sub = np.where(ok[np.ix_(rows, cols)], 1.0 - m[np.ix_(rows, cols)], 1e9)
            for r, c in zip(*linear_sum_assignment(sub)):
                if sub[r, c] < 1e9:
                    matched[rows[r]] = cols[c]
        for i, j in matched.items():
            g, t = gt_ids[i], hyp_ids[j]
            if g in self._last and self._last[g] != t:
                self.switches += 1
            self._last[g] = t
        self.gt += len(gt_ids)
        self.hyp += len(hyp_ids)
        self.fn += len(gt_ids) - len(matched)
        self.fp += len(hyp_ids) - len(matched)

    @property
    def mota(self) -> float:
        return 1.0 - (self.fn + self.fp + self.switches) / self.gt if self.gt else 0.0

    @property
    def idf1(self) -> float:
        """2 IDTP / (true boxes + track boxes), IDTP from the one-to-one
        matching of whole trajectories that maximises the frames they share."""
        if not self.gt + self.hyp:
            return 0.0
        gs = sorted(self._gt_frames)
        ts = sorted(self._hyp_frames)
        if not gs or not ts:
            return 0.0
        w = np.zeros((len(gs), len(ts)))
        gi = {g: i for i, g in enumerate(gs)}
        ti = {t: j for j, t in enumerate(ts)}
        for (g, t), n in self._pairs.items():
            w[gi[g], ti[t]] = n
        r, c = linear_sum_assignment(-w)
        idtp = w[r, c].sum()
        return 2.0 * idtp / (self.gt + self.hyp)
