// The HTML report as files: what its data says against the events it was
// made from, the page from saved events against the page of the run, and
// the exits on bad events, images and paths. What a browser shows of it is
// tests/report/browser_test.py.
#include <algorithm>
#include <array>
#include <map>
#include <numeric>
#include <set>

#include <opencv2/imgcodecs.hpp>

#include "overlay.h"
#include "report.h"
#include "tool_run.h"

using namespace tool_test;

namespace {

// The text of the one-line element `<script ... id="NAME">TEXT</script>`.
std::string element_text(const std::string& page, const std::string& name) {
    // The key takes in the closing quote and bracket, so the id has to be the last attribute of
    // its tag, and a longer id that merely starts with the name does not match.
    const std::string open = "id=\"" + name + "\">";
    const auto at = page.find(open);
    // An absent element gives an empty text. Callers that hand it to json::parse get an exception
    // from that, so their test fails instead of going on without data.
    if (at == std::string::npos)
        return "";
    const auto from = at + open.size();
    // The text ends at the first closing tag after it. A name from the input that reached the data
    // as raw markup would cut the JSON short here, and the parse would fail.
    return page.substr(from, page.find("</script>", from) - from);
}

// The page without the line of the run element: what only the run knows.
std::string without_run(const std::string& page) {
    // This works by whole lines, so the run element must begin its line for the prefix test to
    // drop it. The kept lines get their newline back, the last one too, which hides a difference
    // in the final newline alone.
    std::istringstream in(page);
    std::string line, out;
    while (std::getline(in, line))
        if (line.rfind("<script type=\"application/json\" id=\"run\">", 0) != 0)
            out += line + '\n';
    return out;
}

// Gathers six bits per character and gives out a byte as soon as eight are waiting. For "TWFu", T
// is 19 and W is 22, so v is 19 * 64 + 22 = 1238 with 12 bits; shifted right by 4 that is 77, the
// letter M, and 4 bits stay for the next byte. The whole text gives "Man".
std::string base64_decode(const std::string& text) {
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (const char c : text) {
        int d = -1;
        if (c >= 'A' && c <= 'Z')
            d = c - 'A';
        else if (c >= 'a' && c <= 'z')
            d = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            d = c - '0' + 52;
        else if (c == '+')
            d = 62;
        else if (c == '/')
            d = 63;
        // Padding and any other character outside the alphabet add no bits. In "TQ==" the two
        // letters bring 12 bits, 8 of them become M, and the 4 left over are dropped at the end.
        if (d < 0)
            continue;
        // v is not cleared between bytes. Old bits move out at the top, which is well defined for
        // an unsigned value, and at most 12 of the low bits are still needed at any time.
        v = v << 6 | static_cast<unsigned>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // The mask removes the bytes already given out, which still stand above the current
            // one in v.
            out.push_back(static_cast<char>(v >> bits & 255));
        }
    }
    return out;
}

// What a report must say about the events: per id, the centres of its
// updates, first and last frame, whether a remove ended it.
struct Expected {
    struct Track {
        // One entry per update: frame, centre x, centre y, as absolute values. The page stores the
        // same triples as differences.
        std::vector<std::array<int, 3>> points;
        // -1 means the track has not been mentioned yet. Frame numbers start at 0, so the sign is
        // enough to tell.
        long long first = -1, last = -1;
        bool ended = false;
        std::vector<std::string> counted; // "frame name kind" of its counting events
    };
    // Slot 0 counts "in" and "enter", slot 1 "out" and "exit", the order in which the page lists a
    // shape's counts.
    std::map<std::string, std::array<long long, 2>> counts; // by line or zone name
    std::map<int, Track> tracks;
    // Entries have the page's own form, [frame, id, [other ids]], so they can be compared as JSON
    // without conversion.
    std::vector<nlohmann::json> merges, splits;
};

// Works out the page's figures a second time from the events alone, in one pass in file order. The
// loop reads an id from whatever record it meets, and a scene record has none, so scenes are taken
// out first.
Expected expected_from(const std::vector<nlohmann::json>& events) {
    Expected x;
    for (const auto& e : without_scene(events)) {
        const int frame = e["frame"].get<int>();
        // A track exists as soon as a merge, split or remove names it, even without an update.
        // Until its first update such mentions set its frames; after that the last frame belongs
        // to the updates. A track last updated in frame 7 and removed in frame 9 therefore ends at
        // 7.
        auto mention = [&](int id) {
            auto& t = x.tracks[id];
            if (t.first < 0)
                t.first = frame;
            if (t.points.empty())
                t.last = frame;
        };
        const std::string kind = e["event"].get<std::string>();
        // Counting events leave the loop early and do not go through mention, so they neither
        // create a track nor move its first or last frame.
        if (kind == "cross" || kind == "enter" || kind == "exit") {
            // A cross carries "line", an enter or exit carries "zone". Both kinds of name share
            // one map, so a line and a zone of the same name would be added together.
            const std::string name = e.value("line", e.value("zone", ""));
            const std::string how = kind == "cross" ? e["direction"].get<std::string>() : kind;
            // The total for the name rises even if the track is unknown. Just the per-track list
            // below depends on the track having been mentioned before.
            ++x.counts[name][how == "in" || how == "enter" ? 0 : 1];
            if (x.tracks.count(e["id"].get<int>()))
                x.tracks[e["id"].get<int>()].counted.push_back(std::to_string(frame) + " " + name + " " + how);
            continue;
        }
        // This has to come before the update is stored, because mention looks at whether the track
        // has points yet.
        mention(e["id"].get<int>());
        if (kind == "update") {
            auto& t = x.tracks[e["id"].get<int>()];
            // The first update overrides a frame set by an earlier mention: a track named by a
            // merge in frame 5 and first updated in frame 6 starts at 6.
            if (t.points.empty())
                t.first = frame;
            // Half the size is an integer division and rounds down: x 10 with width 5 gives the
            // centre 12. The page has to round the same way, as the points are compared exactly.
            t.points.push_back({frame, e["x"].get<int>() + e["width"].get<int>() / 2,
                                e["y"].get<int>() + e["height"].get<int>() / 2});
            t.last = frame;
        } else if (kind == "remove") {
            x.tracks[e["id"].get<int>()].ended = true;
        } else {
            // Both ends of a link count as mentioned, the listed tracks as well as the id itself.
            // What is left at this point is a merge with its list in "from" or a split with its
            // list in "into"; any further kind of event would be read as a split.
            for (const int other : e[kind == "merge" ? "from" : "into"])
                mention(other);
            (kind == "merge" ? x.merges : x.splits)
                .push_back({e["frame"], e["id"], e[kind == "merge" ? "from" : "into"]});
        }
    }
    return x;
}

