// report.cpp - the HTML report: tracks collected from the events, the page
// written from the template embedded at build time.
#include "report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "mask_io.h"
#include "overlay.h"
#include "quiet_stderr.h"
#include "report_page.h"

namespace fs = std::filesystem;

namespace pelmora_tool {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kDataMark = "@@DATA@@";
constexpr std::string_view kRunMark = "@@RUN@@";
constexpr std::string_view kBackgroundMark = "@@BACKGROUND@@";

void append_base64(std::string& out, const std::string& bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 | static_cast<unsigned char>(bytes[i + 2]);
        const char quad[4] = {digits[v >> 18], digits[v >> 12 & 63], digits[v >> 6 & 63], digits[v & 63]};
        out.append(quad, 4);
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2)
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out.push_back(digits[v >> 18]);
        out.push_back(digits[v >> 12 & 63]);
        out.push_back(rest == 2 ? digits[v >> 6 & 63] : '=');
        out.push_back('=');
    }
}

// JSON text that is safe inside a <script> element: '<' only occurs in
// strings, where \u003c means the same.
std::string script_safe(const std::string& json) {
    std::string out;
    out.reserve(json.size());
    for (const char c : json) {
        if (c == '<')
            out += "\\u003c";
        else
            out.push_back(c);
    }
    return out;
}

std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

std::string colour_hex(int id) {
    const cv::Scalar bgr = id_colour(id);
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", static_cast<int>(bgr[2]) & 255, static_cast<int>(bgr[1]) & 255,
                  static_cast<int>(bgr[0]) & 255);
    return text;
}

void append_number(std::string& out, long long v) {
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, v).ptr;
    out.append(text, end);
}

// One decimal, as the table shows it.
void append_fixed(std::string& out, double v) {
    char text[64];
    const auto r = std::to_chars(text, text + sizeof text, std::isfinite(v) ? v : 0.0, std::chars_format::fixed, 1);
    out.append(text, r.ec == std::errc() ? r.ptr : text);
}

void append_ids(std::string& out, const std::vector<int>& ids) {
    out.push_back('[');
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i)
            out.push_back(',');
        append_number(out, ids[i]);
    }
    out.push_back(']');
}

bool starts_with(const std::string& bytes, std::string_view signature) {
    return bytes.size() >= signature.size() && bytes.compare(0, signature.size(), signature) == 0;
}

// Bytes of a file shown in a message: control bytes and quotes escaped, long text cut.
std::string shown(std::string_view text) {
    std::string out;
    for (const char c : text.substr(0, 40)) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '"' || c == '\\') {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", u);
            out += esc;
        } else {
            out.push_back(c);
        }
    }
    if (text.size() > 40)
        out += "...";
    return out;
}

} // namespace

