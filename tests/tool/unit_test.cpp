// The tool's own pieces: name patterns, video times, timestamps files, mask
// decoding, pixel counting, the event writer, debug image conversion and
// the outputs that must not look complete before they are.
#include <cmath>
#include <limits>
#include <random>

#include <opencv2/imgcodecs.hpp>

#include "debug_images.h"
#include "event_fanout.h"
#include "event_writer.h"
#include "run_tally.h"
#include "mask_io.h"
#include "output_files.h"
#include "overlay.h"
#include "sources.h"
#include "tool_run.h"

using namespace pelmora_tool;
using tool_test::read_text;
using tool_test::ScratchTest;
namespace fs = std::filesystem;

namespace {

// Lets the unique_ptr below release its image through imx_image_delete, so an image is freed even
// when an ASSERT leaves the test early.
struct ImageDeleter {
    void operator()(imx_image* i) const { imx_image_delete(i); }
};
using Image = std::unique_ptr<imx_image, ImageDeleter>;

// Turns an 8-bit, one-channel mask into a library image placed at x, y; the event tests rely on
// that position showing up in the output. The row step goes along with the data because a cv::Mat
// row may be longer than its pixels.
Image binary_image(const cv::Mat& mask, int x = 0, int y = 0) {
    Image image(imx_image_create(x, y, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, mask.cols, mask.rows, 0));
    EXPECT_NE(image, nullptr);
    EXPECT_EQ(imx_image_import_u8(image.get(), mask.data, static_cast<int>(mask.step[0])), 0);
    return image;
}

// The width is a minimum: 7 under %06d is padded to 000007, while 123456 under %05u keeps all six
// digits. A plain width pads with spaces, so 5 under %3d gives two spaces and a 5, and each %%
// comes out as a single percent sign.
TEST(MaskPatternTest, FormatsTheOneIntegerConversion) {
    const struct {
        const char* pattern;
        long long index;
        const char* name;
    } cases[] = {
        {"m/%06d.png", 7, "m/000007.png"},    {"%d.png", 12, "12.png"}, {"a%%b%3d", 5, "a%b  5"}, {"%i", 0, "0"},
        {"x%05u.pgm", 123456, "x123456.pgm"}, {"%%%d%%", 1, "%1%"},
    };
    for (const auto& c : cases) {
        MaskPattern p;
        std::string error;
        // ASSERT rather than EXPECT, so that format runs only on a pattern that parsed.
        ASSERT_EQ(p.parse(c.pattern, error), 1) << c.pattern << ": " << error;
        EXPECT_EQ(p.format(c.index), c.name) << c.pattern;
    }
}

// Three kinds of refusal: no conversion at all (plain.png, and a%%b, whose %% is only a literal),
// a second or unfinished one (%d%d, %, %5), and forms that printf would take but this parser does
// not: a length (%ld), a precision (%.3d), a flag (%-4d) and %s.
TEST(MaskPatternTest, RefusesAnythingButOneIntegerConversion) {
    for (const char* bad : {"%s.png", "%d%d", "plain.png", "%", "%5", "%ld", "%.3d", "%-4d", "a%%b"}) {
        MaskPattern p;
        std::string error;
        EXPECT_EQ(p.parse(bad, error), 0) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

// A container time is used when it is later than the frame before; otherwise the frame index over
// the rate is tried, then one period after the last time. At 10 fps, a third frame repeating 100
// ms gets 2 * 100 = 200 ms, but one repeating 500 ms cannot take 200 ms and gets 500 + 100 = 600
// ms. At 30000/1001 fps a period is 33.36666... ms, rounded to 33366667 ns.
TEST(VideoClockTest, UsesContainerTimesAndFallsBackToTheFrameRate) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* what;
        double fps;
        std::vector<double> msec;
        std::vector<std::int64_t> ns;
    } cases[] = {
        {"container times", 25, {0, 40, 80}, {0, 40000000, 80000000}},
        {"rounding of float milliseconds", 10, {0, 100, 300.00000000000006}, {0, 100000000, 300000000}},
        {"start offset kept", 25, {40, 80}, {40000000, 80000000}},
        {"all zero: frame rate", 25, {0, 0, 0}, {0, 40000000, 80000000}},
        {"missing or negative: frame rate", 25, {-1, nan, -5}, {0, 40000000, 80000000}},
        {"repeated time: that frame from the rate", 10, {0, 100, 100, 300}, {0, 100000000, 200000000, 300000000}},
        {"rate time not later either: one period on", 10, {0, 500, 500}, {0, 500000000, 600000000}},
        {"30000/1001 fps", 30000.0 / 1001.0, {0, 0}, {0, 33366667}},
    };
    for (const auto& c : cases) {
        // Each case needs its own clock, fed in frame order, because a result depends on the
        // frames before it.
        VideoClock clock(c.fps);
        std::vector<std::int64_t> got;
        for (double m : c.msec)
            got.push_back(clock.next(m));
        EXPECT_EQ(got, c.ns) << c.what;
    }
}

// The last newline is optional, a carriage return before a newline is dropped, and a blank line is
// accepted at the end only. Negative times and the largest 64-bit value are valid.
TEST(TimestampsTest, OneTimePerLine) {
    const struct {
        const char* text;
        std::vector<std::int64_t> times;
    } good[] = {
        {"0\n40\n", {0, 40}},
        {"1\n2", {1, 2}},
        {"5\r\n6\r\n", {5, 6}},
        {"1\n\n", {1}},
        {"", {}},
        {"9223372036854775807\n", {9223372036854775807LL}},
        {"-40000000\n", {-40000000}},
    };
    for (const auto& c : good) {
        std::vector<std::int64_t> times;
        std::string error;
        EXPECT_EQ(parse_timestamps(c.text, times, error), 1) << c.text << error;
        EXPECT_EQ(times, c.times) << c.text;
    }
    // Spaces, fractions, hex and numbers beyond 64 bits are refused. The list must come back empty
    // even when good lines preceded the bad one, as the 1 does in the first case.
    for (const char* bad : {"1\n\n2\n", "x\n", "1.5\n", "12 \n", " 12\n", "99999999999999999999\n", "0x10\n"}) {
        std::vector<std::int64_t> times;
        std::string error;
        EXPECT_EQ(parse_timestamps(bad, times, error), 0) << bad;
        EXPECT_NE(error.find("line"), std::string::npos) << error;
        EXPECT_TRUE(times.empty());
    }
}

// Encodes in memory, in the format that the extension selects, so decode_mask gets real file bytes
// without a scratch folder.
std::vector<std::uint8_t> encode(const char* ext, const cv::Mat& image) {
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(cv::imencode(ext, image, bytes)) << ext;
    return bytes;
}

TEST(DecodeMaskTest, NonZeroColourIsMotionAlphaIsNot) {
    cv::Mat grey = (cv::Mat_<uchar>(1, 4) << 0, 1, 200, 255);
    cv::Mat bgr(1, 3, CV_8UC3, cv::Scalar(0, 0, 0));
    bgr.at<cv::Vec3b>(0, 1) = {7, 0, 0};
    // Red 1 alone would round to 0 in a weighted grey conversion (0.299 * 1), so this pixel shows
    // that each colour channel is tested for itself.
    bgr.at<cv::Vec3b>(0, 2) = {0, 0, 1};
    // The two pixels oppose colour and alpha: black with alpha 255 must stay 0, and green 3 with
    // alpha 0 must become 255.
    cv::Mat bgra(1, 2, CV_8UC4, cv::Scalar(0, 0, 0, 255));
    bgra.at<cv::Vec4b>(0, 1) = {0, 3, 0, 0};
    // 256 has a zero low byte and 1 a zero high byte, so cutting the samples to either byte would
    // lose one of them.
    cv::Mat deep = (cv::Mat_<std::uint16_t>(1, 3) << 0, 256, 1);
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::vector<uchar> expected;
    } cases[] = {
        {"grey PNG", encode(".png", grey), {0, 255, 255, 255}},
        {"grey PGM", encode(".pgm", grey), {0, 255, 255, 255}},
        {"grey BMP", encode(".bmp", grey), {0, 255, 255, 255}},
        {"colour PNG", encode(".png", bgr), {0, 255, 255}},
        {"alpha ignored", encode(".png", bgra), {0, 255}},
        {"16-bit PNG", encode(".png", deep), {0, 255, 255}},
    };
    for (const auto& c : cases) {
        cv::Mat out;
        std::string error;
        ASSERT_EQ(decode_mask(c.bytes.data(), c.bytes.size(), out, error), 1) << c.what << ": " << error;
        ASSERT_EQ(out.type(), CV_8UC1) << c.what;
        EXPECT_EQ(std::vector<uchar>(out.begin<uchar>(), out.end<uchar>()), c.expected) << c.what;
    }
}