// Every track record of the page's data against the events: the same
// tracks, frames, centres and counts. Colours, distances and speeds are
// pinned by hand-worked figures in TrackRecordsHoldTheFiguresWorkedByHand.
void expect_data_matches(const nlohmann::json& data, const std::vector<nlohmann::json>& events) {
    // The page stores a track as a plain array. Slots 0 to 4 are id, colour, first frame, last
    // frame and number of updates; 5 and 6 are distance and speed, 7 is 1 for an ended track, 8
    // holds the points and 9 the counting events. A change of that order has to be followed here
    // and in the tests below.
    const Expected x = expected_from(events);
    // The equal number of tracks, together with the lookup of each id in the loop, rules out both
    // missing and extra tracks. A fatal failure in here returns from this helper alone; the
    // calling test goes on.
    ASSERT_EQ(data["tracks"].size(), x.tracks.size());
    long long updates = 0;
    for (const auto& t : data["tracks"]) {
        const int id = t[0].get<int>();
        SCOPED_TRACE("track " + std::to_string(id));
        ASSERT_TRUE(x.tracks.count(id));
        const auto& want = x.tracks.at(id);
        EXPECT_EQ(t[2].get<long long>(), want.first);
        EXPECT_EQ(t[3].get<long long>(), want.last);
        EXPECT_EQ(t[4].get<std::size_t>(), want.points.size());
        EXPECT_EQ(t[7].get<int>() == 1, want.ended);
        const auto p = t[8].get<std::vector<int>>();
        // The loop below indexes p by the number of expected points, so a wrong length must stop
        // the check first.
        ASSERT_EQ(p.size(), 3 * want.points.size());
        // Points are one flat list of frame, x, y steps. The first triple counts from zero and is
        // therefore absolute, the others add to the one before: 0,12,23, 1,3,4, 1,6,8 unrolls to
        // (0,12,23), (1,15,27), (2,21,35).
        std::array<int, 3> at{0, 0, 0};
        for (std::size_t k = 0; k < want.points.size(); ++k) {
            for (int c = 0; c < 3; ++c)
                at[static_cast<std::size_t>(c)] += p[3 * k + static_cast<std::size_t>(c)];
            ASSERT_EQ(at, want.points[k]) << "point " << k;
        }
        updates += static_cast<long long>(want.points.size());
        // A counting event on the page is [frame, index into shapes, index into kinds]. With a
        // first shape named door, [7,0,1] becomes "7 door out", the form expected_from writes, and
        // the comparison of the lists checks their order too.
        std::vector<std::string> counted;
        static const char* kinds[] = {"in", "out", "enter", "exit"};
        for (const auto& c : t[9])
            counted.push_back(std::to_string(c[0].get<long long>()) + " " +
                              data["shapes"][c[1].get<std::size_t>()]["name"].get<std::string>() + " " +
                              kinds[c[2].get<int>()]);
        EXPECT_EQ(counted, want.counted) << "the track's counting events";
    }
    EXPECT_EQ(data["updates"].get<long long>(), updates);
    std::map<std::string, std::array<long long, 2>> counts;
    for (const auto& s : data["shapes"])
        counts[s["name"].get<std::string>()] = s["counts"].get<std::array<long long, 2>>();
    // The expected map has just the names with at least one event. If the page lacks such a shape,
    // operator[] supplies zeros, which differ from the expected counts, so the check still fails.
    // Shapes without events are not compared.
    for (auto& [name, c] : x.counts)
        EXPECT_EQ(counts[name], c) << name;
    // JSON arrays compare element by element, so the links must come in the order of the events. A
    // run without any has to give an empty array, not null.
    EXPECT_EQ(data["merges"], nlohmann::json(x.merges));
    EXPECT_EQ(data["splits"], nlohmann::json(x.splits));
}

// The files of a test live in dir_, which comes from ScratchTest, and the tool is run with that
// directory as well.
class ReportTest : public ScratchTest {
protected:
    fs::path path(const std::string& name) const { return dir_ / name; }
    // Lists temporary output files by the ".tmp-" in their names. An empty list after a run shows
    // that neither success nor failure left a half-written file behind. Subdirectories are not
    // searched.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir_))
            if (entry.path().filename().string().find(".tmp-") != std::string::npos)
                found.push_back(entry.path().filename().string());
        return found;
    }
};

// The name is also the stem of the case's files, so two cases must not share one. The picture is
// compared with the start of the background's data URI.
struct RunCase {
    const char* name;
    std::vector<std::string> input;
    const char* picture; // the background's kind
};