int encode_background(const cv::Mat& picture, ReportBackground& out, std::string& error) {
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
            const cv::Mat encoded(1, static_cast<int>(bytes.size()), CV_8U, bytes.data());
            picture = cv::imdecode(encoded, cv::IMREAD_UNCHANGED);
            // Grey stays grey; anything else (alpha, 16 bits) becomes 8-bit colour.
            if (!picture.empty() &&
                (picture.depth() != CV_8U || (picture.channels() != 1 && picture.channels() != 3)))
                picture = cv::imdecode(encoded, cv::IMREAD_COLOR);
        }
        if (picture.empty()) {
            error = path + ": not a readable image (corrupt or cut off)";
            return 0;
        }
        if (jpeg) {
            // Already as the page holds colour: kept byte for byte.
            out.mime = "image/jpeg";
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
    if (counts_.size() != mask.size())
        counts_ = cv::Mat::zeros(mask.size(), CV_32S);
    for (int r = 0; r < mask.rows; ++r) {
        const unsigned char* m = mask.ptr<unsigned char>(r);
        int* c = counts_.ptr<int>(r);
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
    counts_.convertTo(grey, CV_8U, most > 0 ? 255.0 / most : 0.0);
    return grey;
}

void ReportBuilder::scene(int width, int height) {
    scene_width_ = std::max(0, width);
    scene_height_ = std::max(0, height);
}

void ReportBuilder::shape(const std::string& name, bool zone, std::vector<std::array<int, 2>> points) {
    shapes_.push_back({name, zone, std::move(points), 0, 0, 0});
}

std::string ReportBuilder::count(long long frame, std::int64_t time_ns, const std::string& name, Count kind, int id,
                                 std::int64_t dwell_ns) {
    if (auto e = event(frame, time_ns); !e.empty())
        return e;
    const bool zone = kind == Count::enter || kind == Count::exit;
    auto s = std::find_if(shapes_.begin(), shapes_.end(),
                          [&](const Shape& x) { return x.zone == zone && x.name == name; });
    if (s == shapes_.end()) {
        shapes_.push_back({name, zone, {}, 0, 0, 0});
        s = shapes_.end() - 1;
    }
    ++(kind == Count::in || kind == Count::enter ? s->first : s->second);
    if (kind == Count::exit)
        s->dwell_ns += dwell_ns;
    // Marked on the track's path while it is kept whole.
    if (const auto it = tracks_.find(id); it != tracks_.end())
        it->second.counted.push_back({frame, s - shapes_.begin(), static_cast<long long>(kind)});
    return "";
}

std::string ReportBuilder::event(long long frame, std::int64_t time_ns) {
    if (frame < 0)
        return "frame " + std::to_string(frame) + " is negative";
    if (last_frame_ >= 0 && frame < last_frame_)
        return "frame " + std::to_string(frame) + " comes after frame " + std::to_string(last_frame_) +
               " (events must be in frame order)";
    if (last_frame_ < 0) {
        first_frame_ = frame;
        first_time_ = time_ns;
    }
    if (frame > last_frame_ && !ending_.empty())
        finish_ended(frame);
    last_frame_ = frame;
    last_time_ = time_ns;
    return "";
}

ReportBuilder::Track& ReportBuilder::mention(int id, long long frame) {
    auto [it, fresh] = tracks_.try_emplace(id);
    Track& t = it->second;
    if (fresh)
        t.first = frame;
    if (t.updates == 0)
        t.last = frame;
    if (t.finished) {
        // Live again: it waits for its next end.
        t.finished = false;
        --ended_kept_;
        ended_points_ -= t.points.size() / 3;
    }
    return t;
}

void ReportBuilder::finish_ended(long long frame) {
    std::size_t kept = 0;
    for (const auto& [at, id] : ending_) {
        if (at >= frame) {
            ending_[kept++] = {at, id};
            continue;
        }
        const auto it = tracks_.find(id);
        if (it == tracks_.end() || !it->second.ended || it->second.finished)
            continue;
        Track& t = it->second;
        t.finished = true;
        t.ended_as = ++ended_count_;
        ++ended_kept_;
        ended_points_ += t.points.size() / 3;
        const unsigned long long order = ended_order(t.ended_as);
        if (std::pair{t.updates, order} <= floor_)
            summarise(it);
        else
            ended_.push({t.updates, order, id});
    }
    ending_.resize(kept);
    trim();
}

void ReportBuilder::trim() {
    while ((ended_kept_ > budget_.tracks || ended_points_ > budget_.points) && !ended_.empty()) {
        const Ended e = ended_.top();
        ended_.pop();
        const auto it = tracks_.find(e.id);
        // A track mentioned again after its end waits for its next end.
        if (it != tracks_.end() && it->second.finished && ended_order(it->second.ended_as) == e.order) {
            floor_ = std::max(floor_, std::pair{e.updates, e.order});
            summarise(it);
        }
    }
    if (summarised_tracks_ > 0 && merges_.size() + splits_.size() > links_limit_)
        prune_links();
}

unsigned long long ReportBuilder::ended_order(unsigned long long ended_as) {
    unsigned long long reversed = 0;
    for (int bit = 0; bit < 64; ++bit, ended_as >>= 1)
        reversed = reversed << 1 | (ended_as & 1);
    return ~reversed;
}

void ReportBuilder::summarise(std::map<int, Track>::iterator it) {
    const Track& t = it->second;
    const double seconds = static_cast<double>(t.last_time - t.first_time) / 1e9;
    const double speed = seconds > 0 ? t.distance / seconds : 0.0;
    const int speed_class = speed > 0 && std::isfinite(speed)
                                ? static_cast<int>(std::lround(10.0 * std::log10(speed)))
                                : -1000;
    ++summary_[{t.updates, speed_class}];
    ++summarised_tracks_;
    summarised_updates_ += t.updates;
    points_ -= t.points.size() / 3;
    --ended_kept_;
    ended_points_ -= t.points.size() / 3;
    tracks_.erase(it);
}

// Every other point of a long track, the first and the last kept.
void ReportBuilder::thin(Track& t) {
    const std::size_t n = t.points.size() / 3;
    std::vector<int> absolute(t.points.size());
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t c = 0; c < 3; ++c)
            absolute[3 * k + c] = t.points[3 * k + c] + (k ? absolute[3 * (k - 1) + c] : 0);
    std::size_t out = 0;
    int before[3] = {0, 0, 0};
    for (std::size_t k = 0; k < n; ++k) {
        if (k % 2 != 0 && k + 1 != n)
            continue;
        for (std::size_t c = 0; c < 3; ++c) {
            t.points[3 * out + c] = absolute[3 * k + c] - before[c];
            before[c] = absolute[3 * k + c];
        }
        ++out;
    }
    t.points.resize(3 * out);
    t.points.shrink_to_fit();
}

