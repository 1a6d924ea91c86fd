/*
 * Binds the mask helper to the suite's one fixed video.
 */
#include "cv_oracle.h"

#include "motion_masks.h"

namespace oracle {

std::vector<cv::Mat> motion_masks(int skip, int frames) { return mog2_motion_masks(video_path(), skip, frames); }

} // namespace oracle
