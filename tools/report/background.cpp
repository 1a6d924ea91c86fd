// background.cpp - the report's picture.
#include "background.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include <opencv2/imgcodecs.hpp>

#include "mask_io.h"
#include "quiet_stderr.h"

namespace fs = std::filesystem;

namespace pelmora_tool {

namespace {

// Turns a picture in memory, an image file or a run of masks into the picture a page embeds.
// load_background() checks in order of rising cost: file type and length, signature, the size in
// the header, and only then a full decode. What it decodes from formats other than JPEG goes
// through encode_background(), the same path a picture in memory takes. MaskMean stands apart: it
// counts motion per pixel and yields a grey picture, which encode_background() would store as PNG.
// Both functions return 0 with a message in `error` when they fail.
bool starts_with(const std::string& bytes, std::string_view signature) {
    return bytes.size() >= signature.size() && bytes.compare(0, signature.size(), signature) == 0;
}

} // namespace

int encode_background(const cv::Mat& picture, ReportBackground& out, std::string& error) {
    // Cleared first, so an empty picture succeeds with an empty mime, which ReportBuilder::write()
    // takes as no background.
    out = {};
    if (picture.empty())
        return 1;
    try {
        std::vector<unsigned char> bytes;
        const bool grey = picture.channels() == 1;
        const bool ok = grey ? cv::imencode(".png", picture, bytes)
                             : cv::imencode(".jpg", picture, bytes, {cv::IMWRITE_JPEG_QUALITY, 90});
        if (!ok) {
            error = "cannot encode the background picture";
            return 0;
        }
        out.mime = grey ? "image/png" : "image/jpeg";
        out.bytes.assign(bytes.begin(), bytes.end());
        out.width = picture.cols;
        out.height = picture.rows;
        return 1;
    } catch (const std::exception& e) {
        error = std::string("cannot encode the background picture: ") + e.what();
        return 0;
    }
}

int load_background(const std::string& path, ReportBackground& out, std::string& error) {
    out = {};
    std::error_code ec;
    // The error_code overloads report failure without throwing; these calls stand outside the try
    // block below.
    if (!fs::is_regular_file(path, ec)) {
        error = path + (fs::exists(path, ec) ? ": not a file" : ": no such file");
        return 0;
    }
    // A picture for a page: a file of a gigabyte is not one.
    if (fs::file_size(path, ec) > (std::uintmax_t{1} << 30)) {
        error = path + ": too large for a background picture";
        return 0;
    }
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail()) {
        error = path + ": cannot read";
        return 0;
    }
    // The leading bytes decide the format, not the file's extension.
    const bool png = starts_with(bytes, "\x89PNG\r\n\x1a\n"), jpeg = starts_with(bytes, "\xff\xd8\xff");
    // Only these decoders: some of OpenCV's others abort on corrupt files.
    const bool other = is_mask_format(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (!png && !jpeg && !other) {
        error = path + ": not a PNG, JPEG, BMP or PNM image";
        return 0;
    }
    // The size its header claims, within --max-pixels, before it is decoded.
    MaskHeader header;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // The size check runs only after a header was read, as || stops at the first failure. JPEG
    // needs its own header reader; the other formats share one.
    if (!(jpeg ? read_jpeg_header(data, bytes.size(), header, error)
               : read_mask_header(data, bytes.size(), header, error)) ||
        !check_image_size(header.width, header.height, "image", error)) {
        error = path + ": " + error;
        return 0;
    }
    try {
        cv::Mat picture;
        {
            const QuietStderr quiet;
            // This matrix only points into `bytes`, so the string must stay unchanged until
            // decoding is over.
            const cv::Mat encoded(1, static_cast<int>(bytes.size()), CV_8U, bytes.data());
            picture = cv::imdecode(encoded, cv::IMREAD_UNCHANGED);
            // Grey stays grey; anything else (alpha, 16 bits) becomes 8-bit colour.
            if (!picture.empty() &&
                (picture.depth() != CV_8U || (picture.channels() != 1 && picture.channels() != 3)))
                picture = cv::imdecode(encoded, cv::IMREAD_COLOR);
        }
        // A JPEG is decoded too, although its own bytes are kept: this shows that it can be read
        // and gives its width and height.
        if (picture.empty()) {
            error = path + ": not a readable image (corrupt or cut off)";
            return 0;
        }
        if (jpeg) {
            // Already as the page holds colour: kept byte for byte.
            out.mime = "image/jpeg";
            // The move is possible only now, since the matrix that pointed into `bytes` has gone
            // out of scope.
            out.bytes = std::move(bytes);
            out.width = picture.cols;
            out.height = picture.rows;
            return 1;
        }
        // Embedded as a run embeds its own picture, so that the background a
        // run saved (--background-out) gives the run's page again.
        if (!encode_background(picture, out, error)) {
            error = path + ": " + error;
            return 0;
        }
        return 1;
    } catch (const std::exception& e) {
        error = path + ": cannot decode (" + e.what() + ")";
        return 0;
    }
}

void MaskMean::add(const cv::Mat& mask) {
    if (mask.empty() || mask.type() != CV_8UC1)
        return;
    // A mask of another size starts the counts again from zero, and the earlier frames are lost.
    if (counts_.size() != mask.size())
        counts_ = cv::Mat::zeros(mask.size(), CV_32S);
    for (int r = 0; r < mask.rows; ++r) {
        const unsigned char* m = mask.ptr<unsigned char>(r);
        int* c = counts_.ptr<int>(r);
        // Each comparison adds 0 or 1, so mask values 1 and 255 count the same.
        for (int k = 0; k < mask.cols; ++k)
            c[k] += m[k] != 0;
    }
}

cv::Mat MaskMean::picture() const {
    if (counts_.empty())
        return {};
    double most = 0;
    cv::minMaxLoc(counts_, nullptr, &most);
    cv::Mat grey;
    // With a highest count of 40, a pixel counted 10 times becomes 10 * 255 / 40, about 64. Masks
    // without any motion give a factor of 0 and a black picture, not a division by zero.
    counts_.convertTo(grey, CV_8U, most > 0 ? 255.0 / most : 0.0);
    return grey;
}

} // namespace pelmora_tool