// Links keep only the ids still kept; a link left without both ends goes.
void ReportBuilder::prune_links() {
    for (auto* list : {&merges_, &splits_}) {
        std::size_t kept = 0;
        for (Link& l : *list) {
            if (!tracks_.count(l.id))
                continue;
            std::erase_if(l.ids, [&](int other) { return !tracks_.count(other); });
            if (!l.ids.empty())
                (*list)[kept++] = std::move(l);
        }
        list->resize(kept);
    }
    links_limit_ = std::max<std::size_t>(4096, 2 * (merges_.size() + splits_.size()));
}

std::string ReportBuilder::update(long long frame, std::int64_t time_ns, int id, int x, int y, int width,
                                  int height) {
    if (auto e = event(frame, time_ns); !e.empty())
        return e;
    auto found = tracks_.find(id);
    if (found != tracks_.end() && found->second.updates > 0 && frame <= found->second.prev_frame)
        return "track " + std::to_string(id) + " has a second update in frame " + std::to_string(frame);
    Track& t = mention(id, frame);
    // The centre as the overlay draws it.
    const int cx = x + width / 2, cy = y + height / 2;
    if (t.updates == 0) {
        t.first = frame;
        t.first_time = time_ns;
        t.points.insert(t.points.end(), {static_cast<int>(frame), cx, cy});
    } else {
        t.points.insert(t.points.end(), {static_cast<int>(frame - t.prev_frame), cx - t.prev_x, cy - t.prev_y});
        t.distance += std::hypot(static_cast<double>(cx - t.prev_x), static_cast<double>(cy - t.prev_y));
    }
    t.last = frame;
    t.last_time = time_ns;
    t.prev_frame = frame;
    t.prev_x = cx;
    t.prev_y = cy;
    ++t.updates;
    ++updates_;
    ++points_;
    if (t.points.size() / 3 > budget_.track_points) {
        points_ -= t.points.size() / 3;
        thin(t);
        points_ += t.points.size() / 3;
    }
    max_x_ = std::max(max_x_, x + width);
    max_y_ = std::max(max_y_, y + height);
    return "";
}

std::string ReportBuilder::merge(long long frame, std::int64_t time_ns, int id, const std::vector<int>& from) {
    if (auto e = event(frame, time_ns); !e.empty())
        return e;
    mention(id, frame);
    for (const int other : from)
        mention(other, frame);
    merges_.push_back({frame, id, from});
    ++merge_events_;
    return "";
}

