// background.h - the picture behind the report's paths: the input's
// background model, the mean of the masks, or a picture file.
#ifndef PELMORA_TOOLS_BACKGROUND_H
#define PELMORA_TOOLS_BACKGROUND_H

#include <string>

#include <opencv2/core.hpp>

namespace pelmora_tool {

// The picture behind the paths, as the bytes of a PNG or JPEG file.
struct ReportBackground {
    std::string mime; // "image/png" or "image/jpeg"; empty for none
    std::string bytes;
    int width = 0, height = 0;
};

// Encodes a picture for the page: colour as JPEG, grey as PNG. Returns 0
// with `error` set when OpenCV cannot encode it.
int encode_background(const cv::Mat& picture, ReportBackground& out, std::string& error);

// Loads a PNG, JPEG, BMP or PNM file. A JPEG is embedded as it is, the
// others as encode_background() makes a run's picture (grey as PNG, colour
// as JPEG), so a run's saved background gives the same bytes again.
// Returns 0 with `error` naming the file otherwise.
int load_background(const std::string& path, ReportBackground& out, std::string& error);

// The mean of the masks of a run, for inputs without a background model.
class MaskMean {
public:
    void add(const cv::Mat& mask); // CV_8UC1, non-zero is motion
    // 8-bit grey, stretched so that the pixel in motion most often is white
    // (the plain mean of sparse motion is nearly black). Empty before add().
    cv::Mat picture() const;

private:
    cv::Mat counts_; // CV_32S, frames in which each pixel was motion
};

} // namespace pelmora_tool

#endif
