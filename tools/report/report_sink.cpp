// report_sink.cpp - a report from a run's events, or from saved ones.
#include "report_sink.h"

#include <filesystem>
#include <fstream>
#include <iostream>

#include "event_lines.h"
#include "output_files.h"

namespace fs = std::filesystem;

namespace pelmora_tool {

// Feeds one ReportBuilder from a stream of events, live or read back from JSON Lines, and then
// writes the page from what it collected. Events carry no frame of their own here: each is stamped
// with the frame and time of the latest begin_frame(), which therefore has to come before the
// events of its frame. A refusal by the builder goes through take() to fail(). A live run ends in
// write_page(), while report_from_events() drives the same sink from a file and stops at the first
// bad line.
void ReportSink::scene(const SceneInfo& scene) {
    builder_.scene(scene.width, scene.height);
    if (scene.shapes)
        for (const CountingShape& s : *scene.shapes) {
            std::vector<std::array<int, 2>> points;
            for (const cv::Point& p : s.points)
                points.push_back({p.x, p.y});
            builder_.shape(s.name, s.zone, std::move(points));
        }
}

void ReportSink::begin_frame(long long frame, std::int64_t time_ns) {
    // Tested by count, not by time, since 0 is a valid time for a first frame.
    if (frames_ == 0)
        first_time_ns_ = time_ns;
    ++frames_;
    frame_ = frame;
    time_ns_ = time_ns;
}

void ReportSink::update(const TrackUpdate& u) {
    take(builder_.update(frame_, time_ns_, u.id, u.x, u.y, u.width, u.height));
}

void ReportSink::split(int id, const std::vector<int>& into) { take(builder_.split(frame_, time_ns_, id, into)); }

void ReportSink::merge(int id, const std::vector<int>& from) { take(builder_.merge(frame_, time_ns_, id, from)); }

void ReportSink::remove(int id) { take(builder_.remove(frame_, time_ns_, id)); }

void ReportSink::counted(const CountEvent& e) {
    using Count = ReportBuilder::Count;
    using Kind = CountEvent::Kind;
    // The last branch takes whatever is left, so a kind added to CountEvent would be counted as an
    // exit until it gets its own case here.
    const Count kind = e.kind == Kind::in      ? Count::in
                       : e.kind == Kind::out   ? Count::out
                       : e.kind == Kind::enter ? Count::enter
                                               : Count::exit;
    take(builder_.count(frame_, time_ns_, e.name, kind, e.id, e.dwell_ns));
}

// The sink's callbacks return nothing, so the reason is stored with fail(), and a run asks
// failed() after each frame.
void ReportSink::take(const std::string& reason) {
    if (!reason.empty())
        fail(reason);
}

int ReportSink::write_page(const cv::Mat& picture, ReportRun run, const std::string& generator, std::ostream& out,
                           std::string& error) const {
    try {
        ReportBackground background;
        if (!encode_background(picture, background, error))
            return 0;
        // The frame count and times replace whatever the caller put in `run`, which is its own
        // copy.
        run.frames = frames_;
        run.first_time_ns = first_time_ns_;
        run.last_time_ns = time_ns_;
        builder_.write(out, background, run, generator);
        return 1;
    } catch (const std::exception& e) {
        error = e.what();
        return 0;
    }
}

int report_from_events(const std::string& events, const std::string& output, const std::string& background,
                       const std::string& generator, bool quiet) {
    auto fail = [](const std::string& message) {
        std::cerr << "pelmora-track: " << message << '\n';
        return 1;
    };
    std::error_code ec;
    // Tested before opening, because on some platforms a folder opens as a stream and only fails
    // once it is read.
    if (fs::is_directory(events, ec))
        return fail(events + ": is a folder");
    std::ifstream in(events, std::ios::binary);
    if (!in)
        return fail(events + (fs::exists(events, ec) ? ": cannot open for reading" : ": no such file"));

    ReportBackground picture;
    std::string error;
    if (!background.empty() && !load_background(background, picture, error))
        return fail(error);

    ReportSink report;
    EventLineReader reader(report);
    std::string line;
    long long number = 0;
    try {
        while (std::getline(in, line)) {
            ++number;
            // getline() sets eof only when it runs out of input before a newline, so a complete
            // last line gives false.
            const bool cut = in.eof(); // the last line lacks its newline
            // Blank lines are skipped but already counted, so the numbers in messages match the
            // file.
            if (line.find_first_not_of(" \t\r") == std::string::npos)
                continue;
            std::string reason = reader.take(line);
            if (reason.empty())
                continue;
            // Depends on the exact text the reader returns for a line it cannot parse.
            if (cut && reason == "not JSON")
                reason = "cut off (the file ends inside an event)";
            return fail(events + ":" + std::to_string(number) + ": " + reason);
        }
    } catch (const std::exception& e) {
        return fail(events + ":" + std::to_string(number) + ": " + e.what());
    }
    // The loop ends the same way at the end of the file and on a read error; without this test a
    // partial read would give a report.
    if (in.bad())
        return fail(events + ": read error");
    reader.finish();

    // `frames` stays 0, which stands for not known.
    ReportRun run;
    run.input = events;
    run.from_events = true;
    run.background = background.empty() ? "none" : background;

    // The output is opened only once every event has been accepted, so a bad events file never
    // gets this far.
    MadeFolders made;
    OutputFile file;
    if (!file.open(output, OutputFile::Mode::stream, made, error))
        return fail(error);
    try {
        report.builder().write(file.stream(), picture, run, generator);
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
        std::cerr << "pelmora-track: report of " << report.builder().tracks() << " tracks written to " << output
                  << '\n';
    return 0;
}

} // namespace pelmora_tool