std::string ReportBuilder::split(long long frame, std::int64_t time_ns, int id, const std::vector<int>& into) {
    if (auto e = event(frame, time_ns); !e.empty())
        return e;
    mention(id, frame);
    for (const int other : into)
        mention(other, frame);
    splits_.push_back({frame, id, into});
    ++split_events_;
    return "";
}

std::string ReportBuilder::remove(long long frame, std::int64_t time_ns, int id) {
    if (auto e = event(frame, time_ns); !e.empty())
        return e;
    mention(id, frame).ended = true;
    ending_.push_back({frame, id});
    ++removes_;
    return "";
}

std::string ReportBuilder::data_json(const ReportBackground& background, const std::string& generator) const {
    std::string out;
    out.reserve(64 + tracks_.size() * 64 + static_cast<std::size_t>(updates_) * 10);
    out += "{\"generator\":";
    out += script_safe(dump(generator));
    // The scene is the frame size, when known; else the background's size,
    // grown to hold every box.
    const bool sized = scene_width_ > 0 && scene_height_ > 0;
    // Each is `"key":number` after the key's opening text.
    const auto field = [&out](const char* opening, auto value) {
        out += opening;
        append_number(out, value);
    };
    field(",\"width\":", sized ? scene_width_ : std::max(background.width, max_x_));
    field(",\"height\":", sized ? scene_height_ : std::max(background.height, max_y_));
    field(",\"first_frame\":", last_frame_ < 0 ? 0 : first_frame_);
    field(",\"last_frame\":", last_frame_);
    field(",\"first_time_ns\":", first_time_);
    field(",\"last_time_ns\":", last_time_);
    field(",\"updates\":", updates_);
    field(",\"removes\":", removes_);
    field(",\"merge_events\":", merge_events_);
    field(",\"split_events\":", split_events_);
    field(",\"summarised\":{\"tracks\":", summarised_tracks_);
    field(",\"updates\":", summarised_updates_);
    out += ",\"lengths\":[";
    bool first_class = true;
    for (const auto& [key, count] : summary_) {
        if (!first_class)
            out.push_back(',');
        first_class = false;
        out.push_back('[');
        append_number(out, key.first);
        out.push_back(',');
        append_number(out, key.second);
        out.push_back(',');
        append_number(out, count);
        out.push_back(']');
    }
    out += "]},\"shapes\":[";
    for (std::size_t k = 0; k < shapes_.size(); ++k) {
        const Shape& s = shapes_[k];
        if (k)
            out.push_back(',');
        out += "{\"name\":" + script_safe(dump(s.name)) + (s.zone ? ",\"zone\":true" : ",\"zone\":false") +
               ",\"points\":[";
        for (std::size_t p = 0; p < s.points.size(); ++p) {
            out += p ? ",[" : "[";
            append_number(out, s.points[p][0]);
            out.push_back(',');
            append_number(out, s.points[p][1]);
            out.push_back(']');
        }
        out += "],\"counts\":[";
        append_number(out, s.first);
        out.push_back(',');
        append_number(out, s.second);
        out += "],\"dwell_ns\":";
        append_number(out, s.dwell_ns);
        out.push_back('}');
    }
    out += "],\"tracks\":[";
    bool first = true;
    for (const auto& [id, t] : tracks_) {
        if (!first)
            out.push_back(',');
        first = false;
        const double seconds = static_cast<double>(t.last_time - t.first_time) / 1e9;
        out.push_back('[');
        append_number(out, id);
        out += ",\"" + colour_hex(id) + "\",";
        append_number(out, t.first);
        out.push_back(',');
        append_number(out, t.last);
        out.push_back(',');
        append_number(out, t.updates);
        out.push_back(',');
        append_fixed(out, t.distance);
        out.push_back(',');
        append_fixed(out, seconds > 0 ? t.distance / seconds : 0.0);
        out += t.ended ? ",1," : ",0,";
        append_ids(out, t.points);
        out += ",[";
        for (std::size_t k = 0; k < t.counted.size(); ++k) {
            out += k ? ",[" : "[";
            append_number(out, t.counted[k][0]);
            out.push_back(',');
            append_number(out, t.counted[k][1]);
            out.push_back(',');
            append_number(out, t.counted[k][2]);
            out.push_back(']');
        }
        out += "]]";
    }
    for (const auto* list : {&merges_, &splits_}) {
        out += list == &merges_ ? "],\"merges\":[" : "],\"splits\":[";
        bool first_link = true;
        std::vector<int> kept;
        for (const Link& l : *list) {
            // With tracks summarised, only links between kept tracks.
            const std::vector<int>* ids = &l.ids;
            if (summarised_tracks_ > 0) {
                if (!tracks_.count(l.id))
                    continue;
                kept.clear();
                std::copy_if(l.ids.begin(), l.ids.end(), std::back_inserter(kept),
                             [&](int other) { return tracks_.count(other) > 0; });
                if (kept.empty())
                    continue;
                ids = &kept;
            }
            if (!first_link)
                out.push_back(',');
            first_link = false;
            out.push_back('[');
            append_number(out, l.frame);
            out.push_back(',');
            append_number(out, l.id);
            out.push_back(',');
            append_ids(out, *ids);
            out.push_back(']');
        }
    }
    out += "]}";
    return out;
}

