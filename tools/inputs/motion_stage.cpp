// motion_stage.cpp - our motion model or MOG2 over the frames of a video.
#include "motion_stage.h"

#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/background_segm.hpp>

#include "escape.h"
#include "mask_io.h"
#include "pelmora_counting.h"
#include "pelmora_motion.h"
#include "sources.h"

namespace pelmora_tool {

// Turns each picture of a video into a mask of what moves, with either a motion library on grey
// pictures or OpenCV's MOG2 on colour ones. MotionSettings asks a throwaway model for each
// option's default and range, and the parsing functions prepare the ignored areas. MotionModel
// keeps its own copy of the settings and sets up its size-dependent state at the first frame and
// again when the frame size changes. ignore_mask_for draws the ignored areas for one exact size,
// so it runs at each of those points. Most failures come back as a text, where an empty one means
// success.
std::vector<MotionOption> MotionSettings::motion_options() {
    std::vector<MotionOption> options{
        {PELMORA_MOTION_WARMUP, "--motion-warmup", "frames learnt after a start, with empty masks", 0, 0, 0},
        {PELMORA_MOTION_PERIOD, "--motion-period", "frames between updates of a background pixel", 0, 0, 0},
        {PELMORA_MOTION_FACTOR, "--motion-sensitivity",
         "mean deviations from the background that make motion (lower is more sensitive)", 0, 0, 0},
        {PELMORA_MOTION_FLOOR, "--motion-floor", "the least difference that is motion, in grey levels", 0, 0, 0},
        {PELMORA_MOTION_JITTER, "--motion-jitter", "pixels of camera shake tolerated", 0, 0, 0},
        {PELMORA_MOTION_STOPPED, "--motion-stopped",
         "a moving pixel learns this many times slower than the background (0: a stopped object stays)", 0, 0, 0},
        {PELMORA_MOTION_GLOBAL, "--motion-global",
         "percent of the watched pixels turning at once that is a global change (lights): re-learnt", 0, 0, 0},
    };
    // Defaults from a fresh model; ranges by asking it which values it takes
    // (its header gives them in prose only).
    pelmora_motion* probe = pelmora_motion_create();
    if (probe == nullptr)
        throw std::bad_alloc();
    for (MotionOption& o : options) {
        o.value = pelmora_motion_get_option(probe, o.id);
        // Asking is setting: a taken value stays in the probe, so the default has to be put back
        // after the searches.
        const auto takes = [&](long long v) {
            return pelmora_motion_set_option(probe, o.id, static_cast<int>(v)) == 0;
        };
        // Both searches halve a gap and rely on the taken values being one unbroken range that
        // holds the default. With below = -2 and ok = 4, and 0 the lowest taken value, the mids
        // are 1 (taken), -1 (refused) and 0 (taken), which ends with ok = 0. The outer bounds lie
        // one past the int range and are never tried themselves, hence long long.
        long long below = INT_MIN - 1LL, ok = o.value; // the lowest taken value is in (below, ok]
        while (ok - below > 1) {
            const long long mid = below + (ok - below) / 2;
            (takes(mid) ? ok : below) = mid;
        }
        long long top = o.value, above = INT_MAX + 1LL; // the highest is in [top, above)
        while (above - top > 1) {
            const long long mid = top + (above - top) / 2;
            (takes(mid) ? top : above) = mid;
        }
        o.lo = static_cast<int>(ok);
        o.hi = static_cast<int>(top);
        // The next option is then probed on a model that is back at its defaults.
        pelmora_motion_set_option(probe, o.id, o.value);
    }
    pelmora_motion_delete(probe);
    return options;
}

int MotionSettings::option(int id) const {
    for (const MotionOption& o : options)
        if (o.id == id)
            return o.value;
    // An unknown id cannot be told from an option whose value is 0.
    return 0;
}

std::string parse_ignore_polygon(const std::string& text, std::vector<cv::Point>& corners) {
    corners.clear();
    // The text gets "ignore=" put before it below, so a name of the user's own would end up inside
    // the definition.
    if (text.find('=') != std::string::npos)
        return "a polygon takes no name: X1,Y1,X2,Y2,X3,Y3[,...]";
    // The zone syntax of the counting library, under a name of our own.
    pelmora_counter* counter = pelmora_counter_create();
    if (counter == nullptr)
        throw std::bad_alloc();
    char why[256] = "";
    const std::string definition = "ignore=" + text;
    const int index = pelmora_counter_add_definition(counter, PELMORA_COUNT_ZONE, definition.c_str(), why,
                                                     sizeof why);
    if (index >= 0) {
        // The first call only asks for the number of corners; the second fills 2 * n ints, x and y
        // in turn, so corner 1 is xy[2], xy[3].
        const int n = pelmora_counter_zone_points(counter, index, nullptr, 0);
        std::vector<int> xy(static_cast<std::size_t>(2 * n));
        pelmora_counter_zone_points(counter, index, xy.data(), n);
        for (int i = 0; i < n; ++i)
            corners.emplace_back(xy[static_cast<std::size_t>(2 * i)], xy[static_cast<std::size_t>(2 * i + 1)]);
    }
    pelmora_counter_delete(counter);
    if (index >= 0)
        return "";
    // Its words speak of a zone: this polygon is one without a name.
    std::string reason = why;
    // Only the first mention is reworded; 6 is the length of "a zone".
    if (const auto at = reason.find("a zone"); at != std::string::npos)
        reason.replace(at, 6, "a polygon");
    return reason.empty() ? "not a polygon X1,Y1,X2,Y2,X3,Y3[,...]" : reason;
}

std::string read_ignore_mask(const std::string& path, cv::Mat& mask) {
    std::string error;
    if (!read_mask_file(path, mask, error))
        return error;
    return "";
}

std::string ignore_mask_for(const MotionSettings& s, cv::Size size, cv::Mat& mask) {
    // An empty mask on return means that nothing is ignored, so one left from an earlier size must
    // not stay.
    mask.release();
    const std::string frames = std::to_string(size.width) + "x" + std::to_string(size.height);
    if (!s.ignore_image.empty()) {
        if (s.ignore_image.size() != size)
            return "--ignore-mask " + printable(s.ignore_image_name) + " is " + std::to_string(s.ignore_image.cols) +
                   "x" + std::to_string(s.ignore_image.rows) + ", the frames are " + frames;
        // The comparison turns every non-zero pixel of the image into 255, whatever its grey
        // level.
        cv::compare(s.ignore_image, 0, mask, cv::CMP_NE);
    }
    // Corners are checked before drawing, because fillPoly would clip a polygon silently. In
    // frames 640 wide, x = 639 is the last one taken and 640 is refused.
    for (std::size_t i = 0; i < s.ignore.size(); ++i)
        for (const cv::Point& p : s.ignore[i])
            if (p.x < 0 || p.y < 0 || p.x >= size.width || p.y >= size.height)
                return "--ignore " + printable(s.ignore_text[i]) + ": the corner " + std::to_string(p.x) + "," +
                       std::to_string(p.y) + " is outside the " + frames + " frames";
    if (!s.ignore.empty()) {
        // With an image given, the polygons are drawn on top of its mask, so the result is the
        // union of both.
        if (mask.empty())
            mask = cv::Mat::zeros(size, CV_8UC1);
        // One at a time: fillPoly takes several contours as one shape, where polygons that overlap cancel.
        for (const auto& polygon : s.ignore)
            cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{polygon}, cv::Scalar(255));
    }
    return "";
}

