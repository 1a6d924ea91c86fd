// The input pieces of the tool on their own: quoting of names and content,
// image headers and the pixel limit, timestamps read line by line, frame
// rates and times, and the track count of the event writer over many
// tracks.
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <streambuf>

#include <opencv2/imgcodecs.hpp>

#include "escape.h"
#include "event_fanout.h"
#include "event_writer.h"
#include "run_tally.h"
#include "mask_io.h"
#include "sources.h"
#include "tool_run.h"

using namespace pelmora_tool;

namespace {

TEST(PrintableTest, ControlBytesAndBrokenUtf8AreEscapedTextIsNot) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"masks/000001.png", "masks/000001.png"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"line\nnext\r\t", "line\\nnext\\r\\t"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5"},
        {"\x7f", "\\x7f"},
        {"\xc2\x9b"
         "31m",
         "\\xc2\\x9b31m"}, // C1 CSI, which some terminals obey
        {"\xff\xfe", "\\xff\\xfe"},
        {"\xc0\xaf", "\\xc0\\xaf"},          // overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"}, // surrogate
        {"\xe2\x82", "\\xe2\\x82"},          // cut short
        {"back\\slash", "back\\\\slash"},
        {"exit\xe2\x80\xae"
         "tixe \xe2\x81\xa6"
         "a\xe2\x81\xa9 \xd8\x9c \xe2\x80\x8f \xe2\x80\xa8",
         "exit\\xe2\\x80\\xaetixe \\xe2\\x81\\xa6"
         "a\\xe2\\x81\\xa9 \\xd8\\x9c \\xe2\\x80\\x8f \\xe2\\x80\\xa8"},
        {"\xe2\x80\x8d \xe2\x80\xaf \xe2\x81\xa0", "\xe2\x80\x8d \xe2\x80\xaf \xe2\x81\xa0"}, // joiners, spaces: text
    };
    for (const auto& c : cases)
        EXPECT_EQ(printable(c.in), c.out) << c.out;
}

std::vector<std::uint8_t> encode(const char* ext, const cv::Mat& image) {
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(cv::imencode(ext, image, bytes)) << ext;
    return bytes;
}

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

TEST(MaskHeaderTest, SizeFromTheFirstBytesOfEachFormat) {
    // 16 x 16 with a negative height (rows top down): file and info headers only.
    const char bmp[] = "BM\0\0\0\0\0\0\0\0\0\0\0\0\x28\0\0\0\x10\0\0\0\xf0\xff\xff\xff";
    const std::string top_down_bmp(bmp, sizeof bmp - 1);
    const cv::Mat grey(37, 53, CV_8U, cv::Scalar(0));
    const cv::Mat colour(37, 53, CV_8UC3, cv::Scalar(0, 0, 0));
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::int64_t width, height;
    } cases[] = {
        {"PNG", encode(".png", grey), 53, 37},
        {"PGM", encode(".pgm", grey), 53, 37},
        {"PPM", encode(".ppm", colour), 53, 37},
        {"BMP", encode(".bmp", colour), 53, 37},
        {"PBM with comments", bytes_of("P1\n# made by hand\n 7 # width\n3\n0 1 0"), 7, 3},
        {"PAM", bytes_of("P7\nWIDTH 9\nHEIGHT 4\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n"), 9, 4},
        // The byte after a number ends it, a # too: OpenCV then reads 4, not 2.
        {"PBM with a # right after a number", bytes_of("P4\n7#4\n2 \x01\x02\x03\x04"), 7, 4},
        {"PAM with a key in a value and a key twice",
         bytes_of("P7\nTUPLTYPE WIDTH 1\nWIDTH 5\nHEIGHT 2\nHEIGHT 3\nENDHDR\n"), 5, 3},
        {"top-down BMP", bytes_of(top_down_bmp), 16, 16},
    };
    for (const auto& c : cases) {
        MaskHeader header;
        std::string error;
        ASSERT_EQ(read_mask_header(c.bytes.data(), c.bytes.size(), header, error), 1) << c.what << ": " << error;
        EXPECT_EQ(header.width, c.width) << c.what;
        EXPECT_EQ(header.height, c.height) << c.what;
    }
    // Headers cut before the size, or another format.
    const auto png = encode(".png", grey);
    for (const auto& bad : {std::vector<std::uint8_t>(png.begin(), png.begin() + 20), bytes_of("P5\n53"),
                            bytes_of("BM\x10\0\0\0"), bytes_of("GIF89a"), bytes_of("P5\n# only a comment")}) {
        MaskHeader header;
        std::string error;
        EXPECT_EQ(read_mask_header(bad.data(), bad.size(), header, error), 0);
        EXPECT_FALSE(error.empty());
    }
}

