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

#include "event_lines.h"
#include "mask_io.h"
#include "overlay.h"
#include "quiet_stderr.h"
#include "report_page.h"

namespace fs = std::filesystem;

namespace pelmora_tool {
namespace {

using ordered_json = nlohmann::ordered_json;

// Collects track events into compact per-track records and writes them as one HTML page, with the
// data as JSON inside a template. Every recording method goes first through event(), which
// enforces frame order and, when the frame advances, finishes the tracks that ended earlier.
// Finished tracks over the budget are folded into counts by summarise(), which keeps memory
// bounded on long runs. Points are flat triples of frame, x and y, the first absolute and the rest
// differences, so the number of points is size / 3. write() changes nothing in the builder.
constexpr std::string_view kDataMark = "@@DATA@@";
constexpr std::string_view kRunMark = "@@RUN@@";
constexpr std::string_view kBackgroundMark = "@@BACKGROUND@@";

void append_base64(std::string& out, const std::string& bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Four characters for every three bytes begun: 4 bytes take (4 + 2) / 3 * 4 = 8.
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts stop bytes above 127 from being sign-extended over their neighbours in the
        // 24-bit group.
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 | static_cast<unsigned char>(bytes[i + 2]);
        const char quad[4] = {digits[v >> 18], digits[v >> 12 & 63], digits[v >> 6 & 63], digits[v & 63]};
        out.append(quad, 4);
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        // One or two bytes are left over. The missing ones count as zero bits and '=' fills the
        // group to four: the single byte 'M' becomes "TQ==".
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

// Invalid UTF-8, possible in paths and names, is replaced by the replacement character; the
// default handler would throw.
std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

std::string colour_hex(int id) {
    const cv::Scalar bgr = id_colour(id);
    char text[8];
    // OpenCV's order is blue, green, red, while the page's colour wants red first.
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
    // JSON has no notation for infinity or NaN, so these are written as 0.0.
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

} // namespace

void ReportBuilder::scene(int width, int height) {
    // A negative size becomes 0, which data_json() treats as unknown.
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
    // A line and a zone may share a name, so both name and kind must match. A name not announced
    // through shape() gets an entry without points, so its counts are still reported.
    auto s = std::find_if(shapes_.begin(), shapes_.end(),
                          [&](const Shape& x) { return x.zone == zone && x.name == name; });
    if (s == shapes_.end()) {
        shapes_.push_back({name, zone, {}, 0, 0, 0});
        s = shapes_.end() - 1;
    }
    // `first` holds the in or enter count and `second` the out or exit count, depending on whether
    // the shape is a line or a zone.
    ++(kind == Count::in || kind == Count::enter ? s->first : s->second);
    if (kind == Count::exit)
        s->dwell_ns += dwell_ns;
    // Marked on the track's path while it is kept whole.
    if (const auto it = tracks_.find(id); it != tracks_.end())
        it->second.counted.push_back({frame, s - shapes_.begin(), static_cast<long long>(kind)});
    return "";
}

// Returns an empty string when the event is accepted, otherwise the reason. Several events may
// share a frame, but none may go back. The other recording methods call this before changing
// anything of their own, so a refused event leaves tracks, links and counts as they were.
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
    // Tracks are finished only once the frame advances, so that other events of the frame in which
    // a track ended can still find it.
    if (frame > last_frame_ && !ending_.empty())
        finish_ended(frame);
    last_frame_ = frame;
    last_time_ = time_ns;
    return "";
}

// Finds the track or creates it, so that merges, splits and removals may name ids that had no
// update yet. Until the first update, `last` follows the mentions; from then on update() alone
// sets it.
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
        // Takes back what finish_ended() added to the totals. The entry in ended_ stays behind,
        // and trim() discards it when it comes up.
        ended_points_ -= t.points.size() / 3;
    }
    return t;
}

void ReportBuilder::finish_ended(long long frame) {
    std::size_t kept = 0;
    for (const auto& [at, id] : ending_) {
        // Entries that are not due yet are moved to the front of the list and kept for a later
        // call.
        if (at >= frame) {
            ending_[kept++] = {at, id};
            continue;
        }
        const auto it = tracks_.find(id);
        // An id can be listed twice, when it was removed twice in a frame; the second entry finds
        // the track finished and is skipped, so nothing is counted double.
        if (it == tracks_.end() || !it->second.ended || it->second.finished)
            continue;
        Track& t = it->second;
        t.finished = true;
        t.ended_as = ++ended_count_;
        ++ended_kept_;
        ended_points_ += t.points.size() / 3;
        const unsigned long long order = ended_order(t.ended_as);
        // floor_ is the highest key trim() has summarised. A track at or below it is summarised at
        // once, even if the budget has room again, so a short track is not kept merely because it
        // ended later than a similar one already dropped.
        if (std::pair{t.updates, order} <= floor_)
            summarise(it);
        else
            ended_.push({t.updates, order, id});
    }
    ending_.resize(kept);
    trim();
}