// A run's page holds the events' tracks exactly; `report` on the saved
// events with the background the run saved gives the same page but for the
// run line, and the scene keeps the frame size without a background.
TEST_F(ReportTest, PageOfARunHoldsItsEventsAndSavedEventsGiveTheSamePage) {
    std::vector<RunCase> cases{{"demo", {"--demo"}, "data:image/png;base64,"},
                               {"counted",
                                {"--demo", "--line", "door=0,120,320,120", "--line", "v=160,0,160,240", "--zone",
                                 "box=100,80,220,80,220,160,100,160"},
                                "data:image/png;base64,"}};
    // The video case joins just when the file is there, so the test still covers the demo input on
    // a machine without it.
    if (fs::exists(vtest_path()))
        cases.push_back({"video", {vtest_path(), "--frames", "40", "--min-size", "5"}, "data:image/jpeg;base64,"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto events = path(std::string(c.name) + ".jsonl"), page = path(std::string(c.name) + ".html"),
                   again = path(std::string(c.name) + "-again.html"), bg = path(std::string(c.name) + "-bg.png");
        auto args = c.input;
        // Events, page and background come from a single run, so differences between them cannot
        // stem from two runs.
        args.insert(args.end(), {"--quiet", "--events", events.string(), "--report", page.string(),
                                 "--background-out", bg.string()});
        const auto r = run_tool(args, dir_);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string html = read_text(page);
        const auto data = nlohmann::json::parse(element_text(html, "data"));
        const auto run = nlohmann::json::parse(element_text(html, "run"));
        const auto list = parse_jsonl(read_text(events));
        expect_data_matches(data, list);
        ASSERT_FALSE(list.empty());
        EXPECT_EQ(list[0]["event"], "scene") << "the first line describes the scene";
        EXPECT_EQ(run["from_events"], false);
        // The figures follow from the inputs: the demo runs its full 120 frames here, the video is
        // cut to 40 by its --frames option.
        EXPECT_EQ(run["frames"], c.input[0] == "--demo" ? 120 : 40);
        // Seven arguments single out the "counted" case: --demo and three option pairs, two lines
        // and one zone. A new case with shapes or with seven arguments needs this test adapted.
        EXPECT_EQ(data["shapes"].size(), c.input.size() == 7 ? 3u : 0u) << "the lines and the zone";

        const std::string uri = element_text(html, "background");
        ASSERT_EQ(uri.rfind(c.picture, 0), 0u) << uri.substr(0, 40);
        const std::string picture = base64_decode(uri.substr(uri.find(',') + 1));
        // The one-row matrix is a view of the string's bytes, not a copy, so picture must live
        // until the decoding is done. The cast is needed because the constructor takes a pointer
        // to non-const data; imdecode just reads it.
        const cv::Mat image = cv::imdecode(cv::Mat(1, static_cast<int>(picture.size()), CV_8U,
                                                   const_cast<char*>(picture.data())),
                                           cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(image.empty());
        EXPECT_EQ(data["width"], image.cols);
        EXPECT_EQ(data["height"], image.rows);
        double lo = 0, hi = 0;
        // reshape(1) lays the channels side by side as single values, so the minimum and maximum
        // are taken over grey and colour pictures in the same way.
        cv::minMaxLoc(image.reshape(1), &lo, &hi);
        EXPECT_LT(lo, hi) << "the background is one flat colour";
        EXPECT_EQ(list[0]["width"], image.cols);
        EXPECT_EQ(list[0]["height"], image.rows);
        const cv::Mat saved = cv::imread(bg.string(), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(saved.size(), image.size()) << "--background-out writes the page's picture";
        // The first byte of a PNG file is not a letter; the three after it spell the name. The
        // saved background is PNG even when the page embeds a JPEG, as in the video case.
        EXPECT_EQ(read_text(bg).substr(1, 3), "PNG");

        // The second page is built from nothing but the two saved files, so equality below shows
        // that they carry all that the page needs apart from the run line.
        const auto from_events =
            run_tool({"report", events.string(), "-o", again.string(), "--background", bg.string(), "--quiet"}, dir_);
        ASSERT_EQ(from_events.status, 0) << from_events.err;
        const std::string second = read_text(again);
        // The embedded picture is part of this comparison. For the video the saved PNG has to be
        // encoded to the very same JPEG bytes again, which works because PNG keeps the pixels
        // exactly.
        EXPECT_EQ(without_run(second), without_run(html));
        EXPECT_NE(second, html) << "the run line says where the page came from";
        EXPECT_EQ(nlohmann::json::parse(element_text(second, "run"))["from_events"], true);

        // Without a picture, the scene is still the frame, not the boxes' extent.
        ASSERT_EQ(run_tool({"report", events.string(), "-o", again.string(), "--quiet"}, dir_).status, 0);
        // The run just above has replaced the second page, which was read into memory before.
        // Without a picture the size can still come from the scene record at the head of the
        // events.
        const auto bare = nlohmann::json::parse(element_text(read_text(again), "data"));
        EXPECT_EQ(bare["width"], image.cols);
        EXPECT_EQ(bare["height"], image.rows);
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Three tracks whose records were worked out by hand from the header's
// definitions: centres x + w/2, y + h/2; distance the path through them;
// speed that distance over the time from the first to the last update;
// colours the overlay's (hue = frac(id * 0.618...) of 180, S 220, V 255).
TEST_F(ReportTest, TrackRecordsHoldTheFiguresWorkedByHand) {
    // The records are in frame order but not in id order: track 3 appears before track 2. Track 2
    // is removed in frame 2 after its one update in frame 1, so its last frame has to stay 1.
    const auto events = path("hand.jsonl"), page = path("hand.html");
    write_file(events,
               "{\"frame\":0,\"time_ns\":0,\"event\":\"scene\",\"width\":100,\"height\":80}\n"
               // 1: centres (12,23) (15,27) (21,35): steps of 5 and 10 px in 80 ms.
               "{\"frame\":0,\"time_ns\":0,\"event\":\"update\",\"id\":1,\"x\":10,\"y\":20,\"width\":4,"
               "\"height\":6}\n"
               // 3: centres (55,55) then (58,59) two frames later: 5 px in 80 ms.
               "{\"frame\":0,\"time_ns\":0,\"event\":\"update\",\"id\":3,\"x\":50,\"y\":50,\"width\":10,"
               "\"height\":10}\n"
               "{\"frame\":1,\"time_ns\":40000000,\"event\":\"update\",\"id\":1,\"x\":13,\"y\":24,\"width\":4,"
               "\"height\":6}\n"
               // 2: one update, then removed: no distance, no speed.
               "{\"frame\":1,\"time_ns\":40000000,\"event\":\"update\",\"id\":2,\"x\":70,\"y\":10,\"width\":8,"
               "\"height\":2}\n"
               "{\"frame\":2,\"time_ns\":80000000,\"event\":\"update\",\"id\":1,\"x\":17,\"y\":30,\"width\":8,"
               "\"height\":10}\n"
               "{\"frame\":2,\"time_ns\":80000000,\"event\":\"update\",\"id\":3,\"x\":54,\"y\":55,\"width\":8,"
               "\"height\":8}\n"
               "{\"frame\":2,\"time_ns\":80000000,\"event\":\"remove\",\"id\":2}\n");
    const auto r = run_tool({"report", events.string(), "-o", page.string(), "--quiet"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto data = nlohmann::json::parse(element_text(read_text(page), "data"));
    struct Want {
        int id;
        const char* colour;
        long long first, last, frames;
        double distance, speed;
        int ended;
        std::vector<int> points;
    };
    // Track 1 goes 15 px in 0.08 s, which is 187.5 px/s. Its hue is 0.618 * 180, taken as 111, or
    // 222 degrees: blue is 255, the lowest channel 255 - 220 = 35 (hex 23), and green 35 + 220 *
    // 18 / 60 = 101 (hex 65). In track 3 the step of 2 in the points is the frame it was not seen
    // in.
    const std::vector<Want> wants{
        {1, "#2365ff", 0, 2, 3, 15.0, 187.5, 0, {0, 12, 23, 1, 3, 4, 1, 6, 8}},
        {2, "#a7ff23", 1, 1, 1, 0.0, 0.0, 1, {1, 74, 11}},
        {3, "#ff23e9", 0, 2, 2, 5.0, 62.5, 0, {0, 55, 55, 2, 3, 4}},
    };
    ASSERT_EQ(data["tracks"].size(), wants.size());
    for (const auto& t : data["tracks"]) {
        const int id = t[0].get<int>();
        SCOPED_TRACE("track " + std::to_string(id));
        // The id serves as index into wants, which is sorted by id from 1, so it has to be in
        // range before the lookup.
        ASSERT_TRUE(id >= 1 && id <= 3);
        const Want& want = wants[static_cast<std::size_t>(id - 1)];
        EXPECT_EQ(t[1].get<std::string>(), want.colour);
        EXPECT_EQ(t[2].get<long long>(), want.first);
        EXPECT_EQ(t[3].get<long long>(), want.last);
        EXPECT_EQ(t[4].get<long long>(), want.frames);
        EXPECT_DOUBLE_EQ(t[5].get<double>(), want.distance);
        EXPECT_DOUBLE_EQ(t[6].get<double>(), want.speed);
        EXPECT_EQ(t[7].get<int>(), want.ended);
        EXPECT_EQ(t[8].get<std::vector<int>>(), want.points);
    }
    // Three updates of track 1, one of track 2 and two of track 3; the scene and the remove do not
    // count.
    EXPECT_EQ(data["updates"], 6);
}

// Relies on the demo giving the same events and picture in each run: the outputs of separate runs
// are compared as they stand, with and without a report beside them.
TEST_F(ReportTest, ReportInsteadOfEventsWritesNoEventsAndNamesTheRunsSettings) {
    const auto page = path("r.html");
    const auto r = run_tool({"--demo", "--min-size", "4", "--set", "hold_time=5", "--report", page.string()}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "") << "--report alone writes no events";
    EXPECT_NE(r.err.find("report written to " + page.string()), std::string::npos) << r.err;
    const auto run = nlohmann::json::parse(element_text(read_text(page), "run"));
    // Parameters are kept as pairs of option and value. The search wants an exact pair, so a value
    // filed under another option does not pass.
    const auto params = run["parameters"].get<std::vector<std::vector<std::string>>>();
    EXPECT_NE(std::find(params.begin(), params.end(), std::vector<std::string>{"--min-size", "4"}), params.end());
    EXPECT_NE(std::find(params.begin(), params.end(), std::vector<std::string>{"--set", "hold_time=5"}),
              params.end());
    EXPECT_EQ(run["background"], "the mean of the masks");
    // The version text is cut at its newline, which would not be found inside the page's JSON.
    const std::string version = run_tool({"--version"}, dir_).out;
    EXPECT_NE(element_text(read_text(page), "data").find(version.substr(0, version.find('\n'))), std::string::npos);

    // "--events -" sends the events to standard output. Their text must equal that of a plain demo
    // run, so no word about the page or the picture may slip in between.
    const auto both = run_tool({"--demo", "--quiet", "--events", "-", "--report", page.string(), "--background-out",
                                path("with.png").string()},
                               dir_);
    ASSERT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(both.out, run_tool({"--demo", "--quiet"}, dir_).out) << "--events - beside --report still writes them";
    // The background without a report is the same picture.
    ASSERT_EQ(run_tool({"--demo", "--quiet", "--background-out", path("alone.png").string()}, dir_).status, 0);
    EXPECT_EQ(read_text(path("alone.png")), read_text(path("with.png")));
    // Two empty files would be equal as well; this makes the comparison above mean something.
    EXPECT_FALSE(read_text(path("alone.png")).empty());
}

// Names from the input reach the page as data, never as markup.
TEST_F(ReportTest, InputNamesCannotCloseTheScriptElements) {
    // The slash in the closing tag is a path separator, so this is a directory "in<" with another
    // one inside it. The path as a whole still contains the complete closing tag, which is what
    // the page has to cope with.
    const auto masks = path("in</script><b>x");
    ASSERT_EQ(run_tool({"--demo", "--quiet", "--frames", "12", "--mask-dir", masks.string(), "--events",
                        path("e.jsonl").string()},
                       dir_)
                  .status,
              0);
    const auto r = run_tool({masks.string(), "--quiet", "--report", path("r.html").string()}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string html = read_text(path("r.html"));
    // The tags are counted in the raw page text. If the directory name were written into it
    // unescaped, at least a fifth closing tag would turn up.
    std::size_t opened = 0, closed = 0;
    for (auto at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1))
        ++opened;
    for (auto at = html.find("</script>"); at != std::string::npos; at = html.find("</script>", at + 1))
        ++closed;
    EXPECT_EQ(opened, 4u);
    EXPECT_EQ(closed, 4u);
    // The name has to come back exactly after parsing, so it may be escaped in the page but not
    // shortened or altered.
    EXPECT_EQ(nlohmann::json::parse(element_text(html, "run"))["input"], masks.string());
}

struct BadCase {
    const char* name;
    std::string events; // content of the events file ("" for none)
    std::vector<std::string> extra;
    std::string says; // the message holds this
};

TEST_F(ReportTest, BadEventsOrBackgroundExitOneNamingFileAndLineAndLeaveTheOutputAlone) {
    ASSERT_EQ(run_tool({"--demo", "--quiet", "--events", path("good.jsonl").string()}, dir_).status, 0);
    const std::string good = read_text(path("good.jsonl"));
    // The first 40 lines, the last one cut in the middle.
    std::string cut;
    {
        std::istringstream in(good);
        std::string line;
        // Keeps 39 whole lines and then half of the 40th without a newline. That is reported as
        // cut off, while a complete line that does not parse is "not JSON". A missing newline
        // alone is no cut: the "no kind" case ends without one and is still read as a record.
        for (int i = 0; i < 39 && std::getline(in, line); ++i)
            cut += line + '\n';
        std::getline(in, line);
        cut += line.substr(0, line.size() / 2);
    }
    const std::string u0 = R"({"frame":0,"time_ns":0,"event":"update","id":1,"x":1,"y":1,"width":4,"height":4})";
    const std::string u3 = R"({"frame":3,"time_ns":3,"event":"update","id":1,"x":1,"y":1,"width":4,"height":4})";
    write_file(path("not-image.png"), "just text");
    // Every message about content names the file and the line. Some values are picked for their
    // limits: x = 2147483647 still fits an int, but adding half the width of 4 for the centre
    // would not, and the id 99999999999 does not fit one at all.
    const std::vector<BadCase> cases{
        {"cut off", cut, {}, "e.jsonl:40: cut off"},
        {"not JSON", u0 + "\nhello\n", {}, "e.jsonl:2: not JSON"},
        {"not an object", u0 + "\n[1,2]\n", {}, "e.jsonl:2: not a JSON object"},
        {"unknown kind",
         u0 + "\n" + R"({"frame":1,"time_ns":1,"event":"teleport","id":1})" + "\n",
         {},
         "e.jsonl:2: unknown event kind \"teleport\""},
        {"no kind", R"({"frame":1,"id":1})", {}, "e.jsonl:1: no \"event\""},
        {"update without x",
         R"({"frame":0,"time_ns":0,"event":"update","id":1,"y":1,"width":4,"height":4})",
         {},
         "e.jsonl:1: no integer \"x\""},
        {"merge without list",
         R"({"frame":0,"time_ns":0,"event":"merge","id":1})",
         {},
         "e.jsonl:1: no id list \"from\""},
        {"split list of text",
         R"({"frame":0,"time_ns":0,"event":"split","id":1,"into":["a"]})",
         {},
         "e.jsonl:1: \"into\" holds something"},
        {"box far outside",
         R"({"frame":0,"time_ns":0,"event":"update","id":1,"x":2147483647,"y":1,"width":4,"height":4})",
         {},
         "e.jsonl:1: \"x\" is out of range"},
        {"id too large",
         R"({"frame":0,"time_ns":0,"event":"remove","id":99999999999})",
         {},
         "e.jsonl:1: \"id\" is out"},
        {"frames go back", u3 + "\n" + u0 + "\n", {}, "e.jsonl:2: frame 0 comes after frame 3"},
        {"update twice", u0 + "\n" + u0 + "\n", {}, "e.jsonl:2: track 1 has a second update in frame 0"},
        {"no events file", "", {}, "e.jsonl: no such file"},
        {"second scene",
         R"({"frame":0,"time_ns":0,"event":"scene","width":8,"height":8})"
         "\n"
         R"({"frame":0,"time_ns":0,"event":"scene","width":8,"height":8})",
         {},
         "e.jsonl:2: a second scene record"},
        {"scene without a size",
         R"({"frame":0,"time_ns":0,"event":"scene","width":0,"height":8})",
         {},
         "e.jsonl:1: \"width\" is out of range"},
        {"zone of bad points",
         R"({"frame":0,"time_ns":0,"event":"scene","width":8,"height":8,"zones":[{"name":"z","points":[[1,2,3]]}]})",
         {},
         "e.jsonl:1: \"zones\": a point is not [x, y]"},
        {"cross without direction",
         u0 + "\n" + R"({"frame":0,"time_ns":0,"event":"cross","line":"door","id":1})",
         {},
         "e.jsonl:2: no \"direction\""},
        {"exit without a zone",
         u0 + "\n" + R"({"frame":0,"time_ns":0,"event":"exit","id":1,"dwell_ns":0})",
         {},
         "e.jsonl:2: no \"zone\" name"},
        {"no background", good, {"--background", path("missing.png").string()}, "missing.png: no such file"},
        {"background not an image",
         good,
         {"--background", path("not-image.png").string()},
         "not-image.png: not a PNG, JPEG"},
    };
    const auto out = path("r.html");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file of the case before must go, or the case without events would read that one and
        // not find it missing.
        fs::remove(path("e.jsonl"));
        if (!c.events.empty())
            write_file(path("e.jsonl"), c.events);
        // Written anew for each case, so the check for the unchanged text does not depend on what
        // the case before did to the output.
        write_file(out, "earlier report");
        std::vector<std::string> args{"report", path("e.jsonl").string(), "-o", out.string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto r = run_tool(args, dir_);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // One newline means one line of message, so an error may not be reported twice or be
        // followed by usage text.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(read_text(out), "earlier report");
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }

    // Without an earlier file, none appears.
    fs::remove(out);
    // The same cut events again, now with no output file to protect: the failure must not create
    // one either.
    write_file(path("e.jsonl"), cut);
    EXPECT_EQ(run_tool({"report", path("e.jsonl").string(), "-o", out.string()}, dir_).status, 1);
    EXPECT_FALSE(fs::exists(out));
}

// The first bytes of a `kind` file claiming width x height, no pixels.
std::string image_claiming(const std::string& kind, std::uint32_t width, std::uint32_t height) {
    // Writes the low bytes of v with the highest first: 20000 is hex 4e20, so two bytes give 4e
    // 20.
    const auto be = [](std::uint32_t v, int bytes) {
        std::string out;
        for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
            out.push_back(static_cast<char>(v >> shift & 0xff));
        return out;
    };
    // Four bytes with the lowest first, the order BMP uses.
    const auto le = [&](std::uint32_t v) {
        std::string out = be(v, 4);
        std::reverse(out.begin(), out.end());
        return out;
    };
    // The lengths are given because the texts contain zero bytes, at which a plain C string would
    // end. Sixteen bytes are the 8 of the signature, the 4 of the chunk length and the 4 of
    // "IHDR"; the chunk length 13 covers width, height and the 5 bytes after them. The checksum is
    // just four letters, so the size must be taken without relying on it.
    if (kind == "png")
        return std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + be(width, 4) + be(height, 4) +
               std::string("\x08\x02\x00\x00\x00", 5) + "CRC!";
    // "BM" and 12 zeros make the 14-byte file header. The info header states its own size of 40:
    // three fields of 4 bytes and 28 zeros.
    if (kind == "bmp")
        return "BM" + std::string(12, '\0') + le(40) + le(width) + le(height) + std::string(28, '\0');
    if (kind == "pgm")
        return "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    // JPEG: two large APP segments (past any fixed prefix), then the frame header.
    std::string jpeg("\xff\xd8", 2);
    // The stated length of a segment includes its own two bytes, hence the 2 less of filler. The
    // frame header comes after 2 + 2 * 40002 = 80006 bytes, so the size is found just by walking
    // from segment to segment.
    for (int i = 0; i < 2; ++i)
        jpeg += std::string("\xff\xe1", 2) + be(40000, 2) + std::string(40000 - 2, 'x');
    // JPEG puts the height before the width, unlike the other three kinds. With the square size
    // used below a mix-up would not show; the 64x48 pictures are there for that.
    return jpeg + std::string("\xff\xc0\x00\x11\x08", 5) + be(height, 2) + be(width, 2) +
           std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01\xff\xd9", 12);
}

// A background is held to --max-pixels (given before or after `report`)
// from the size its header claims, before it is decoded.
TEST_F(ReportTest, ABackgroundLargerThanThePixelLimitIsRefusedFromItsHeader) {
    ASSERT_EQ(run_tool({"--demo", "--quiet", "--frames", "3", "--events", path("e.jsonl").string()}, dir_).status, 0);
    for (const char* kind : {"png", "jpg", "bmp", "pgm"})
        write_file(path(std::string("huge.") + kind), image_claiming(kind, 20000, 20000));
    // A complete chain of markers, start, one small segment and end, but without a frame header.
    // There is no size to hold against the limit, so the file has to be refused with a message of
    // its own.
    write_file(path("noframe.jpg"), std::string("\xff\xd8\xff\xe0\x00\x04xx\xff\xd9", 10));
    // 48 rows of 64 pixels are 3072 pixels. The cases below set the limit to 3071 and 3072: one
    // less is refused, the exact number is allowed.
    const cv::Mat picture(48, 64, CV_8UC3, cv::Scalar(20, 90, 160));
    ASSERT_TRUE(cv::imwrite(path("bg.png").string(), picture));
    ASSERT_TRUE(cv::imwrite(path("bg.jpg").string(), picture));
    // 20000 * 20000 is 400 million, four times the default limit that the message names.
    const std::string over =
        "image of 20000x20000 pixels: more than the limit of 100000000 pixels (raise it with --max-pixels)";
    struct LimitCase {
        std::vector<std::string> before, after; // options before `report`, after it
        int status;
        std::string says;
    };
    const std::vector<LimitCase> cases{
        {{}, {"--background", "huge.png"}, 1, "huge.png: " + over},
        {{}, {"--background", "huge.jpg"}, 1, "huge.jpg: " + over},
        {{}, {"--background", "huge.bmp"}, 1, "huge.bmp: " + over},
        {{}, {"--background", "huge.pgm"}, 1, "huge.pgm: " + over},
        {{}, {"--background", "noframe.jpg"}, 1, "noframe.jpg: not a readable JPEG image (no frame header)"},
        {{},
         {"--background", "bg.png", "--max-pixels", "3071"},
         1,
         "bg.png: image of 64x48 pixels: more than the limit of 3071"},
        {{"--max-pixels", "3071"},
         {"--background", "bg.jpg"},
         1,
         "bg.jpg: image of 64x48 pixels: more than the limit"},
        {{}, {"--background", "bg.png", "--max-pixels", "3072"}, 0, ""},
        {{"--max-pixels", "3072"}, {"--background", "bg.jpg"}, 0, ""},
    };
    const auto out = path("r.html");
    for (const auto& c : cases) {
        // The trace reads fixed positions: after[1] is the picture, after[3] and before[1] are the
        // limit. New cases have to keep this order of arguments.
        SCOPED_TRACE(c.after[1] + (c.before.empty() ? "" : " with " + c.before[1]) +
                     (c.after.size() > 2 ? " with " + c.after[3] : ""));
        write_file(out, "earlier report");
        std::vector<std::string> args = c.before;
        args.insert(args.end(), {"report", path("e.jsonl").string(), "-o", out.string()});
        // An argument with a dot is taken for a file name and gets the test's directory in front;
        // options and numbers pass as they are. A value with a dot in it would be turned into a
        // path.
        for (const auto& a : c.after)
            args.push_back(a.find('.') != std::string::npos ? path(a).string() : a);
        const auto r = run_tool(args, dir_);
        EXPECT_EQ(r.status, c.status) << r.err;
        // A case that is allowed has to replace the earlier page; the checks of the message below
        // are for refusals.
        if (c.status == 0) {
            EXPECT_NE(read_text(out), "earlier report");
            continue;
        }
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(read_text(out), "earlier report");
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

TEST_F(ReportTest, ReportPathsThatCannotWorkAreRefusedBeforeAnyFrame) {
    write_file(path("e.jsonl"), "");
    write_file(path("file"), "x");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    // Status 2 is for arguments that contradict each other or lack something, status 1 for a path
    // that turns out not to work. The last case asks for a page below "file", which is a plain
    // file and cannot hold anything.
    const std::vector<Case> cases{
        {"no output", {"report", path("e.jsonl").string()}, 2, "--output"},
        {"output is the events",
         {"report", path("e.jsonl").string(), "-o", path("e.jsonl").string()},
         2,
         "is the events file"},
        {"report is the events",
         {"--demo", "--events", path("e.jsonl").string(), "--report", path("e.jsonl").string()},
         2,
         "--report"},
        {"report with a run's input",
         {"--demo", "report", path("e.jsonl").string(), "-o", path("r.html").string()},
         2,
         "no input"},
        {"report under a file", {"--demo", "--report", (path("file") / "r.html").string()}, 1, "r.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run_tool(c.args, dir_);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // The events file was named as an output in two of the cases, so it must still be there with
    // its empty content; the last check of this test uses it again.
    EXPECT_EQ(read_text(path("e.jsonl")), "");
    EXPECT_FALSE(fs::exists(path("r.html")));

    // A run that fails on its fourth mask leaves no report.
    const auto masks = path("masks");
    ASSERT_EQ(run_tool({"--demo", "--quiet", "--frames", "6", "--mask-dir", masks.string(), "--events",
                        path("m.jsonl").string()},
                       dir_)
                  .status,
              0);
    // Mask files are numbered from 000000, so this spoils the fourth. Three frames have been
    // processed by then, which makes it a failure in the middle of a run rather than at its start.
    write_file(masks / "000003.png", "not a png");
    const auto failed = run_tool({masks.string(), "--quiet", "--report", path("r.html").string()}, dir_);
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("000003.png"), std::string::npos) << failed.err;
    EXPECT_FALSE(fs::exists(path("r.html")));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    // An empty events file is a run without tracks, not an error.
    const auto r = run_tool({"report", path("e.jsonl").string(), "-o", path("empty.html").string()}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(element_text(read_text(path("empty.html")), "data"))["tracks"].size(), 0u);
}

// The mean of the masks, stretched: always motion is white, never black,
// half the time half grey. Backgrounds a browser shows are kept byte for
// byte, others become PNG.
TEST_F(ReportTest, MeanOfMasksAndBackgroundFiles) {
    // A picture is asked for before any mask was added, and must be empty rather than the result
    // of a division by zero masks.
    pelmora_tool::MaskMean mean;
    EXPECT_TRUE(mean.picture().empty());
    for (int i = 0; i < 4; ++i) {
        // Six rows of eight columns; at() takes the row first. Pixel (1,1) is set in all four
        // masks and (2,3) in the second and fourth, there with the value 1, which has to weigh as
        // much as 255.
        cv::Mat m = cv::Mat::zeros(6, 8, CV_8U);
        m.at<unsigned char>(1, 1) = 255;
        m.at<unsigned char>(2, 3) = i % 2 ? 1 : 0; // any non-zero value is motion
        mean.add(m);
    }
    const cv::Mat picture = mean.picture();
    ASSERT_EQ(picture.type(), CV_8UC1);
    ASSERT_EQ(picture.size(), cv::Size(8, 6));
    EXPECT_EQ(picture.at<unsigned char>(1, 1), 255);
    // Two masks of four are half of 255, 127.5, rounded up to 128.
    EXPECT_EQ(picture.at<unsigned char>(2, 3), 128);
    // No pixel but the two that moved may be lit, so the ground without motion stays black.
    EXPECT_EQ(cv::countNonZero(picture), 2);

    // Colour becomes JPEG as a run's own picture does, grey stays PNG: a
    // background saved by --background-out gives the run's bytes again.
    cv::Mat colour(5, 7, CV_8UC3, cv::Scalar(10, 200, 30)), grey(5, 7, CV_8UC1, cv::Scalar(77));
    std::vector<unsigned char> png, grey_png, jpeg;
    ASSERT_TRUE(cv::imencode(".png", colour, png));
    ASSERT_TRUE(cv::imencode(".png", grey, grey_png));
    // The quality has to match the one the tool uses for its own picture, because the bytes are
    // compared below and not just the pixels.
    ASSERT_TRUE(cv::imencode(".jpg", colour, jpeg, {cv::IMWRITE_JPEG_QUALITY, 90}));
    write_file(path("bg.png"), std::string(png.begin(), png.end()));
    write_file(path("grey.png"), std::string(grey_png.begin(), grey_png.end()));
    write_file(path("bg.jpg"), std::string(jpeg.begin(), jpeg.end()));
    ASSERT_TRUE(cv::imwrite(path("bg.bmp").string(), colour));
    struct Case {
        const char* file;
        const char* mime;
        std::string bytes;
    };
    const std::string as_run(jpeg.begin(), jpeg.end());
    // The PNG and the BMP both keep the pixels exactly, so encoding either again must give the
    // same JPEG. The JPEG and the grey PNG must come back as the bytes that were written, not
    // decoded and encoded once more.
    for (const Case& c : {Case{"bg.png", "image/jpeg", as_run}, Case{"bg.bmp", "image/jpeg", as_run},
                          Case{"bg.jpg", "image/jpeg", as_run},
                          Case{"grey.png", "image/png", std::string(grey_png.begin(), grey_png.end())}}) {
        SCOPED_TRACE(c.file);
        pelmora_tool::ReportBackground bg;
        std::string error;
        ASSERT_TRUE(pelmora_tool::load_background(path(c.file).string(), bg, error)) << error;
        EXPECT_EQ(bg.mime, c.mime);
        EXPECT_EQ(bg.bytes, c.bytes);
        EXPECT_EQ(bg.width, 7);
        EXPECT_EQ(bg.height, 5);
    }
    pelmora_tool::ReportBackground bg;
    std::string error;
    // Twenty bytes reach through the width field of the PNG header and stop before the height, so
    // the file is recognisably PNG but has no complete size.
    write_file(path("cut.png"), std::string(png.begin(), png.begin() + 20));
    EXPECT_FALSE(pelmora_tool::load_background(path("cut.png").string(), bg, error));
    EXPECT_NE(error.find("cut.png"), std::string::npos) << error;
}

// 10^5 updates: 1000 tracks of 100 frames wandering over a 1920 x 1080
// scene, with splits and merges. The page stays a few MB.
TEST_F(ReportTest, AHundredThousandUpdatesMakeAPageOfAFewMegabytes) {
    std::ostringstream events;
    // A small generator with a fixed start gives the same events, and so the same page size, in
    // each run. Its arithmetic wraps at 32 bits by design, and the shift by 8 drops the low bits,
    // which repeat soonest. next(n) gives 0 to n - 1.
    std::uint32_t seed = 12345;
    auto next = [&](int n) {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>((seed >> 8) % static_cast<std::uint32_t>(n));
    };
    std::vector<std::array<int, 2>> at(1000);
    for (auto& p : at)
        p = {next(1900), next(1060)};
    // The last of the 1000 tracks starts in frame 999 and lives for 100 frames, so frame 1098 is
    // the last one needed.
    for (int frame = 0; frame < 1099; ++frame) {
        // A hundred tracks live at a time, 100 frames each: track k from frame k.
        for (int k = std::max(0, frame - 99); k <= std::min(frame, 999); ++k) {
            // A step is -3 to 3 in each direction. The limits 1900 and 1060 leave room for the 20
            // x 20 box inside the 1920 x 1080 scene.
            auto& p = at[static_cast<std::size_t>(k)];
            p = {std::clamp(p[0] + next(7) - 3, 0, 1900), std::clamp(p[1] + next(7) - 3, 0, 1060)};
            events << R"({"frame":)" << frame << R"(,"time_ns":)" << frame * 40000000LL
                   << R"(,"event":"update","id":)" << k + 1 << R"(,"x":)" << p[0] << R"(,"y":)" << p[1]
                   << R"(,"width":20,"height":20,"area":400,"vx":0.0,"vy":0.0,"vx_q16":0,"vy_q16":0})" << '\n';
        }
        // Ids are one above k, so frame 100 joins ids 50 and 49, both live at that time. From
        // frame 100 to 990 in tens this makes 90 merges.
        if (frame % 10 == 0 && frame >= 100 && frame < 1000)
            events << R"({"frame":)" << frame << R"(,"time_ns":0,"event":"merge","id":)" << frame - 50
                   << R"(,"from":[)" << frame - 50 << ',' << frame - 51 << "]}\n";
    }
    write_file(path("many.jsonl"), events.str());
    const auto r = run_tool({"report", path("many.jsonl").string(), "-o", path("many.html").string()}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto data = nlohmann::json::parse(element_text(read_text(path("many.html")), "data"));
    EXPECT_EQ(data["updates"], 100000);
    EXPECT_EQ(data["tracks"].size(), 1000u);
    const auto size = fs::file_size(path("many.html"));
    std::cout << "report of 100000 updates: " << size << " bytes\n";
    // This allows 30 bytes per update, much less than one line of the events takes, so it holds
    // just while points are stored compactly.
    EXPECT_LT(size, 3'000'000u);
}

} // namespace

namespace {

// A million one-frame tracks, a thousand a frame, each removed as it
// appears: the hundred thousand the default budget keeps whole are spread
// over the run, so each tenth of the run holds about a tenth of them.
TEST(ReportBudget, OneFrameTracksKeptWholeAreSpreadEvenlyOverTheRun) {
    pelmora_tool::ReportBuilder builder;
    const long long frames = 1000;
    const int per_frame = 1000;
    for (long long frame = 0; frame < frames; ++frame) {
        const std::int64_t t = frame * 40000000;
        for (int k = 0; k < per_frame; ++k) {
            // Ids count up from 1 without a gap or repeat: frame 2 with k = 5 gives 2006. The
            // largest is about a million and fits an int.
            const int track = static_cast<int>(frame) * per_frame + k + 1;
            ASSERT_EQ(builder.update(frame, t, track, k % 300, k / 300, 4, 4), "");
            ASSERT_EQ(builder.remove(frame, t, track), "");
        }
    }
    // One more update in a later frame lets the tracks removed in frame 999 end too. This extra
    // track stays live, and the count below leaves it out by its first frame.
    ASSERT_EQ(builder.update(frames, frames * 40000000, frames * per_frame + 1, 1, 1, 4, 4), "");
    std::ostringstream page;
    builder.write(page, {}, {}, "test");
    const auto data = nlohmann::json::parse(element_text(page.str(), "data"));
    std::array<long long, 10> by_tenth{};
    // The tenth comes from the first frame: 257 * 10 / 1000 is 2. A track here lives for one
    // frame, so it belongs to exactly one tenth.
    for (const auto& t : data["tracks"])
        if (t[2].get<long long>() < frames)
            ++by_tenth[static_cast<std::size_t>(t[2].get<long long>() * 10 / frames)];
    const long long kept = std::accumulate(by_tenth.begin(), by_tenth.end(), 0LL);
    EXPECT_GT(kept, 90000);
    EXPECT_LE(kept, 100000);
    // The tolerance is a hundredth of all kept tracks, a tenth of what one tenth should hold: with
    // 100000 kept, 9000 to 11000 pass.
    for (std::size_t k = 0; k < by_tenth.size(); ++k)
        EXPECT_NEAR(static_cast<double>(by_tenth[k]), kept / 10.0, kept / 100.0) << "tenth " << k;
}

// Budgets of whole tracks and of points: the tool keeps the longest ended
// tracks whole and counts the rest, every track counted once.
TEST(ReportBudget, TheLongestEndedTracksAreKeptAndTheRestCountedByLength) {
    struct Case {
        const char* name;
        pelmora_tool::ReportBudget budget;
    };
    // Each case makes one limit tight and puts the other out of reach: 50 whole tracks with room
    // for a million points, or 2000 points with room for a million tracks.
    for (const Case& c : {Case{"tracks", {50, 1000000, 64}}, Case{"points", {1000000, 2000, 64}}}) {
        SCOPED_TRACE(c.name);
        pelmora_tool::ReportBuilder builder(c.budget);
        // 1000 tracks of 1 to 200 updates, a few live at once, each removed
        // after its last update, merges between neighbours; one of 300
        // updates, longer than a track keeps whole.
        std::multiset<long long> lengths;
        std::vector<std::array<long long, 2>> spans; // first and last frame of track k + 1
        // 37 and 200 share no factor, so the lengths 1 to 200 come round in mixed order, five
        // times each but for the one that gives way to 300. The next track starts about half way
        // through the current one, which keeps neighbours overlapping.
        for (long long k = 0, start = 0; k < 1000; ++k) {
            const long long length = k == 500 ? 300 : 1 + (k * 37) % 200;
            lengths.insert(length);
            spans.push_back({start, start + length - 1});
            start += length / 2 + 1;
        }
        long long frame = 0, merges = 0;
        // The first track that may still be live. It moves past finished tracks from the front, so
        // the inner loop need not start from the beginning in each frame.
        std::size_t from = 0;
        for (; from < spans.size(); ++frame) {
            const std::int64_t t = frame * 40000000;
            for (std::size_t k = from; k < spans.size() && spans[k][0] <= frame; ++k) {
                const int track = static_cast<int>(k) + 1;
                // A shorter track may be over while an older one before it is still live; such a
                // track lies behind from and has to be skipped.
                if (spans[k][1] < frame)
                    continue;
                ASSERT_EQ(builder.update(frame, t, track, static_cast<int>(frame % 50), track % 90, 4, 4), "");
                if (spans[k][1] != frame)
                    continue;
                // Into the next track when it is live.
                if (k + 1 < spans.size() && spans[k + 1][0] <= frame && spans[k + 1][1] > frame) {
                    // The merge comes before the remove of the track that ends. It may name the
                    // next track before its first update: after a track of 4 updates the next one
                    // starts in that same last frame, and its update follows later in this loop.
                    ASSERT_EQ(builder.merge(frame, t, track + 1, {track, track + 1}), "");
                    ++merges;
                }
                ASSERT_EQ(builder.remove(frame, t, track), "");
            }
            while (from < spans.size() && spans[from][1] <= frame)
                ++from;
            // Checked in each frame, because the budget is to hold while events come in and not
            // just in the finished page.
            ASSERT_LE(builder.points_kept(), c.budget.points + 3 * 300)
                << "more points kept than the budget and the live tracks";
        }
        // A last track's update lets the tracks removed before it end.
        ASSERT_EQ(builder.update(frame + 500, (frame + 500) * 40000000, 5000, 1, 1, 4, 4), "");
        lengths.insert(1);
        EXPECT_EQ(builder.tracks(), 1001);
        EXPECT_GT(builder.summarised(), 0);

        std::ostringstream page;
        builder.write(page, {}, {}, "test");
        const auto data = nlohmann::json::parse(element_text(page.str(), "data"));
        const auto& kept = data["tracks"];
        const auto& summary = data["summarised"];
        EXPECT_EQ(summary["tracks"].get<long long>(), builder.summarised());
        EXPECT_EQ(static_cast<long long>(kept.size()) + builder.summarised(), 1001);
        if (c.budget.tracks < 1000) {
            // The track with id 5000 is never removed, so it comes on top of the ended ones.
            EXPECT_LE(kept.size(), c.budget.tracks + 1) << "the budget and the one live track";
        }
        std::size_t points = 0;
        for (const auto& t : kept)
            points += t[8].size() / 3;
        EXPECT_LE(points, c.budget.points + c.budget.track_points + 1);

        // Every length once, kept or counted; no counted track is longer than a kept ended one.
        std::multiset<long long> seen;
        // Starts far above any length here, so that the first ended track lowers it.
        long long shortest_kept = 1 << 30, longest_counted = 0, counted = 0, updates = 0;
        for (const auto& t : kept) {
            seen.insert(t[4].get<long long>());
            // Live tracks are left out: the closing one has a single update and is kept although
            // longer ended tracks were counted away.
            if (t[7] == 1)
                shortest_kept = std::min(shortest_kept, t[4].get<long long>());
            // Id 501 is k = 500, the one track of 300 updates. As the longest it should be among
            // the kept ones, with its points thinned but its number of updates whole.
            if (t[0] == 501) {
                // Thinned to every other point: the ends stay, the count is whole.
                EXPECT_EQ(t[4], 300);
                EXPECT_LE(t[8].size() / 3, c.budget.track_points + 1);
                EXPECT_EQ(t[8][0], t[2]) << "the first point is the first update";
            }
        }
        // A row of the summary stands for several tracks: slot 0 is their length, slot 2 how many
        // there are. Putting the length in that many times undoes the grouping.
        for (const auto& l : summary["lengths"]) {
            for (long long n = 0; n < l[2].get<long long>(); ++n)
                seen.insert(l[0].get<long long>());
            longest_counted = std::max(longest_counted, l[0].get<long long>());
            counted += l[2].get<long long>();
            updates += l[0].get<long long>() * l[2].get<long long>();
        }
        // Equal multisets show that each track was either kept or counted: a lost track would
        // leave a length missing, one taken twice would leave one too many.
        EXPECT_EQ(seen, lengths);
        EXPECT_EQ(counted, builder.summarised());
        EXPECT_EQ(summary["updates"].get<long long>(), updates);
        // Equality is allowed because most lengths occur several times, and the limit may fall
        // between tracks of the same length.
        EXPECT_LE(longest_counted, shortest_kept);
        EXPECT_EQ(data["merge_events"], merges) << "the summary counts every merge";
        EXPECT_GT(merges, 100);
        // Links only between kept tracks.
        std::set<int> ids;
        for (const auto& t : kept)
            ids.insert(t[0].get<int>());
        for (const auto& m : data["merges"]) {
            EXPECT_TRUE(ids.count(m[1].get<int>()));
            for (const auto& from : m[2])
                EXPECT_TRUE(ids.count(from.get<int>()));
        }
    }
}

} // namespace
