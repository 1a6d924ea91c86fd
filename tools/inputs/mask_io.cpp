// mask_io.cpp - mask image files: check, decode, read, write, timestamps.
#include "mask_io.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

#include "escape.h"
#include "quiet_stderr.h"

namespace pelmora_tool {

namespace {

std::atomic<std::int64_t> g_max_pixels{kDefaultMaxPixels};

// What is read of a file before it is decoded: enough for any header the
// decoders accept in practice (PNM comments included).
constexpr std::size_t kHeaderBytes = 64 * 1024;

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}
std::uint32_t le16(const std::uint8_t* p) { return std::uint32_t{p[1]} << 8 | p[0]; }

// A PNM header's numbers, read as OpenCV's decoder reads them: white space
// and comments (from '#' to the end of the line) before a number, and the
// one byte after it taken as its end, whatever it is.
class PnmNumbers {
public:
    PnmNumbers(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool next(std::int64_t& value) {
        while (pos_ < size_ && !std::isdigit(data_[pos_])) {
            if (data_[pos_] == '#') {
                while (pos_ < size_ && data_[pos_] != '\n' && data_[pos_] != '\r')
                    ++pos_;
            } else if (std::isspace(data_[pos_])) {
                ++pos_;
            } else {
                return false;
            }
        }
        value = 0;
        for (; pos_ < size_ && std::isdigit(data_[pos_]); ++pos_)
            value = std::min<std::int64_t>(value * 10 + (data_[pos_] - '0'), std::int64_t{1} << 40);
        // A number cut off by the end of what was read may go on.
        return pos_++ < size_;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 2;
};

// A PAM header: lines of a key and its value, comment lines, up to ENDHDR.
// A key given twice counts with its largest value.
bool pam_size(const std::uint8_t* data, std::size_t size, MaskHeader& header) {
    bool width = false, height = false;
    std::size_t pos = 3;
    while (pos < size) {
        std::size_t end = pos;
        while (end < size && data[end] != '\n')
            ++end;
        if (end == size)
            break; // the line may go on past what was read
        std::istringstream line(std::string(reinterpret_cast<const char*>(data + pos), end - pos));
        pos = end + 1;
        std::string key;
        if (!(line >> key) || key[0] == '#')
            continue;
        if (key == "ENDHDR")
            return width && height;
        if (key != "WIDTH" && key != "HEIGHT")
            continue;
        std::string number;
        line >> number;
        std::int64_t value = 0;
        const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
        if (ec != std::errc() || ptr != number.data() + number.size() || value < 0)
            return false;
        std::int64_t& side = key == "WIDTH" ? header.width : header.height;
        side = std::max(side, std::min<std::int64_t>(value, std::int64_t{1} << 40));
        (key == "WIDTH" ? width : height) = true;
    }
    return false;
}

int pnm_header(const std::uint8_t* data, std::size_t size, MaskHeader& header, std::string& error) {
    if (data[1] == '7' ? pam_size(data, size, header) : [&] {
            PnmNumbers numbers(data, size);
            return numbers.next(header.width) && numbers.next(header.height);
        }())
        return 1;
    error = "not a readable PGM image (no width and height in its first " +
            std::to_string(std::min(size, kHeaderBytes)) + " bytes)";
    return 0;
}

// The decoded image as a mask: non-zero colour is motion, alpha is not.
cv::Mat image_to_mask(const cv::Mat& image) {
    cv::Mat mask; // fresh: callers may still hold the last one
    if (image.channels() == 1) {
        cv::compare(image, 0, mask, cv::CMP_NE);
        return mask;
    }
    std::vector<cv::Mat> planes;
    cv::split(image, planes);
    // Grey+alpha and BGRA: the last plane is alpha, which says nothing about motion.
    std::size_t colour = planes.size();
    if (colour == 2 || colour == 4)
        --colour;
    mask = cv::Mat::zeros(image.rows, image.cols, CV_8U);
    for (std::size_t c = 0; c < colour; ++c) {
        cv::Mat set;
        cv::compare(planes[c], 0, set, cv::CMP_NE);
        cv::bitwise_or(mask, set, mask);
    }
    return mask;
}

// Signature and claimed size of the first bytes of a file.
int check_start(const std::uint8_t* data, std::size_t size, std::string& error) {
    if (data == nullptr || size == 0) {
        error = "empty file";
        return 0;
    }
    if (!is_mask_format(data, size)) {
        error = "not a PNG, PGM or BMP image";
        return 0;
    }
    MaskHeader header;
    return read_mask_header(data, size, header, error) &&
           check_image_size(header.width, header.height, "image", error);
}

// Decodes with `decode` (which returns the image) and converts; the decoders'
// own notes on standard error are hidden and their exceptions become `error`.
template <typename Decode>
int decode_with(Decode&& decode, cv::Mat& out, std::string& error) {
    try {
        cv::Mat image;
        {
            const QuietStderr quiet;
            image = decode();
        }
        if (image.empty() || image.dims != 2) {
            error = "not a readable PNG, PGM or BMP image (corrupt or unknown format)";
            return 0;
        }
        out = image_to_mask(image);
        return 1;
    } catch (const cv::Exception& e) {
        out.release();
        error = "cannot decode image (" + printable(e.err) + ")";
    } catch (const std::bad_alloc&) {
        out.release();
        error = "cannot decode image (out of memory)";
    } catch (const std::exception& e) {
        out.release();
        error = "cannot decode image (" + printable(e.what()) + ")";
    } catch (...) {
        out.release();
        error = "cannot decode image";
    }
    return 0;
}

} // namespace

bool is_mask_format(const std::uint8_t* data, std::size_t size) {
    static const std::uint8_t png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (size >= 8 && std::memcmp(data, png, 8) == 0)
        return true;
    if (size >= 3 && data[0] == 'P' && data[1] >= '1' && data[1] <= '7' && std::isspace(data[2]))
        return true;
    return size >= 2 && data[0] == 'B' && data[1] == 'M';
}

int read_mask_header(const std::uint8_t* data, std::size_t size, MaskHeader& header, std::string& error) {
    header = MaskHeader{};
    if (!is_mask_format(data, size)) {
        error = "not a PNG, PGM or BMP image";
        return 0;
    }
    if (data[0] == 0x89) {
        if (size < 24 || std::memcmp(data + 12, "IHDR", 4) != 0) {
            error = "not a readable PNG image (no image header)";
            return 0;
        }
        header.width = be32(data + 16);
        header.height = be32(data + 20);
        return 1;
    }
    if (data[0] == 'B') {
        if (size < 26) {
            error = "not a readable BMP image (no image header)";
            return 0;
        }
        if (le32(data + 14) == 12) {
            header.width = le16(data + 18);
            header.height = le16(data + 20);
        } else {
            header.width = static_cast<std::int32_t>(le32(data + 18));
            header.height = static_cast<std::int32_t>(le32(data + 22));
            header.height = header.height < 0 ? -header.height : header.height; // negative: top-down rows
        }
        return 1;
    }
    return pnm_header(data, size, header, error);
}

int read_jpeg_header(const std::uint8_t* data, std::size_t size, MaskHeader& header, std::string& error) {
    header = MaskHeader{};
    const auto be16 = [&](std::size_t at) { return std::uint32_t{data[at]} << 8 | data[at + 1]; };
    if (size < 3 || data[0] != 0xff || data[1] != 0xd8) {
        error = "not a JPEG image";
        return 0;
    }
    for (std::size_t pos = 2; pos + 4 <= size;) {
        if (data[pos] != 0xff)
            break;
        const std::uint8_t marker = data[pos + 1];
        if (marker == 0xff) { // fill byte
            ++pos;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) { // no length
            pos += 2;
            continue;
        }
        if (marker == 0xd9 || marker == 0xda) // end of image, start of scan
            break;
        const std::uint32_t length = be16(pos + 2);
        if (length < 2)
            break;
        // Start of frame: every 0xCn but DHT (C4), JPG (C8) and DAC (CC).
        if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) {
            if (length < 7 || pos + 9 > size)
                break;
            header.height = be16(pos + 5);
            header.width = be16(pos + 7);
            return 1;
        }
        pos += 2 + length;
    }
    error = "not a readable JPEG image (no frame header)";
    return 0;
}

void set_max_pixels(std::int64_t pixels) { g_max_pixels = std::clamp<std::int64_t>(pixels, 1, kLargestMaxPixels); }
std::int64_t max_pixels() { return g_max_pixels; }

int check_image_size(std::int64_t width, std::int64_t height, const char* what, std::string& error) {
    const std::string size = std::string(what) + " of " + std::to_string(width) + "x" + std::to_string(height);
    if (width <= 0 || height <= 0) {
        error = size + " pixels: empty or invalid";
        return 0;
    }
    if (width > kLargestSide || height > kLargestSide) {
        error = size + " pixels: sides of at most " + std::to_string(kLargestSide) + " can be read";
        return 0;
    }
    if (width * height > max_pixels()) {
        error = size + " pixels: more than the limit of " + std::to_string(max_pixels()) +
                " pixels (raise it with --max-pixels)";
        return 0;
    }
    return 1;
}

int decode_mask(const std::uint8_t* data, std::size_t size, cv::Mat& out, std::string& error) {
    out.release();
    if (size > static_cast<std::size_t>(INT32_MAX)) {
        error = "file too large";
        return 0;
    }
    if (!check_start(data, size, error))
        return 0;
    const cv::Mat bytes(1, static_cast<int>(size), CV_8U, const_cast<std::uint8_t*>(data));
    return decode_with([&] { return cv::imdecode(bytes, cv::IMREAD_UNCHANGED); }, out, error);
}

int read_mask_file(const std::string& path, cv::Mat& out, std::string& error) {
    out.release();
    const std::string name = printable(path);
    try {
        // Not blocking: a FIFO among the masks is refused, not waited on.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            error = name + ": cannot open (" + std::strerror(errno) + ")";
            return 0;
        }
        struct stat st {};
        std::vector<std::uint8_t> start(kHeaderBytes);
        std::size_t got = 0;
        std::string reason;
        if (fstat(fd, &st) != 0) {
            reason = std::string("cannot read (") + std::strerror(errno) + ")";
        } else if (S_ISDIR(st.st_mode)) {
            reason = "is a folder";
        } else if (!S_ISREG(st.st_mode)) {
            reason = "not a regular file";
        } else {
            while (got < start.size()) {
                const ssize_t n = ::read(fd, start.data() + got, start.size() - got);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0) {
                    reason = std::string("read error (") + std::strerror(errno) + ")";
                    break;
                }
                if (n == 0)
                    break;
                got += static_cast<std::size_t>(n);
            }
        }
        ::close(fd);
        if (reason.empty())
            check_start(start.data(), got, reason);
        if (!reason.empty()) {
            error = name + ": " + reason;
            return 0;
        }
        // OpenCV reads the rest from the file as it decodes: memory is the
        // image's, not the file's.
        if (!decode_with([&] { return cv::imread(path, cv::IMREAD_UNCHANGED); }, out, reason)) {
            error = name + ": " + reason;
            return 0;
        }
        return 1;
    } catch (const std::exception& e) {
        out.release();
        error = name + ": " + printable(e.what());
        return 0;
    }
}

