// Fuzz target: the command-line tool's readers of untrusted files, the mask
// decoder (PNG, PGM, BMP through OpenCV), the JPEG header reader that holds
// a report background to the pixel limit, and the timestamps parser.
//
// A decoded mask is 8-bit, one channel, 0 or 255 only, no larger than its
// header claims, within the pixel limit, and survives a PNG round trip
// unchanged; a failure leaves the mask empty with a reason. Decoding is
// deterministic. Parsed timestamps print back to the same numbers. No
// message holds a control byte.
#include "mask_io.h"

#include "fuzz_input.h"

#include <opencv2/imgcodecs.hpp>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void check_mask(const cv::Mat &m) {
    FUZZ_CHECK(!m.empty() && m.type() == CV_8UC1 && m.dims == 2);
    for (int r = 0; r < m.rows; ++r)
        for (int c = 0; c < m.cols; ++c) {
            const uint8_t v = m.at<uint8_t>(r, c);
            FUZZ_CHECK(v == 0 || v == 255);
        }
}

void check_printable(const std::string &message) {
    for (const char c : message)
        FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
}

bool same(const cv::Mat &a, const cv::Mat &b) {
    return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a != b) == 0;
}

void fuzz_decode(const uint8_t *data, size_t size) {
    cv::Mat mask;
    std::string error;
    const int ok = pelmora_tool::decode_mask(data, size, mask, error);
    FUZZ_CHECK(ok == 0 || ok == 1);
    if (!ok) {
        FUZZ_CHECK(mask.empty() && !error.empty());
        check_printable(error);
        return;
    }
    check_mask(mask);
    // The size checked before decoding is never less than the size decoded.
    pelmora_tool::MaskHeader header;
    FUZZ_CHECK(pelmora_tool::read_mask_header(data, size, header, error) == 1);
    FUZZ_CHECK(mask.cols <= header.width && mask.rows <= header.height);
    FUZZ_CHECK(header.width * header.height <= pelmora_tool::max_pixels());
    cv::Mat again;
    FUZZ_CHECK(pelmora_tool::decode_mask(data, size, again, error) == 1 && same(mask, again));
    // What the tool writes, it reads back as the same mask.
    std::vector<uint8_t> png;
    FUZZ_CHECK(cv::imencode(".png", mask, png));
    cv::Mat back;
    FUZZ_CHECK(pelmora_tool::decode_mask(png.data(), png.size(), back, error) == 1 && same(mask, back));
}

// A JPEG's size is read from its frame header before it is decoded: the
// image decoded is never larger than that.
void fuzz_jpeg_header(const uint8_t *data, size_t size) {
    pelmora_tool::MaskHeader header;
    std::string error;
    const int ok = pelmora_tool::read_jpeg_header(data, size, header, error);
    FUZZ_CHECK(ok == 0 || ok == 1);
    if (!ok) {
        FUZZ_CHECK(!error.empty());
        check_printable(error);
        return;
    }
    FUZZ_CHECK(header.width >= 0 && header.width <= 65535 && header.height >= 0 && header.height <= 65535);
    if (size > static_cast<size_t>(INT32_MAX) ||
        !pelmora_tool::check_image_size(header.width, header.height, "image", error))
        return;
    cv::Mat image;
    try {
        image = cv::imdecode(cv::Mat(1, static_cast<int>(size), CV_8U, const_cast<uint8_t *>(data)),
                             cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    } catch (const cv::Exception &) {
        return;
    }
    FUZZ_CHECK(image.empty() || (image.cols <= header.width && image.rows <= header.height));
}

void fuzz_timestamps(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<std::int64_t> times{7};
    std::string error;
    const int ok = pelmora_tool::parse_timestamps(text, times, error);
    if (!ok) {
        FUZZ_CHECK(times.empty() && error.find("line ") == 0);
        check_printable(error);
        return;
    }
    std::string printed;
    for (std::int64_t t : times)
        printed += std::to_string(t) + "\n";
    std::vector<std::int64_t> again;
    FUZZ_CHECK(pelmora_tool::parse_timestamps(printed, again, error) == 1 && again == times);
    // Every line of the input holds one value, so there are no more values
    // than lines.
    size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    FUZZ_CHECK(times.size() <= lines + 1);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // A tiny file may claim a huge image; cap what the decoder may allocate
    // so that the run measures the code, not the machine's memory.
    setenv("OPENCV_IO_MAX_IMAGE_PIXELS", "4194304", 1);
    pelmora_tool::set_max_pixels(4194304);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Both readers see every input: image files and timestamp lists are
    // both plain files to the tool.
    fuzz_decode(data, size);
    if (size >= 2 && data[0] == 0xff && data[1] == 0xd8)
        fuzz_jpeg_header(data, size);
    fuzz_timestamps(data, size);
    return 0;
}
