// Real motion masks for tests and benchmarks: OpenCV's MOG2 foreground of a
// video, with shadows (127) counted as background.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/background_segm.hpp>
#include <opencv2/videoio.hpp>

#include <string>
#include <vector>

// `frames` masks after `skip` frames for the model to settle; empty when the
// video cannot be read.
inline std::vector<cv::Mat> mog2_motion_masks(const std::string &path, int skip, int frames) {
    std::vector<cv::Mat> masks;
    cv::VideoCapture video(path);
    if (!video.isOpened())
        return masks;
    cv::Ptr<cv::BackgroundSubtractorMOG2> mog = cv::createBackgroundSubtractorMOG2();
    cv::Mat frame, fg;
    for (int i = 0; i < skip + frames && video.read(frame); ++i) {
        mog->apply(frame, fg);
        if (i < skip)
            continue;
        cv::Mat mask;
        cv::threshold(fg, mask, 254, 255, cv::THRESH_BINARY); // >= 255: shadows are background
        masks.push_back(mask);
    }
    return masks;
}