// A PNG signature and an image header claiming `width` x `height`, and no
// image data: a few dozen bytes.
std::string png_claiming(std::uint32_t width, std::uint32_t height) {
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (const std::uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            png.push_back(static_cast<char>(v >> shift & 0xff));
    png += std::string("\x08\x00\x00\x00\x00", 5) + "CRC!";
    return png;
}

TEST(MaskHeaderTest, ClaimsBeyondThePixelLimitAreRefusedBeforeDecoding) {
    const std::int64_t saved = max_pixels();
    set_max_pixels(1000);
    const struct {
        std::uint32_t width, height;
        const char* says; // empty: within the limits (the image itself then fails to decode)
    } cases[] = {
        {40, 25, ""},     {40, 26, "--max-pixels"}, {60000, 60000, "--max-pixels"}, {1u << 21, 1, "sides of at most"},
        {0, 10, "empty"},
    };
    for (const auto& c : cases) {
        const std::string png = png_claiming(c.width, c.height);
        cv::Mat out;
        std::string error;
        EXPECT_EQ(decode_mask(reinterpret_cast<const std::uint8_t*>(png.data()), png.size(), out, error), 0);
        SCOPED_TRACE(error);
        if (*c.says)
            EXPECT_NE(error.find(c.says), std::string::npos);
        else
            EXPECT_EQ(error.find("limit"), std::string::npos);
        EXPECT_EQ(error.find("OpenCV"), std::string::npos);
    }
    set_max_pixels(saved);
}

// An endless stream of one character, counting what was taken from it.
class Endless : public std::streambuf {
public:
    explicit Endless(char c) : c_(c) {}
    long long taken = 0;

protected:
    int_type underflow() override { return traits_type::to_int_type(c_); }
    int_type uflow() override {
        ++taken;
        return traits_type::to_int_type(c_);
    }

private:
    char c_;
};

TEST(TimestampReaderTest, NamesTheLineAtFaultAndReadsOneLineAtATime) {
    const struct {
        std::string text;
        std::string says;
    } cases[] = {
        {"0\n\n40\n", "line 2 is blank"},
        {"0\n40\n\n\n80\n", "line 3 is blank"},
        {"0\n\r\n40\n", "line 2 is blank"},
        {"0\nforty\n", "line 2: \"forty\""},
        {std::string("0\n\0\0\x1b[31m\n", 10), "line 2: \"\\x00\\x00\\x1b[31m\""},
        {std::string(5000, '7') + "\n", "line 1: \"" + std::string(40, '7') + "...\""},
    };
    for (const auto& c : cases) {
        std::vector<std::int64_t> times;
        std::string error;
        EXPECT_EQ(parse_timestamps(c.text, times, error), 0);
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    // A line without end is refused after a few bytes, not read to its end.
    for (const char c : {'7', '\0'}) {
        Endless source(c);
        std::istream in(&source);
        TimestampReader reader(in);
        std::int64_t t = 0;
        std::string error;
        EXPECT_EQ(reader.next(t, error), -1);
        EXPECT_LE(source.taken, 65);
        EXPECT_NE(error.find("line 1"), std::string::npos) << error;
    }
    // Blank lines at the end are allowed, and times stream one by one.
    std::istringstream in("5\n-000000000000000000000000006\n\n\n");
    TimestampReader reader(in);
    std::int64_t t = 0;
    std::string error;
    EXPECT_EQ(reader.next(t, error), 1);
    EXPECT_EQ(t, 5);
    EXPECT_EQ(reader.next(t, error), 1);
    EXPECT_EQ(t, -6);
    EXPECT_EQ(reader.next(t, error), 0) << error;
}

TEST(FrameRateTest, RatesOutsideTheValidRangeAreNamedWithTheRange) {
    for (const double fps : {1e-6, 0.04, 25.0, 1e6})
        EXPECT_EQ(fps_problem("--fps", fps), "") << fps;
    for (const double fps : {0.0, -1.0, 1e-9, 1e-300, 9.9e-7, 1.1e6, 1e300, std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()}) {
        const std::string problem = fps_problem("--fps", fps);
        EXPECT_NE(problem.find("1e-06 to 1e+06"), std::string::npos) << fps << ": " << problem;
    }
    // Times past the int64 range saturate instead of wrapping, also in the
    // video clock's fallback to the frame rate.
    const std::int64_t top = std::numeric_limits<std::int64_t>::max();
    EXPECT_GT(frame_time_ns(9223, kMinFps), 9222000000000000000LL);
    EXPECT_LT(frame_time_ns(9223, kMinFps), top);
    EXPECT_EQ(frame_time_ns(9224, kMinFps), top);
    EXPECT_EQ(frame_time_ns(1, 1e-300), top);
    VideoClock clock(kMinFps);
    std::int64_t last = 0;
    for (int i = 0; i < 9300; ++i) {
        const std::int64_t t = clock.next(0.0);
        ASSERT_GE(t, last) << i;
        last = t;
    }
    EXPECT_EQ(last, top);
}

TEST(FrameRateTest, VelocityUpdateOutsideZeroToOneIsWarned) {
    for (const float v : {0.0f, 0.1f, 1.0f})
        EXPECT_EQ(velocity_update_warning(v), "") << v;
    for (const float v : {-0.1f, 1.5f, 40000.0f, std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()})
        EXPECT_NE(velocity_update_warning(v).find("--velocity-update"), std::string::npos) << v;
}

TEST(EventWriterTest, CountsEveryTrackOnceAcrossLongRuns) {
    std::ostringstream out;
    EventWriter writer(out, EventFormat::mot);
    RunTally tally;
    EventFanout fan;
    fan.add(writer);
    fan.add(tally);
    imx_image* mask = imx_image_create(0, 0, IMX_TYPE_BINARY, IMX_LAYOUT_SINGLE, 4, 4, 0);
    ASSERT_NE(mask, nullptr);
    const int v[2] = {0, 0};
    long long frame = 0;
    // Tracks 1 and 2 go on; 1 is held, then reported ended and split in one
    // frame (a held track picked up in pieces), which starts 3 and 4 but
    // not 1 again.
    fan.begin_frame(frame++, 0);
    EventFanout::on_update(1, mask, v, &fan);
    EventFanout::on_update(2, mask, v, &fan);
    fan.begin_frame(frame++, 0);
    EventFanout::on_update(2, mask, v, &fan);
    fan.begin_frame(frame++, 0);
    const int pieces[2] = {4, 3};
    EventFanout::on_remove(1, &fan);
    EventFanout::on_split(1, pieces, 2, &fan);
    EventFanout::on_update(3, mask, v, &fan);
    EventFanout::on_update(4, mask, v, &fan);
    EventFanout::on_update(2, mask, v, &fan);
    EXPECT_EQ(tally.counts().tracks_started, 4);
    // Merges name old ids; the merged blob may carry one of them on.
    fan.begin_frame(frame++, 0);
    const int merged[2] = {3, 2};
    EventFanout::on_merge(2, merged, 2, &fan);
    EventFanout::on_remove(3, &fan);
    EventFanout::on_update(2, mask, v, &fan);
    EXPECT_EQ(tally.counts().tracks_started, 4);
    // Many short tracks, each seen for one frame and ended in the next.
    for (int id = 10; id < 200010; ++id) {
        fan.begin_frame(frame++, 0);
        if (id > 10)
            EventFanout::on_remove(id - 1, &fan);
        EventFanout::on_update(id, mask, v, &fan);
        EventFanout::on_update(2, mask, v, &fan);
    }
    EXPECT_EQ(tally.counts().tracks_started, 4 + 200000);
    EXPECT_EQ(tally.counts().removes, 2 + 199999);
    EXPECT_FALSE(writer.failed());
    imx_image_delete(mask);
}

} // namespace
