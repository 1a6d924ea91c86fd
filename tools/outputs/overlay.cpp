// overlay.cpp - boxes, ids and trails drawn on the input.
#include "overlay.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <sys/statvfs.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "quiet_stderr.h"

namespace pelmora_tool {
namespace {

// Draws blobs, trails and counting shapes on a copy of each picture and stores the result as a
// video or as PNG frames. OverlayWriter::open picks one of the two and prepares its place, but the
// encoder starts with the first write, when the frame size is known. Each write filters the blobs,
// draws, pads odd sides for a video and checks the disk. Before commit, prepare closes the video
// and reads it back. Trails and update counts carry over between writes, so frame numbers have to
// rise.
constexpr long long kTrailFrames = 30;
// A track not reported for this long is forgotten by the length rule (far
// longer than any hold time in use).
constexpr long long kForgetFrames = 1000;

std::string lower_extension(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    // The parameter is unsigned because tolower is undefined for negative char values, which bytes
    // outside ASCII can be. The dot stays: "Clip.MP4" gives ".mp4".
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

} // namespace

bool is_video_path(const std::string& path) {
    const std::string ext = lower_extension(path);
    return ext == ".avi" || ext == ".mp4" || ext == ".mkv";
}

cv::Scalar id_colour(int id) {
    // Golden-ratio steps around the hue circle keep neighbouring ids apart.
    const double hue = std::fmod(static_cast<double>(static_cast<unsigned>(id)) * 0.618033988749895, 1.0);
    // 8-bit hue in OpenCV runs from 0 to 179. Id 1 gives 0.618 * 180, so 111; id 2 wraps to 0.236
    // and gives 42. The unsigned cast above keeps the hue from going negative for a negative id.
    cv::Mat hsv(1, 1, CV_8UC3, cv::Scalar(static_cast<int>(hue * 180.0) % 180, 220, 255)), bgr;
    cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
    const auto p = bgr.at<cv::Vec3b>(0, 0);
    return cv::Scalar(p[0], p[1], p[2]);
}

void draw_overlay(cv::Mat& image, const std::vector<ReportedBlob>& blobs, long long frame, Trails& trails) {
    for (const auto& b : blobs)
        trails[b.id].push_back({frame, cv::Point(b.x + b.width / 2, b.y + b.height / 2)});
    // At frame 100, points of frame 70 and older go, which leaves at most frames 71 to 100. A
    // track that is no longer reported keeps its shrinking trail until its last point ages out.
    // The loop header has no increment because erase() already returns the next entry.
    for (auto it = trails.begin(); it != trails.end();) {
        auto& points = it->second;
        while (!points.empty() && points.front().frame <= frame - kTrailFrames)
            points.pop_front();
        it = points.empty() ? trails.erase(it) : std::next(it);
    }
    // Text and lines grow with the picture: 1920 pixels wide gives scale 2.4 and thickness 4, 640
    // gives 0.8 and 1. Below 280 pixels the scale stays at 0.35 so that ids remain legible.
    const double scale = std::max(0.35, image.cols / 800.0);
    const int thick = std::max(1, static_cast<int>(std::lround(scale * 1.5)));
    for (const auto& [id, points] : trails) {
        const cv::Scalar colour = id_colour(id);
        for (std::size_t i = 1; i < points.size(); ++i) {
            // Older segments are drawn darker: the trail fades out behind the blob.
            const double age = static_cast<double>(frame - points[i].frame) / kTrailFrames;
            // The newest segment of a track seen now has full strength. The oldest possible point
            // is 29 frames old, which gives about 0.23, so a trail never fades to black before it
            // is dropped.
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
        // The label sits 3 pixels above the box when its height fits there, else below the box.
        // With b.y = 5 and text 10 high, only 2 pixels are left, so it goes below.
        const int ty = b.y - 3 >= text.height ? b.y - 3 : b.y + b.height + text.height + 2;
        cv::putText(image, label, cv::Point(b.x, ty), cv::FONT_HERSHEY_SIMPLEX, scale, colour, thick, cv::LINE_AA);
    }
}

void draw_counting(cv::Mat& image, const Counting& counting) {
    const double scale = std::max(0.35, image.cols / 800.0);
    const int thick = std::max(1, static_cast<int>(std::lround(scale * 2)));
    const cv::Scalar line_colour(0, 255, 255), zone_colour(255, 255, 0);
    const auto label = [&](const std::string& text, cv::Point at, const cv::Scalar& colour) {
        int baseline = 0;
        const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale, thick, &baseline);
        // Keeps the label within the picture. The inner max() matters when the text is larger than
        // the image: std::clamp requires that its upper bound is not below the lower one.
        at.x = std::clamp(at.x, 0, std::max(0, image.cols - size.width));
        at.y = std::clamp(at.y, size.height, std::max(size.height, image.rows - baseline));
        // A dark band behind the text keeps it readable on any picture.
        cv::rectangle(image, cv::Rect(at.x, at.y - size.height - 1, size.width, size.height + baseline + 2),
                      cv::Scalar::all(0), cv::FILLED);
        cv::putText(image, text, at, cv::FONT_HERSHEY_SIMPLEX, scale, colour, thick, cv::LINE_AA);
    };
    for (const CountingShape& s : counting.shapes()) {
        // The pair means different things by shape: for a line it is in and out; for a zone, first
        // is the visits and first minus second those still inside, so 7 and 5 print as "7 visits,
        // 2 inside".
        const CountingTotals t = counting.totals(s);
        if (s.zone) {
            cv::polylines(image, s.points, true, zone_colour, thick, cv::LINE_AA);
            label(s.name + " " + std::to_string(t.first) + " visits, " + std::to_string(t.first - t.second) +
                      " inside",
                  s.points[0] + cv::Point(3, -4), zone_colour);
            continue;
        }
        const cv::Point a = s.points[0], b = s.points[1];
        cv::line(image, a, b, line_colour, thick, cv::LINE_AA);
        // The arrow from the middle towards the `in` side: right of START -> END
        // on the image, (dy, -dx) turned into screen terms (-dy, dx).
        const cv::Point2d d(b - a);
        const double length = std::hypot(d.x, d.y);
        const cv::Point mid = (a + b) / 2;
        const double arrow = std::max(12.0, 20.0 * scale);
        // For a line from (0,0) to (100,0) on an image 800 wide, the arrow is 20 long and runs
        // from (50,0) to (50,20): downwards, as y grows down the image.
        const cv::Point tip = mid + cv::Point(static_cast<int>(std::lround(-d.y / length * arrow)),
                                              static_cast<int>(std::lround(d.x / length * arrow)));
        cv::arrowedLine(image, mid, tip, line_colour, thick, cv::LINE_AA, 0, 0.4);
        label(s.name + " in " + std::to_string(t.first) + " out " + std::to_string(t.second), a + cv::Point(3, -4),
              line_colour);
    }
}

std::string overlay_path_problem(const std::string& path) {
    const std::string ext = lower_extension(path);
    std::error_code ec;
    // No extension means a folder of frames, and an existing directory is accepted whatever its
    // name looks like.
    if (ext.empty() || is_video_path(path) || std::filesystem::is_directory(path, ec))
        return "";
    return "--overlay " + path + ": no video of kind " + ext +
           "; use .avi or .mkv (MJPEG), .mp4 (MPEG-4), or a name without an extension for a folder of PNG frames";
}

int OverlayWriter::open(const std::string& path, double fps, bool force, MadeFolders& made, std::string& error) {
    abandon();
    path_ = path;
    ext_ = lower_extension(path);
    // Zero, negative and NaN rates all fail the comparison and fall back to 25.
    fps_ = fps > 0 ? fps : 25.0;
    if (const std::string problem = overlay_path_problem(path); !problem.empty()) {
        error = problem;
        return 0;
    }
    std::error_code ec;
    video_ = is_video_path(path) && !std::filesystem::is_directory(path, ec);
    // The encoder opens the output by its path, not through a stream, hence the named mode.
    if (video_)
        return file_.open(path, OutputFile::Mode::named, made, error);
    return folder_.open(path, force, made, error);
}

// Needs size_ set, so write() calls it with the first frame. On failure it tells apart a frame too
// large for MJPEG, a size the codec refuses and a missing codec, because the user's way out
// differs.
int OverlayWriter::open_video(std::string& error) {
    // MJPEG stores each side in 16 bits: a larger frame would be written
    // with its size wrapped.
    constexpr int kMjpegSide = 65535;
    const bool mjpeg = ext_ != ".mp4";
    if (mjpeg && (size_.width > kMjpegSide || size_.height > kMjpegSide)) {
        error = path_ + ": " + std::to_string(size_.width) + "x" + std::to_string(size_.height) +
                " frames are too large for an MJPEG video (at most 65535 a side); write PNG frames to a folder";
        return 0;
    }
    const int fourcc = mjpeg ? cv::VideoWriter::fourcc('M', 'J', 'P', 'G')
                             : cv::VideoWriter::fourcc('m', 'p', '4', 'v');
    const auto try_open = [&](cv::Size size) {
        const QuietStderr quiet;
        // The same writers as the reader uses: FFmpeg, then OpenCV's own
        // MJPEG writer (.avi). No GStreamer, which prints from its threads.
        return writer_.open(file_.write_path(), cv::CAP_FFMPEG, fourcc, fps_, size, true) ||
               (ext_ == ".avi" && writer_.open(file_.write_path(), cv::CAP_OPENCV_MJPEG, fourcc, fps_, size, true));
    };
    if (try_open(size_))
        return 1;
    // Tell a frame size the codec refuses from a codec that is missing.
    const bool small_works = try_open(cv::Size(64, 64));
    // The 64x64 attempt was only a probe on the same path; its writer is closed, and the call
    // fails either way.
    writer_.release();
    if (small_works)
        error = path_ + ": the " + ext_ + " video codec cannot encode " + std::to_string(size_.width) + "x" +
                std::to_string(size_.height) +
                " frames; write PNG frames to a folder (--overlay without an extension)";
    else
        error = path_ + ": cannot write a video of this kind (no codec for " + ext_ + ")";
    return 0;
}

int OverlayWriter::check_space(std::string& error) const {
    // The video writer does not report failed writes: a full file system
    // is seen from outside, so that the run stops early.
    struct statvfs fs;
    // When the file system cannot be queried or reports no size at all, nothing is known about its
    // space, and the run goes on.
    if (::statvfs(file_.write_path().c_str(), &fs) != 0 || fs.f_blocks == 0)
        return 1;
    // Root may also use the reserved blocks, which f_bavail leaves out; other users are stopped
    // when those alone remain.
    const auto free_blocks = geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
    if (free_blocks > 0)
        return 1;
    error = path_ + ": write error (" + std::strerror(ENOSPC) + ")";
    return 0;
}

int OverlayWriter::write(const cv::Mat& picture, const cv::Mat& mask, const std::vector<ReportedBlob>& blobs,
                         long long frame, std::string& error) {
    // OpenCV reports errors by throwing; they are turned into `error` and a 0 result here, so
    // callers need no handler for them.
    try {
        // Drawn on a canvas kept from frame to frame: same size, no allocation.
        cv::Mat& image = canvas_;
        if (picture.empty())
            cv::cvtColor(mask, image, cv::COLOR_GRAY2BGR);
        else
            picture.copyTo(image);
        if (min_frames_ > 1) {
            shown_.clear();
            for (const auto& b : blobs) {
                // The entry is created only at the first sighting; later ones add to it. With a
                // minimum of 3, a blob is drawn from its track's third update on, and the updates
                // need not be consecutive.
                Seen& s = seen_.try_emplace(b.id, Seen{0, frame}).first->second;
                ++s.updates;
                s.last_frame = frame;
                if (s.updates >= min_frames_)
                    shown_.push_back(b);
            }
            // Sweeps every 1000 frames to bound the map. At frame 3000 it drops tracks last seen
            // before frame 2000; such an id would start counting from zero again.
            if (frame % kForgetFrames == 0)
                std::erase_if(seen_, [&](const auto& e) { return e.second.last_frame < frame - kForgetFrames; });
        }
        // Held-back blobs are not passed on, so they leave no trail points either.
        draw_overlay(image, min_frames_ > 1 ? shown_ : blobs, frame, trails_);
        if (counting_)
            draw_counting(image, *counting_);
        if (!video_)
            return folder_.write_png(OutputFolder::frame_name("", frame), image, error);
        // The video writer rounds odd sides down; a black edge keeps every pixel.
        const cv::Size even(image.cols + image.cols % 2, image.rows + image.rows % 2);
        // A frame of 641x479 gives a video of 642x480. The size of the first frame then holds for
        // the whole video.
        if (!writer_.isOpened()) {
            size_ = even;
            if (!open_video(error))
                return 0;
        }
        if (even != size_) {
            error = path_ + ": frame size changed";
            return 0;
        }
        // The edge is added at the bottom and right only, so drawn positions stay valid.
        if (even != image.size()) {
            cv::copyMakeBorder(image, padded_, 0, even.height - image.rows, 0, even.width - image.cols,
                               cv::BORDER_CONSTANT, cv::Scalar::all(0));
            writer_.write(padded_);
        } else {
            writer_.write(image);
        }
        // Counts the frames handed to the encoder; prepare() compares this number with what can be
        // read back.
        ++frames_;
        return check_space(error);
    } catch (const std::exception& e) {
        error = path_ + ": " + e.what();
        return 0;
    }
}

int OverlayWriter::prepare(std::string& error) {
    if (!video_)
        return 1;
    try {
        // The container is only complete once the writer is closed, so this has to come before the
        // space check and the reading back.
        writer_.release();
        if (!check_space(error))
            return 0;
        // Read the video back: only a whole one counts as written.
        long long readable = 0;
        bool sized = true;
        {
            const QuietStderr quiet;
            cv::VideoCapture capture;
            if (capture.open(file_.write_path(), cv::CAP_FFMPEG) ||
                capture.open(file_.write_path(), cv::CAP_OPENCV_MJPEG)) {
                // Decodes the whole video, so the time this takes grows with its length. One frame
                // of another size is enough to clear `sized` for good.
                for (cv::Mat f; capture.read(f); ++readable)
                    sized = sized && f.size() == size_;
            }
        }
        // If the file cannot be opened at all, `readable` stays 0, which passes only when no frame
        // was written.
        if (readable != frames_ || !sized) {
            error = path_ + ": the written video is incomplete (" + std::to_string(readable) + " of " +
                    std::to_string(frames_) + " frames " +
                    (sized ? "can be read back)" : "read back at another size)");
            return 0;
        }
    } catch (const std::exception& e) {
        error = path_ + ": " + e.what();
        return 0;
    }
    return file_.prepare(error);
}

void OverlayWriter::abandon() {
    // The encoder lets go of the file before the file itself is abandoned.
    if (writer_.isOpened())
        writer_.release();
    file_.abandon();
    folder_.abandon();
    frames_ = 0;
    seen_.clear();
}

} // namespace pelmora_tool