TEST(DecodeMaskTest, GarbageAndTruncatedFilesFailCleanly) {
    // The fixed seed gives the same noise bytes on every run, so a failure can be repeated.
    std::mt19937 rng(11);
    cv::Mat mask(20, 30, CV_8U);
    cv::randu(mask, 0, 2);
    auto png = encode(".png", mask * 255);
    // An empty buffer, a bare PGM magic number, and a PNG cut at 40 bytes: its 8-byte signature
    // and 25-byte IHDR chunk are whole, but the next chunk breaks off before any pixels.
    std::vector<std::vector<std::uint8_t>> bad{{},
                                               {'P', '5'},
                                               std::vector<std::uint8_t>(png.begin(), png.begin() + 40)};
    for (int i = 0; i < 20; ++i) {
        std::vector<std::uint8_t> noise(static_cast<std::size_t>(rng() % 600 + 1));
        for (auto& b : noise)
            b = static_cast<std::uint8_t>(rng());
        bad.push_back(noise);
    }
    for (const auto& bytes : bad) {
        cv::Mat out;
        std::string error;
        const int ok = decode_mask(bytes.data(), bytes.size(), out, error);
        if (ok) { // random bytes may happen to decode; then the mask must be well-formed
            EXPECT_EQ(out.type(), CV_8UC1);
            continue;
        }
        EXPECT_TRUE(out.empty());
        EXPECT_FALSE(error.empty());
    }
    // A file that cannot be read must be named in the error.
    cv::Mat out;
    std::string error;
    EXPECT_EQ(read_mask_file("/nonexistent/m.png", out, error), 0);
    EXPECT_NE(error.find("/nonexistent/m.png"), std::string::npos) << error;
}

