// debug_images.cpp - debug images through their watches, to PNG.
#include "debug_images.h"

#include <vector>

namespace pelmora_tool {

// Saves the tracker's debug images as one set of PNG files per frame. open() prepares the folder
// and switches on the library's debug flag, so it has to run before the frames whose images are
// wanted. write() then looks up each image by its watch name, has planar_to_bgr() interleave the
// colour planes, and stores the result.
cv::Mat planar_to_bgr(const imx_image* image) {
    const int width = imx_image_get_width(image), height = imx_image_get_height(image);
    if (image == nullptr || width <= 0 || height <= 0)
        return {};
    // Filled from the back: channel 0 (red) lands in planes[2] and channel 2 (blue) in planes[0],
    // since merge() keeps the order of the vector and OpenCV expects BGR.
    std::vector<cv::Mat> planes(3);
    for (int c = 0; c < 3; ++c) {
        if (imx_image_get_type_c(image, c) != IMX_TYPE_U8)
            return {};
        int stride = 0;
        const void* pixels = imx_image_read_pixels_c(image, c, &stride);
        if (pixels == nullptr || stride < width)
            return {};
        // Borrows the library's buffer; the merge below copies it.
        planes[2 - c] = cv::Mat(height, width, CV_8U, const_cast<void*>(pixels), static_cast<std::size_t>(stride));
    }
    cv::Mat bgr;
    cv::merge(planes, bgr);
    return bgr;
}

int DebugImageWriter::open(const std::string& dir, bool force, MadeFolders& made, std::string& error) {
    if (!folder_.open(dir, force, made, error))
        return 0;
    imx_watch_debug = 1;
    return 1;
}

int DebugImageWriter::write(long long frame, std::string& error) {
    static const char* const kNames[] = {"object", "velocity", "trace"};
    for (const char* name : kNames) {
        const std::string watch = std::string("tracker->") + name;
        // The watch gives the address of the handle field, not the image itself, so it is
        // dereferenced anew for each frame.
        auto* const* field = static_cast<imx_image* const*>(imx_watch_find(watch.c_str()));
        if (field == nullptr) {
            error = "no watch \"" + watch + "\" (is a tracker alive?)";
            return 0;
        }
        const cv::Mat image = planar_to_bgr(*field);
        if (image.empty())
            continue; // not painted yet
        if (!folder_.write_png(OutputFolder::frame_name(std::string(name) + "_", frame), image, error))
            return 0;
    }
    return 1;
}

} // namespace pelmora_tool
