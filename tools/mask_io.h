// mask_io.h - reading and writing binary motion masks as image files.
//
// A mask file is a PNG, PGM or BMP image; every pixel whose value is not 0
// in any colour channel is motion (an alpha channel is ignored). 16-bit and
// colour images are accepted. The decoded mask is an 8-bit, one-channel
// cv::Mat holding 255 for motion and 0 elsewhere.
#ifndef PELMORA_TOOLS_MASK_IO_H
#define PELMORA_TOOLS_MASK_IO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace pelmora_tool {

// True when the bytes start with the signature of a format a mask file may
// have: PNG, PNM ("P1" to "P7" and white space) or BMP ("BM").
bool is_mask_format(const std::uint8_t* data, std::size_t size);

// Decodes an in-memory image file into a mask. Only the formats above are
// decoded: OpenCV's other decoders (DICOM among them) abort the process on
// some corrupt files. Returns 1 on success. On
// failure returns 0, leaves `out` empty and sets `error` to a reason (without
// a file name). Never throws; safe to call with arbitrary bytes.
int decode_mask(const std::uint8_t* data, std::size_t size, cv::Mat& out, std::string& error);

// Reads the file at `path` and decodes it as above. Returns 1 on success; on
// failure returns 0, leaves `out` empty and sets `error` to a message that
// names the file (missing, unreadable, not an image). Never throws.
int read_mask_file(const std::string& path, cv::Mat& out, std::string& error);

// Writes `mask` (8-bit, one channel, non-zero is motion) as a PNG holding 0
// and 255. Returns 1 on success; 0 with `error` naming the file otherwise.
int write_mask_png(const std::string& path, const cv::Mat& mask, std::string& error);

// True for the file name extensions a mask folder is read from (.png, .pgm,
// .bmp, any case).
bool is_mask_file_name(const std::string& name);

// Parses a timestamps file: one decimal count of nanoseconds (any int64) per
// line, blank lines allowed only at the end. Returns 1 and fills `times`, or
// 0 with `error` naming the line that does not parse.
int parse_timestamps(const std::string& text, std::vector<std::int64_t>& times, std::string& error);

}  // namespace pelmora_tool

#endif
