#include "cv_oracle.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/video/background_segm.hpp>
#include <opencv2/videoio.hpp>

namespace oracle {

std::vector<cv::Mat> motion_masks(int skip, int frames) {
    std::vector<cv::Mat> masks;
    cv::VideoCapture video(video_path());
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

} // namespace oracle
