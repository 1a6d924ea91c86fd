// mask_io.h - reading and writing binary motion masks as image files.
//
// A mask file is a PNG, PGM or BMP image; every pixel whose value is not 0
// in any colour channel is motion (an alpha channel is ignored). 16-bit and
// colour images are accepted. The decoded mask is an 8-bit, one-channel
// cv::Mat holding 255 for motion and 0 elsewhere.
//
// A file is checked from its first bytes before it is decoded: its
// signature, and the size its header claims against the pixel limit, so
// that neither a large file of another kind nor a small one claiming a huge
// image costs memory. Messages quote names and content escaped.
#ifndef PELMORA_TOOLS_MASK_IO_H
#define PELMORA_TOOLS_MASK_IO_H

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace pelmora_tool {

// True when the bytes start with the signature of a format a mask file may
// have: PNG, PNM ("P1" to "P7" and white space) or BMP ("BM").
bool is_mask_format(const std::uint8_t* data, std::size_t size);

// The image size a mask file's header claims.
struct MaskHeader {
    std::int64_t width = 0, height = 0;
};

// Reads the width and height from the first bytes of a PNG, PNM or BMP
// file (`size` may be a prefix of the file). Returns 1, or 0 with a reason.
int read_mask_header(const std::uint8_t* data, std::size_t size, MaskHeader& header, std::string& error);

// Reads the width and height of a JPEG file (starting with its SOI marker)
// from its frame header, walking the segments before it. Returns 1, or 0
// with a reason.
int read_jpeg_header(const std::uint8_t* data, std::size_t size, MaskHeader& header, std::string& error);

// Largest image, in pixels, that is decoded (a mask file's or a video
// frame's). The decoder's own limit is the most it may be set to.
inline constexpr std::int64_t kDefaultMaxPixels = 100'000'000;
inline constexpr std::int64_t kLargestMaxPixels = std::int64_t{1} << 30;
inline constexpr std::int64_t kLargestSide = std::int64_t{1} << 20;
void set_max_pixels(std::int64_t pixels);
std::int64_t max_pixels();
// Returns 1 when a width x height image is within the limits, else 0 with a
// reason that starts with `what` ("image", "frames") and says how to raise
// the limit.
int check_image_size(std::int64_t width, std::int64_t height, const char* what, std::string& error);

// Decodes an in-memory image file into a mask. Only the formats above are
// decoded: OpenCV's other decoders (DICOM among them) abort the process on
// some corrupt files. Returns 1 on success. On
// failure returns 0, leaves `out` empty and sets `error` to a reason (without
// a file name). Never throws; safe to call with arbitrary bytes.
int decode_mask(const std::uint8_t* data, std::size_t size, cv::Mat& out, std::string& error);

// Reads the file at `path` and decodes it as above, checking its first
// bytes before the rest is read. Returns 1 on success; on failure returns
// 0, leaves `out` empty and sets `error` to a message that names the file
// (missing, not a regular file, unreadable, not an image, too large). Never
// throws and never waits for a writer (a FIFO is refused).
int read_mask_file(const std::string& path, cv::Mat& out, std::string& error);

// Writes `mask` (8-bit, one channel, non-zero is motion) as a PNG holding 0
// and 255. Returns 1 on success; 0 with `error` naming the file otherwise.
int write_mask_png(const std::string& path, const cv::Mat& mask, std::string& error);

// True for the file name extensions a mask folder is read from (.png, .pgm,
// .bmp, any case).
bool is_mask_file_name(const std::string& name);

// Reads a timestamps file line by line: one decimal count of nanoseconds
// (any int64) per line, blank lines allowed only at the end. Holds one line
// at a time, however large the file.
class TimestampReader {
public:
    // Reads from `in`, which must outlive the reader.
    explicit TimestampReader(std::istream& in) : in_(in) {}
    // 1 with the next time, 0 at the end, -1 with `error` naming the line
    // ("line N: ...").
    int next(std::int64_t& time, std::string& error);

private:
    std::istream& in_;
    long long line_ = 0;
    long long blank_ = 0; // first blank line after the last time, if any
};

// A timestamps file opened for reading with a TimestampReader.
class TimestampFile {
public:
    // Returns 0 with `error` naming the file when it cannot be read (missing,
    // not a regular file).
    int open(const std::string& path, std::string& error);
    // As TimestampReader::next, with errors naming the file.
    int next(std::int64_t& time, std::string& error);
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::unique_ptr<std::ifstream> file_;
    std::unique_ptr<TimestampReader> reader_;
};

// Parses a whole timestamps text as TimestampReader does. Returns 1 and
// fills `times`, or 0 with `error` naming the line that does not parse.
int parse_timestamps(const std::string& text, std::vector<std::int64_t>& times, std::string& error);

} // namespace pelmora_tool

#endif