// Summarises finished tracks until both their number and their points fit the budget, or no
// candidates are left. Live tracks count towards neither total and are not dropped here.
void ReportBuilder::trim() {
    while ((ended_kept_ > budget_.tracks || ended_points_ > budget_.points) && !ended_.empty()) {
        const Ended e = ended_.top();
        ended_.pop();
        // An entry is stale when its track is gone, is live again or has ended anew under another
        // number; it is popped without effect.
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

// Breaks ties between tracks with equally many updates. Reversing the bits and inverting them
// spreads successive ends over the whole range: end 1 gives 0x7FFF..., 2 gives 0xBFFF..., 3 gives
// 0x3FFF.... Odd ends rank below even ones, and those below multiples of four, so a rising floor
// thins the tracks evenly over the run and does not favour its start or finish. Distinct ends get
// distinct keys.
unsigned long long ReportBuilder::ended_order(unsigned long long ended_as) {
    unsigned long long reversed = 0;
    for (int bit = 0; bit < 64; ++bit, ended_as >>= 1)
        reversed = reversed << 1 | (ended_as & 1);
    return ~reversed;
}

// Replaces a finished track by one count under its number of updates and its speed class. The
// class is ten times the decimal logarithm of pixels per second, rounded: 20 gives 13 and 100
// gives 20. A track without movement or duration has no logarithm and gets -1000. The caller must
// pass a finished track, because the totals of finished tracks are lowered here.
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
    // Comes last, because `t` refers to the element being erased.
    tracks_.erase(it);
}

// Every other point of a long track, the first and the last kept.
void ReportBuilder::thin(Track& t) {
    // The differences are first summed to absolute values, since dropping a point changes the
    // difference its successor needs. The track's distance was added up from all updates and is
    // not affected.
    const std::size_t n = t.points.size() / 3;
    std::vector<int> absolute(t.points.size());
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t c = 0; c < 3; ++c)
            absolute[3 * k + c] = t.points[3 * k + c] + (k ? absolute[3 * (k - 1) + c] : 0);
    std::size_t out = 0;
    int before[3] = {0, 0, 0};
    for (std::size_t k = 0; k < n; ++k) {
        // Six points keep numbers 0, 2, 4 and 5. The last must stay, because the next update()
        // stores its difference from exactly that point.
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
    // The limit is twice what remains, so that trim() does not scan all links again at each call:
    // 3000 links left give a limit of 6000.
    links_limit_ = std::max<std::size_t>(4096, 2 * (merges_.size() + splits_.size()));
}

std::string ReportBuilder::update(long long frame, std::int64_t time_ns, int id, int x, int y, int width,
                                  int height) {
    if (auto e = event(frame, time_ns); !e.empty())
        return e;
    // Looked up before mention(), which would create the track or make it live again even for an
    // update that is then refused.
    auto found = tracks_.find(id);
    if (found != tracks_.end() && found->second.updates > 0 && frame <= found->second.prev_frame)
        return "track " + std::to_string(id) + " has a second update in frame " + std::to_string(frame);
    Track& t = mention(id, frame);
    // The centre as the overlay draws it.
    const int cx = x + width / 2, cy = y + height / 2;
    if (t.updates == 0) {
        // An earlier merge or split may have created the track with its own frame; the first
        // update replaces that.
        t.first = frame;
        t.first_time = time_ns;
        t.points.insert(t.points.end(), {static_cast<int>(frame), cx, cy});
    } else {
        // Centres (100, 50) in frame 10 and (103, 49) in frame 12 are stored as 10, 100, 50, 2, 3,
        // -1, and add 3.16 to the distance. Small differences also keep the page short.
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
    // Thinning halves the path whenever it outgrows its budget, so a long track loses detail but
    // not its extent in time. The total is corrected by taking the old number of points out and
    // adding the new one.
    if (t.points.size() / 3 > budget_.track_points) {
        points_ -= t.points.size() / 3;
        thin(t);
        points_ += t.points.size() / 3;
    }
    // The furthest box edges stand in for the scene size in data_json() when none was given.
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
    // Counted apart from merges_, whose entries can be pruned, so the page still gets the full
    // number.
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
    // Only queued here; the track is finished by the first event of a later frame.
    ending_.push_back({frame, id});
    ++removes_;
    return "";
}

// Builds the text by hand instead of through a JSON tree, which saves a second copy of all the
// points. Tracks, links and summary classes are bare arrays without keys, so the order of the
// values is the format, and whatever reads them depends on it.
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
    // Without a scene size, a background 640 wide and boxes reaching to 700 give a width of 700.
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
    // Opens a nested object, so the "updates" that follows belongs to the summarised tracks and
    // not to the run.
    field(",\"summarised\":{\"tracks\":", summarised_tracks_);
    field(",\"updates\":", summarised_updates_);
    out += ",\"lengths\":[";
    bool first_class = true;
    // Each entry is the number of updates, the speed class and how many tracks fell into both.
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
        // A track with a single update has no duration, and its mean speed is given as 0.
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
        // The leading bracket closes the array before it: tracks on the first turn, merges on the
        // second.
        out += list == &merges_ ? "],\"merges\":[" : "],\"splits\":[";
        bool first_link = true;
        std::vector<int> kept;
        for (const Link& l : *list) {
            // With tracks summarised, only links between kept tracks.
            const std::vector<int>* ids = &l.ids;
            // Links may still name summarised tracks, since trim() prunes them only past a limit.
            // This method is const, so it filters into `kept` and leaves the stored lists alone.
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
    // An array of pairs, not an object, so the parameters keep their order and a repeated name is
    // not lost.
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
    // Must be in the order in which the marks stand in the template, because each search starts
    // after the previous mark. Inserted text is not searched, so a name that happens to contain a
    // mark stays as it is.
    const std::pair<std::string_view, const std::string*> fills[] = {{kBackgroundMark, &uri},
                                                                     {kDataMark, &data},
                                                                     {kRunMark, &run_text}};
    for (const auto& [mark, text] : fills) {
        const std::size_t at = page.find(mark);
        // When a mark is not found, find() gives npos, the minimum is the whole remaining page,
        // and that is written before the return.
        out.write(page.data(), static_cast<std::streamsize>(std::min(at, page.size())));
        if (at == std::string_view::npos)
            return;
        out.write(text->data(), static_cast<std::streamsize>(text->size()));
        page.remove_prefix(at + mark.size());
    }
    out.write(page.data(), static_cast<std::streamsize>(page.size()));
}

} // namespace pelmora_tool