// Widths from 1 to 70 give rows that end both on and off multiples of 8, 32 and 64 pixels.
TEST(CountMaskPixelsTest, MatchesOpenCvOnRandomMasks) {
    std::mt19937 rng(3);
    for (int i = 0; i < 60; ++i) {
        const int w = static_cast<int>(rng() % 70 + 1), h = static_cast<int>(rng() % 20 + 1);
        cv::Mat mask(h, w, CV_8U);
        // The upper bound is exclusive, so values run from 0 to 3; the next line clears those
        // below 3. About a quarter of the pixels stay set, with value 3, which must count once
        // each.
        cv::randu(mask, 0, 4);
        mask.setTo(0, mask < 3);
        const Image image = binary_image(mask);
        EXPECT_EQ(count_mask_pixels(image.get()), cv::countNonZero(mask)) << w << "x" << h;
    }
    EXPECT_EQ(count_mask_pixels(nullptr), 0);
}

// The callbacks are static and get the fanout as their last argument, through which both the
// writer and the tally see each event. The exact text comparison also fixes the order of the keys.
TEST(EventWriterTest, WritesEachCallbackAsOneJsonLineInOrder) {
    cv::Mat mask = cv::Mat::zeros(3, 10, CV_8U);
    // Sets 4 * 3 = 12 pixels, the expected area; width and height in the event are those of the
    // whole 10 by 3 image.
    mask(cv::Rect(1, 0, 4, 3)).setTo(1);
    const Image image = binary_image(mask, 5, 7);
    std::ostringstream out;
    EventWriter writer(out, EventFormat::jsonl);
    RunTally tally;
    EventFanout fan;
    fan.add(writer);
    fan.add(tally);
    fan.begin_frame(4, 160000000);
    const int ids[] = {3, 4};
    EventFanout::on_merge(9, ids, 2, &fan);
    EventFanout::on_split(3, ids, 2, &fan);
    EventFanout::on_remove(4, &fan);
    // Velocities are in 1/65536 pixel: 2 * 65536 + 32768 = 163840 is 2.5, and -1 is the smallest
    // negative step.
    const int velocity[] = {2 * 65536 + 32768, -1};
    EventFanout::on_update(3, image.get(), velocity, &fan);
    EXPECT_FALSE(writer.failed());
    EXPECT_EQ(out.str(),
              "{\"frame\":4,\"time_ns\":160000000,\"event\":\"merge\",\"id\":9,\"from\":[3,4]}\n"
              "{\"frame\":4,\"time_ns\":160000000,\"event\":\"split\",\"id\":3,\"into\":[3,4]}\n"
              "{\"frame\":4,\"time_ns\":160000000,\"event\":\"remove\",\"id\":4}\n"
              "{\"frame\":4,\"time_ns\":160000000,\"event\":\"update\",\"id\":3,\"x\":5,\"y\":7,\"width\":10,"
              "\"height\":3,\"area\":12,\"vx\":2.5,\"vy\":-1.52587890625e-05,\"vx_q16\":163840,\"vy_q16\":-1}\n");
    // An event holds no nested object, so the last brace opens the last line. Parsing it back
    // shows that the printed vy loses no precision.
    const auto last = nlohmann::json::parse(out.str().substr(out.str().rfind('{')));
    EXPECT_EQ(last["vy"].get<double>(), -1 / 65536.0);

    ASSERT_EQ(tally.frame_blobs().size(), 1u);
    EXPECT_EQ(tally.frame_blobs()[0].x, 5);
    const EventCounts& c = tally.counts();
    EXPECT_EQ(c.merges, 1);
    EXPECT_EQ(c.splits, 1);
    EXPECT_EQ(c.removes, 1);
    EXPECT_EQ(c.updates, 1);
    // The update of 3 adds nothing, since that id was already counted.
    EXPECT_EQ(c.tracks_started, 3); // 9, 3, 4
    // Blobs belong to a single frame, so beginning the next one must clear them.
    fan.begin_frame(5, 0);
    EXPECT_TRUE(tally.frame_blobs().empty());
}