MotionModel::MotionModel(const MotionSettings& settings) : settings_(settings) {
    if (luma()) {
        motion_ = pelmora_motion_create();
        if (motion_ == nullptr)
            throw std::bad_alloc();
        // The settings were checked against the library's ranges.
        for (const MotionOption& o : settings_.options)
            pelmora_motion_set_option(motion_, o.id, o.value);
    }
}

// This object owns both; with MOG2 neither was ever created and both are still null.
MotionModel::~MotionModel() {
    pelmora_motion_delete(motion_);
    imx_image_delete(packed_);
}

namespace {

// Byte b of a packed row as eight bytes 0 or 255: bit i becomes byte i.
constexpr auto kUnpacked = [] {
    // For example b = 5 has bits 0 and 2 set and gives 0xff00ff, which lies in memory as ff 00 ff
    // 00 00 00 00 00.
    std::array<std::uint64_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned i = 0; i < 8; ++i)
            if (b >> i & 1u)
                t[b] |= std::uint64_t{0xff} << (8 * i);
    return t;
}();
// The table is copied out with memcpy, and bit 0 has to land on the leftmost pixel; the other byte
// order would mirror each group of eight.
static_assert(std::endian::native == std::endian::little, "kUnpacked is laid out for little-endian bytes");

// The packed binary image (bit x of a row is pixel x) as one byte a pixel.
void unpack(const imx_image* packed, cv::Mat& bytes) {
    // `bytes` must already have the size of the packed image. Rows are stepped by the stride the
    // image reports, which may be more than the pixels need. A row of 642 pixels takes 80 whole
    // table entries and 2 bytes of the next one, so nothing is written past its end.
    int stride = 0;
    const auto* src = static_cast<const std::uint8_t*>(imx_image_read_pixels_c(packed, 0, &stride));
    const int full = bytes.cols / 8, rest = bytes.cols % 8;
    for (int y = 0; y < bytes.rows; ++y, src += stride) {
        std::uint8_t* dst = bytes.ptr<std::uint8_t>(y);
        for (int k = 0; k < full; ++k, dst += 8)
            std::memcpy(dst, &kUnpacked[src[k]], 8);
        if (rest)
            std::memcpy(dst, &kUnpacked[src[full]], static_cast<std::size_t>(rest));
    }
}

} // namespace