void ReportBuilder::write(std::ostream& out, const ReportBackground& background, const ReportRun& run,
                          const std::string& generator) const {
    ordered_json r;
    r["input"] = run.input;
    r["from_events"] = run.from_events;
    r["frames"] = run.frames;
    r["first_time_ns"] = run.first_time_ns;
    r["last_time_ns"] = run.last_time_ns;
    r["fps"] = run.fps;
    r["background"] = run.background;
    r["parameters"] = ordered_json::array();
    for (const auto& [name, value] : run.parameters)
        r["parameters"].push_back({name, value});

    std::string uri;
    if (!background.mime.empty()) {
        uri = "data:" + background.mime + ";base64,";
        append_base64(uri, background.bytes);
    }
    const std::string data = data_json(background, generator), run_text = script_safe(dump(r));

    // The page template, with each mark replaced once.
    std::string_view page = kReportPage;
    const std::pair<std::string_view, const std::string*> fills[] = {{kBackgroundMark, &uri},
                                                                     {kDataMark, &data},
                                                                     {kRunMark, &run_text}};
    for (const auto& [mark, text] : fills) {
        const std::size_t at = page.find(mark);
        out.write(page.data(), static_cast<std::streamsize>(std::min(at, page.size())));
        if (at == std::string_view::npos)
            return;
        out.write(text->data(), static_cast<std::streamsize>(text->size()));
        page.remove_prefix(at + mark.size());
    }
    out.write(page.data(), static_cast<std::streamsize>(page.size()));
}

void RunReport::scene(int width, int height, std::int64_t time_ns, const Counting* counting) {
    writer_.scene(width, height, time_ns);
    builder_.scene(width, height);
    if (counting)
        guarded(this, [&](RunReport& r) {
            for (const CountingShape& s : counting->shapes()) {
                std::vector<std::array<int, 2>> points;
                for (const cv::Point& p : s.points)
                    points.push_back({p.x, p.y});
                r.builder_.shape(s.name, s.zone, std::move(points));
            }
            return std::string();
        });
}

void RunReport::counted(const Counting& counting) {
    guarded(this, [&](RunReport& r) {
        int n = 0;
        const pelmora_count_event* events = pelmora_counter_events(counting.counter(), &n);
        for (int i = 0; events && i < n; ++i) {
            const pelmora_count_event& e = events[i];
            const bool cross = e.kind == PELMORA_COUNT_CROSS;
            const char* name = cross ? pelmora_counter_line_name(counting.counter(), e.shape)
                                     : pelmora_counter_zone_name(counting.counter(), e.shape);
            using Count = ReportBuilder::Count;
            const Count kind = cross ? (e.direction == PELMORA_COUNT_IN ? Count::in : Count::out)
                                     : (e.kind == PELMORA_COUNT_ENTER ? Count::enter : Count::exit);
            if (std::string reason = r.builder_.count(r.frame_, r.time_ns_, name ? name : "", kind, e.id, e.dwell_ns);
                !reason.empty())
                return reason;
        }
        return std::string();
    });
}

