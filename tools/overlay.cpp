// overlay.cpp - boxes, ids and trails drawn on the input.
#include "overlay.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "quiet_stderr.h"

namespace pelmora_tool {
namespace {

// Draws boxes, ids and fading trails on a copy of each frame and stores the result as a video or
// as numbered images. The path's extension chooses the form in open(), write() draws and stores
// one frame, and finish() completes the output. A video grows in a temporary file that takes the
// final name only in finish(); abandon(), which the destructor also calls, drops whatever was not
// finished. The trails live in the writer between calls, so frames must be written in rising order
// for them to age properly.
constexpr long long kTrailFrames = 30;

std::string lower_extension(const std::string& path)
{
    std::string ext = std::filesystem::path(path).extension().string();
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char may hold.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

}  // namespace

bool is_video_path(const std::string& path)
{
    const std::string ext = lower_extension(path);
    return ext == ".avi" || ext == ".mp4" || ext == ".mkv";
}

cv::Scalar id_colour(int id)
{
    // Golden-ratio steps around the hue circle keep neighbouring ids apart.
    const double hue = std::fmod(static_cast<double>(static_cast<unsigned>(id)) * 0.618033988749895, 1.0);
    // OpenCV keeps 8-bit hue in 0..179, hence the 180: id 1 gives 0.618 * 180 = 111, id 2 gives
    // 0.236 * 180 = 42.
    cv::Mat hsv(1, 1, CV_8UC3, cv::Scalar(static_cast<int>(hue * 180.0) % 180, 220, 255)), bgr;
    cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
    const auto p = bgr.at<cv::Vec3b>(0, 0);
    return cv::Scalar(p[0], p[1], p[2]);
}

void draw_overlay(cv::Mat& image, const std::vector<ReportedBlob>& blobs, long long frame, Trails& trails)
{
    for (const auto& b : blobs)
        trails[b.id].push_back({frame, cv::Point(b.x + b.width / 2, b.y + b.height / 2)});
    for (auto it = trails.begin(); it != trails.end();) {
        auto& points = it->second;
        // At frame 100 points up to frame 70 go and 71 to 100 stay. They go by age, not by number,
        // so the trail of a vanished blob drains too.
        while (!points.empty() && points.front().frame <= frame - kTrailFrames)
            points.pop_front();
        // A drained trail is erased, so the map does not grow with every id ever seen; erase()
        // returns the next valid iterator.
        it = points.empty() ? trails.erase(it) : std::next(it);
    }
    // Text and lines grow with the picture: 1920 columns give scale 2.4 and thickness 4, and below
    // 280 columns the scale stays at 0.35.
    const double scale = std::max(0.35, image.cols / 800.0);
    const int thick = std::max(1, static_cast<int>(std::lround(scale * 1.5)));
    for (const auto& [id, points] : trails) {
        const cv::Scalar colour = id_colour(id);
        for (std::size_t i = 1; i < points.size(); ++i) {
            // Older segments are drawn darker: the trail fades out behind the blob.
            const double age = static_cast<double>(frame - points[i].frame) / kTrailFrames;
            // A segment ending 15 frames ago is drawn at 1 - 0.8 * 0.5 = 0.6 of its colour.
            const double strength = 1.0 - 0.8 * age;
            cv::line(image, points[i - 1].centre, points[i].centre, colour * strength, thick, cv::LINE_AA);
        }
    }
    for (const auto& b : blobs) {
        const cv::Scalar colour = id_colour(b.id);
        cv::rectangle(image, cv::Rect(b.x, b.y, b.width, b.height), colour, thick);
        const std::string label = std::to_string(b.id);
        int baseline = 0;
        const cv::Size text = cv::getTextSize(label, cv::FONT_HERSHEY_SIMPLEX, scale, thick, &baseline);
        // putText() takes the bottom left corner of the text, so the label sits above the box when
        // its height fits there and below the box otherwise.
        const int ty = b.y - 3 >= text.height ? b.y - 3 : b.y + b.height + text.height + 2;
        cv::putText(image, label, cv::Point(b.x, ty), cv::FONT_HERSHEY_SIMPLEX, scale, colour, thick, cv::LINE_AA);
    }
}

int OverlayWriter::open(const std::string& path, double fps, std::string& error)
{
    path_ = path;
    fps_ = fps > 0 ? fps : 25.0;
    video_ = is_video_path(path);
    if (video_) {
        temp_ = reserve_temp_beside(path, error);
        return temp_.empty() ? 0 : 1;
    }
    return folder_.open(path, error);
}

int OverlayWriter::write(const cv::Mat& picture, const cv::Mat& mask, const std::vector<ReportedBlob>& blobs,
                         long long frame, std::string& error)
{
    try {
        // Drawn on a canvas kept from frame to frame: same size, no allocation.
        cv::Mat& image = canvas_;
        // Without a picture the mask is converted to three channels, because the drawing is in
        // colour.
        if (picture.empty())
            cv::cvtColor(mask, image, cv::COLOR_GRAY2BGR);
        else
            picture.copyTo(image);
        draw_overlay(image, blobs, frame, trails_);
        if (!video_) {
            const std::string file = folder_.frame_path("", frame);
            if (!cv::imwrite(file, image)) {
                error = file + ": cannot write";
                return 0;
            }
            folder_.wrote(file);
            return 1;
        }
        if (!writer_.isOpened()) {
            const std::string ext = lower_extension(path_);
            const int fourcc = ext == ".mp4" ? cv::VideoWriter::fourcc('m', 'p', '4', 'v')
                                             : cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
            // The first frame fixes the size of the video; later frames are compared with it and
            // refused when they differ.
            size_ = image.size();
            const QuietStderr quiet;
            // The same writers as the reader uses: FFmpeg, then OpenCV's own
            // MJPEG writer (.avi). No GStreamer, which prints from its threads.
            if (!writer_.open(temp_, cv::CAP_FFMPEG, fourcc, fps_, size_, true) &&
                !writer_.open(temp_, cv::CAP_OPENCV_MJPEG, fourcc, fps_, size_, true)) {
                error = path_ + ": cannot write a video of this kind (no codec for " + ext + ")";
                return 0;
            }
        }
        if (image.size() != size_) {
            error = path_ + ": frame size changed";
            return 0;
        }
        writer_.write(image);
        return 1;
    } catch (const std::exception& e) {
        error = path_ + ": " + e.what();
        return 0;
    }
}

int OverlayWriter::finish(std::string& error)
{
    if (!video_) {
        folder_.remove_stale({""});
        done_ = true;
        return 1;
    }
    // Released before the rename, so that the video is completed and closed under its temporary
    // name first.
    writer_.release();
    if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
        error = path_ + ": cannot rename " + temp_;
        // temp_ is still set here, so abandon() can remove the file that could not be renamed.
        abandon();
        return 0;
    }
    temp_.clear();
    done_ = true;
    return 1;
}

void OverlayWriter::abandon()
{
    // After a successful finish() the destructor's call must leave the output alone.
    if (done_)
        return;
    if (video_) {
        if (writer_.isOpened())
            writer_.release();
        if (!temp_.empty())
            std::remove(temp_.c_str());
        temp_.clear();
    } else {
        folder_.abandon();
    }
}

}  // namespace pelmora_tool