std::string MotionModel::apply(const cv::Mat& picture, Frame& frame, bool& refused, bool& restarted) {
    refused = restarted = false;
    // Cleared first, so that neither a failure nor MOG2 leaves the caller with the packed mask of
    // an earlier call.
    frame.packed = nullptr;
    const cv::Size size = picture.size();
    if (!luma()) {
        if (size != size_ || !mog2_) {
            // The first frame starts the model too, but only a change from an earlier size counts
            // as a restart.
            restarted = !size_.empty();
            // The last argument turns shadow detection on, which is why the comparison below must
            // keep 255 only.
            mog2_ = cv::createBackgroundSubtractorMOG2(settings_.bg_history, settings_.bg_threshold, true);
            size_ = size;
            cv::Mat ignore;
            if (std::string why = ignore_mask_for(settings_, size, ignore); !why.empty()) {
                refused = true;
                return why;
            }
            ignore_ = ignore;
        }
        mog2_->apply(picture, foreground_);
        // MOG2 marks shadows 127: they are background here.
        cv::compare(foreground_, 255, frame.mask, cv::CMP_EQ);
        if (!ignore_.empty())
            frame.mask.setTo(0, ignore_);
        ++frames_;
        return "";
    }
    // size_ is set last, after every step that can fail. A failed attempt therefore leaves the old
    // size in place, and the next frame goes through the whole setup again.
    if (size != size_) {
        // The ignore mask of the new size starts the model at it; without
        // one the frame of the new size does.
        cv::Mat ignore;
        if (std::string why = ignore_mask_for(settings_, size, ignore); !why.empty()) {
            refused = true;
            return why;
        }
        // Held in a local until the model has taken the ignore mask, so that packed_ is replaced
        // only once both steps have worked.
        imx_image* image = imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, size.width, size.height, 0);
        if (image == nullptr)
            return "out of memory for the mask of " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                   " frames";
        const int set = ignore.empty() ? pelmora_motion_set_ignore(motion_, nullptr, 0, 0, 0)
                                       : pelmora_motion_set_ignore(motion_, ignore.data, ignore.cols, ignore.rows,
                                                                   static_cast<int>(ignore.step[0]));
        if (set != 0) {
            imx_image_delete(image);
            return "out of memory for the motion model of " + std::to_string(size.width) + "x" +
                   std::to_string(size.height) + " frames";
        }
        imx_image_delete(packed_);
        packed_ = image;
        restarted = !size_.empty();
        size_ = size;
    }
    // Negative results are errors; any other one means that packed_ holds the mask of this
    // picture.
    const int r = pelmora_motion_apply(motion_, picture.data, picture.cols, picture.rows,
                                       static_cast<int>(picture.step[0]), packed_);
    if (r < 0)
        return r == PELMORA_MOTION_ENOMEM ? "out of memory in the motion model"
                                          : "the motion model refused the frame";
    frame.mask.create(size, CV_8UC1);
    unpack(packed_, frame.mask);
    frame.packed = packed_;
    ++frames_;
    return "";
}

cv::Mat MotionModel::background() const {
    cv::Mat picture;
    // Our model has no mog2_, and before the first frame there is nothing learnt, so both cases
    // give an empty picture.
    if (mog2_ && frames_ > 0)
        mog2_->getBackgroundImage(picture);
    return picture;
}

} // namespace pelmora_tool