void RunReport::begin_frame(long long frame, std::int64_t time_ns, const cv::Mat& mask) {
    if (frames_ == 0)
        first_time_ns_ = time_ns;
    ++frames_;
    frame_ = frame;
    time_ns_ = time_ns;
    writer_.begin_frame(frame, time_ns);
    if (!mean_of_masks_)
        return;
    try {
        mean_.add(mask);
    } catch (const std::exception& e) {
        keep(e.what());
    }
}

void RunReport::keep(const std::string& reason) {
    if (failure_.empty())
        failure_ = reason.empty() ? "unknown error" : reason;
}

template <typename Report>
void RunReport::guarded(void* context, Report&& report) noexcept {
    auto* self = static_cast<RunReport*>(context);
    try {
        const std::string reason = report(*self);
        if (!reason.empty())
            self->keep(reason);
    } catch (const std::exception& e) {
        try {
            self->keep(e.what());
        } catch (...) {
            self->failure_ = "out of memory";
        }
    } catch (...) {
        self->failure_ = "report failed"; // short enough to need no allocation
    }
}

void RunReport::on_update(int id, const imx_image* mask, const int* velocity, void* context) {
    auto* self = static_cast<RunReport*>(context);
    EventWriter::on_update(id, mask, velocity, &self->writer_);
    guarded(context, [&](RunReport& r) {
        return r.builder_.update(r.frame_, r.time_ns_, id, imx_image_get_xpos(mask), imx_image_get_ypos(mask),
                                 imx_image_get_width(mask), imx_image_get_height(mask));
    });
}

void RunReport::on_split(int id, const int* ids, int count, void* context) {
    auto* self = static_cast<RunReport*>(context);
    EventWriter::on_split(id, ids, count, &self->writer_);
    guarded(context, [&](RunReport& r) {
        return r.builder_.split(r.frame_, r.time_ns_, id, std::vector<int>(ids, ids + (ids ? count : 0)));
    });
}

void RunReport::on_merge(int id, const int* ids, int count, void* context) {
    auto* self = static_cast<RunReport*>(context);
    EventWriter::on_merge(id, ids, count, &self->writer_);
    guarded(context, [&](RunReport& r) {
        return r.builder_.merge(r.frame_, r.time_ns_, id, std::vector<int>(ids, ids + (ids ? count : 0)));
    });
}

void RunReport::on_remove(int id, void* context) {
    auto* self = static_cast<RunReport*>(context);
    EventWriter::on_remove(id, &self->writer_);
    guarded(context, [&](RunReport& r) { return r.builder_.remove(r.frame_, r.time_ns_, id); });
}

int RunReport::write_page(const cv::Mat& background, ReportRun run, const std::string& generator, std::ostream& out,
                          std::string& error) {
    try {
        ReportBackground picture;
        const bool model = !background.empty();
        if (!encode_background(this->picture(background), picture, error))
            return 0;
        run.frames = frames_;
        run.first_time_ns = first_time_ns_;
        run.last_time_ns = time_ns_;
        run.background = model ? "the input's background model at the end of the run" : "the mean of the masks";
        builder_.write(out, picture, run, generator);
        return 1;
    } catch (const std::exception& e) {
        error = e.what();
        return 0;
    }
}

namespace {

// One event of a JSON Lines file, checked field by field.
class EventLine {
public:
    explicit EventLine(const ordered_json& j) : j_(j) {}

