// debug_images.h - the tracker's debug images written out as PNG.
//
// With the image library's debug flag set, the tracker paints three images
// of three 8-bit channels each; they are found through their watches
// ("tracker->object", "tracker->velocity", "tracker->trace"), whose
// addresses are those of the tracker's image-handle fields. Channels 0, 1, 2
// are red, green and blue.
#ifndef PELMORA_TOOLS_DEBUG_IMAGES_H
#define PELMORA_TOOLS_DEBUG_IMAGES_H

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "output_files.h"
#include "pelmora.h"

namespace pelmora_tool {

// A planar three-channel 8-bit image as a BGR cv::Mat (channel 0 red);
// empty for NULL or an image without three channels.
cv::Mat planar_to_bgr(const imx_image* image);

class DebugImageWriter {
public:
    // Creates the folder and sets imx_watch_debug.
    int open(const std::string& dir, bool force, MadeFolders& made, std::string& error);
    // Writes DIR/object_NNNNNN.png, velocity_..., trace_... of frame n. The
    // watches give the newest tracker's images, so the process holds one.
    int write(long long frame, std::string& error);
    OutputFolder& folder() { return folder_; }
    static std::vector<std::string> prefixes() { return {"object_", "velocity_", "trace_"}; }

private:
    OutputFolder folder_;
};

} // namespace pelmora_tool

#endif