// Frame 0 is written as 1 because MOT counts frames from one; id, left, top, width and height
// follow. The merge and the remove must leave no line.
TEST(EventWriterTest, MotListsUpdatesOnlyFromFrameOne) {
    const Image image = binary_image(cv::Mat(2, 3, CV_8U, cv::Scalar(1)), 11, 12);
    std::ostringstream out;
    EventWriter writer(out, EventFormat::mot);
    RunTally tally;
    EventFanout fan;
    fan.add(writer);
    fan.add(tally);
    fan.begin_frame(0, 0);
    const int ids[] = {1};
    const int velocity[] = {0, 0};
    EventFanout::on_merge(2, ids, 1, &fan);
    EventFanout::on_remove(1, &fan);
    EventFanout::on_update(2, image.get(), velocity, &fan);
    EXPECT_EQ(out.str(), "1,2,11,12,3,2,1,-1,-1,-1\n");
}

TEST(EventWriterTest, AFailingStreamIsReported) {
    std::ostringstream out;
    // With badbit set beforehand every write fails, so a single event is enough to make the writer
    // report it.
    out.setstate(std::ios::badbit);
    EventWriter writer(out, EventFormat::jsonl);
    RunTally tally;
    EventFanout fan;
    fan.add(writer);
    fan.add(tally);
    EventFanout::on_remove(1, &fan);
    EXPECT_TRUE(writer.failed());
    EXPECT_FALSE(writer.failure().empty());
}

TEST(PlanarToBgrTest, ChannelZeroIsRed) {
    Image image(imx_image_create(0, 0, IMX_TYPE_U8, IMX_LAYOUT_PLANAR3, 4, 3, 0));
    ASSERT_NE(image, nullptr);
    for (int c = 0; c < 3; ++c) {
        int stride = 0;
        auto* p = static_cast<unsigned char*>(imx_image_write_pixels_c(image.get(), c, &stride));
        ASSERT_NE(p, nullptr);
        // Rows are found through the stride the library reports, which need not equal the width of
        // 4.
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 4; ++x)
                p[y * stride + x] = static_cast<unsigned char>(10 * (c + 1) + x + 4 * y);
    }
    const cv::Mat bgr = planar_to_bgr(image.get());
    ASSERT_EQ(bgr.type(), CV_8UC3);
    ASSERT_EQ(bgr.size(), cv::Size(4, 3));
    // Row 2, column 1 adds 1 + 4 * 2 = 9 to each channel's base, so channels 0, 1 and 2 hold 19,
    // 29 and 39. Channel 0 is red and therefore comes last in BGR.
    EXPECT_EQ(bgr.at<cv::Vec3b>(2, 1), cv::Vec3b(30 + 9, 20 + 9, 10 + 9));
    // A null image and one that is not planar both give an empty matrix.
    EXPECT_TRUE(planar_to_bgr(nullptr).empty());
    const Image binary = binary_image(cv::Mat(2, 2, CV_8U, cv::Scalar(1)));
    EXPECT_TRUE(planar_to_bgr(binary.get()).empty());
}

// Golden-ratio hue steps at S 220, V 255, worked by hand: id 1 has hue
// frac(0.618...) * 180 = 111 (222 degrees), so blue 255, red 255 (1 - 220/255)
// = 35 and green 255 (1 - 220/255 * 0.7) = 101.
TEST(OverlayTest, IdColoursStepAroundTheHueCircle) {
    // The hue is cut to a whole number, not rounded: id 4 gives frac(4 * 0.618...) * 180 = 84.98,
    // used as 84 (168 degrees), hence blue 255 (1 - 220/255 * 0.2) = 211.
    const std::vector<std::pair<int, cv::Scalar>> cases{{1, cv::Scalar(255, 101, 35)},
                                                        {2, cv::Scalar(35, 255, 167)},
                                                        {3, cv::Scalar(233, 35, 255)},
                                                        {4, cv::Scalar(211, 255, 35)}};
    for (const auto& [id, bgr] : cases)
        EXPECT_EQ(id_colour(id), bgr) << id;
    for (int id = 1; id < 9; ++id)
        EXPECT_NE(id_colour(id), id_colour(id + 1)) << id;
    // The extension is compared without regard to case; a name with no extension or with an
    // image's is not a video.
    EXPECT_TRUE(is_video_path("a/b.AVI"));
    EXPECT_TRUE(is_video_path("x.mkv"));
    EXPECT_FALSE(is_video_path("frames"));
    EXPECT_FALSE(is_video_path("frames.png"));
}

} // namespace