    bool integer(const char* key, long long& out, long long low, long long high, std::string& error) const {
        const auto it = j_.find(key);
        if (it == j_.end() || !it->is_number_integer()) {
            error = std::string("no integer \"") + key + "\"";
            return false;
        }
        const bool is_unsigned = it->is_number_unsigned();
        const auto u = it->get<unsigned long long>();
        out = it->get<long long>();
        if ((is_unsigned && u > static_cast<unsigned long long>(high)) || out < low || out > high) {
            error = std::string("\"") + key + "\" is out of range";
            return false;
        }
        return true;
    }

    bool id_list(const char* key, std::vector<int>& out, std::string& error) const {
        const auto it = j_.find(key);
        if (it == j_.end() || !it->is_array()) {
            error = std::string("no id list \"") + key + "\"";
            return false;
        }
        for (const auto& v : *it) {
            if (!v.is_number_integer() || v.get<long long>() < std::numeric_limits<int>::min() ||
                v.get<long long>() > std::numeric_limits<int>::max() ||
                (v.is_number_unsigned() && v.get<unsigned long long>() > std::numeric_limits<int>::max())) {
                error = std::string("\"") + key + "\" holds something that is not a track id";
                return false;
            }
            out.push_back(v.get<int>());
        }
        return true;
    }

private:
    const ordered_json& j_;
};

// Parses one line into the builder; returns "" or the reason it is refused.
std::string take_event(const std::string& line, ReportBuilder& builder) {
    auto j = ordered_json::parse(line, nullptr, false);
    if (j.is_discarded())
        return "not JSON";
    if (!j.is_object())
        return "not a JSON object";
    const auto kind = j.find("event");
    if (kind == j.end() || !kind->is_string())
        return "no \"event\" kind";
    constexpr long long int_min = std::numeric_limits<int>::min(), int_max = std::numeric_limits<int>::max();
    const EventLine e(j);
    std::string error;
    long long frame = 0, time = 0, id = 0;
    const std::string& what = kind->get_ref<const std::string&>();
    if (what == "scene") {
        // Far beyond any image, as boxes are.
        long long width = 0, height = 0;
        if (builder.has_scene())
            return "a second scene record";
        if (!e.integer("width", width, 1, 1LL << 29, error) || !e.integer("height", height, 1, 1LL << 29, error))
            return error;
        builder.scene(static_cast<int>(width), static_cast<int>(height));
        for (const char* list : {"lines", "zones"}) {
            const auto it = j.find(list);
            if (it == j.end())
                continue;
            const bool zone = list[0] == 'z';
            if (!it->is_array())
                return std::string("\"") + list + "\" is not a list";
            for (const auto& s : *it) {
                const auto name = s.find("name"), points = s.find("points");
                if (!s.is_object() || name == s.end() || !name->is_string() || points == s.end() ||
                    !points->is_array())
                    return std::string("\"") + list + "\" holds something that is not a named shape";
                std::vector<std::array<int, 2>> corners;
                for (const auto& p : *points) {
                    if (!p.is_array() || p.size() != 2 || !p[0].is_number_integer() || !p[1].is_number_integer() ||
                        std::abs(p[0].get<long long>()) > (1LL << 30) ||
                        std::abs(p[1].get<long long>()) > (1LL << 30))
                        return std::string("\"") + list + "\": a point is not [x, y] in pixels";
                    corners.push_back({p[0].get<int>(), p[1].get<int>()});
                }
                builder.shape(name->get<std::string>(), zone, std::move(corners));
            }
        }
        return "";
    }
    if (!e.integer("frame", frame, 0, int_max, error) ||
        !e.integer("time_ns", time, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max(),
                   error) ||
        !e.integer("id", id, int_min, int_max, error))
        return error;
    const int track = static_cast<int>(id);
    if (what == "update") {
        // Far beyond any image, and small enough that centres and their
        // differences stay within an int.
        constexpr long long reach = 1LL << 29;
        long long box[4];
        const char* keys[4] = {"x", "y", "width", "height"};
        for (int i = 0; i < 4; ++i)
            if (!e.integer(keys[i], box[i], i < 2 ? -reach : 0, reach, error))
                return error;
        return builder.update(frame, time, track, static_cast<int>(box[0]), static_cast<int>(box[1]),
                              static_cast<int>(box[2]), static_cast<int>(box[3]));
    }
    if (what == "merge" || what == "split") {
        std::vector<int> ids;
        if (!e.id_list(what == "merge" ? "from" : "into", ids, error))
            return error;
        return what == "merge" ? builder.merge(frame, time, track, ids) : builder.split(frame, time, track, ids);
    }
    if (what == "remove")
        return builder.remove(frame, time, track);
    if (what == "cross" || what == "enter" || what == "exit") {
        const char* key = what == "cross" ? "line" : "zone";
        const auto name = j.find(key);
        if (name == j.end() || !name->is_string())
            return std::string("no \"") + key + "\" name";
        using Count = ReportBuilder::Count;
        Count kind = what == "enter" ? Count::enter : Count::exit;
        long long dwell = 0;
        if (what == "cross") {
            const auto direction = j.find("direction");
            if (direction == j.end() || (*direction != "in" && *direction != "out"))
                return "no \"direction\" in or out";
            kind = *direction == "in" ? Count::in : Count::out;
        } else if (what == "exit" && !e.integer("dwell_ns", dwell, 0, std::numeric_limits<long long>::max(), error)) {
            return error;
        }
        return builder.count(frame, time, name->get<std::string>(), kind, track, dwell);
    }
    return "unknown event kind \"" + shown(what) + "\"";
}

} // namespace