int write_mask_png(const std::string& path, const cv::Mat& mask, std::string& error) {
    try {
        cv::Mat binary;
        cv::compare(mask, 0, binary, cv::CMP_NE);
        if (!cv::imwrite(path, binary)) {
            error = printable(path) + ": cannot write PNG";
            return 0;
        }
        return 1;
    } catch (const std::exception& e) {
        error = printable(path) + ": cannot write PNG: " + printable(e.what());
        return 0;
    }
}

bool is_mask_file_name(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return false;
    std::string ext = name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == "png" || ext == "pgm" || ext == "bmp";
}

int TimestampReader::next(std::int64_t& time, std::string& error) {
    // Longer than any time needs ("-9223372036854775808\r", with room for
    // leading zeros): what is read of a line that holds none.
    constexpr std::size_t kLongest = 64, kQuoted = 40;
    std::streambuf* in = in_.rdbuf();
    for (;;) {
        std::string line;
        bool any = false, too_long = false;
        for (;;) {
            const int c = in == nullptr ? std::char_traits<char>::eof() : in->sbumpc();
            if (c == std::char_traits<char>::eof())
                break;
            any = true;
            if (c == '\n')
                break;
            line.push_back(static_cast<char>(c));
            if (line.size() > kLongest) {
                too_long = true; // the rest of the line is not read
                break;
            }
        }
        if (!any)
            return 0;
        ++line_;
        if (!line.empty() && line.back() == '\r' && !too_long)
            line.pop_back();
        if (line.empty()) {
            if (blank_ == 0)
                blank_ = line_;
            continue;
        }
        if (blank_ != 0) {
            error = "line " + std::to_string(blank_) + " is blank, and times follow on line " +
                    std::to_string(line_) + " (blank lines may only end the file)";
            return -1;
        }
        const char* first = line.data();
        const char* last = line.data() + line.size();
        const auto [ptr, ec] = std::from_chars(first, last, time);
        if (too_long || ec != std::errc() || ptr != last) {
            error = "line " + std::to_string(line_) + ": \"" + printable(line.substr(0, kQuoted)) +
                    (too_long || line.size() > kQuoted ? "...\"" : "\"") + " is not a time in nanoseconds";
            return -1;
        }
        return 1;
    }
}

