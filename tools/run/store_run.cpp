// store_run.cpp - the store of a run, and the query subcommand.
#include "store_run.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>

#include "escape.h"
#include "event_writer.h"
#include "messages.h"
#include "run_config.h"

namespace pelmora_tool {

// Without a store it succeeds and leaves out.sink null, which is how finish_store_output() knows
// there is nothing to finish.
int open_store_output(const RunConfig& config, StoreOutput& out) {
    if (config.store.empty())
        return kExitOk;
    std::string error;
    if (const int status = out.store.open(config.store, true, error); status != 0)
        return status == kExitUsage ? usage_error(error) : input_error(error);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // The sink is given the camera's name, the wall-clock time of this call in nanoseconds and the
    // queue limit in bytes: 16.0 MB becomes 16777216.
    out.sink = std::make_unique<StoreSink>(out.store, config.mqtt_settings.camera,
                                           std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(),
                                           static_cast<std::size_t>(config.store_queue_mb * 1048576.0));
    return kExitOk;
}

// Flushes the queue within the timeout, reports the result and returns the status the run should
// end with.
int finish_store_output(StoreOutput& out, const RunConfig& config, int status) {
    if (!out.sink)
        return status;
    StoreCounts c;
    const std::string error =
        out.sink->finish(std::chrono::milliseconds(std::llround(config.store_flush_timeout * 1000.0)), c);
    // A second call finds no sink and returns its status unchanged. The counts were taken into `c`
    // by finish() before this.
    out.sink.reset();
    if (!error.empty())
        say("store: " + error);
    // Lost events are reported even in a quiet run; only the plain success line is held back.
    if (c.dropped > 0 || c.unwritten > 0)
        say("store: " + std::to_string(c.written) + " events written, " + std::to_string(c.dropped) +
            " dropped (the oldest, the queue was full), " + std::to_string(c.unwritten) +
            " not written within the flush timeout");
    else if (!config.quiet)
        say("store: " + std::to_string(c.written) + " events written to " + config.store);
    // A store error makes a successful run fail but does not hide an earlier failure. Dropped or
    // unwritten events without an error leave the status alone.
    return !error.empty() && status == kExitOk ? kExitFailed : status;
}

namespace {

// Digits into `v`: false when there are none, or more than fit.
bool digits(std::string_view s, long long& v) {
    if (s.empty())
        return false;
    // from_chars would accept a minus sign, so each character is checked first. What can still
    // fail after this is a number too large for `v`.
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Days from 1970-01-01 to the civil date (Howard Hinnant's algorithm).
long long days_from_civil(long long y, unsigned m, unsigned d) {
    // The year is counted from March, which puts the leap day at its end; January and February
    // therefore belong to the year before.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // For 1970-01-01 the shifted year is 1969: era 4, yoe 369, doy 306 and doe 135080. 4 * 146097
    // + 135080 is 719468, so the result is 0.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

} // namespace

// The text in quotes, printable.
std::string quoted(const std::string& text) {
    std::string q(1, '"');
    q += printable(text);
    q += '"';
    return q;
}

// Returns an empty string on success and otherwise the message to show; `ns` is written only on
// success.
std::string parse_time(const std::string& text, std::int64_t& ns) {
    const std::string bad = quoted(text) + " is not a time (RFC 3339, e.g. 2027-01-04T20:00:00Z, or "
                                           "nanoseconds since the epoch)";
    long long v = 0;
    // Text of digits alone is taken as nanoseconds, so a bare year such as 2027 is 2027 ns after
    // the epoch and not a date.
    if (text.find_first_not_of("0123456789") == std::string::npos) {
        if (!digits(text, v))
            return quoted(text) + " is out of range (at most " +
                   std::to_string(std::numeric_limits<std::int64_t>::max()) + " ns)";
        ns = v;
        return "";
    }
    // YYYY-MM-DDTHH:MM:SS[.F]Z|±HH:MM
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' || text[16] != ':')
        return bad;
    // The separators were checked at fixed places, and the length of at least 20 leaves room for a
    // zone after the 19 characters of date and time, so the substr calls stay inside the text.
    long long Y, M, D, h, m, s;
    if (!digits(std::string_view(text).substr(0, 4), Y) || !digits(std::string_view(text).substr(5, 2), M) ||
        !digits(std::string_view(text).substr(8, 2), D) || !digits(std::string_view(text).substr(11, 2), h) ||
        !digits(std::string_view(text).substr(14, 2), m) || !digits(std::string_view(text).substr(17, 2), s))
        return bad;
    // February has 29 here and the leap year is tested apart, so 2023-02-29 is refused. The month
    // is checked before it is used as an index. Second 60, a leap second, is accepted and counts
    // as the first second of the next minute.
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
    if (M < 1 || M > 12 || D < 1 || D > kDays[M - 1] || (M == 2 && D == 29 && !leap) || h > 23 || m > 59 || s > 60)
        return bad;
    std::size_t i = 19;
    long long frac = 0;
    if (i < text.size() && text[i] == '.') {
        // The fraction is scaled to nanoseconds: .25 is read as 25 and multiplied by ten seven
        // times, giving 250000000. An empty fraction or one of more than nine digits is refused,
        // not rounded.
        std::size_t j = ++i;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9')
            ++j;
        if (j == i || j - i > 9)
            return bad;
        digits(std::string_view(text).substr(i, j - i), frac);
        for (std::size_t k = j - i; k < 9; ++k)
            frac *= 10;
        i = j;
    }
    long long offset = 0;
    // Z must be the last character; the empty branch leaves the offset at 0.
    if (i < text.size() && (text[i] == 'Z' || text[i] == 'z') && i + 1 == text.size()) {
    } else if (i + 6 == text.size() && (text[i] == '+' || text[i] == '-') && text[i + 3] == ':') {
        long long oh, om;
        if (!digits(std::string_view(text).substr(i + 1, 2), oh) ||
            !digits(std::string_view(text).substr(i + 4, 2), om) || oh > 23 || om > 59)
            return bad;
        // The offset is how far local time is ahead of UTC, so it is subtracted below: 20:00 at
        // +02:00 has the offset 7200 and becomes 18:00 UTC.
        offset = (oh * 60 + om) * 60 * (text[i] == '+' ? 1 : -1);
    } else {
        return bad;
    }
    const long long seconds = days_from_civil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400 +
                              h * 3600 + m * 60 + s - offset;
    // The store's times are nanoseconds since the epoch in 64 bits: 1677 to 2262.
    constexpr long long kMax = std::numeric_limits<std::int64_t>::max() / 1000000000LL;
    // kMax is 9223372036 whole seconds. The upper end is excluded because a fraction is still to
    // be added, and kMax seconds with .999999999 would overflow 64 bits.
    if (seconds < -kMax || seconds >= kMax)
        return quoted(text) + " is out of range (1678 to 2262: nanoseconds since the epoch in 64 bits)";
    ns = seconds * 1000000000LL + frac;
    return "";
}

// Replays stored events through the same EventWriter a live run uses. Both time bounds are parsed
// before the store is opened, so a bad one is reported as a usage error first.
int run_query(const QueryArgs& args, std::ostream& out) {
    StoreFilter filter;
    filter.camera = args.camera;
    filter.kind = args.event;
    for (auto [text, slot, name] :
         {std::tuple{&args.after, &filter.after, "--after"}, std::tuple{&args.before, &filter.before, "--before"}}) {
        // A bound that was not given leaves the filter's own default in place.
        if (text->empty())
            continue;
        std::int64_t ns = 0;
        if (const std::string problem = parse_time(*text, ns); !problem.empty())
            return usage_error(std::string("query ") + name + ": " + problem);
        *slot = ns;
    }
    EventStore store;
    std::string error;
    if (const int status = store.open(args.store, false, error); status != 0)
        return status == kExitUsage ? usage_error(error) : input_error(error);
    EventWriter writer(out, args.format == "csv" ? EventFormat::mot : EventFormat::jsonl);
    bool in_frame = false;
    long long run = 0, frame = 0;
    error = store.query(filter, [&](const StoredEvent& e) {
        // Stored events carry no frame marks, so a change of run or frame number closes one frame
        // and opens the next. The run is compared too, since two runs can have the same frame
        // number.
        if (!in_frame || e.run != run || e.frame != frame) {
            if (in_frame)
                writer.end_frame();
            writer.begin_frame(e.frame, e.time_ns);
            in_frame = true;
            run = e.run;
            frame = e.frame;
        }
        if (e.kind == "update") {
            TrackUpdate u;
            u.id = e.track_id;
            u.x = e.x;
            u.y = e.y;
            u.width = e.width;
            u.height = e.height;
            u.area = e.area;
            u.vx_q16 = e.vx_q16;
            u.vy_q16 = e.vy_q16;
            writer.update(u);
        } else if (e.kind == "split") {
            writer.split(e.track_id, e.ids);
        } else if (e.kind == "merge") {
            writer.merge(e.track_id, e.ids);
        } else if (e.kind == "remove") {
            writer.remove(e.track_id);
        } else {
            // Every other kind is written as a count event. A cross is told apart by its
            // direction, where each value but "in" means out; a kind that is neither cross nor
            // enter is written as an exit.
            CountEvent c;
            c.id = e.track_id;
            c.name = e.name;
            c.kind = e.kind == "cross"   ? (e.direction == "in" ? CountEvent::Kind::in : CountEvent::Kind::out)
                     : e.kind == "enter" ? CountEvent::Kind::enter
                                         : CountEvent::Kind::exit;
            c.dwell_ns = e.dwell_ns;
            writer.counted(c);
        }
        // Tells the query whether the output still takes data, so a closed pipe shows here as
        // false.
        return static_cast<bool>(out);
    });
    // The last frame has no following event to close it; an empty result opened none.
    if (in_frame)
        writer.end_frame();
    // Flushed before `out` is tested, so that a write error still held in the buffer is found. An
    // error of the query itself is reported first.
    out.flush();
    if (!error.empty())
        return input_error(error);
    if (!out)
        return input_error("standard output: write error");
    return kExitOk;
}

} // namespace pelmora_tool