bool same_file(const std::string& a, const std::string& b) {
    std::error_code ec1, ec2;
    if (fs::exists(a, ec1) && fs::exists(b, ec2))
        return fs::equivalent(a, b, ec1);
    return fs::weakly_canonical(a, ec1) == fs::weakly_canonical(b, ec2) && !ec1 && !ec2;
}

int report_from_events(const std::string& events, const std::string& output, const std::string& background,
                       const std::string& generator, bool quiet) {
    auto fail = [](const std::string& message) {
        std::cerr << "pelmora-track: " << message << '\n';
        return 1;
    };
    std::error_code ec;
    if (fs::is_directory(events, ec))
        return fail(events + ": is a folder");
    std::ifstream in(events, std::ios::binary);
    if (!in)
        return fail(events + (fs::exists(events, ec) ? ": cannot open for reading" : ": no such file"));

    ReportBackground picture;
    std::string error;
    if (!background.empty() && !load_background(background, picture, error))
        return fail(error);

    ReportBuilder builder;
    std::string line;
    long long number = 0;
    try {
        while (std::getline(in, line)) {
            ++number;
            const bool cut = in.eof(); // the last line lacks its newline
            if (line.find_first_not_of(" \t\r") == std::string::npos)
                continue;
            std::string reason = take_event(line, builder);
            if (reason.empty())
                continue;
            if (cut && reason == "not JSON")
                reason = "cut off (the file ends inside an event)";
            return fail(events + ":" + std::to_string(number) + ": " + reason);
        }
    } catch (const std::exception& e) {
        return fail(events + ":" + std::to_string(number) + ": " + e.what());
    }
    if (in.bad())
        return fail(events + ": read error");

    ReportRun run;
    run.input = events;
    run.from_events = true;
    run.background = background.empty() ? "none" : background;

    MadeFolders made;
    OutputFile file;
    if (!file.open(output, OutputFile::Mode::stream, made, error))
        return fail(error);
    try {
        builder.write(file.stream(), picture, run, generator);
    } catch (const std::exception& e) {
        return fail(output + ": " + e.what());
    }
    if (file.stream_error() != 0)
        return fail(file.stream_failure());
    if (!file.prepare(error) || !file.commit(error))
        return fail(error);
    file.finish();
    made.keep();
    if (!quiet)
        std::cerr << "pelmora-track: report of " << builder.tracks() << " tracks written to " << output << '\n';
    return 0;
}

} // namespace pelmora_tool