int TimestampFile::open(const std::string& path, std::string& error) {
    path_ = path;
    const std::string name = printable(path);
    // Not blocking on a FIFO: only a regular file is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        error = name + ": cannot open (" + std::strerror(errno) + ")";
        if (fd >= 0)
            ::close(fd);
        return 0;
    }
    ::close(fd);
    if (!S_ISREG(st.st_mode)) {
        error = name + ": not a regular file";
        return 0;
    }
    file_ = std::make_unique<std::ifstream>(path, std::ios::binary);
    if (!*file_) {
        error = name + ": cannot open";
        return 0;
    }
    reader_ = std::make_unique<TimestampReader>(*file_);
    return 1;
}

int TimestampFile::next(std::int64_t& time, std::string& error) {
    if (!reader_)
        return 0;
    std::string reason;
    const int r = reader_->next(time, reason);
    if (r < 0)
        error = printable(path_) + ": " + reason;
    return r;
}

int parse_timestamps(const std::string& text, std::vector<std::int64_t>& times, std::string& error) {
    times.clear();
    std::istringstream in(text);
    TimestampReader reader(in);
    std::int64_t t = 0;
    int r = 0;
    while ((r = reader.next(t, error)) > 0)
        times.push_back(t);
    if (r < 0)
        times.clear();
    return r == 0;
}

} // namespace pelmora_tool
