// input_twins.cpp - the tool's input functions called one request at a time,
// so that test_input_twins.py can hold pelmora.inputs against them.
//
// Reads one JSON object per line on standard input ({"twin": NAME, ...}) and
// writes one JSON object per line: the twin's result, or {"error": ...}.
// A mask is given as its digest: [width, height, count, sum of the indices of
// its motion pixels, sum of their squares] (indices row by row, sums mod 2^64).
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "escape.h"
#include "mask_io.h"
#include "pelmora_motion.h"
#include "sources.h"

using nlohmann::json;
using namespace pelmora_tool;

namespace {

// Pixel (x, y) has index y * width + x. A 3x2 mask set at (2, 0) and (1, 1) has indices 2 and 4
// and gives [3, 2, 2, 6, 20]. The sum of squares tells apart masks whose counts and sums agree, as
// {0, 3} and {1, 2} do. An empty mask gives zeros after its size.
json digest(const cv::Mat& mask) {
    std::uint64_t count = 0, sum = 0, squares = 0;
    for (int y = 0; y < mask.rows; ++y) {
        const std::uint8_t* row = mask.ptr<std::uint8_t>(y);
        for (int x = 0; x < mask.cols; ++x)
            if (row[x] != 0) {
                // Both factors are widened first, so the product cannot overflow int on a large
                // mask.
                const auto i = static_cast<std::uint64_t>(y) * static_cast<std::uint64_t>(mask.cols) +
                               static_cast<std::uint64_t>(x);
                ++count;
                sum += i;
                squares += i * i;
            }
    }
    return json::array({mask.cols, mask.rows, count, sum, squares});
}

// JSON has no NaN or infinities: they travel as strings.
double number(const json& j) {
    // Any string other than "nan" and "-inf" reads as plus infinity.
    if (j.is_string()) {
        const std::string s = j.get<std::string>();
        if (s == "nan")
            return std::numeric_limits<double>::quiet_NaN();
        return s == "-inf" ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    return j.get<double>();
}

// Turns hex digits into raw bytes, which lets a request carry text that is not valid UTF-8: "6dff"
// becomes the bytes 0x6d and 0xff. An odd last digit is dropped; a pair that starts with no hex
// digit makes stoi throw, and main answers with the error.
std::string bytes_of(const json& j) {
    const std::string hex = j.get<std::string>();
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Runs the one function the request names and wraps its result as "r". A missing key or a wrong
// type throws out of here, for main to report.
json answer(const json& q) {
    const std::string twin = q.at("twin");
    if (twin == "llround")
        return {{"r", std::llround(number(q.at("x")))}};
    if (twin == "frame_time_ns")
        return {{"r", frame_time_ns(q.at("n").get<long long>(), number(q.at("fps")))}};
    if (twin == "video_clock") {
        // One clock takes the whole list in order, so state it keeps from call to call shows in
        // the times.
        VideoClock clock(number(q.at("fps")));
        json times = json::array();
        for (const json& msec : q.at("msec"))
            times.push_back(clock.next(number(msec)));
        return {{"r", times}};
    }
    if (twin == "fps_problem")
        return {{"r", fps_problem(q.at("option").get<std::string>().c_str(), number(q.at("fps")))}};
    if (twin == "is_mask_file_name")
        return {{"r", is_mask_file_name(bytes_of(q.at("name")))}};
    if (twin == "is_mask_format") {
        const std::string data = bytes_of(q.at("data"));
        return {{"r", is_mask_format(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())}};
    }
    if (twin == "printable")
        return {{"r", printable(bytes_of(q.at("text")))}};
    if (twin == "read_mask_file") {
        cv::Mat mask;
        std::string error;
        if (!read_mask_file(q.at("path"), mask, error))
            return {{"error", error}};
        return {{"r", digest(mask)}};
    }
    if (twin == "timestamps") {
        TimestampFile file;
        std::string error;
        json times = json::array();
        if (!file.open(q.at("path"), error))
            return {{"error", error}};
        std::int64_t t = 0;
        int r = 0;
        // A positive result brings a time, 0 ends the list and a negative one is an error, which
        // discards the times read so far.
        while ((r = file.next(t, error)) > 0)
            times.push_back(t);
        if (r < 0)
            return {{"error", error}};
        return {{"r", times}};
    }
    if (twin == "open_input") {
        VideoOptions options;
        // An absent key keeps the default that VideoOptions was built with.
        options.bg_history = q.value("bg_history", options.bg_history);
        options.bg_threshold = q.value("bg_threshold", options.bg_threshold);
        options.motion.kind = q.value("motion", std::string("pelmora")) == "mog2" ? MotionKind::mog2
                                                                                  : MotionKind::pelmora;
        // pelmora.Motion's keywords for the options the tool names --motion-*.
        const std::pair<const char*, int> keywords[] = {{"warmup", PELMORA_MOTION_WARMUP},
                                                        {"period", PELMORA_MOTION_PERIOD},
                                                        {"factor", PELMORA_MOTION_FACTOR},
                                                        {"floor", PELMORA_MOTION_FLOOR},
                                                        {"jitter", PELMORA_MOTION_JITTER},
                                                        {"stopped", PELMORA_MOTION_STOPPED},
                                                        {"global_change", PELMORA_MOTION_GLOBAL}};
        // Keywords missing from the request leave their options alone, and names outside this
        // table are ignored.
        for (const auto& [key, id] : keywords)
            if (q.contains("motion_options") && q["motion_options"].contains(key))
                for (MotionOption& o : options.motion.options)
                    if (o.id == id)
                        o.value = q["motion_options"][key].get<int>();
        // The default is itself a json value, so the result stays json and number() can still
        // accept "nan" or "inf" here.
        const double fps = number(q.value("fps", json(25.0)));
        options.fps_fallback = fps;
        std::string error;
        int status = 0;
        auto source = open_input(q.at("path"), options, fps, error, status);
        if (!source)
            return {{"error", error}};
        // A cap on what a test reads of a long video.
        const long long limit = q.value("frames", 0LL);
        json frames = json::array();
        Frame frame;
        // A limit of 0 or less reads to the end. With 3, next() is called three times at most, so
        // an error in the fourth frame stays unseen.
        for (long long n = 0; limit <= 0 || n < limit; ++n) {
            const ReadResult r = source->next(frame, error);
            if (r == ReadResult::end)
                break;
            // The frames read before the failure go along, so that the test can also compare where
            // reading stopped.
            if (r != ReadResult::frame)
                return {{"error", error}, {"after", frames}};
            // The braces make a [time, digest] array, as the first element is no string. The mask
            // is digested before the next read reuses the frame.
            frames.push_back({frame.time_ns, digest(frame.mask)});
        }
        return {{"length", source->length()}, {"fps", source->fps()}, {"frames", frames}};
    }
    return {{"error", "no twin " + twin}};
}

} // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        json out;
        try {
            const json q = json::parse(line);
            // Set anew for each request, so a limit given in one line does not carry over to the
            // next.
            set_max_pixels(q.value("max_pixels", kDefaultMaxPixels));
            out = answer(q);
        } catch (const std::exception& e) {
            out = {{"error", std::string("bad request: ") + e.what()}};
        }
        // Replacing invalid UTF-8 matters because dump() would otherwise throw, outside the try
        // block, and end the program. std::endl flushes, so a caller that waits for each answer
        // gets it at once.
        std::cout << out.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
    }
    return 0;
}
