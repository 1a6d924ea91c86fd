"""The quality benchmark's scorer on hand-made cases, figures worked by hand."""

import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import score  # noqa: E402


def test_edge_band_is_one_pixel_on_each_side():
    ids = np.zeros((7, 7), np.int16)
    ids[1:5, 1:5] = 3  # a 4x4 object
    lab = score.labels(ids)
    # Inside: the 2x2 core; band: the object's 12 outline pixels and the 20
    # of the ring around it; the other 13 are background.
    assert (lab == score.OBJECT).sum() == 4 and lab[2:4, 2:4].min() == score.OBJECT
    assert (lab == score.UNKNOWN).sum() == 32
    assert (lab == score.BACKGROUND).sum() == 13 and lab[6].max() == score.BACKGROUND


def test_object_on_the_picture_border_has_no_band_outside_it():
    ids = np.zeros((5, 5), np.int16)
    ids[:, :3] = 1
    lab = score.labels(ids)
    assert (lab[:, :2] == score.OBJECT).all()  # column 0 touches only the border
    assert (lab[:, 2:4] == score.UNKNOWN).all() and (lab[:, 4] == score.BACKGROUND).all()


def test_f_measure_counts_shadow_as_negative_and_ignores_band():
    ids = np.zeros((8, 8), np.int16)
    ids[2:6, 2:6] = 1  # core rows/columns 3..4, band rows/columns 1..6
    shadow = np.zeros((8, 8), bool)
    shadow[7, :] = True  # 8 shadow pixels, clear of the band
    mask = np.zeros((8, 8), np.uint8)
    mask[1:7, 1:7] = 1  # the object grown by a pixel: the ring is band
    mask[3, 3] = 0  # one core pixel missed
    mask[7, :4] = 1  # 4 pixels of shadow taken for motion
    mask[0, 0] = 1  # one of background
    s = score.MaskScore()
    s.add(mask, score.labels(ids, shadow))
    assert (s.tp, s.fn, s.fp, s.tn) == (3, 1, 5, 23)
    assert s.precision == pytest.approx(3 / 8)
    assert s.recall == pytest.approx(3 / 4)
    assert s.f == pytest.approx(1 / 2)  # 2 PR / (P + R) = (9/16) / (9/8)


def test_scores_sum_over_frames_before_the_measure():
    a, b = score.MaskScore(tp=9, fp=1), score.MaskScore(tp=1, fn=9)
    a += b  # P 10/11, R 10/19, not the mean of two frames' F
    assert a.f == pytest.approx(2 * 10 / (2 * 10 + 1 + 9))


@pytest.mark.parametrize(
    "box, matches",
    [
        ((0, 0, 10, 3), True),  # IoU 30/100: the threshold itself
        ((0, 0, 10, 2), False),  # 0.2
        ((5, 0, 10, 10), True),  # 50/150
        ((6, 0, 10, 10), False),  # 40/160
    ],
)
def test_boxes_match_from_iou_three_tenths(box, matches):
    s = score.TrackScore()
    s.add([1], [(0, 0, 10, 10)], [7], [box])
    assert (s.fp, s.fn) == ((0, 0) if matches else (1, 1))


def test_mota_idf1_and_switches_on_two_objects():
    A, B, far = (0, 0, 10, 10), (50, 0, 10, 10), (100, 100, 10, 10)
    frames = [
        ([1, 2], [A, B]),  # track 1 on A, 2 on B
        ([1], [A]),  # B missed
        ([3, 2, 4], [A, B, far]),  # A taken over by track 3; 4 is false
        ([3, 2, 4], [A, B, far]),
    ]
    s = score.TrackScore()
    for hyp_ids, hyp_boxes in frames:
        s.add([10, 20], [A, B], hyp_ids, hyp_boxes)
    assert (s.gt, s.hyp, s.fn, s.fp, s.switches) == (8, 9, 1, 2, 1)
    assert s.mota == pytest.approx(1 - (1 + 2 + 1) / 8)
    # Trajectories: A-1 share 2 frames, A-3 2, B-2 3; best one-to-one 2 + 3.
    assert s.idf1 == pytest.approx(2 * 5 / (8 + 9))


def test_a_matching_pair_is_kept_over_a_better_newcomer():
    s = score.TrackScore()
    s.add([1], [(0, 0, 10, 10)], [5], [(2, 0, 10, 10)])  # IoU 80/120
    s.add([1], [(0, 0, 10, 10)], [5, 6], [(3, 0, 10, 10), (0, 0, 10, 10)])  # 70/130 and 1
    assert (s.switches, s.fp, s.fn) == (0, 1, 0)
