// mask_io.cpp - mask image files: decode, read, write, timestamps.
#include "mask_io.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>

#include <opencv2/imgcodecs.hpp>

#include "quiet_stderr.h"

namespace pelmora_tool {

// Turns image bytes into binary motion masks and back, and reads the frame times that go with
// them. read_mask_file loads a whole file and hands it to decode_mask, which lets only PNG, PNM
// and BMP signatures through to OpenCV and reduces what comes back to 0 or 255 per pixel. Failures
// come back as 0 with a message; decode_mask gives the bare reason and read_mask_file puts the
// path in front. The functions share no state, so they can be called in any order.
bool is_mask_format(const std::uint8_t* data, std::size_t size)
{
    static const std::uint8_t png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (size >= 8 && std::memcmp(data, png, 8) == 0)
        return true;
    if (size >= 3 && data[0] == 'P' && data[1] >= '1' && data[1] <= '7' && std::isspace(data[2]))
        return true;
    return size >= 2 && data[0] == 'B' && data[1] == 'M';
}

int decode_mask(const std::uint8_t* data, std::size_t size, cv::Mat& out, std::string& error)
{
    // Emptied before any check, so each early return below leaves no mask of an earlier call
    // behind.
    out.release();
    if (data == nullptr || size == 0) {
        error = "empty file";
        return 0;
    }
    // The buffer becomes a one-row matrix whose column count is an int, so a larger size would not
    // survive the cast below.
    if (size > static_cast<std::size_t>(INT32_MAX)) {
        error = "file too large";
        return 0;
    }
    if (!is_mask_format(data, size)) {
        error = "not a PNG, PGM or BMP image";
        return 0;
    }
    try {
        // A header over the caller's bytes, not a copy; the const_cast is there because cv::Mat
        // takes only a non-const pointer.
        const cv::Mat bytes(1, static_cast<int>(size), CV_8U, const_cast<std::uint8_t*>(data));
        cv::Mat image;
        {
            const QuietStderr quiet;
            // Unchanged keeps 16-bit samples and alpha. A conversion to 8 bits would scale a
            // 16-bit value of 200 down to 0 and lose that motion pixel.
            image = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
        }
        if (image.empty() || image.dims != 2) {
            error = "not a readable PNG, PGM or BMP image (corrupt or unknown format)";
            return 0;
        }
        if (image.channels() == 1) {
            cv::Mat mask; // fresh: callers may still hold the last one
            cv::compare(image, 0, mask, cv::CMP_NE);
            out = mask;
            return 1;
        }
        std::vector<cv::Mat> planes;
        cv::split(image, planes);
        // Grey+alpha and BGRA: the last plane is alpha, which says nothing about motion.
        std::size_t colour = planes.size();
        if (colour == 2 || colour == 4)
            --colour;
        // Starts all zero and gathers the planes by OR. A BGR pixel of (0, 0, 7) compares to 0, 0
        // and 255, so it ends as 255.
        cv::Mat mask = cv::Mat::zeros(image.rows, image.cols, CV_8U);
        for (std::size_t c = 0; c < colour; ++c) {
            cv::Mat set;
            cv::compare(planes[c], 0, set, cv::CMP_NE);
            cv::bitwise_or(mask, set, mask);
        }
        out = mask;
        return 1;
    } catch (const std::exception& e) {
        out.release();
        error = std::string("cannot decode image: ") + e.what();
        return 0;
    } catch (...) {
        out.release();
        error = "cannot decode image";
        return 0;
    }
}

int read_mask_file(const std::string& path, cv::Mat& out, std::string& error)
{
    out.release();
    try {
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            error = path + ": cannot open (" + std::strerror(errno) + ")";
            return 0;
        }
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration. An empty file gives size 0, which decode_mask reports.
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (file.bad()) {
            error = path + ": read error";
            return 0;
        }
        std::string reason;
        if (!decode_mask(bytes.data(), bytes.size(), out, reason)) {
            error = path + ": " + reason;
            return 0;
        }
        return 1;
    } catch (const std::exception& e) {
        out.release();
        error = path + ": " + e.what();
        return 0;
    }
}

int write_mask_png(const std::string& path, const cv::Mat& mask, std::string& error)
{
    try {
        cv::Mat binary;
        // Maps each non-zero value to 255, so a mask that holds 1 for motion is stored in the same
        // form as a decoded one. imwrite picks the format from the extension of the path.
        cv::compare(mask, 0, binary, cv::CMP_NE);
        if (!cv::imwrite(path, binary)) {
            error = path + ": cannot write PNG";
            return 0;
        }
        return 1;
    } catch (const std::exception& e) {
        error = path + ": cannot write PNG: " + e.what();
        return 0;
    }
}

bool is_mask_file_name(const std::string& name)
{
    const auto dot = name.rfind('.');
    // A dot at position 0 is a hidden file's name and not an extension, so ".png" is refused while
    // "a.PNG" passes.
    if (dot == std::string::npos || dot == 0)
        return false;
    std::string ext = name.substr(dot + 1);
    // The parameter is unsigned char because tolower is undefined for negative values, which a
    // plain char may hold.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == "png" || ext == "pgm" || ext == "bmp";
}

int parse_timestamps(const std::string& text, std::vector<std::int64_t>& times, std::string& error)
{
    times.clear();
    std::size_t pos = 0;
    int line_no = 0;
    bool blank_seen = false;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        // Without a final newline this lands one past the size, which ends the loop before substr
        // could see it.
        pos = end + 1;
        ++line_no;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty()) {
            blank_seen = true;
            continue;
        }
        std::int64_t value = 0;
        const char* first = line.data();
        const char* last = line.data() + line.size();
        // from_chars skips no white space and takes no plus sign, and it reports int64 overflow
        // through ec. Comparing ptr with last refuses trailing characters, as in "12ms".
        const auto [ptr, ec] = std::from_chars(first, last, value);
        if (blank_seen || ec != std::errc() || ptr != last) {
            error = "line " + std::to_string(line_no) + ": \"" + line.substr(0, 40) + "\" is not a time in nanoseconds";
            times.clear();
            return 0;
        }
        times.push_back(value);
    }
    return 1;
}

}  // namespace pelmora_tool
